// Placement of a scan's findings into the sorted, directed edge list that
// every function returns. Pure C++: runs without the interpreter lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/pool.hpp"
#include "core/row_scan.hpp"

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

// Has the kernel provide every page of `count` pairs at `pairs` now, the
// pool's threads each taking one stretch, so that writes spread over the
// whole buffer afterwards meet no page fault. Without it, the threads of
// such writes fault the same fresh pages at once and wait for each other.
void prefault_edge_pairs(EdgePair* pairs, std::size_t count);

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
std::vector<std::size_t> balanced_row_runs(const std::uint64_t* start, std::size_t rows, std::size_t parts);

// How many runs the edge list is written in: one per pool thread, or one
// (on the calling thread) when it is small.
std::size_t placement_parts(std::uint64_t edges);

// How many groups of consecutive pieces place the edges by per-group
// counts (see place_by_groups), or 0 when those counts, one per row and
// group, would take too much memory next to the `listed` entries of the
// lists, and the row runs are used instead.
std::size_t placement_groups(std::size_t rows, std::size_t pieces, std::uint64_t listed, std::size_t index_bytes);

// Splits pieces [0, sizes.size()) into `groups` runs of consecutive pieces
// holding similar numbers of entries; returns the run boundaries.
std::vector<std::size_t> balanced_piece_groups(const std::vector<std::size_t>& sizes, std::size_t groups);

// Places the lists by groups of consecutive pieces, each group on one
// thread. A first pass counts, per group, how many of its entries name each
// row; from these every row knows where its entries from each group start,
// so a second pass writes each group's entries straight to their slots:
// (j, u) for each j listed by row u, and row u's own (u, j) behind them. A
// row's entries from earlier rows come out ascending because the groups
// hold ascending rows. No search and no atomic update: this suits calls
// with few rows, where the row runs would each walk all earlier rows' lists.
template <class Index>
void place_by_groups(const NeighborLists<Index>& lists, const Index* const* list_of, std::uint64_t* start,
                     EdgeStorage& edges, std::size_t groups);

// Places the lists by runs of rows, each run on one thread: a counting
// pass (atomic, over the pieces) sizes every row; then each run walks the
// lists of all rows before its end and takes, by binary search, the entries
// that name its rows. Needs no memory per row beyond `start`, for calls
// with many rows.
template <class Index>
void place_by_row_runs(const NeighborLists<Index>& lists, const Index* const* list_of, std::uint64_t* start,
                       EdgeStorage& edges);

}  // namespace detail

