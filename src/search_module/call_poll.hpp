// The per-call control of a `_search` call: Ctrl-C and the thread limit
// through the shared CallSession, and the progress callable, called from
// the session's poll on the waiting caller's thread.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstddef>

#include "python/call_session.hpp"

namespace genograph {

// Opens a CallSession for one call (installed on this thread for its
// lifetime) whose extra check calls `progress(done, total)` at most about
// ten times a second. A Python error from it cancels the call, and stays
// set for the entry routine to raise.
class PolledCall {
public:
    PolledCall(std::size_t max_threads, PyObject* progress);
    PolledCall(const PolledCall&) = delete;
    PolledCall& operator=(const PolledCall&) = delete;

    // Interpreter lock held: the closing report, progress(done, total) with
    // everything done. False with the error set when it raised.
    bool finish();

private:
    bool report();

    CallSession session_;
    PyObject* progress_;  // borrowed: the caller's argument outlives the call
    std::chrono::steady_clock::time_point last_report_;
};

}  // namespace genograph
