// The connected components of a graph given as its list of edges, for
// results already in hand (a Neighbors' pairs, forests of tiles). Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace genograph {

// An edge column: `count` int64 row numbers, `stride` bytes apart (a
// column of an (E, 2) array, or a 1-D array).
struct RowColumn {
    const char* data = nullptr;
    std::ptrdiff_t stride = 8;
    std::int64_t at(std::size_t k) const noexcept;
};

// Writes to roots[i], for each of `rows` rows, the smallest row of its
// component in the graph of the `edges` edges (first[k], second[k]), by a
// lock-free union-find on the pool. Returns an index of an edge whose row
// is not in [0, rows) instead, with `roots` unspecified. Throws Cancelled
// when the call is cancelled, std::bad_alloc when memory runs out.
std::optional<std::size_t> pair_component_roots(RowColumn first, RowColumn second, std::size_t edges,
                                                std::size_t rows, std::int64_t* roots);

}  // namespace genograph
