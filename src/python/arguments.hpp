// Argument binding and conversion for the four entry routines. Each function
// reports failure by returning false or an empty optional with a Python
// exception set; faults that are not the caller's doing throw InternalFault.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>

#include "search/genotypes.hpp"
#include "python/numpy_api.hpp"

namespace genograph {

// What binding and error texts need to know of a function: two required
// positional-or-keyword parameters.
struct FunctionSignature {
    const char* qualified_name;  // the name followed by "()", as error texts write it
    std::array<const char*, 2> parameters;
};

// Binds the fast-call arguments to the two parameter slots, raising the
// TypeErrors of Python's own argument binding.
bool bind_arguments(const FunctionSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::array<PyObject*, 2>& slots);

// A 2-D numpy.ndarray (or subclass) of a dtype equivalent to uint8, viewed
// with a shared borrow of its data.
std::optional<ArrayView> convert_array(PyObject* object);

// A sequence of str, not a str itself, as the UTF-8 bytes of its items.
std::optional<GenotypeList> convert_genotypes(PyObject* object);

// An int (or object with __index__) from 0 to 2**64 - 1.
std::optional<std::uint64_t> convert_cutoff(PyObject* object);

// Adds the note "while processing '{name}'" to the pending exception.
void add_argument_note(const char* name);

// Interned attribute names, created once with the interpreter lock held.
PyObject* interned(const char* text);

}  // namespace genograph
