// The all-pairs searches' common flow: test every pair of rows of a
// contiguous genotype matrix with a pair test that stops early, and place
// what it finds as the sorted edge list. Pure C++: callers release the
// interpreter lock around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "placement.hpp"
#include "row_scan.hpp"

namespace genograph {

// Rows i and j are neighbours when within(row_i, row_j) holds. The matrix is
// freed as soon as the scan is done, before the edge list is built, so the
// two are never held at once.
template <class Index, class Within>
EdgeStorage all_pairs_edges_indexed(std::vector<std::uint8_t>& matrix, std::size_t rows, std::size_t length,
                                    double pair_cost, const Within& within) {
    const std::uint8_t* const base = matrix.data();
    auto search = [&](std::size_t i, std::vector<Index>& out) {
        const std::uint8_t* row = base + i * length;
        for (std::size_t j = i + 1; j < rows; ++j) {
            if (within(row, base + j * length)) out.push_back(static_cast<Index>(j));
        }
    };
    NeighborLists<Index> lists = row_scan<Index>(rows, RowCost::falling, pair_cost, search);
    std::vector<std::uint8_t>().swap(matrix);
    return place_edges<Index>(std::move(lists));
}

// `pair_cost` estimates the work of one pair test, to decide how finely the
// scan is shared among threads.
template <class Within>
EdgeStorage all_pairs_edges(std::vector<std::uint8_t> matrix, std::size_t rows, std::size_t length,
                            double pair_cost, const Within& within) {
    if (rows <= std::numeric_limits<std::uint32_t>::max()) {
        return all_pairs_edges_indexed<std::uint32_t>(matrix, rows, length, pair_cost, within);
    }
    return all_pairs_edges_indexed<std::uint64_t>(matrix, rows, length, pair_cost, within);
}

}  // namespace genograph
