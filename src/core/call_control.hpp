// The controls of one call into the core: cancellation, progress and a
// thread limit. The caller (the Python boundary) makes one CallControl per
// call and installs it on its thread with a CallScope; pool::run picks it up
// from there and hands it to the pool threads that work on the call's jobs,
// so that searches need no extra parameter to honour it.
#pragma once

#include <atomic>
#include <chrono>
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
    // At most this many threads work on the call's jobs at once (0: all of
    // the pool), the calling thread included when it works on them.
    std::size_t max_threads = 0;
    // Called on the caller's thread at intervals of about `poll_interval`
    // while one of the call's jobs runs, between tasks or from
    // call_cancelled() inside them; returning false cancels the call.
    std::function<bool()> poll;
    std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(50);
    // When the caller's thread polls next; touched by that thread only.
    std::chrono::steady_clock::time_point next_poll{};
};

// The control installed on this thread, or null outside any call scope.
// Pool threads see the control of the job they are working on.
CallControl* current_call() noexcept;

// On the thread that installed the current call (its caller), runs its poll
// if it is due and cancels the call when the poll says so; elsewhere does
// nothing. Returns whether the call is cancelled. Not noexcept: the poll may
// take the interpreter lock, and a thread ended at interpreter exit unwinds
// from there.
bool poll_call_if_due();

// True once the current call has been cancelled: for long tasks to check
// between rows. On the caller's thread it also polls when due, so that a
// caller busy with a long task of its own job still notices Ctrl-C.
inline bool call_cancelled() {
    const CallControl* control = current_call();
    if (control == nullptr) return false;
    if (control->cancelled.load(std::memory_order_relaxed)) return true;
    return poll_call_if_due();
}

// Throws Cancelled once the current call is cancelled: for work that stops
// early outside pool::run (which throws it itself).
inline void throw_if_cancelled() {
    if (call_cancelled()) throw Cancelled();
}

// For a search that reports no progress of its own: the current call
// expects `total` units of work (expect_work, before the search), and has
// them all done when it ends (finish_work, after it, which throws Cancelled
// if the call was cancelled meanwhile). Outside a call both do nothing.
inline void expect_work(std::uint64_t total) noexcept {
    CallControl* control = current_call();
    if (control != nullptr) control->total.store(total, std::memory_order_relaxed);
}

inline void finish_work(std::uint64_t total) {
    CallControl* control = current_call();
    if (control == nullptr) return;
    if (control->cancelled.load(std::memory_order_relaxed)) throw Cancelled();
    control->done.store(total, std::memory_order_relaxed);
}

// Installs `control` as this thread's current call for the scope's life,
// with this thread as the one that polls it.
class CallScope {
public:
    explicit CallScope(CallControl& control) noexcept;
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CallControl* previous_;
    CallControl* previous_polled_;
};

// Shows `control` (may be null) as the current call of a pool thread while
// it works on one of the call's jobs; it does not poll.
class WorkerCallScope {
public:
    explicit WorkerCallScope(CallControl* control) noexcept;
    ~WorkerCallScope();
    WorkerCallScope(const WorkerCallScope&) = delete;
    WorkerCallScope& operator=(const WorkerCallScope&) = delete;

private:
    CallControl* previous_;
    CallControl* previous_polled_;
};

}  // namespace genograph
