// The process environment's settings of the core, read once: the worker
// pool's thread count (GENOGRAPH_NUM_THREADS) and the instruction set the
// searches use (GENOGRAPH_ISA). Values that cannot be honoured fall back to
// the default and leave a warning text, which the Python boundary shows once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/cpu.hpp"

namespace genograph {

struct Settings {
    // Pool threads to start; 0 for one per processor available, which
    // pool_threads() counts when the pool is made.
    std::size_t threads = 0;
    Isa isa = Isa::scalar;              // the instruction set of the searches (best_isa())
    std::vector<std::string> warnings;  // one text per setting that was not honoured
};

// Reads the environment on first use; the same object afterwards. Cheap:
// the processors are counted here only where a warning needs their number,
// so that a first call that never shares its work never reads the cgroup
// files.
const Settings& settings();

// The threads the pool starts: settings().threads, or the processors
// available (available_processors(), read at each call) where that is 0.
std::size_t pool_threads();

}  // namespace genograph
