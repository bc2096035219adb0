// The Python side of a call's control (core/call_control.hpp): a session
// that the entry routines of both modules open around their kernel. Its
// poll, run by the core about every 50 ms while the call's jobs run, takes
// the interpreter lock back for a moment if the call released it and runs
// the signal handlers, so that Ctrl-C raises KeyboardInterrupt within a
// poll or two instead of after the call; an extra check (a progress
// callback) may be added. A failed check cancels the call: its jobs stop,
// pool::run throws Cancelled, everything the call built is freed on the way
// out, and `guarded` (python/errors.hpp) raises the Python error the check
// left set.
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <utility>

#include "core/call_control.hpp"

namespace genograph {

class CallSession {
public:
    // Interpreter lock held. At most `max_threads` threads work on the
    // call's jobs (0: all of the pool).
    explicit CallSession(std::size_t max_threads = 0);
    CallSession(const CallSession&) = delete;
    CallSession& operator=(const CallSession&) = delete;

    // Run by each poll after the signal check, with the lock held; returns
    // false with a Python error set to stop the call.
    void add_check(std::function<bool()> check) { check_ = std::move(check); }

    CallControl& control() noexcept { return control_; }

private:
    // Lock held: the signal handlers, then the extra check.
    bool check_locked();

    CallControl control_;
    std::function<bool()> check_;
    CallScope scope_;
};

}  // namespace genograph
