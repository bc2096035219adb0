// The all-pairs kernels' common flow: scan every pair of rows of a
// contiguous genotype matrix with a pair test that stops early, and turn
// what it finds into the result array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "output.hpp"
#include "python.hpp"
#include "row_scan.hpp"

namespace genograph {

// Rows i and j are neighbours when within(row_i, row_j) holds. The row scan
// and the placement of the edges run with the interpreter lock released; the
// matrix is freed as soon as the scan is done, before the output is built.
template <class Index, class Within>
EdgeStorage all_pairs_edges(std::vector<std::uint8_t>& matrix, std::size_t rows, std::size_t length,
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

template <class Within>
OwnedRef all_pairs_array(std::vector<std::uint8_t> matrix, std::size_t rows, std::size_t length,
                         double pair_cost, const Within& within) {
    EdgeStorage edges;
    {
        Unlocked unlocked;
        if (rows <= std::numeric_limits<std::uint32_t>::max()) {
            edges = all_pairs_edges<std::uint32_t>(matrix, rows, length, pair_cost, within);
        } else {
            edges = all_pairs_edges<std::uint64_t>(matrix, rows, length, pair_cost, within);
        }
    }
    return edges_to_numpy(std::move(edges));
}

}  // namespace genograph
