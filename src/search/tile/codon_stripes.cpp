/*
 * Lays a group's codon rows out as letter stripes for the vector scan, and numbers a query row by
 * the codes kept with them, so that both sides compare alike.
 */
#include "search/tile/codon_stripes.hpp"

#include <algorithm>

#include "search/codon/codon_search.hpp"
#include "search/codon/codon_table.hpp"

namespace genograph::tile {

bool codon_stripes_serve(std::uint64_t cutoff, Isa isa) noexcept {
    return cutoff < 255 && codon_matcher(isa) != nullptr;
}

std::unique_ptr<const CodonStripes> codon_stripes(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                                                  std::uint64_t cutoff, double block_pairs, Isa isa) {
    if (!codon_stripes_serve(cutoff, isa) || rows < smallest_striped_group || length == 0) return nullptr;
    const DistanceTable& table = distance_table();
    if (first_non_letter(matrix, rows * length, table, isa) != rows * length) return nullptr;
    // A group without an index passes infinite `block_pairs`, which no finite budget reaches, so
    // only indexed groups can stop here.
    if (block_pairs <= codon_block_budget(matrix, rows, length, cutoff, table.data(), isa)) return nullptr;
    auto out = std::make_unique<CodonStripes>();
    out->codes = letter_codes(table);
    out->stripes = build_letter_stripes(matrix, rows, length, out->codes, isa);
    out->match = codon_matcher(isa);
    return out;
}

bool letter_numbers(const CodonStripes& s, const std::uint8_t* letters, std::uint8_t* out) {
    const DistanceTable& table = distance_table();
    const std::size_t length = s.stripes.length;
    for (std::size_t p = 0; p < length; ++p) {
        // Times 257 gives the table's diagonal, a * 256 + a: entry 16705 for 'A' (65). A 255 there
        // marks a byte that is no letter.
        if (table[letters[p] * 257u] == 255) return false;
        out[p] = s.codes.code_of[letters[p]];
    }
    // Without this the padding up to the stride would keep stale scratch bytes.
    std::fill(out + length, out + s.stripes.stride, std::uint8_t{0});
    return true;
}

}  // namespace genograph::tile
