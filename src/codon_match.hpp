// The inner loop of the codon search for the vector unit: row i against
// blocks of 64 later rows at once, each position one table lookup in
// registers for all 64. Pure C++.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codon_table.hpp"
#include "cpu.hpp"

namespace genograph {

// The 21 amino-acid letters numbered 0 to 20, and the codon distance between
// any two numbers (entries 21 to 31 of each row unused, zero).
struct LetterCodes {
    static constexpr std::size_t letters = 21;
    std::array<std::uint8_t, 256> code_of{};
    std::array<std::array<std::uint8_t, 32>, letters> distance{};
};
LetterCodes letter_codes(const DistanceTable& table);

// Rows as letter numbers, interleaved in blocks of 64: position p of row r
// is data[((r / 64) * length + p) * 64 + r % 64]; rows past the last hold 0.
struct LetterBlocks {
    static constexpr std::size_t lanes = 64;
    std::size_t rows = 0;
    std::size_t blocks = 0;
    std::size_t length = 0;
    std::vector<std::uint8_t> data;

    const std::uint8_t* block(std::size_t b) const noexcept { return data.data() + b * length * lanes; }
    // Copies row r's letter numbers into out[0, length).
    void gather_row(std::size_t r, std::uint8_t* out) const noexcept;
};
LetterBlocks build_letter_blocks(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                                 const LetterCodes& codes);

// For each of `block_count` blocks from `blocks`, sets bit l of masks[b] when
// lane l of block b is within `cutoff` (below 255: the sums saturate at 255)
// of `row` (its letter numbers). Null for the portable path, which keeps the
// row-major search.
using CodonMatcher = void (*)(const std::uint8_t* row, const std::uint8_t* blocks, std::size_t length,
                              std::size_t block_count, std::uint64_t cutoff, const LetterCodes& codes,
                              std::uint64_t* masks);
CodonMatcher codon_matcher(Isa isa) noexcept;

}  // namespace genograph
