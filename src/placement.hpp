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

// Frees storage from allocate_edge_pairs().
struct EdgePairsFree {
    void operator()(EdgePair* pairs) const noexcept;
};

// Room for exactly `count` pairs, uninitialised. Large buffers are aligned
// to and advised for huge pages, which saves the kernel most of the page
// faults of a first write. Throws std::bad_alloc.
EdgePair* allocate_edge_pairs(std::size_t count);

// The sorted directed edges of a call, in one buffer of exactly `count` pairs
// (no storage when count is 0).
struct EdgeStorage {
    std::unique_ptr<EdgePair[], EdgePairsFree> pairs;
    std::size_t count = 0;
};

namespace detail {

// Splits rows [0, rows) into at most `parts` runs holding similar numbers of
// edges, given the first edge slot `start[v]` of each row (start[rows] = E).
std::vector<std::size_t> balanced_row_runs(const std::vector<std::uint64_t>& start, std::size_t parts);

// How many runs the edge list is written in: one per pool thread, or one
// (on the calling thread) when it is small.
std::size_t placement_parts(std::uint64_t edges);

}  // namespace detail

// Lays the neighbour lists out as the sorted directed edge list, with no
// comparison sort: row v's edges are (v, u) for its neighbours u < v, which
// are the rows before it whose lists hold v, then (v, j) for its own list of
// j > v, already ascending. A counting pass finds each row's slot range;
// then each thread fills a run of rows whole: it walks the lists of all
// earlier rows in ascending order, takes from each (by binary search, as
// the lists are sorted) the entries that fall in its run, and appends them,
// so every row's part from earlier rows comes out ascending without a sort
// and nothing is written by two threads. Runs without the interpreter lock;
// the result is the same for every thread count.
template <class Index>
EdgeStorage place_edges(NeighborLists<Index> lists) {
    const std::size_t rows = lists.rows;
    const std::size_t pieces = lists.pieces.size();
    EdgeStorage edges;
    if (rows == 0) return edges;

    // Where each row's own list starts, and how many earlier rows list it.
    std::vector<const Index*> list_of(rows);
    std::vector<std::uint64_t> start(rows + 1, 0);
    pool::run(pieces, [&](std::size_t k) {
        const Index* next = lists.pieces[k].data();
        for (std::size_t u = lists.piece_begin[k]; u < lists.piece_begin[k + 1]; ++u) {
            list_of[u] = next;
            next += lists.counts[u];
        }
        for (const Index j : lists.pieces[k]) std::atomic_ref<std::uint64_t>(start[j]).fetch_add(1, std::memory_order_relaxed);
    });
    std::uint64_t total = 0;
    for (std::size_t v = 0; v < rows; ++v) {
        const std::uint64_t from_earlier = start[v];
        start[v] = total;
        total += from_earlier + lists.counts[v];
    }
    start[rows] = total;
    edges.count = static_cast<std::size_t>(total);
    if (total == 0) return edges;
    edges.pairs.reset(allocate_edge_pairs(edges.count));
    EdgePair* out = edges.pairs.get();

    const std::vector<std::size_t> runs = detail::balanced_row_runs(start, detail::placement_parts(total));
    pool::run(runs.size() - 1, [&](std::size_t t) {
        const std::size_t first = runs[t], end = runs[t + 1];
        std::vector<std::uint64_t> cursor(start.begin() + static_cast<std::ptrdiff_t>(first),
                                          start.begin() + static_cast<std::ptrdiff_t>(end));
        for (std::size_t u = 0; u < end; ++u) {
            const std::size_t found = lists.counts[u];
            if (found == 0) continue;
            const Index* list = list_of[u];
            if (list[found - 1] < first || list[0] >= end) continue;
            const Index* from = u + 1 >= first ? list : std::lower_bound(list, list + found, static_cast<Index>(first));
            const Index* to = std::lower_bound(from, list + found, static_cast<Index>(end));
            for (const Index* j = from; j != to; ++j) {
                out[cursor[*j - first]++] = EdgePair{static_cast<std::int64_t>(*j), static_cast<std::int64_t>(u)};
            }
        }
        for (std::size_t v = first; v < end; ++v) {
            const std::size_t found = lists.counts[v];
            EdgePair* own = out + (start[v + 1] - found);
            for (std::size_t m = 0; m < found; ++m) {
                own[m] = EdgePair{static_cast<std::int64_t>(v), static_cast<std::int64_t>(list_of[v][m])};
            }
        }
    });
    return edges;
}

}  // namespace genograph
