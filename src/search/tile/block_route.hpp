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
// would cost more than the tile search. Of rows of several labels, the
// labels whose block search would cost more are searched by the tile
// search alone. A query-mode request over all query rows is answered
// label by label, each label's block search comparing its query rows with
// its reference rows alone.
std::optional<RoutedEdges> block_route_edges(const Request& request, bool keep_distances);

// The same route for the neighbour counts of every row (counts[i], both
// orientations of each pair counted; in query mode, the reference rows of
// each query row) and the components' labels (labels[i] the smallest row
// of i's component), of a request over all rows:
// the block searches hand the pairs on as they verify them, no more of
// them held at once than the rows bound. False where the route does not
// serve (counts or labels then partly written), and the tile search takes
// the request.
bool block_route_counts(const Request& request, std::int64_t* counts);
bool block_route_components(const Request& request, std::int64_t* labels);

}  // namespace genograph::tile
