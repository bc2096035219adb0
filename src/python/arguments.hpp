// Argument binding for the entry routines of both modules, and the argument
// conversions of the four of `_native`. Each function reports failure by
// returning false or an empty optional with a Python exception set; faults
// that are not the caller's doing throw InternalFault.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "search/genotypes.hpp"
#include "python/numpy_api.hpp"

namespace genograph {

// What binding and error texts need to know of a function: its parameters
// in order, the first `positional` of which may be given by position (the
// rest by keyword only) and the first `required` of which must be given.
struct KeywordSignature {
    const char* qualified_name;  // the name followed by "()", as error texts write it
    const char* const* names;    // every parameter, in order
    std::size_t count;           // how many parameters
    std::size_t positional;      // the first `positional` may be given by position
    std::size_t required;        // the first `required` must be given
};

// Binds the fast-call arguments to slots[0, count) (null where not given),
// raising the TypeErrors of Python's own argument binding: false with the
// error set.
bool bind_keywords(const KeywordSignature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots);

// A 2-D numpy.ndarray (or subclass) of a dtype equivalent to uint8, viewed
// with a shared borrow of its data.
std::optional<ArrayView> convert_array(PyObject* object);

// A sequence of str, not a str itself, as the UTF-8 bytes of its items.
std::optional<GenotypeList> convert_genotypes(PyObject* object);

// An int (or object with __index__) from 0 to 2**64 - 1.
std::optional<std::uint64_t> convert_cutoff(PyObject* object);

// Adds the note "while processing '{name}'" to the pending exception.
void add_argument_note(const char* name);

// Raises the TypeError "'{type}' object is not an instance of '{class}'"
// (or "'None' is not an instance of '{class}'") for `object`, which is not
// an instance of `expected`.
void raise_type_mismatch(PyObject* object, PyTypeObject* expected);

// Interned attribute names, created once with the interpreter lock held.
PyObject* interned(const char* text);

}  // namespace genograph
