#include "search/codon/codon_search.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/phase_timer.hpp"
#include "search/codon/codon_match.hpp"
#include "search/hamming/byte_blocks.hpp"
#include "search/hamming/byte_candidates.hpp"
#include "search/hamming/row_sample.hpp"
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
            const std::size_t n = match(m.row(i), m, first, count, cutoff, codes, found);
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

double codon_block_budget(const std::uint8_t* matrix, std::size_t rows, std::size_t length, std::uint64_t cutoff,
                          const std::uint8_t* table, Isa isa) {
    // Nanoseconds on one core, measured on uniform rows and on clouds of
    // mutants (L 15 to 50, cutoffs 2 to 7). A compare within a group reads
    // every word of both rows, and more often than not goes on to sum the
    // letters that differ.
    const double l = static_cast<double>(length);
    const double words = static_cast<double>((length + 7) / 8);
    double compare_ns = 2.5 * words + 1.0;
    if (short_byte_candidates(isa, (length + 7) / 8) != nullptr) {
        // Rows of two to eight words with a vector unit: one register
        // compare a pair gives the letters that differ, which settle the
        // blocks and the sum without reading the rows again (1 to 2.5 ns a
        // compare, grouping included, with AVX-512 and with AVX2; more
        // where most compares are pairs within the cutoff, whose sums the
        // scan must take as well).
        compare_ns = 0.25 * words + 1.0;
    }
    // The vector scan settles a pair far from the row within its first
    // positions; a pair near it costs more, and in clouds of mutants most
    // pairs of a cloud are near: the share that the sample finds near over
    // the first positions prices them.
    const bool sampled = rows >= pair_sample_from;
    double scan_ns = 0;
    if (codon_matcher(isa) == nullptr) {
        scan_ns = 2.5 + 0.01 * l;  // pair after pair, four letters at a time
        compare_ns *= 1.8;         // without the POPCNT instruction
    } else if (isa == Isa::avx512) {
        // Lanes still within the cutoff after the head's positions are
        // checked pair by pair, some 5 ns each; a stripe with more than a
        // few walks on first, 64 lanes a step, until a few are left, so
        // that a stripe costs at most its walk and those few (where the
        // rows share their first letters, as antibodies of one V gene do,
        // nearly every lane passes the head).
        scan_ns = 0.04 + 0.0008 * l;
        constexpr std::size_t head = LetterStripes::head_positions;
        if (sampled && length >= head && cutoff < 3 * head) {
            const double near = sampled_share_within(matrix, rows, length, head, cutoff, table);
            scan_ns += std::min(5.0 * near, (20.0 + 0.5 * l) / 64.0);
        }
    } else {
        // A stripe of 64 lanes walks on, 8 positions at a time, while any
        // lane is within the cutoff: to its end once one lane is near.
        scan_ns = 0.1 + 0.0025 * l;
        if (sampled && length > 8) {
            const double near = sampled_share_within(matrix, rows, length, 8, cutoff, table);
            const double stripes_walked = 1.0 - std::pow(1.0 - near, 64.0);
            scan_ns += stripes_walked * (l - 8) * 0.009;
        }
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
        std::optional<phase_timer::Phase> pricing(std::in_place, "budget");
        const double budget = codon_block_budget(matrix.data(), rows, length, cutoff, table.data(), isa);
        pricing.reset();
        if (std::optional<EdgeStorage> edges = codon_block_edges(matrix.data(), rows, length, cutoff, table.data(), isa,
                                                                 budget, [&] { ByteMatrix().swap(matrix); })) {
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
