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
    std::size_t threads = 1;            // pool threads to start
    Isa isa = Isa::scalar;              // the instruction set of the searches (best_isa())
    std::vector<std::string> warnings;  // one text per setting that was not honoured
};

// Reads the environment on first use; the same object afterwards.
const Settings& settings();

}  // namespace genograph
