/*
 * Finds the row pairs within a Hamming cutoff by one of three paths. hamming_edges lists every
 * pair unread when the cutoff excludes none, uses bit planes when at most 16 distinct byte values
 * occur, and compares raw bytes otherwise. Each path gives search_edges a callback that emits, for
 * row i, its matching later rows in ascending order; the paths that still hold row data also pass
 * one that frees it.
 */
#include "hamming_search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "hamming_match.hpp"
#include "search_edges.hpp"

namespace genograph {
namespace {

// How many later rows one call of a matcher covers: small enough for its
// results to sit on the stack, large enough that the call costs nothing.
constexpr std::size_t rows_per_call = 4096;

template <class Out>
void push(Out& out, std::size_t j) {
    out.push_back(static_cast<typename Out::value_type>(j));
}

EdgeStorage every_pair(std::size_t rows) {
    auto search = [&](std::size_t i, auto& out) {
        for (std::size_t j = i + 1; j < rows; ++j) push(out, j);
    };
    // Row i pairs with rows - 1 - i later rows, so the work per row falls as i grows.
    return search_edges(rows, RowCost::falling, 0.1, search, [] {});
}

EdgeStorage plane_edges(std::vector<std::uint8_t>& matrix, std::size_t rows, std::size_t length,
                        std::uint64_t cutoff, const std::array<std::uint8_t, 256>& codes, std::size_t planes,
                        Isa isa) {
    PlaneMatrix m = build_planes(matrix.data(), rows, length, codes, planes);
    // The planes hold all that the search reads, so the byte matrix is freed now instead of being
    // kept beside them.
    std::vector<std::uint8_t>().swap(matrix);
    const PlaneMatcher match = plane_matcher(isa);
    constexpr std::size_t lanes = PlaneMatrix::lanes;
    auto search = [&](std::size_t i, auto& out) {
        if (i + 1 >= rows) return;
        std::vector<std::uint64_t> mine(m.words);
        m.gather_row(i, mine.data());
        std::uint8_t masks[rows_per_call / lanes];
        // Starts at the block holding row i + 1, which may also hold earlier rows: for i = 10 that
        // is block 1, rows 8 to 15.
        for (std::size_t first = (i + 1) / lanes; first < m.blocks; first += rows_per_call / lanes) {
            const std::size_t count = std::min(rows_per_call / lanes, m.blocks - first);
            match(mine.data(), m.block(first), m.words, m.planes, count, cutoff, masks);
            for (std::size_t b = 0; b < count; ++b) {
                // Clearing the lowest set bit each time visits the lanes from the lowest up, which
                // keeps j ascending.
                for (unsigned bits = masks[b]; bits != 0; bits &= bits - 1) {
                    const std::size_t j = (first + b) * lanes + static_cast<std::size_t>(std::countr_zero(bits));
                    // Drops row i and the earlier rows in the first block, and the zero lanes that
                    // pad the last one: with 10 rows, lanes 2 to 7 of block 1 are not rows.
                    if (j > i && j < rows) push(out, j);
                }
            }
        }
    };
    const double pair_cost = static_cast<double>(m.words) / 8.0 + 0.2;
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the
    // capacity.
    return search_edges(rows, RowCost::falling, pair_cost, search, [&] { PlaneMatrix().data.swap(m.data); });
}

EdgeStorage byte_edges(std::vector<std::uint8_t>& matrix, std::size_t rows, std::size_t length, std::uint64_t cutoff,
                       Isa isa) {
    const ByteMatcher match = byte_matcher(isa);
    const std::uint8_t* base = matrix.data();
    auto search = [&](std::size_t i, auto& out) {
        std::uint8_t hits[rows_per_call];
        for (std::size_t first = i + 1; first < rows; first += rows_per_call) {
            const std::size_t count = std::min(rows_per_call, rows - first);
            match(base + i * length, base + first * length, length, count, cutoff, hits);
            for (std::size_t k = 0; k < count; ++k) {
                if (hits[k]) push(out, first + k);
            }
        }
    };
    const double pair_cost = static_cast<double>(length) / 32.0 + 0.5;
    return search_edges(rows, RowCost::falling, pair_cost, search, [&] { std::vector<std::uint8_t>().swap(matrix); });
}

}  // namespace

EdgeStorage hamming_edges(std::vector<std::uint8_t> matrix, std::size_t rows, std::size_t length,
                          std::uint64_t cutoff, Isa isa) {
    // Every pair is within a cutoff of L or more: no position need be read.
    if (rows < 2 || cutoff >= length) {
        std::vector<std::uint8_t>().swap(matrix);
        return every_pair(rows);
    }
    // Number the distinct byte values in ascending order.
    std::array<bool, 256> present{};
    for (const std::uint8_t value : matrix) present[value] = true;
    std::array<std::uint8_t, 256> codes{};
    std::size_t distinct = 0;
    for (std::size_t v = 0; v < 256; ++v) {
        if (present[v]) codes[v] = static_cast<std::uint8_t>(distinct++);
    }
    if (distinct <= 16) {
        // Enough bits for the largest code: four values use codes 0 to 3 and need 2 planes, five
        // need 3. A single value has bit width 0, and the minimum of 1 keeps the matchers from
        // dividing by zero planes.
        const std::size_t planes = std::max<std::size_t>(1, static_cast<std::size_t>(std::bit_width(distinct - 1)));
        return plane_edges(matrix, rows, length, cutoff, codes, planes, isa);
    }
    return byte_edges(matrix, rows, length, cutoff, isa);
}

}  // namespace genograph
