// The block searches as a route of the tile search: a self-mode request
// over all rows of one length and one group, at a cutoff below the length,
// is the question hamming_edges() (or, for the codon distance,
// codon_edges()) answers, and their block searches (bit planes or bytes)
// keep each pair's distance as they verify it and place the pairs once or
// both ways. Where they serve, this is the faster route; elsewhere the tile
// search runs. Pure C++.
#pragma once

#include <cstdint>
#include <optional>

#include "core/placement.hpp"
#include "search/tile/tile_search.hpp"

namespace genograph::tile {

// The pairs of `request` (directed, or i < j for Pairing::upper), sorted,
// with their distances when `keep_distances` (the cutoff then below 256);
// or nothing when the request is not of that kind or the block searches
// would cost more than the tile search.
std::optional<RoutedEdges> block_route_edges(const Request& request, bool keep_distances);

}  // namespace genograph::tile
