// The 0/1 fast path of the tile search: the directed pairs of all rows of
// one group of 0/1 rows of up to 64 positions at cutoff 1 or 2, by the
// bit-flip kernel's word-indexed writer where the rows are dense and
// distinct (dense_word_edges), else by its block search under the Hamming
// rule, which groups the rows' words by blocks and compares within groups
// as vectors. Pure C++.
#pragma once

#include <cstdint>
#include <optional>

#include "search/bitflip/bitflip_search.hpp"
#include "search/tile/tile_search.hpp"

namespace genograph::tile {

// The edges of `request` (its pairs with d <= cutoff, equal rows included,
// sorted and directed), with their distances when `keep_distances`, or
// nothing when the request is not of that kind or the block search would
// cost more than the tile search.
std::optional<RoutedEdges> one_word_edges(const Request& request, bool keep_distances);

}  // namespace genograph::tile
