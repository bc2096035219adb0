// The caller's 2-D byte array as the kernels read it: N rows by L columns
// at `origin` + r * row_stride + c * col_stride, strides signed (reversed
// views have negative ones), so the grid presents the caller's logical order
// whatever the memory order. It owns nothing: the Python boundary's array
// view keeps the array and its borrow alive while a kernel reads it. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>

namespace genograph {

struct ByteGrid {
    const std::uint8_t* origin = nullptr;  // element (0, 0)
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;  // in bytes
    std::ptrdiff_t col_stride = 0;  // in bytes

    const std::uint8_t* row(std::size_t r) const noexcept { return origin + static_cast<std::ptrdiff_t>(r) * row_stride; }
    std::uint8_t at(std::size_t r, std::size_t c) const noexcept {
        return row(r)[static_cast<std::ptrdiff_t>(c) * col_stride];
    }
};

}  // namespace genograph
