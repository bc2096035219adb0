/*
 * Finds the codon-distance edges by handing the matrix to all_pairs_edges with a CodonWithin that
 * points into the caller's table.
 */
#include "codon_search.hpp"

#include <utility>

#include "search_edges.hpp"

namespace genograph {

EdgeStorage codon_edges(std::vector<std::uint8_t> matrix, std::size_t rows, std::size_t length,
                        std::uint64_t cutoff, const DistanceTable& table) {
    const CodonWithin within{table.data(), length, cutoff};
    return all_pairs_edges(std::move(matrix), rows, length, static_cast<double>(length) / 4.0 + 1.0, within);
}

}  // namespace genograph
