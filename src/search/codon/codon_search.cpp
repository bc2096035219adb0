/*
 * Finds the pairs of rows whose summed codon distance is within a cutoff. Where a vector matcher
 * exists for the isa and the cutoff suits it, the rows are recoded into stripes of 64 and each row
 * is matched against the stripes from its successor on. Otherwise the row-major matrix goes to the
 * pairwise search.
 */
#include "search/codon/codon_search.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/phase_timer.hpp"
#include "search/codon/codon_match.hpp"
#include "search/search_edges.hpp"

namespace genograph {
namespace {

EdgeStorage vector_codon_edges(ByteMatrix& matrix, std::size_t rows, std::size_t length,
                               std::uint64_t cutoff, const DistanceTable& table, Isa isa) {
    const CodonMatcher match = codon_matcher(isa);
    const LetterCodes codes = letter_codes(table);
    std::optional<phase_timer::Phase> building(std::in_place, "stripes");
    LetterStripes m = build_letter_stripes(matrix.data(), rows, length, codes, isa);
    // The stripes hold their own copy of the rows, so the matrix is emptied before the search
    // rather than kept beside them.
    ByteMatrix().swap(matrix);
    building.reset();
    constexpr std::size_t lanes = LetterStripes::lanes;
    auto search = [&](std::size_t i, auto& out) {
        using Index = typename std::decay_t<decltype(out)>::value_type;
        if (i + 1 >= rows) return;
        std::uint16_t found[max_stripes_per_match * lanes];
        // For i = 70 this starts at stripe 71 / 64 = 1, rows 64 to 127; lanes 0 to 6 are then
        // dropped as j <= i.
        for (std::size_t first = (i + 1) / lanes; first < m.stripes; first += max_stripes_per_match) {
            const std::size_t count = std::min(max_stripes_per_match, m.stripes - first);
            const std::size_t n = match(i, m, first, count, cutoff, codes, found);
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t j = first * lanes + found[k];
                if (j > i && j < rows) out.push_back(static_cast<Index>(j));
            }
        }
    };
    const double pair_cost = static_cast<double>(length) / 32.0 + 0.2;
    // The callback empties m, which search reads by reference, so it must not run before the last
    // search call ends.
    return search_edges(rows, RowCost::falling, pair_cost, search, [&] { m = LetterStripes{}; });
}

}  // namespace

EdgeStorage codon_edges(ByteMatrix matrix, std::size_t rows, std::size_t length,
                        std::uint64_t cutoff, const DistanceTable& table, Isa isa) {
    // Each position adds at most 3: a cutoff of 3 L or more takes every pair,
    // which the row-major search sees at once.
    const bool every_pair = cutoff / 3 >= length;
    const CodonMatcher match = codon_matcher(isa);
    // Byte sums saturate at 255, so with a cutoff of 255 a lane far beyond it would still pass.
    if (match != nullptr && !every_pair && cutoff < 255 && rows >= 2) {
        return vector_codon_edges(matrix, rows, length, cutoff, table, isa);
    }
    const CodonWithin within{table.data(), length, cutoff};
    return all_pairs_edges(std::move(matrix), rows, length, static_cast<double>(length) / 4.0 + 1.0, within);
}

}  // namespace genograph
