// The inner loop of the codon search for the vector unit: row i against
// stripes of 64 later rows at once, each position one table lookup in
// registers for all 64; the few lanes still open after the first positions
// finish one pair at a time. Pure C++.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "search/codon/codon_table.hpp"
#include "core/cpu.hpp"
#include "core/memory.hpp"

namespace genograph {

// The 21 amino-acid letters numbered 0 to 20, and the codon distance between
// any two numbers (entries 21 to 31 of each row unused, zero).
//
// A byte shuffle looks up 16 entries, so the exact distance to a number
// takes two (numbers 0 to 15, then 16 to 20). `bound` takes one: number n
// and n + 16 share entry n & 15, which holds the smaller of their two
// distances, a lower bound for both. The five pairs that share an entry are
// letters whose distances to every letter are the most alike, so that the
// bound is nearly as tight as the distance.
struct LetterCodes {
    static constexpr std::size_t letters = 21;
    std::array<std::uint8_t, 256> code_of{};
    std::array<std::uint8_t, letters> letter_of{};  // the byte of each number
    std::array<std::array<std::uint8_t, 32>, letters> distance{};
    std::array<std::array<std::uint8_t, 16>, letters> bound{};
};
LetterCodes letter_codes(const DistanceTable& table);

// Rows as letter numbers, laid out twice.
//
// For the vector lookups, interleaved in stripes of 64 rows: one 64-byte line
// holds one position of the stripe's 64 rows. The first `head` positions of
// every stripe sit together in `head_lanes` (head_lanes[(b * head + p) * 64 +
// l] for row b * 64 + l), which most stripes never read past, so that what
// nearly every stripe reads stays in cache; the rest follow in `rest_lanes`
// (position head + p at rest_lanes[(b * (length - head) + p) * 64 + l]).
// Alongside each line, a mask of the lanes whose letter number is 16 or
// more: the lanes that read the second half of a 32-entry table row.
//
// For finishing single pairs, row after row: row r at by_row[r * stride],
// `stride` a whole number of lines, the bytes past the length zero.
//
// Rows past the last, up to a whole stripe, hold letter 0 in both.
struct LetterStripes {
    static constexpr std::size_t lanes = 64;
    static constexpr std::size_t head_positions = 6;
    std::size_t rows = 0;
    std::size_t stripes = 0;
    std::size_t length = 0;
    std::size_t head = 0;  // head_positions, or 0 for rows shorter than that
    std::size_t stride = 0;
    LineAligned<std::uint8_t> head_lanes, rest_lanes;
    LineAligned<std::uint64_t> head_upper, rest_upper;
    LineAligned<std::uint8_t> by_row;

    // Position p of stripe b (head <= p for the rest).
    const std::uint8_t* lanes_at(std::size_t b, std::size_t p) const noexcept {
        return p < head ? head_lanes.data() + (b * head + p) * lanes
                        : rest_lanes.data() + (b * (length - head) + (p - head)) * lanes;
    }
    std::uint64_t upper_at(std::size_t b, std::size_t p) const noexcept {
        return p < head ? head_upper.data()[b * head + p] : rest_upper.data()[b * (length - head) + (p - head)];
    }
    const std::uint8_t* row(std::size_t r) const noexcept { return by_row.data() + r * stride; }
};
// Every byte of the matrix must be a letter of `codes`; `isa` (which the
// processor must support) picks how the letters are numbered.
LetterStripes build_letter_stripes(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                                 const LetterCodes& codes, Isa isa = Isa::scalar);

// Most stripes a matcher takes per call; `found` must hold 64 lanes for each.
constexpr std::size_t max_stripes_per_match = 64;

// A row against the `stripe_count` stripes from `first` (at most
// max_stripes_per_match): writes to `found`, ascending, (b - first) * 64 + l
// for every lane l of stripe b within `cutoff` (below 255) of the row, and
// returns how many it wrote. The row is given as its letter numbers laid
// out as a row of `by_row` is (m.stride bytes, zero past the length,
// aligned to a cache line): a row of the stripes themselves (m.row(i)) or
// another one. Lanes at or
// before a row's own and padding lanes are included as they come; the
// caller drops them. Null for the portable path, which keeps the row-major
// search.
using CodonMatcher = std::size_t (*)(const std::uint8_t* row, const LetterStripes& m, std::size_t first,
                                     std::size_t stripe_count, std::uint64_t cutoff, const LetterCodes& codes,
                                     std::uint16_t* found);
CodonMatcher codon_matcher(Isa isa) noexcept;

}  // namespace genograph
