// The controls of one call into the core: cancellation, progress and a
// thread limit. The caller (the Python boundary) makes one CallControl per
// call and installs it on its thread with a CallScope; pool::run picks it up
// from there and hands it to the pool threads that work on the call's jobs,
// so that searches need no extra parameter to honour it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>

namespace genograph {

// Thrown out of pool::run (and so out of the search) once the call's control
// is cancelled. It carries no message: the one who cancelled knows why.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

struct CallControl {
    // Set by the poll below (or any thread); pool threads stop claiming the
    // call's tasks and long tasks return early.
    std::atomic<bool> cancelled{false};
    // Units of work finished and expected, for progress reports. A search
    // that knows its size sets `total` and adds to `done` as it goes.
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    // At most this many threads work on the call's jobs (0: all of the pool).
    std::size_t max_threads = 0;
    // Called on the waiting caller's thread at intervals of about 50 ms while
    // one of the call's jobs runs on the pool; returning false cancels the call.
    std::function<bool()> poll;
};

// The control installed on this thread, or null outside any call scope.
// Pool threads see the control of the job they are working on.
CallControl* current_call() noexcept;

// True once the current call has been cancelled: for long tasks to check
// between rows.
inline bool call_cancelled() noexcept {
    const CallControl* control = current_call();
    return control != nullptr && control->cancelled.load(std::memory_order_relaxed);
}

// Installs `control` as this thread's current call for the scope's life.
class CallScope {
public:
    explicit CallScope(CallControl& control) noexcept;
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CallControl* previous_;
};

}  // namespace genograph
