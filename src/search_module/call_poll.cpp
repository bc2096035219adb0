/*
 * Reports a call's progress to Python along two paths: a time-limited check that the session runs
 * while it polls, and a closing report that ignores the time limit. Both read the counters of the
 * session's control and make the same Python call, and a false result means that a Python
 * exception is set.
 */
#include "search_module/call_poll.hpp"

#include "python/python.hpp"

namespace genograph {
namespace {

constexpr std::chrono::milliseconds report_interval{100};

}  // namespace

PolledCall::PolledCall(std::size_t max_threads, PyObject* progress)
    : session_(max_threads), progress_(progress == Py_None ? nullptr : progress),
      last_report_(std::chrono::steady_clock::now()) {
    if (progress_ == nullptr) return;
    // The check keeps `this`, so the object must stay where it was built.
    session_.add_check([this] {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report_ < report_interval) return true;
        last_report_ = now;
        return report();
    });
}

bool PolledCall::report() {
    const CallControl& control = session_.control();
    OwnedRef done = OwnedRef::steal(PyLong_FromUnsignedLongLong(control.done.load(std::memory_order_relaxed)));
    OwnedRef total = OwnedRef::steal(PyLong_FromUnsignedLongLong(control.total.load(std::memory_order_relaxed)));
    if (!done || !total) return false;
    OwnedRef result = OwnedRef::steal(PyObject_CallFunctionObjArgs(progress_, done.get(), total.get(), nullptr));
    return static_cast<bool>(result);
}

bool PolledCall::finish() {
    if (progress_ == nullptr) return true;
    CallControl& control = session_.control();
    control.done.store(control.total.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return report();
}

}  // namespace genograph
