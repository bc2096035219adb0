// The runner that the Python boundary hands to the kernels (see
// core/run_unlocked.hpp): the work runs in the unlocked section.
#pragma once

#include <functional>

namespace genograph {

// Releases the interpreter lock, runs `work` on this thread and takes the
// lock back, also when `work` throws. `work` must not touch Python.
void run_unlocked(const std::function<void()>& work);

}  // namespace genograph
