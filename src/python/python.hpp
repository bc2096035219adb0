// Small RAII helpers over CPython's limited API: an owned reference and the
// unlocked section.
#pragma once

#include <Python.h>

#include <utility>

namespace genograph {

// Move-only owner of one strong reference. Every Python reference the module
// holds for longer than a single API call lives in one of these, so no exit
// path releases by hand.
class OwnedRef {
public:
    OwnedRef() noexcept = default;
    ~OwnedRef() { Py_XDECREF(ptr_); }

    // Take over a new reference (e.g. the result of an API call; may be null).
    static OwnedRef steal(PyObject* ptr) noexcept { return OwnedRef(ptr); }
    // Add a reference to a borrowed object.
    static OwnedRef borrow(PyObject* ptr) noexcept {
        Py_XINCREF(ptr);
        return OwnedRef(ptr);
    }

    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    OwnedRef(OwnedRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(ptr_, std::exchange(other.ptr_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }

    PyObject* get() const noexcept { return ptr_; }
    // Give the reference to the caller (e.g. to return it to Python).
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit OwnedRef(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

// Releases the interpreter lock for its lifetime. The destructor takes the
// lock back on every way out, exceptions included, so code after the guard's
// scope always runs with the lock held. Nothing inside may touch Python but
// a function given to with_lock().
//
// At interpreter exit, taking the lock back ends a daemon thread by a forced
// unwind (abi::__forced_unwind) out of PyEval_RestoreThread. That unwind
// must pass: the destructor is noexcept(false), and it does not try to take
// the lock again when the unwind began inside with_lock().
class Unlocked {
public:
    Unlocked() noexcept : state_(PyEval_SaveThread()), outer_(innermost_) { innermost_ = this; }
    ~Unlocked() noexcept(false) {
        innermost_ = outer_;
        if (!ended_) PyEval_RestoreThread(state_);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    // Runs `locked` (which must not throw) with the lock taken back for a
    // moment, e.g. to check for signals, and releases it again.
    template <class Locked>
    auto with_lock(const Locked& locked) {
        ended_ = true;  // stays set if the thread ends in here
        PyEval_RestoreThread(state_);
        ended_ = false;
        innermost_ = outer_;  // a call made from `locked` (a signal handler) holds the lock
        auto result = locked();
        innermost_ = this;
        state_ = PyEval_SaveThread();
        return result;
    }

    // The innermost unlocked section open on this thread, or null.
    static Unlocked* innermost() noexcept { return innermost_; }

private:
    PyThreadState* state_;
    Unlocked* outer_;
    bool ended_ = false;
    static inline thread_local Unlocked* innermost_ = nullptr;
};

}  // namespace genograph
