// The per-call control of a `_search` call: Ctrl-C, the progress callable
// and the thread limit, polled on the waiting caller's thread.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstddef>

#include "core/call_control.hpp"

namespace genograph {

// Owns the CallControl of one call and installs it on this thread for its
// lifetime. Its poll takes the interpreter lock, runs the signal handlers
// and calls `progress(done, total)` at most about ten times a second; it
// cancels the call (returns false) on any Python error, which stays set for
// the entry routine to raise.
class PolledCall {
public:
    PolledCall(std::size_t max_threads, PyObject* progress);
    PolledCall(const PolledCall&) = delete;
    PolledCall& operator=(const PolledCall&) = delete;

    // Interpreter lock held: the closing report, progress(done, total) with
    // everything done. False with the error set when it raised.
    bool finish();

private:
    bool poll();
    bool report();

    CallControl control_;
    CallScope scope_;
    PyObject* progress_;  // borrowed: the caller's argument outlives the call
    std::chrono::steady_clock::time_point last_report_;
    bool failed_ = false;
};

}  // namespace genograph
