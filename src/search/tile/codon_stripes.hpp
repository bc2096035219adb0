// A group of codon rows in the letter stripes of the codon search's vector
// scan (codon_match.hpp), for the tile search. Receptor chains of one
// length share their first and last letters, so that a block index has
// each row compare with a large share of its group; where the codon
// search would scan all pairs instead of grouping them by blocks, a tile
// row is scanned against every row of its group, 64 rows a vector step.
// Pure C++.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/cpu.hpp"
#include "search/codon/codon_match.hpp"

namespace genograph::tile {

// Fewer rows than a few stripes compare row by row at no greater cost.
constexpr std::size_t smallest_striped_group = 4 * LetterStripes::lanes;

struct CodonStripes {
    LetterCodes codes;
    LetterStripes stripes;
    CodonMatcher match = nullptr;
};

// Whether stripes can serve at all: the cutoff below 255 and a vector
// scan for `isa` (else the rows need not be gathered to ask).
bool codon_stripes_serve(std::uint64_t cutoff, Isa isa) noexcept;

// The stripes of the `rows` rows of `length` letters at `matrix`, where
// scanning all their pairs costs less than the `block_pairs` compares of
// their block index (as the codon search chooses, codon_block_budget()),
// every byte is a letter of the standard table, the cutoff is below 255
// and `isa` has the vector scan; else null. Uses the pool.
std::unique_ptr<const CodonStripes> codon_stripes(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                                                  std::uint64_t cutoff, double block_pairs, Isa isa);

// A row of letters as the matchers take it (LetterStripes::by_row): its
// letter numbers in `out` (s.stripes.stride bytes, zero past the length;
// `out` aligned to a cache line);
// false, `out` unspecified, when a byte is no amino-acid letter (such a
// row is no nearer than 255 to any).
bool letter_numbers(const CodonStripes& s, const std::uint8_t* letters, std::uint8_t* out);

// Calls near(j), ascending, for every row j in [from, end) of the group
// whose codon distance to `row` (letter numbers laid out as a row of the
// stripes: s.stripes.row(x) for the group's row x, which is then included
// where it falls in the range) is within the cutoff.
template <class Near>
void scan_stripes(const CodonStripes& s, const std::uint8_t* row, std::size_t from, std::size_t end,
                  std::uint64_t cutoff, const Near& near) {
    constexpr std::size_t lanes = LetterStripes::lanes;
    std::uint16_t found[max_stripes_per_match * lanes];
    const std::size_t end_stripe = std::min(s.stripes.stripes, (end + lanes - 1) / lanes);
    for (std::size_t first = from / lanes; first < end_stripe; first += max_stripes_per_match) {
        const std::size_t count = std::min(max_stripes_per_match, end_stripe - first);
        const std::size_t n = s.match(row, s.stripes, first, count, cutoff, s.codes, found);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t j = first * lanes + found[k];
            if (j >= from && j < end) near(j);
        }
    }
}

}  // namespace genograph::tile
