/*
 * Finds the pairs of one ungrouped set of 0/1 rows by packing each row into a 64-bit word, so that
 * a distance is the bit count of an XOR. Checks of the request come first, then the packing, which
 * also checks the bytes. Two searches follow in turn: the dense writer, and the block search where
 * that one declines. An empty result at any stage hands the request back unanswered.
 */
#include "search/tile/one_word.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "core/call_control.hpp"
#include "core/pool.hpp"
#include "search/bitflip/word_map.hpp"
#include "search/block_pairs.hpp"

namespace genograph::tile {

namespace {

// Each edge's distance: the bits its rows' words differ in.
void write_flip_distances(const BitRows& bits, RoutedEdges& found) {
    // The dense writer returns pairs alone, so their distances are counted here, while `bits`
    // still holds its rows.
    const std::size_t count = found.edges.count;
    found.distances.resize(count);
    const EdgePair* pairs = found.edges.pairs.get();
    std::uint8_t* distances = found.distances.data();
    constexpr std::size_t edges_per_task = 1 << 18;
    pool::run((count + edges_per_task - 1) / edges_per_task, [&](std::size_t t) {
        for (std::size_t e = t * edges_per_task; e < std::min(count, (t + 1) * edges_per_task); ++e) {
            const std::uint64_t differ = bits.row(static_cast<std::size_t>(pairs[e].first))[0] ^
                                         bits.row(static_cast<std::size_t>(pairs[e].second))[0];
            // An edge's distance is at most the cutoff, 1 or 2, so it fits a byte.
            distances[e] = static_cast<std::uint8_t>(__builtin_popcountll(differ));
        }
    });
}

}  // namespace

std::optional<RoutedEdges> one_word_edges(const Request& request, bool keep_distances) {
    const Rows& rows = request.query;
    const std::size_t n = rows.count;
    if (request.metric != Metric::hamming || request.pairing != Pairing::directed || rows.groups != nullptr) {
        return std::nullopt;
    }
    if (request.first != 0 || request.last != n || n < 2 || n >= std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    if (request.cutoff != 1 && request.cutoff != 2) return std::nullopt;
    const std::size_t length = rows.length(0);
    // At a length within the cutoff every pair would be an edge; past 64 positions a row no longer
    // fits one word.
    if (length <= request.cutoff || length > 64) return std::nullopt;
    for (std::size_t i = 1; i < n; ++i) {
        if (rows.length(i) != length) return std::nullopt;
    }

    // Pack the rows, refusing any byte other than 0 or 1.
    std::optional<BitRows> packed(std::in_place, n, length);
    BitRows& bits = *packed;
    constexpr std::size_t rows_per_task = 4096;
    std::atomic<bool> stray{false};
    pool::run((n + rows_per_task - 1) / rows_per_task, [&](std::size_t t) {
        for (std::size_t r = t * rows_per_task; r < std::min(n, (t + 1) * rows_per_task); ++r) {
            const std::uint8_t* row = rows.row(r);
            std::uint64_t word = 0;
            unsigned high = 0;
            for (std::size_t p = 0; p < length; ++p) {
                // Gathers the bits above the lowest over the whole row, so that one test after the
                // loop replaces a branch per byte: a 2 or a 3 leaves 2 in `high`.
                high |= row[p] & 0xFEu;
                word |= static_cast<std::uint64_t>(row[p] & 1u) << p;
            }
            if (high != 0) {
                stray.store(true, std::memory_order_relaxed);
                // Ends this task only; others may go on packing, so the flag is read once the run
                // is over.
                return;
            }
            bits.set_word(r, 0, word);
        }
    });
    if (stray.load()) return std::nullopt;

    expect_work(n);
    std::optional<RoutedEdges> found(std::in_place);
    // Dense distinct rows (at cutoff 2 in the order of their words): every
    // flip looked up and written in place.
    if (std::optional<EdgeStorage> edges = dense_word_edges(bits, request.cutoff)) {
        found->edges = std::move(*edges);
        if (keep_distances) write_flip_distances(bits, *found);
        finish_work(n);
        return found;
    }
    // Past a quarter of the all-pairs compares the tile search is as fast.
    const double budget = 0.25 * static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
    PairOutput output;
    if (keep_distances) output.distances = &found->distances;
    // The callback frees the packed rows when the search calls it, so `bits` must not be read from
    // here on; the distances therefore come from the search itself, through `output`.
    std::optional<EdgeStorage> edges = block_pair_edges(
        bits, request.cutoff, request.isa, budget, PairRule::hamming, [&] { packed.reset(); }, output);
    if (!edges) return std::nullopt;
    finish_work(n);
    found->edges = std::move(*edges);
    return found;
}

}  // namespace genograph::tile
