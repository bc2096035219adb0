// Placement of a scan's findings into the sorted, directed edge list that
// every function returns. Pure C++: runs without the interpreter lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pool.hpp"
#include "row_scan.hpp"

namespace genograph {

// One row of the result: (first, second), laid out as two int64 values.
struct EdgePair {
    std::int64_t first;
    std::int64_t second;
};
static_assert(sizeof(EdgePair) == 16, "an edge is two packed int64 values");

// The sorted directed edges of a call, in one buffer of exactly `count` pairs
// (no storage when count is 0).
struct EdgeStorage {
    std::unique_ptr<EdgePair[]> pairs;
    std::size_t count = 0;
};

namespace detail {

// Splits rows [0, rows) into about `parts` runs holding similar numbers of
// edges, given the first edge slot `start[v]` of each row (start[rows] = E).
std::vector<std::size_t> balanced_row_runs(const std::vector<std::uint64_t>& start, std::size_t parts);

// Sorts each row's pairs taken from earlier rows (placed by several threads
// in any order) by their second element.
void sort_lower_segments(EdgePair* pairs, const std::vector<std::uint64_t>& start,
                         const std::vector<std::uint64_t>& lower_end);

}  // namespace detail

// Lays the neighbour lists out as the sorted directed edge list, with no
// comparison sort of the whole: row v's edges are (v, u) for its neighbours
// u < v, which come from the lists of the rows before it, then (v, j) for its
// own list of j > v, already ascending. A counting pass finds each row's
// slot range; one parallel pass writes both orientations of every pair; the
// short runs of earlier-row neighbours that several threads filled are then
// sorted in place. The lists are freed as they are consumed. Runs without
// the interpreter lock; the result is the same for every thread count.
template <class Index>
EdgeStorage place_edges(NeighborLists<Index> lists) {
    const std::size_t rows = lists.rows;
    const std::size_t pieces = lists.pieces.size();
    EdgeStorage edges;
    if (rows == 0) return edges;

    // Edges of row v taken from earlier rows: how many times v is listed.
    std::vector<std::uint64_t> cursor(rows, 0);
    pool::run(pieces, [&](std::size_t k) {
        for (const Index j : lists.pieces[k]) std::atomic_ref<std::uint64_t>(cursor[j]).fetch_add(1, std::memory_order_relaxed);
    });

    std::vector<std::uint64_t> start(rows + 1);
    std::uint64_t total = 0;
    for (std::size_t v = 0; v < rows; ++v) {
        start[v] = total;
        const std::uint64_t lower = cursor[v];
        cursor[v] = total;  // from here on: the next free slot of row v's earlier-row part
        total += lower + lists.counts[v];
    }
    start[rows] = total;
    edges.count = static_cast<std::size_t>(total);
    if (total == 0) return edges;
    edges.pairs.reset(new EdgePair[edges.count]);
    EdgePair* out = edges.pairs.get();

    pool::run(pieces, [&](std::size_t k) {
        std::vector<Index>& piece = lists.pieces[k];
        const Index* next = piece.data();
        for (std::size_t u = lists.piece_begin[k]; u < lists.piece_begin[k + 1]; ++u) {
            const std::size_t found = lists.counts[u];
            EdgePair* own = out + (start[u + 1] - found);
            for (std::size_t m = 0; m < found; ++m) {
                const Index j = next[m];
                own[m] = EdgePair{static_cast<std::int64_t>(u), static_cast<std::int64_t>(j)};
                const std::uint64_t slot = std::atomic_ref<std::uint64_t>(cursor[j]).fetch_add(1, std::memory_order_relaxed);
                out[slot] = EdgePair{static_cast<std::int64_t>(j), static_cast<std::int64_t>(u)};
            }
            next += found;
        }
        std::vector<Index>().swap(piece);
    });
    // cursor[v] is now the end of row v's earlier-row part.
    detail::sort_lower_segments(out, start, cursor);
    return edges;
}

}  // namespace genograph
