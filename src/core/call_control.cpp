/*
 * Keeps two pointers per thread: the call it works for and the call it may poll. The scopes save
 * and restore both, so they must end in reverse order of their start. A failed poll sets the
 * control's atomic flag, through which other threads see the cancellation.
 */
#include "core/call_control.hpp"

namespace genograph {
namespace {

thread_local CallControl* installed = nullptr;  // what current_call() returns
thread_local CallControl* polled = nullptr;     // the call this thread is the caller of

}  // namespace

CallControl* current_call() noexcept { return installed; }

bool poll_call_if_due() {
    CallControl* control = installed;
    if (control == nullptr) return false;
    if (control == polled && control->poll) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= control->next_poll && !control->cancelled.load(std::memory_order_relaxed)) {
            // Set before the poll runs, so the interval counts from the poll's start.
            control->next_poll = now + control->poll_interval;
            if (!control->poll()) control->cancelled.store(true, std::memory_order_relaxed);
        }
    }
    return control->cancelled.load(std::memory_order_relaxed);
}

CallScope::CallScope(CallControl& control) noexcept : previous_(installed), previous_polled_(polled) {
    installed = &control;
    polled = &control;
    control.next_poll = std::chrono::steady_clock::now() + control.poll_interval;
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