namespace detail {

template <class Index>
void place_by_groups(const NeighborLists<Index>& lists, const Index* const* list_of, std::uint64_t* start,
                     EdgeStorage& edges, std::size_t groups) {
    const std::size_t rows = lists.rows;
    std::vector<std::size_t> sizes(lists.pieces.size());
    for (std::size_t k = 0; k < sizes.size(); ++k) sizes[k] = lists.pieces[k].size();
    const std::vector<std::size_t> group_begin = balanced_piece_groups(sizes, groups);
    groups = group_begin.size() - 1;

    // seen[g * rows + j]: how many entries of group g name row j; then, from
    // the offsets pass on, where group g's entries of row j start relative
    // to start[j] (below rows, so Index holds it). Each group clears its own
    // counts, so that the fresh pages are touched in parallel.
    const std::unique_ptr<Index[]> seen(new Index[groups * rows]);
    pool::run(groups, [&](std::size_t g) {
        Index* mine = seen.get() + g * rows;
        std::fill(mine, mine + rows, Index{0});
        for (std::size_t k = group_begin[g]; k < group_begin[g + 1]; ++k) {
            for (const Index j : lists.pieces[k]) ++mine[j];
        }
    });

    // Row starts and the groups' offsets, over runs of rows in parallel: each
    // run's total first, then a prefix over the runs, then each run's rows.
    const std::size_t runs = std::min(rows, groups);
    std::vector<std::uint64_t> run_total(runs + 1, 0);
    auto run_rows = [&](std::size_t t) { return std::pair{rows * t / runs, rows * (t + 1) / runs}; };
    pool::run(runs, [&](std::size_t t) {
        const auto [first, end] = run_rows(t);
        std::uint64_t total = 0;
        for (std::size_t v = first; v < end; ++v) {
            total += lists.counts[v];
            for (std::size_t g = 0; g < groups; ++g) total += seen[g * rows + v];
        }
        run_total[t + 1] = total;
    });
    for (std::size_t t = 0; t < runs; ++t) run_total[t + 1] += run_total[t];
    pool::run(runs, [&](std::size_t t) {
        const auto [first, end] = run_rows(t);
        std::uint64_t next = run_total[t];
        for (std::size_t v = first; v < end; ++v) {
            start[v] = next;
            Index earlier = 0;
            for (std::size_t g = 0; g < groups; ++g) {
                const Index count = seen[g * rows + v];
                seen[g * rows + v] = earlier;
                earlier = static_cast<Index>(earlier + count);
            }
            next += earlier + lists.counts[v];
        }
    });
    start[rows] = run_total[runs];
    edges.count = static_cast<std::size_t>(start[rows]);
    if (edges.count == 0) return;
    edges.pairs.reset(allocate_edge_pairs(edges.count));
    EdgePair* out = edges.pairs.get();
    if (groups > 1) prefault_edge_pairs(out, edges.count);

    pool::run(groups, [&](std::size_t g) {
        Index* offset = seen.get() + g * rows;
        for (std::size_t k = group_begin[g]; k < group_begin[g + 1]; ++k) {
            for (std::size_t u = lists.piece_begin[k]; u < lists.piece_begin[k + 1]; ++u) {
                const std::size_t found = lists.counts[u];
                const Index* list = list_of[u];
                EdgePair* own = out + (start[u + 1] - found);
                for (std::size_t m = 0; m < found; ++m) {
                    const Index j = list[m];
                    own[m] = EdgePair{static_cast<std::int64_t>(u), static_cast<std::int64_t>(j)};
                    out[start[j] + offset[j]++] = EdgePair{static_cast<std::int64_t>(j), static_cast<std::int64_t>(u)};
                }
            }
        }
    });
}

template <class Index>
void place_by_row_runs(const NeighborLists<Index>& lists, const Index* const* list_of, std::uint64_t* start,
                       EdgeStorage& edges) {
    const std::size_t rows = lists.rows;
    pool::run(lists.pieces.size(), [&](std::size_t k) {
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
    if (total == 0) return;
    edges.pairs.reset(allocate_edge_pairs(edges.count));
    EdgePair* out = edges.pairs.get();

    const std::vector<std::size_t> runs = balanced_row_runs(start, rows, placement_parts(total));
    pool::run(runs.size() - 1, [&](std::size_t t) {
        const std::size_t first = runs[t], end = runs[t + 1];
        std::vector<std::uint64_t> cursor(start + first, start + end);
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
}

}  // namespace detail

// Lays the neighbour lists out as the sorted directed edge list, with no
// comparison sort: row v's edges are (v, u) for its neighbours u < v, which
// are the rows before it whose lists hold v, then (v, j) for its own list of
// j > v, already ascending. Calls with few enough rows place by groups of
// pieces, the others by runs of rows (see each); both write every slot
// exactly once and give the same array for every thread count. Runs
// without the interpreter lock.
template <class Index>
EdgeStorage place_edges(NeighborLists<Index> lists) {
    const std::size_t rows = lists.rows;
    const std::size_t pieces = lists.pieces.size();
    EdgeStorage edges;
    if (rows == 0) return edges;

    // Where each row's own list starts; start[v] is set by either way of
    // placing. Both arrays are written first by the pool, piece by piece, so
    // that their fresh pages are touched in parallel.
    const std::unique_ptr<const Index*[]> list_of(new const Index*[rows]);
    const std::unique_ptr<std::uint64_t[]> start(new std::uint64_t[rows + 1]);
    pool::run(pieces, [&](std::size_t k) {
        const Index* next = lists.pieces[k].data();
        for (std::size_t u = lists.piece_begin[k]; u < lists.piece_begin[k + 1]; ++u) {
            list_of[u] = next;
            next += lists.counts[u];
            start[u] = 0;
        }
    });
    std::uint64_t listed = 0;
    for (const std::vector<Index>& piece : lists.pieces) listed += piece.size();
    if (const std::size_t groups = detail::placement_groups(rows, pieces, listed, sizeof(Index)); groups != 0) {
        detail::place_by_groups(lists, list_of.get(), start.get(), edges, groups);
        return edges;
    }
    detail::place_by_row_runs(lists, list_of.get(), start.get(), edges);
    return edges;
}

}  // namespace genograph
