#include "search/tile/codon_stripes.hpp"

#include "search/codon/codon_search.hpp"
#include "search/codon/codon_table.hpp"

namespace genograph::tile {

std::unique_ptr<const CodonStripes> codon_stripes(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                                                  std::uint64_t cutoff, double block_pairs, Isa isa) {
    // Fewer rows than a few stripes compare row by row at no greater cost.
    constexpr std::size_t fewest_rows = 4 * LetterStripes::lanes;
    const CodonMatcher match = codon_matcher(isa);
    if (match == nullptr || cutoff >= 255 || rows < fewest_rows || length == 0) return nullptr;
    const DistanceTable& table = distance_table();
    if (first_non_letter(matrix, rows * length, table, isa) != rows * length) return nullptr;
    if (block_pairs <= codon_block_budget(matrix, rows, length, cutoff, table.data(), isa)) return nullptr;
    auto out = std::make_unique<CodonStripes>();
    out->codes = letter_codes(table);
    out->stripes = build_letter_stripes(matrix, rows, length, out->codes, isa);
    out->match = match;
    return out;
}

}  // namespace genograph::tile
