// The inner loops of the Hamming search, one version per instruction set:
// row i against a run of later rows, with the rows laid out for the vector
// unit. Pure C++.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu.hpp"

namespace genograph {

// Rows over an alphabet of at most 16 byte values, recoded as bit planes:
// each value gets a code of `planes` bits (1 for 0/1 data, 2 for four
// letters), and bit k of the code of position p goes to bit p % 64 of plane
// word k of chunk p / 64. Two positions differ exactly when some plane
// differs there, so a pair's distance is the popcount of the OR over planes
// of the XOR of the two rows, 64 positions per word. Rows are interleaved in
// blocks of 8: word w of row r is data[((r / 8) * words + w) * 8 + r % 8],
// where words = chunks * planes and word w = c * planes + k; rows past the
// last are zero.
struct PlaneMatrix {
    static constexpr std::size_t lanes = 8;
    std::size_t rows = 0;
    std::size_t blocks = 0;
    std::size_t planes = 0;
    std::size_t words = 0;
    std::vector<std::uint64_t> data;

    const std::uint64_t* block(std::size_t b) const noexcept { return data.data() + b * words * lanes; }
    // Copies row r's words into out[0, words).
    void gather_row(std::size_t r, std::uint64_t* out) const noexcept;
};

// `codes[v]` is the code of byte value v (only values present are read).
PlaneMatrix build_planes(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                         const std::array<std::uint8_t, 256>& codes, std::size_t planes);

// For each of `block_count` consecutive blocks starting at `blocks`, sets
// bit l of masks[b] when lane l of block b is within `cutoff` of `row` (its
// words gathered). `cutoff` is below the row length.
using PlaneMatcher = void (*)(const std::uint64_t* row, const std::uint64_t* blocks, std::size_t words,
                              std::size_t planes, std::size_t block_count, std::uint64_t cutoff,
                              std::uint8_t* masks);
PlaneMatcher plane_matcher(Isa isa) noexcept;

// For rows of any byte values, row-major: hits[k] = 1 when row k of the
// `count` rows at `rows` (each `length` bytes) is within `cutoff` of `row`,
// else 0. `cutoff` is below the row length.
using ByteMatcher = void (*)(const std::uint8_t* row, const std::uint8_t* rows, std::size_t length, std::size_t count,
                             std::uint64_t cutoff, std::uint8_t* hits);
ByteMatcher byte_matcher(Isa isa) noexcept;

}  // namespace genograph
