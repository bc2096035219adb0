#include "search_module/call_poll.hpp"

#include "python/python.hpp"

namespace genograph {
namespace {

constexpr std::chrono::milliseconds report_interval{100};

}  // namespace

PolledCall::PolledCall(std::size_t max_threads, PyObject* progress)
    : scope_(control_), progress_(progress == Py_None ? nullptr : progress),
      last_report_(std::chrono::steady_clock::now()) {
    control_.max_threads = max_threads;
    control_.poll = [this] { return poll(); };
}

bool PolledCall::report() {
    OwnedRef done = OwnedRef::steal(PyLong_FromUnsignedLongLong(control_.done.load(std::memory_order_relaxed)));
    OwnedRef total = OwnedRef::steal(PyLong_FromUnsignedLongLong(control_.total.load(std::memory_order_relaxed)));
    if (!done || !total) return false;
    OwnedRef result = OwnedRef::steal(PyObject_CallFunctionObjArgs(progress_, done.get(), total.get(), nullptr));
    return static_cast<bool>(result);
}

bool PolledCall::poll() {
    if (failed_) return false;
    const PyGILState_STATE state = PyGILState_Ensure();
    bool fine = PyErr_CheckSignals() == 0;
    if (fine && progress_ != nullptr) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report_ >= report_interval) {
            last_report_ = now;
            fine = report();
        }
    }
    failed_ = !fine;
    PyGILState_Release(state);
    return fine;
}

bool PolledCall::finish() {
    if (progress_ == nullptr) return true;
    control_.done.store(control_.total.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return report();
}

}  // namespace genograph
