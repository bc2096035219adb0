// Lane masks to row numbers, shared by the vector paths of the searches: a
// compare of one row with a block of rows ends in a mask with bit l set for
// each lane l (row block * Lanes + l) within the cutoff.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace genograph {

// Writes block * Lanes + l for each set bit l of `lanes`, in ascending
// order, to out[count], out[count + 1], ...; returns the new count.
template <std::size_t Lanes, class Index>
inline std::size_t append_lanes(std::uint64_t lanes, std::size_t block, Index* out, std::size_t count) noexcept {
    for (; lanes != 0; lanes &= lanes - 1) {
        out[count++] = static_cast<Index>(block * Lanes + static_cast<std::size_t>(std::countr_zero(lanes)));
    }
    return count;
}

}  // namespace genograph
