// The inner loops of the Hamming search, one version per instruction set:
// row i against a run of later rows, with the rows laid out for the vector
// unit. Pure C++.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/cpu.hpp"

namespace genograph {

// Set-up work of at least this many bytes of the matrix is shared with the
// pool; smaller inputs are recoded on the calling thread, as handing over
// costs more than it saves.
inline constexpr std::size_t shared_setup_bytes = std::size_t{1} << 20;

// Rows over an alphabet of at most 16 byte values, recoded as bit planes:
// each value gets a code of `planes` bits (1 for 0/1 data, 2 for four
// letters), and bit k of the code of position p goes to bit p % 64 of plane
// word k of chunk p / 64. Two positions differ exactly when some plane
// differs there, so a pair's distance is the popcount of the OR over planes
// of the XOR of the two rows, 64 positions per word.
//
// Rows are interleaved in stripes of 8 (one 512-bit vector per plane word),
// and the words are stored chunk by chunk: all stripes' words of chunk 0
// first, then chunk 1. Most pairs are out of reach after the first chunk,
// so a scan of row i over later rows reads one dense stretch of memory:
// word (c, k) of row r is data[((c * stripes + r / 8) * planes + k) * 8 + r % 8].
// Rows past the last are zero.
struct PlaneMatrix {
    static constexpr std::size_t lanes = 8;
    std::size_t rows = 0;
    std::size_t stripes = 0;
    std::size_t planes = 0;
    std::size_t chunks = 0;
    std::unique_ptr<std::uint64_t[]> data;

    std::size_t words() const noexcept { return chunks * planes; }
    // Copies row r's words into out[0, words()), chunk by chunk.
    void gather_row(std::size_t r, std::uint64_t* out) const noexcept;
};

// `codes[v]` is the code of byte value v, for the values in `values` (the
// distinct values of the matrix, at most 16). Uses the vector unit of `isa`,
// and the pool for a large matrix.
PlaneMatrix build_planes(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                         const std::array<std::uint8_t, 256>& codes, const std::vector<std::uint8_t>& values,
                         std::size_t planes, Isa isa);

// The words of rows of at most 64 positions whose bytes are `zero` or
// `one`: bit p of words[r] is set where row r holds `one`. `words` has room
// for `rows` words; each is written once, by the thread that packs its rows
// (on the pool for a large matrix), with the vector unit of `isa`.
void pack_two_value_rows(const std::uint8_t* matrix, std::size_t rows, std::size_t length, std::uint8_t zero,
                         std::uint8_t one, Isa isa, std::uint64_t* words);

// Compares `row` (its words gathered) with the rows of stripes [first, last)
// and writes to `hits` the numbers of those within `cutoff`, ascending
// (padding rows past the last included); returns how many. `hits` has room
// for 8 per stripe. `cutoff` is below the row length; the matcher is chosen
// for the plane count (1 to 4) and the cutoff of the call.
using PlaneMatcher = std::size_t (*)(const PlaneMatrix& m, const std::uint64_t* row, std::size_t first,
                                     std::size_t last, std::uint64_t cutoff, std::uint64_t* hits);
PlaneMatcher plane_matcher(Isa isa, std::size_t planes, std::uint64_t cutoff) noexcept;

// Which of the 256 byte values occur in the `bytes` bytes at `matrix`
// (on the pool when there are many), read with the vectors of `isa`.
std::array<bool, 256> present_values(const std::uint8_t* matrix, std::size_t bytes, Isa isa);

// For rows of any byte values, row-major: hits[k] = 1 when row k of the
// `count` rows at `rows` (each `length` bytes) is within `cutoff` of `row`,
// else 0. `cutoff` is below the row length.
using ByteMatcher = void (*)(const std::uint8_t* row, const std::uint8_t* rows, std::size_t length, std::size_t count,
                             std::uint64_t cutoff, std::uint8_t* hits);
ByteMatcher byte_matcher(Isa isa) noexcept;

}  // namespace genograph
