// The one place where failures become Python exceptions. Every entry
// routine and exec step of an extension module runs its body through
// `guarded`, which turns what unwinds out of it into the Python exception
// it stands for (core/errors.hpp tells how failures travel below the
// boundary); a kernel's input error is raised with `result_or_raise`.
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "core/errors.hpp"

namespace genograph {

// Sets the Python exception for the C++ exception being handled; call it
// only from a catch block:
// - std::bad_alloc: MemoryError;
// - Cancelled: the exception that the poll which cancelled the call left
//   set (a signal handler's, say), or KeyboardInterrupt when it left none;
// - InternalFault and any other exception: the internal-fault exception
//   with the exception's text (a fixed text when it has none).
void raise_current_exception() noexcept;

// Raises the input error as the Python exception of its kind. Returns null,
// for the entry routine to return.
PyObject* raise_input_error(const InputError& error);

// Runs `call`, the body of an entry routine (returning a new reference, or
// null with a Python exception set) or of an exec step (0, or -1 with an
// exception set), and raises what unwinds out of it. The interpreter lock is
// held here on every way out: the unlocked sections inside take it back
// before anything unwinds past them.
//
// The one exception that passes is the forced unwind by which interpreter
// exit ends a daemon thread inside a call: swallowing it aborts the
// process, so `guarded` is not noexcept and rethrows it.
template <class Call>
auto guarded(const Call& call) -> decltype(call()) {
    using Result = decltype(call());
    static_assert(std::is_same_v<Result, PyObject*> || std::is_same_v<Result, int>,
                  "an entry routine returns an object, an exec step a status");
    try {
        return call();
    } catch (...) {
        if (caught_thread_exit()) throw;
        raise_current_exception();
    }
    if constexpr (std::is_same_v<Result, int>) {
        return -1;
    } else {
        return nullptr;
    }
}

// A kernel's outcome as the entry routine returns it: to_python(result), a
// new reference, or null with the input error raised.
template <class Result, class ToPython>
PyObject* result_or_raise(Outcome<Result> outcome, const ToPython& to_python) {
    if (const InputError* error = std::get_if<InputError>(&outcome)) return raise_input_error(*error);
    return to_python(std::get<Result>(std::move(outcome)));
}

}  // namespace genograph
