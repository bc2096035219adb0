// The tile search: for each query row of a range, every reference row within
// the cutoff, with its distance, in one pass. Rows are variable-length byte
// strings (data + offsets); pairs are only made between rows of equal group
// label, and all rows of one group must have one length. Serves three
// outputs: the pairs themselves (with or without their distances), each
// row's neighbour count, and the connected components. Pure C++: callers
// release the interpreter lock around it.
//
// How: the reference rows are grouped by label (a stable sort, so a group
// lists its rows in ascending index). Per group either every reference row
// is compared with each query row (small groups, or blocks too short to be
// selective), or the pigeonhole filter is used: two rows within cutoff k
// agree exactly on at least one of k + 1 blocks of positions (for Hamming
// over any alphabet, and for the codon distance, which is at least the
// Hamming distance over letters), so each block's bytes index the group's
// rows and a query row looks up its own blocks; a candidate found through
// block b is kept only if it agrees on no earlier block, so each pair is
// verified once. Each query row's neighbours come out in ascending order, and
// rows are searched in ascending order, so the result needs no sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"

#include "core/cpu.hpp"
#include "core/memory.hpp"
#include "core/placement.hpp"
#include "search/chunk_list.hpp"

namespace genograph::tile {

enum class Metric { hamming, codon };

// Which reference rows a query row is paired with.
enum class Pairing {
    directed,  // self mode: every other row j != i of the group
    upper,     // self mode: the rows j > i of the group
    query,     // query mode: every reference row of the group
};

// N rows of bytes: row i is data[offsets[i], offsets[i + 1]). `groups`
// (one label a row) may be null: all rows in one group.
struct Rows {
    const std::uint8_t* data = nullptr;
    const std::int64_t* offsets = nullptr;
    std::size_t count = 0;
    const std::int64_t* groups = nullptr;

    const std::uint8_t* row(std::size_t i) const noexcept { return data + offsets[i]; }
    std::size_t length(std::size_t i) const noexcept { return static_cast<std::size_t>(offsets[i + 1] - offsets[i]); }
};

// How the groups are searched: chosen by cost, or forced one way (for the
// tests that check every path).
enum class Strategy {
    automatic,
    compare_all,  // every query row against every row of its group
    blocks,       // the block index wherever the group has enough positions
};

struct Request {
    Rows query;
    Rows reference;  // the query rows themselves in self mode
    Pairing pairing = Pairing::directed;
    Metric metric = Metric::hamming;
    const std::uint8_t* table = nullptr;  // the 256 x 256 codon distance table, for Metric::codon
    std::uint64_t cutoff = 0;
    std::size_t first = 0, last = 0;  // the query rows searched: [first, last)
    Strategy strategy = Strategy::automatic;
    bool allow_planes = true;  // rows of at most 32 byte values compared as bit planes
    Isa isa = best_isa();      // the instructions used (the processor must support them)
    // Whether the range's rows are all of the call's work, so that the
    // search sets the call's expected work to them; else it only adds the
    // rows it finishes to the call's progress (a search of part of a call).
    bool whole_call = true;
};

// What a route that answers a whole request in one search gives (the 0/1
// one-word route, the block-search route): the sorted edges, and each
// edge's distance when asked, kept as the search verified the pair.
struct RoutedEdges {
    EdgeStorage edges;
    LargeVector<std::uint8_t> distances;  // one per edge, when asked
};

// The reference rows grouped by label and indexed (plane codes, block and
// flip indexes, lanes): the part of a search that depends on the rows,
// metric, cutoff and choices of its request but not on its row range or
// pairing, so that the searches of several row ranges of the same rows
// (the tiles that one worker process runs) can share one. Read-only once
// built; held by every search made from it.
struct PreparedSet;
using PreparedSetPtr = std::shared_ptr<const PreparedSet>;

// Groups the reference rows and builds their indexes, or the text of a
// ValueError when the rows of a group differ in length. Uses the pool.
// The request's buffers must outlive the result.
Outcome<PreparedSetPtr> prepare_set(const Request& request);

// A search of the request's row range: its rows' groups and places in
// the set's indexes, and the set itself.
struct Prepared;
struct PreparedDelete {
    void operator()(Prepared* prepared) const noexcept;
};
using PreparedPtr = std::unique_ptr<Prepared, PreparedDelete>;

// The search of `request` over `set`, which was built from a request of
// the same rows, metric, cutoff, strategy, planes and instructions, in the
// same mode (self or query); or the text of a ValueError when a query row's
// length differs from its group's.
Outcome<PreparedPtr> prepare(PreparedSetPtr set, const Request& request);

// prepare(prepare_set(request), request): a search with a set of its own.
Outcome<PreparedPtr> prepare(const Request& request);

// The neighbours of rows [first, last), row by row: piece k holds the
// neighbours of query rows [row_begin[k], row_begin[k + 1]) back to back,
// counts[i - first] of them for row i. Kept in chunk lists, which grow
// without reallocating however malloc is tuned.
struct Found {
    std::vector<std::size_t> row_begin;
    std::vector<ChunkList<std::uint64_t>> ids;        // per piece: reference row indices
    std::vector<ChunkList<std::uint32_t>> distances;  // per piece, when kept
    std::vector<std::uint64_t> counts;
    std::uint64_t total = 0;
    // Found as the pairs j > i of all rows (ids hold those), to be mirrored
    // when written: earlier[v] is row v's count of pairs with earlier rows.
    bool mirrored = false;
    std::vector<std::uint64_t> earlier;
};

// The pairs of a self-mode search of a row range (not all rows, directed)
// that a route placing its own pairs serves, sorted, with their distances
// when `keep_distances` (the cutoff then below 256); nothing where neither
// route serves, and find_neighbors() then searches row by row.
//  - Groups with a flip index: each row's flips looked up twice, once to
//    count its neighbours and once to write them in place in the result.
//  - Groups of 0/1 rows of one word with a block index: each block's runs
//    of equal keys hold the range's rows as one slice, which is compared
//    with its whole run as vectors (the whole-set block search's compare,
//    cut to the range), each pair kept at the first block it agrees on and
//    placed once. Not for ranges too small to pay for a placement over
//    all rows.
std::optional<RoutedEdges> range_route_edges(const Prepared& prepared, bool keep_distances);

// Every pair, with its distance when `keep_distances`. Adds to the current
// call's progress; throws Cancelled when the call is cancelled.
Found find_neighbors(const Prepared& prepared, bool keep_distances);

// Writes the pairs (q, r) of `found` to `pairs` (found.total of them) and,
// when `distances` is not null, their distances as unsigned integers of
// `distance_bytes` bytes (1, 2 or 4); on the pool. Frees `found` piece by piece.
void write_found(Found& found, EdgePair* pairs, void* distances, std::size_t distance_bytes);

// counts[i - first] = the number of neighbours of query row i, for i in
// [first, last), found without storing any.
void count_neighbors(const Prepared& prepared, std::int64_t* counts);

// labels[i] for every one of the N rows (self mode): the smallest row index
// of i's component in the graph of the pairs whose first member lies in
// [first, last), by a lock-free union-find during the search.
void component_labels(const Prepared& prepared, std::int64_t* labels);

}  // namespace genograph::tile
