#include "search/tile/block_route.hpp"

#include <limits>
#include <utility>

#include "core/call_control.hpp"
#include "search/codon/codon_search.hpp"
#include "search/hamming/byte_blocks.hpp"
#include "search/hamming/hamming_search.hpp"

namespace genograph::tile {
namespace {

// Whether every row has one label: the groups then pair what no groups do.
bool one_group(const Rows& rows) {
    if (rows.groups == nullptr) return true;
    for (std::size_t i = 1; i < rows.count; ++i) {
        if (rows.groups[i] != rows.groups[0]) return false;
    }
    return true;
}

// Whether rows i lie back to back, each `length` bytes, as a genotype matrix.
bool back_to_back(const Rows& rows, std::size_t length) {
    for (std::size_t i = 0; i < rows.count; ++i) {
        if (static_cast<std::size_t>(rows.offsets[i + 1] - rows.offsets[0]) != (i + 1) * length) return false;
    }
    return true;
}

}  // namespace

std::optional<RoutedEdges> block_route_edges(const Request& request, bool keep_distances) {
    const Rows& rows = request.query;
    const std::size_t n = rows.count;
    // The forced strategies and the bytes-only compares are the tile
    // search's own, kept for the tests of its paths.
    if (request.pairing == Pairing::query ||
        request.strategy != Strategy::automatic || !request.allow_planes) {
        return std::nullopt;
    }
    if (request.first != 0 || request.last != n || n < 2 || n >= std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    const std::size_t length = rows.length(0);
    if (request.cutoff >= length || (keep_distances && request.cutoff > 255)) return std::nullopt;
    if (!one_group(rows) || !back_to_back(rows, length)) return std::nullopt;

    expect_work(n);
    std::optional<RoutedEdges> found(std::in_place);
    PairOutput output;
    output.upper = request.pairing == Pairing::upper;
    output.distances = keep_distances ? &found->distances : nullptr;
    std::optional<EdgeStorage> edges =
        request.metric == Metric::codon
            ? codon_block_edges(rows.row(0), n, length, request.cutoff, request.table, request.isa,
                                codon_block_budget(rows.row(0), n, length, request.cutoff, request.table, request.isa), {}, output)
            : hamming_block_edges(rows.row(0), n, length, request.cutoff, request.isa, output);
    if (!edges) return std::nullopt;
    finish_work(n);
    found->edges = std::move(*edges);
    return found;
}

}  // namespace genograph::tile
