// How failures travel below the Python boundary. A refused input is a value:
// a kernel returns its result or an InputError. A fault that is not the
// caller's doing is an InternalFault exception, which unwinds to the entry
// routine, across the worker pool if need be. Memory exhaustion is
// std::bad_alloc and a cancelled call core's Cancelled. The entry routine of
// each module (python/errors.hpp) is the one place that turns all of them
// into Python exceptions. Pure C++.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

// The forced unwind by which thread exit ends a thread (at interpreter exit,
// a daemon thread inside a call) is a foreign exception to the C++ runtime:
// the places that catch it to let it pass bind a reference to no object,
// which UndefinedBehaviorSanitizer's null check reports and, with recovery
// off, turns into an abort. Those functions are left out of that one check.
#if defined(__GNUC__)
#define GENOGRAPH_LETS_FORCED_UNWIND_PASS __attribute__((no_sanitize("null")))
#else
#define GENOGRAPH_LETS_FORCED_UNWIND_PASS
#endif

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

}  // namespace genograph
