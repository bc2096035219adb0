#include "search/codon/codon_search.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/phase_timer.hpp"
#include "search/codon/codon_match.hpp"
#include "search/hamming/byte_blocks.hpp"
#include "search/hamming/byte_candidates.hpp"
#include "search/search_edges.hpp"

namespace genograph {
namespace {

EdgeStorage vector_codon_edges(ByteMatrix& matrix, std::size_t rows, std::size_t length,
                               std::uint64_t cutoff, const DistanceTable& table, Isa isa) {
    const CodonMatcher match = codon_matcher(isa);
    const LetterCodes codes = letter_codes(table);
    std::optional<phase_timer::Phase> building(std::in_place, "stripes");
    LetterStripes m = build_letter_stripes(matrix.data(), rows, length, codes, isa);
    ByteMatrix().swap(matrix);
    building.reset();
    constexpr std::size_t lanes = LetterStripes::lanes;
    auto search = [&](std::size_t i, auto& out) {
        using Index = typename std::decay_t<decltype(out)>::value_type;
        if (i + 1 >= rows) return;
        std::uint16_t found[max_stripes_per_match * lanes];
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
    return search_edges(rows, RowCost::falling, pair_cost, search, [&] { m = LetterStripes{}; });
}

}  // namespace

double codon_block_budget(std::size_t rows, std::size_t length, Isa isa) noexcept {
    // Nanoseconds on one core, measured on clouds of mutants (L 15 to 50,
    // cutoffs 2 and 3): the vector scan settles most pairs within its first
    // positions, so its cost grows slowly with the length; a compare within
    // a group reads every word of both rows, and more often than not goes on
    // to sum the letters that differ.
    const double l = static_cast<double>(length);
    const double words = static_cast<double>((length + 7) / 8);
    double scan_ns = 0.05 + 0.002 * l;
    double compare_ns = 2.5 * words + 1.0;
    if (short_byte_candidates(isa, (length + 7) / 8) != nullptr) {
        // Rows of two to eight words with a vector unit: one register
        // compare a pair gives the letters that differ, which settle the
        // blocks and the sum without reading the rows again (C1, 7 words:
        // about 5 ns a compare with AVX-512 and with AVX2, the sums of the
        // pairs within the cutoff included).
        compare_ns = 0.5 * words + 1.5;
    }
    if (codon_matcher(isa) == nullptr) {
        scan_ns = 2.5 + 0.01 * l;  // pair after pair, four letters at a time
        compare_ns *= 1.8;         // without the POPCNT instruction
    } else if (isa != Isa::avx512) {
        scan_ns *= 2.8;  // the AVX2 scan, as measured beside the AVX-512 one
    }
    const double all_pairs = 0.5 * static_cast<double>(rows) * static_cast<double>(rows == 0 ? 0 : rows - 1);
    return all_pairs * scan_ns / compare_ns;
}

EdgeStorage codon_edges(ByteMatrix matrix, std::size_t rows, std::size_t length,
                        std::uint64_t cutoff, const DistanceTable& table, Isa isa) {
    // Each position adds at most 3: a cutoff of 3 L or more takes every pair,
    // which the row-major search sees at once.
    const bool every_pair = cutoff / 3 >= length;
    // Where the rows fall into groups agreeing on one of cutoff + 1 blocks
    // of letters, comparing within the groups costs less than the scan of
    // all pairs, and grows with the pairs near each other instead of with
    // the square of the rows. (A cutoff below L is below 3 L: not every
    // pair; the block search declines fewer than two rows itself.)
    if (cutoff < length) {
        if (std::optional<EdgeStorage> edges =
                codon_block_edges(matrix.data(), rows, length, cutoff, table.data(), isa,
                                  codon_block_budget(rows, length, isa), [&] { ByteMatrix().swap(matrix); })) {
            return std::move(*edges);
        }
    }
    const CodonMatcher match = codon_matcher(isa);
    if (match != nullptr && !every_pair && cutoff < 255 && rows >= 2) {
        return vector_codon_edges(matrix, rows, length, cutoff, table, isa);
    }
    const CodonWithin within{table.data(), length, cutoff};
    return all_pairs_edges(std::move(matrix), rows, length, static_cast<double>(length) / 4.0 + 1.0, within);
}

}  // namespace genograph
