// Binding of fast-call arguments to named parameters: the first few may be
// given by position or keyword, the rest by keyword only. Raises the
// TypeErrors of Python's own argument binding.
#pragma once

#include <Python.h>

#include <cstddef>

namespace genograph {

struct KeywordSignature {
    const char* qualified_name;  // the name followed by "()", as error texts write it
    const char* const* names;    // every parameter, in order
    std::size_t count;           // how many parameters
    std::size_t positional;      // the first `positional` may be given by position
    std::size_t required;        // the first `required` must be given
};

// Fills slots[0, count) with the arguments (null where not given). Returns
// false with a TypeError set on a binding error.
bool bind_keywords(const KeywordSignature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots);

}  // namespace genograph
