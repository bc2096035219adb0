// How a kernel runs its search with the interpreter lock released while
// knowing nothing of the interpreter: its caller hands it a runner. The
// Python boundary's runner (python/run_unlocked.hpp) opens the unlocked
// section around the work and takes the lock back on every way out; code
// with no interpreter passes run_here. Pure C++.
#pragma once

#include <functional>

namespace genograph {

// Runs `work` on the calling thread, with the lock released if there is
// one, and lets whatever it throws travel on.
using RunUnlocked = void (*)(const std::function<void()>& work);

// The runner for callers that hold no interpreter lock.
inline void run_here(const std::function<void()>& work) { work(); }

}  // namespace genograph
