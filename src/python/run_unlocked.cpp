/*
 * Runs a piece of work with the interpreter lock released.
 */
#include "python/run_unlocked.hpp"

#include <type_traits>

#include "core/run_unlocked.hpp"
#include "python/python.hpp"

namespace genograph {

static_assert(std::is_same_v<decltype(&run_unlocked), RunUnlocked>, "run_unlocked is a kernel runner");

void run_unlocked(const std::function<void()>& work) {
    // Takes the lock back at scope end, even if work throws.
    Unlocked unlocked;
    work();
}

}  // namespace genograph
