// How failures travel below the Python boundary. A refused input is a value:
// a kernel returns its result or an InputError. A fault that is not the
// caller's doing is an InternalFault exception, which unwinds to the entry
// routine, across the worker pool if need be. Memory exhaustion is
// std::bad_alloc and a cancelled call core's Cancelled. The entry routine of
// each module (python/errors.hpp) is the one place that turns all of them
// into Python exceptions. Pure C++.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace genograph {

// The Python exception an input error is raised as. Every input error of
// the searches is a ValueError; the kind is kept explicit so that the
// boundary reads as a mapping.
enum class ErrorKind { value_error };

// The caller's input was refused, with the text the caller sees.
struct InputError {
    ErrorKind kind;
    std::string message;
};

inline InputError value_error(std::string message) {
    return InputError{ErrorKind::value_error, std::move(message)};
}

// What a kernel hands back: its result, or the error that refused the input.
template <class Result>
using Outcome = std::variant<Result, InputError>;

// A fault that is not the caller's doing (a failed internal check, a refused
// borrow, NumPy's interface unavailable); raised at the boundary as the
// module's internal-fault exception with this text.
class InternalFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Called in a catch (...) block: whether the exception caught is not a C++
// exception, which std::current_exception() cannot hold. The forced unwind
// by which thread exit ends a thread (at interpreter exit, a daemon thread
// inside a call) is the one such exception that reaches this code, and it
// must be rethrown: swallowing it aborts the process. It is told apart here
// instead of by a handler of its own type (abi::__forced_unwind), because
// such a handler binds a reference to no object, which the sanitizers
// report as undefined behaviour.
inline bool caught_thread_exit() noexcept { return std::current_exception() == nullptr; }

}  // namespace genograph
