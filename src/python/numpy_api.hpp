// NumPy's C API, loaded from its capsule on first need, and the array view:
// the converted form of a `binary_packed` argument.
#pragma once

#include <Python.h>

// numpy_api.cpp owns the API table; every other file sees it as extern.
#define PY_ARRAY_UNIQUE_SYMBOL genograph_ARRAY_API
#ifndef GENOGRAPH_DEFINE_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstdint>
#include <utility>

#include "python/borrow.hpp"
#include "python/python.hpp"
#include "search/byte_grid.hpp"

namespace genograph {

// Loads NumPy's C API table once per process (with the interpreter lock
// held). Throws InternalFault, whose text begins "Failed to access NumPy
// array API capsule", when NumPy is missing, of an unsupported version or of
// the other byte order; no Python error is left set.
void ensure_numpy_api();

// The process-wide descriptor of NumPy's unsigned 8-bit type (borrowed).
// Requires ensure_numpy_api().
PyArray_Descr* ubyte_descr();

// A converted `binary_packed` argument: a reference to a two-dimensional
// uint8 NumPy array and a shared borrow of its data, and the grid through
// which the kernels read the data. Members end in reverse order: the borrow
// first, then the reference.
class ArrayView {
public:
    ArrayView(OwnedRef array, Borrow borrow) noexcept;
    ArrayView(ArrayView&&) noexcept = default;
    ArrayView& operator=(ArrayView&&) noexcept = default;

    // Valid while the view lives.
    const ByteGrid& grid() const noexcept { return grid_; }

private:
    OwnedRef array_;
    Borrow borrow_;
    ByteGrid grid_;
};

// The byte range [begin, end) that a 2-D array's elements occupy, for the
// borrow registry (an empty range when the array has no element).
std::pair<std::uintptr_t, std::uintptr_t> array_data_range(PyArrayObject* array);

}  // namespace genograph
