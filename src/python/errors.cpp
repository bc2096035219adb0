#include "python/errors.hpp"

#include <exception>
#include <new>

#include "core/call_control.hpp"

namespace genograph {
namespace {

// The internal-fault exception: derived from BaseException so that handlers
// for Exception do not swallow it. Created on first need, never added to a
// module, kept for the life of the process.
PyObject* internal_fault_class() {
    static PyObject* fault = nullptr;
    if (fault == nullptr) {
        fault = PyErr_NewExceptionWithDoc(
            "genograph._native.InternalFault",
            "A fault inside genograph's native core that is not the caller's doing. Please report it.",
            PyExc_BaseException, nullptr);
    }
    return fault;
}

void raise_internal_fault(const char* message) {
    PyObject* fault = internal_fault_class();
    if (fault == nullptr) return;  // its creation failed and set that error
    PyErr_SetString(fault, message != nullptr && *message != '\0' ? message : "internal fault in genograph");
}

PyObject* exception_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::value_error: return PyExc_ValueError;
    }
    return PyExc_ValueError;
}

}  // namespace

void raise_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const Cancelled&) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const std::exception& fault) {
        raise_internal_fault(fault.what());
    } catch (...) {
        raise_internal_fault(nullptr);
    }
}

PyObject* raise_input_error(const InputError& error) {
    PyErr_SetString(exception_of(error.kind), error.message.c_str());
    return nullptr;
}

}  // namespace genograph
