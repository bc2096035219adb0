// The row scan: runs a per-row neighbour search for rows 0..N-1 on the worker
// pool, one row range a task, and keeps what each row found, in row order.
// Every search that is not a block search runs its quadratic or per-row work
// through it, with the interpreter lock released by the caller around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/call_control.hpp"
#include "core/phase_timer.hpp"
#include "core/pool.hpp"

namespace genograph {

// What a scan found: for each row i, the rows j > i paired with it, in
// ascending order. ranges[k] holds the lists of row range k back to back;
// counts[i] says how many entries belong to row i. Index is the narrowest
// unsigned type that holds every row index of the call.
template <class Index>
struct NeighborLists {
    std::size_t rows = 0;
    std::vector<Index> counts;
    std::vector<std::vector<Index>> ranges;
    std::vector<std::size_t> range_begin;  // row range k is rows [range_begin[k], range_begin[k + 1])
};

// How the cost of a row's search varies with its index: the all-pairs
// searches compare row i with the N - 1 - i rows after it; the bit-flip
// search costs the same for every row.
enum class RowCost { falling, uniform };

// Cuts [0, rows) into at most `ranges` row ranges of about equal total
// cost. Returns their boundaries, first 0 and last `rows`.
std::vector<std::size_t> range_bounds(std::size_t rows, RowCost cost, std::size_t ranges);

// How many row ranges a scan of this size is cut into: one (run on the calling
// thread, no hand-off) when the whole scan is too small to be worth sharing,
// else enough per thread for the dynamic claiming to even out rows that stop
// early or late.
std::size_t range_count(std::size_t rows, RowCost cost, double cost_per_unit);

// search(i, out) appends to `out` the rows j > i paired with row i, in
// ascending order. It runs concurrently for different rows and must not touch
// Python objects. `cost_per_unit` estimates the work of one pair (falling) or
// one row (uniform), used only to decide how finely to share the scan.
template <class Index, class Search>
NeighborLists<Index> row_scan(std::size_t rows, RowCost cost, double cost_per_unit, const Search& search) {
    const phase_timer::Phase phase("row scan");
    NeighborLists<Index> lists;
    lists.rows = rows;
    lists.counts.assign(rows, 0);
    lists.range_begin = range_bounds(rows, cost, range_count(rows, cost, cost_per_unit));
    lists.ranges.resize(lists.range_begin.size() - 1);
    pool::run(lists.ranges.size(), [&](std::size_t k) {
        std::vector<Index>& out = lists.ranges[k];
        for (std::size_t i = lists.range_begin[k]; i < lists.range_begin[k + 1]; ++i) {
            // A row range can take long on large inputs: a cancelled call
            // stops between rows, and pool::run then throws Cancelled.
            if (call_cancelled()) return;
            const std::size_t before = out.size();
            search(i, out);
            lists.counts[i] = static_cast<Index>(out.size() - before);
        }
    });
    return lists;
}

}  // namespace genograph
