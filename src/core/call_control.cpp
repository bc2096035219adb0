#include "core/call_control.hpp"

#include <ctime>

namespace genograph {
namespace {

// The time for the poll's schedule: the coarse monotonic clock, which reads
// a word the kernel updates every few milliseconds instead of the time
// counter. The row scan asks it once a row, which on a small call made the
// fine clock a visible share of the call; a poll every 50 ms needs no finer
// grain. Same origin as steady_clock (CLOCK_MONOTONIC) on Linux.
std::chrono::steady_clock::time_point coarse_now() noexcept {
#ifdef CLOCK_MONOTONIC_COARSE
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0) {
        const auto since = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
        return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(since));
    }
#endif
    return std::chrono::steady_clock::now();
}

thread_local CallControl* installed = nullptr;  // what current_call() returns
thread_local CallControl* polled = nullptr;     // the call this thread is the caller of

}  // namespace

CallControl* current_call() noexcept { return installed; }

bool poll_call_if_due() {
    CallControl* control = installed;
    if (control == nullptr) return false;
    if (control == polled && control->poll) {
        const auto now = coarse_now();
        if (now >= control->next_poll && !control->cancelled.load(std::memory_order_relaxed)) {
            control->next_poll = now + control->poll_interval;
            if (!control->poll()) control->cancelled.store(true, std::memory_order_relaxed);
        }
    }
    return control->cancelled.load(std::memory_order_relaxed);
}

CallScope::CallScope(CallControl& control) noexcept : previous_(installed), previous_polled_(polled) {
    installed = &control;
    polled = &control;
    control.next_poll = coarse_now() + control.poll_interval;
}

CallScope::~CallScope() {
    installed = previous_;
    polled = previous_polled_;
}

WorkerCallScope::WorkerCallScope(CallControl* control) noexcept : previous_(installed), previous_polled_(polled) {
    installed = control;
    // With no polled call, poll_call_if_due on this thread only reads the flag.
    polled = nullptr;
}

WorkerCallScope::~WorkerCallScope() {
    installed = previous_;
    polled = previous_polled_;
}

}  // namespace genograph
