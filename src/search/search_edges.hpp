// The common flow of every search: run a per-row search over all rows
// through the row scan, free the search's inputs, then place what it found
// as the sorted edge list. Pure C++: callers release the interpreter lock
// around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "search/genotypes.hpp"
#include "core/placement.hpp"
#include "core/row_scan.hpp"

namespace genograph {

// search(i, out) appends to `out` (a std::vector of an unsigned index type)
// the rows j > i paired with row i, ascending. `release()` frees the
// search's inputs once the scan is done, so that they and the edge list are
// never held at once.
template <class Search, class Release>
EdgeStorage search_edges(std::size_t rows, RowCost cost, double cost_per_unit, const Search& search,
                         const Release& release) {
    if (rows <= std::numeric_limits<std::uint32_t>::max()) {
        NeighborLists<std::uint32_t> lists = row_scan<std::uint32_t>(rows, cost, cost_per_unit, search);
        release();
        return place_edges(lists);
    }
    NeighborLists<std::uint64_t> lists = row_scan<std::uint64_t>(rows, cost, cost_per_unit, search);
    release();
    return place_edges(lists);
}

// All pairs of rows of a contiguous N x L matrix; rows i and j are
// neighbours when within(row_i, row_j) holds. `pair_cost` estimates the work
// of one test, to decide how finely the scan is shared among threads.
template <class Within>
EdgeStorage all_pairs_edges(ByteMatrix matrix, std::size_t rows, std::size_t length,
                            double pair_cost, const Within& within) {
    const std::uint8_t* const base = matrix.data();
    auto search = [&](std::size_t i, auto& out) {
        const std::uint8_t* row = base + i * length;
        for (std::size_t j = i + 1; j < rows; ++j) {
            if (within(row, base + j * length)) out.push_back(static_cast<typename std::decay_t<decltype(out)>::value_type>(j));
        }
    };
    return search_edges(rows, RowCost::falling, pair_cost, search, [&] { ByteMatrix().swap(matrix); });
}

}  // namespace genograph
