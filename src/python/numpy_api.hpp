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

#include <cstddef>
#include <cstdint>
#include <utility>

#include "python/borrow.hpp"
#include "python/python.hpp"

namespace genograph {

// Loads NumPy's C API table once per process (with the interpreter lock
// held). Throws InternalFault, whose text begins "Failed to access NumPy
// array API capsule", when NumPy is missing, of an unsupported version or of
// the other byte order; no Python error is left set.
void ensure_numpy_api();

// The process-wide descriptor of NumPy's unsigned 8-bit type (borrowed).
// Requires ensure_numpy_api().
PyArray_Descr* ubyte_descr();

// A two-dimensional uint8 NumPy array as a kernel reads it: a reference to
// the array and a shared borrow of its data, N rows by L columns of bytes at
// `origin` + r * row_stride + c * col_stride. Members end in reverse order:
// the borrow first, then the reference.
class ArrayView {
public:
    ArrayView(OwnedRef array, Borrow borrow) noexcept;
    ArrayView(ArrayView&&) noexcept = default;
    ArrayView& operator=(ArrayView&&) noexcept = default;

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    const std::uint8_t* row(std::size_t r) const noexcept { return origin_ + static_cast<std::ptrdiff_t>(r) * row_stride_; }
    std::ptrdiff_t col_stride() const noexcept { return col_stride_; }
    std::uint8_t at(std::size_t r, std::size_t c) const noexcept {
        return row(r)[static_cast<std::ptrdiff_t>(c) * col_stride_];
    }

private:
    OwnedRef array_;
    Borrow borrow_;
    const std::uint8_t* origin_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::ptrdiff_t row_stride_ = 0;
    std::ptrdiff_t col_stride_ = 0;
};

// The byte range [begin, end) that a 2-D array's elements occupy, for the
// borrow registry (an empty range when the array has no element).
std::pair<std::uintptr_t, std::uintptr_t> array_data_range(PyArrayObject* array);

}  // namespace genograph
