// The placement engine: turns the pairs a search found into the sorted,
// directed edge list that every function returns, with no comparison sort
// of the whole list. Both kinds of search feed it: the row scan its
// neighbour lists (place_edges), the block searches the pairs their threads
// kept (search/block_pairs.cpp). Pure C++: runs without the interpreter lock.
//
// Its input is a set of pairs (a, b), a < b, held in parts; one task reads
// one part. Every pair gives two edges, (a, b) and (b, a). The rows are cut
// into row ranges of 2^shift rows, sized so that a range holds about 2048
// edges; each range's edges take one stretch of the result. Then:
//
//   1. count: how many edges each part gives each row range (the parts
//      may bring these counts, taken while their pairs came);
//   2. lay out: where each range's stretch begins, and where within it
//      each part's share begins;
//   3. allocate the result, exactly E edges, and fault its pages in on all
//      threads at once;
//   4. write: each part writes both orientations of each of its pairs as a
//      key (first row within the range, then the second row) into its
//      share of the first half of its range's stretch;
//   5. sort each stretch by radix in place, the second half of the stretch
//      as the spare buffer (a stretch of m edges holds 2m keys), and widen
//      the keys into edges in place.
//
// Parts whose pairs come in ascending order of (a, b), the parts one after
// the other in ascending rows (`ordered`, as the row scan's lists), give
// each row's edges in ascending order of the second row already: step 5
// then sorts stably by the first row alone, one short digit. No two threads
// write the same slot, and the order of the parts does not show in the
// result.
//
// A small call placed on the calling thread (at most few_edges edges) takes
// none of these steps but the count: each edge goes straight to its slot
// from per-row counts (place_by_rows), and only the parts that are not
// ordered sort each row's few edges.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/memory.hpp"
#include "core/phase_timer.hpp"
#include "core/pool.hpp"
#include "core/row_scan.hpp"

namespace genograph {

// One row of the result: (first, second), laid out as two int64 values.
struct EdgePair {
    std::int64_t first;
    std::int64_t second;
};
static_assert(sizeof(EdgePair) == 16, "an edge is two packed int64 values");

// Frees storage from allocate_edge_pairs().
struct EdgePairsFree {
    void operator()(EdgePair* pairs) const noexcept;
};

// Room for exactly `count` pairs, uninitialised. Large buffers are aligned
// to and advised for huge pages, which saves the operating system most of
// the page faults of a first write. Throws std::bad_alloc.
EdgePair* allocate_edge_pairs(std::size_t count);

// The sorted directed edges of a call, in one buffer of exactly `count` pairs
// (no storage when count is 0).
struct EdgeStorage {
    std::unique_ptr<EdgePair[], EdgePairsFree> pairs;
    std::size_t count = 0;
};

// Runs task(k) for k in [0, tasks): on the pool when `shared`, else on the
// calling thread.
void run_tasks(bool shared, std::size_t tasks, const std::function<void(std::size_t)>& task);

// Takes the pairs of a search that keeps no edges: each pair (a, b), a < b,
// once, from many threads at once.
class PairSink {
public:
    virtual void take(std::uint32_t a, std::uint32_t b) noexcept = 0;

protected:
    ~PairSink() = default;
};

// What a placement writes besides the sorted directed edges, for the parts
// that keep their pairs' distances (Parts::keeps_distances): each pair once,
// as (a, b) with a < b, when `upper`; and each edge's distance into
// `distances`, when not null, for distances below 256 (a key then carries
// the distance in its top byte through the sort). With a `sink`, the block
// searches place nothing: they hand it their pairs instead, each worker a
// part of them at a time, and return no edges, so that the counts and
// components of their pairs hold no more of them at once than the rows
// bound.
struct PairOutput {
    bool upper = false;
    LargeVector<std::uint8_t>* distances = nullptr;
    PairSink* sink = nullptr;
    // Rows [0, query_rows) are query rows and the others reference rows
    // (0: one set). A block search then pairs only a query row a with a
    // reference row b, each pair an edge (a, b - query_rows) placed as with
    // `upper`.
    std::size_t query_rows = 0;
};

// The edges that pairs give each row range of 2^shift rows: one to the range
// of each of a pair's two rows (add), or to the first row's alone (add_first,
// for pairs placed once).
class EdgeCounts {
public:
    EdgeCounts(std::size_t rows, unsigned shift) : per_range_(rows == 0 ? 0 : ((rows - 1) >> shift) + 1, 0), shift_(shift) {}
    void add(std::size_t a, std::size_t b) noexcept {
        ++per_range_[a >> shift_];
        ++per_range_[b >> shift_];
    }
    void add_first(std::size_t a) noexcept { ++per_range_[a >> shift_]; }
    // per_range()[r]: the edges of rows [r << shift(), (r + 1) << shift()).
    const std::vector<std::uint64_t>& per_range() const noexcept { return per_range_; }
    unsigned shift() const noexcept { return shift_; }
    void clear() noexcept { std::vector<std::uint64_t>().swap(per_range_); }

private:
    std::vector<std::uint64_t> per_range_;
    unsigned shift_;
};

// What the engine asks of its input (Parts):
//   std::size_t size() const                  the number of parts
//   void for_each(std::size_t s, visit) const visit(a, b) for the pairs of part s
//   static constexpr bool ordered             see above
//   unsigned count_shift() const              the row ranges counts are taken by
//   const EdgeCounts* counts(std::size_t s)   part s's counts, or null: counted here
//   void release(std::size_t s)               part s is written and may be freed
//   static constexpr bool keeps_distances     whether for_each_with_distance is there:
//   void for_each_with_distance(s, visit)     visit(a, b, d) for the pairs of part s
//   std::uint64_t pairs() const               optional: the pairs of all parts
// `output` asks for more than the directed edges of parts that keep their
// distances; the others take the default.
template <class Parts>
EdgeStorage place_pairs(std::size_t rows, Parts& parts, bool shared, const PairOutput& output = {});

// The neighbour lists of a row scan, each row's own list being the rows
// after it, as the sorted directed edge list: row v's edges are (v, u) for
// the rows u < v whose lists hold v, then (v, j) for its own list. The
// lists are placed in `parts` parts of consecutive row ranges (0: as many as
// the pool has threads, or one for a small call, on the calling thread).
template <class Index>
EdgeStorage place_edges(const NeighborLists<Index>& lists, std::size_t parts = 0);

namespace placement {

// Where the edges go: row ranges of 2^shift rows, range r's stretch at
// slots [start[r], start[r + 1]) of the result, and part s's share of it
// from slot start[r] + share[s * ranges + r] on.
struct Layout {
    unsigned shift = 0;
    unsigned second_bits = 0;  // bits of a key's second row
    std::size_t ranges = 0;
    std::vector<std::uint64_t> start;
    LargeVector<std::uint64_t> share;  // parts x ranges: tens of MiB on large calls, every entry written
};

// Lays the edges of the parts out, given each part's counts by row ranges
// of 2^count_shift rows, in keys of at most `key_bits` bits; on the pool
// when `shared`.
Layout lay_out(std::size_t rows, const std::vector<const EdgeCounts*>& counts, unsigned count_shift,
               unsigned key_bits, bool shared);

// The row ranges' shift for `edges` edges over `rows` rows: the largest of
// at least `least` at which a range holds about 2048 edges on average, so
// that its stretch stays in the core's cache while it is sorted, and a key
// (first row within the range, second row) fits in `key_bits` bits.
unsigned range_shift(std::size_t rows, double edges, unsigned least, unsigned key_bits = 64);

// The bits below a key's distance byte, when the keys carry one.
constexpr unsigned distance_shift = 56;

// Allocates the result's storage for the layout, prefaulted when `shared`.
void allocate(const Layout& layout, EdgeStorage& edges, bool shared);

// Step 5: sorts every stretch (by the first row alone when `ordered`) and
// widens its keys into edges; with `distances`, the keys carry a distance
// byte above distance_shift, written to distances[k] for the edge in slot k.
void sort_stretches(const Layout& layout, EdgeStorage& edges, bool ordered, bool shared,
                    std::uint8_t* distances = nullptr);

// The row scan's lists as the engine's parts: groups of consecutive row
// ranges of the scan, of similar numbers of entries.
template <class Index>
class ListParts {
public:
    static constexpr bool ordered = true;
    static constexpr bool keeps_distances = false;

    ListParts(const NeighborLists<Index>& lists, std::size_t parts, unsigned count_shift);
    std::size_t size() const noexcept { return first_range_.size() - 1; }
    std::uint64_t pairs() const noexcept { return pairs_; }
    template <class Visit>
    void for_each(std::size_t s, Visit&& visit) const {
        for (std::size_t k = first_range_[s]; k < first_range_[s + 1]; ++k) {
            const Index* next = lists_.ranges[k].data();
            for (std::size_t u = lists_.range_begin[k]; u < lists_.range_begin[k + 1]; ++u) {
                for (const Index* end = next + lists_.counts[u]; next != end; ++next) visit(u, static_cast<std::size_t>(*next));
            }
        }
    }
    unsigned count_shift() const noexcept { return count_shift_; }
    const EdgeCounts* counts(std::size_t) const noexcept { return nullptr; }
    void release(std::size_t) noexcept {}

private:
    const NeighborLists<Index>& lists_;
    std::vector<std::size_t> first_range_;  // part s holds the scan's row ranges [first_range_[s], first_range_[s + 1])
    unsigned count_shift_;
    std::uint64_t pairs_ = 0;
};

// Splits `sizes.size()` consecutive items into at most `parts` groups of
// consecutive items holding similar totals; returns the group boundaries.
std::vector<std::size_t> balanced_groups(const std::vector<std::size_t>& sizes, std::size_t parts);

template <class Index>
ListParts<Index>::ListParts(const NeighborLists<Index>& lists, std::size_t parts, unsigned count_shift)
    : lists_(lists), count_shift_(count_shift) {
    std::vector<std::size_t> sizes(lists.ranges.size());
    for (std::size_t k = 0; k < sizes.size(); ++k) pairs_ += sizes[k] = lists.ranges[k].size();
    first_range_ = balanced_groups(sizes, parts);
}

// Step 4 for part s: both orientations of each pair (or (a, b) alone when
// Upper) as keys at the part's cursors, with the pair's distance in the top
// byte when Distances.
template <bool Upper, bool Distances, class Parts>
void write_part(const Layout& layout, Parts& parts, std::size_t s, std::uint64_t* words) {
    const unsigned shift = layout.shift, second_bits = layout.second_bits;
    const std::size_t ranges = layout.ranges;
    // Where part s writes next in each range: a stretch's keys are its
    // first words (the words of slot k are 2k and 2k + 1).
    std::vector<std::uint64_t> at(ranges);
    for (std::size_t r = 0; r < ranges; ++r) at[r] = 2 * layout.start[r] + layout.share[s * ranges + r];
    auto put = [&](std::size_t v, std::size_t u, std::uint64_t high) {
        const std::size_t r = v >> shift;
        words[at[r]++] = high | (std::uint64_t{v - (r << shift)} << second_bits) | u;
    };
    if constexpr (Distances) {
        parts.for_each_with_distance(s, [&](std::size_t a, std::size_t b, std::uint8_t d) {
            const std::uint64_t high = std::uint64_t{d} << distance_shift;
            put(a, b, high);
            if constexpr (!Upper) put(b, a, high);
        });
    } else {
        parts.for_each(s, [&](std::size_t a, std::size_t b) {
            put(a, b, 0);
            if constexpr (!Upper) put(b, a, 0);
        });
    }
}

// A call placed on the calling thread with at most `few_edges` edges over
// at most `few_rows` rows skips the row ranges and the sort: its result
// fits the core's cache, so each edge goes straight to its slot, found from
// the edges of every row (place_by_rows).
constexpr std::size_t few_edges = std::size_t{1} << 15;
constexpr std::size_t few_rows = std::size_t{1} << 16;

// The edges the parts hold, where known without a pass over their pairs:
// from the number of pairs of parts that know it (pairs()), else from the
// parts' own counts; nullopt when a part brings none.
template <class Parts>
std::optional<std::uint64_t> brought_edges(const Parts& parts) {
    if constexpr (requires { parts.pairs(); }) return 2 * parts.pairs();
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < parts.size(); ++s) {
        const EdgeCounts* counts = parts.counts(s);
        if (counts == nullptr) return std::nullopt;
        for (const std::uint64_t count : counts->per_range()) total += count;
    }
    return total;
}

// Places the edges of a small call without a sort, on the calling thread,
// or returns nullopt (having written nothing) when they are more than
// few_edges. One pass counts the edges of every row, the next writes each
// edge (first, second) at its row's cursor. Ordered parts, written in part
// order, bring each row's second rows in ascending order: its (v, u) with
// u < v while the pairs of the rows before it come, then its own (v, j).
// Other parts leave a row's second rows to be sorted, a few each.
template <class Parts>
std::optional<EdgeStorage> place_by_rows(std::size_t rows, Parts& parts) {
    const std::size_t count = parts.size();
    // next[v + 1]: the edges of row v, then, summed, where row v's slots
    // begin; next[v] is row v's cursor while the edges are written.
    // Both kinds of part bring a row's pairs (a, b) in runs of one a: the
    // run's count and cursor stay in a register, so that consecutive pairs
    // do not wait on one another through the same counter in memory.
    std::vector<std::size_t> next(rows + 1, 0);
    std::size_t run_row = 0, run = 0;
    for (std::size_t s = 0; s < count; ++s) {
        parts.for_each(s, [&](std::size_t a, std::size_t b) {
            if (a != run_row) {
                next[run_row + 1] += run;
                run_row = a;
                run = 0;
            }
            ++run;
            ++next[b + 1];
        });
    }
    next[run_row + 1] += run;
    for (std::size_t v = 0; v < rows; ++v) next[v + 1] += next[v];
    if (next[rows] > few_edges) return std::nullopt;
    EdgeStorage edges;
    if (next[rows] == 0) return edges;
    edges.count = next[rows];
    edges.pairs.reset(allocate_edge_pairs(edges.count));
    EdgePair* const out = edges.pairs.get();
    // The run's row's cursor is kept apart from next[] while the run lasts:
    // its b is never the run's row, so no write in between moves it.
    std::size_t cursor = next[0];
    run_row = 0;
    for (std::size_t s = 0; s < count; ++s) {
        parts.for_each(s, [&](std::size_t a, std::size_t b) {
            if (a != run_row) {
                next[run_row] = cursor;
                run_row = a;
                cursor = next[a];
            }
            out[cursor++] = EdgePair{static_cast<std::int64_t>(a), static_cast<std::int64_t>(b)};
            out[next[b]++] = EdgePair{static_cast<std::int64_t>(b), static_cast<std::int64_t>(a)};
        });
        parts.release(s);
    }
    next[run_row] = cursor;
    if constexpr (!Parts::ordered) {
        // next[v] is now where row v + 1's slots begin.
        std::size_t begin = 0;
        for (std::size_t v = 0; v < rows; ++v) {
            std::sort(out + begin, out + next[v],
                      [](const EdgePair& x, const EdgePair& y) { return x.second < y.second; });
            begin = next[v];
        }
    }
    return edges;
}

}  // namespace placement

template <class Parts>
EdgeStorage place_pairs(std::size_t rows, Parts& parts, bool shared, const PairOutput& output) {
    EdgeStorage edges;
    const std::size_t count = parts.size();
    if (count == 0 || rows == 0) return edges;
    if (!shared && !output.upper && output.distances == nullptr && rows <= placement::few_rows) {
        const std::optional<std::uint64_t> brought = placement::brought_edges(parts);
        if (!brought || *brought <= placement::few_edges) {
            const phase_timer::Phase phase("place by rows");
            if (std::optional<EdgeStorage> placed = placement::place_by_rows(rows, parts)) return std::move(*placed);
        }
    }
    // Counts the parts did not bring are taken by a pass over their pairs.
    std::vector<std::unique_ptr<EdgeCounts>> counted(count);
    std::vector<const EdgeCounts*> counts(count);
    bool missing = false;
    for (std::size_t s = 0; s < count; ++s) missing |= (counts[s] = parts.counts(s)) == nullptr;
    if (missing) {
        const phase_timer::Phase phase("count");
        run_tasks(shared, count, [&](std::size_t s) {
            if (counts[s] != nullptr) return;
            counted[s] = std::make_unique<EdgeCounts>(rows, parts.count_shift());
            EdgeCounts& mine = *counted[s];
            if (output.upper) {
                parts.for_each(s, [&](std::size_t a, std::size_t) { mine.add_first(a); });
            } else {
                parts.for_each(s, [&](std::size_t a, std::size_t b) { mine.add(a, b); });
            }
            counts[s] = counted[s].get();
        });
    }
    const bool with_distances = output.distances != nullptr;
    const placement::Layout layout = [&] {
        const phase_timer::Phase phase("lay out");
        placement::Layout laid = placement::lay_out(rows, counts, parts.count_shift(),
                                                    with_distances ? placement::distance_shift : 64, shared);
        counts.clear();
        counted.clear();
        return laid;
    }();
    if (layout.start.back() == 0) return edges;
    {
        const phase_timer::Phase phase("allocate");
        placement::allocate(layout, edges, shared);
    }
    auto* const words = reinterpret_cast<std::uint64_t*>(edges.pairs.get());
    std::uint8_t* distances = nullptr;
    if (with_distances) {
        output.distances->resize(edges.count);
        distances = output.distances->data();
    }
    std::optional<phase_timer::Phase> writing(std::in_place, "write");
    run_tasks(shared, count, [&](std::size_t s) {
        if constexpr (Parts::keeps_distances) {
            if (with_distances && output.upper) {
                placement::write_part<true, true>(layout, parts, s, words);
            } else if (with_distances) {
                placement::write_part<false, true>(layout, parts, s, words);
            } else if (output.upper) {
                placement::write_part<true, false>(layout, parts, s, words);
            } else {
                placement::write_part<false, false>(layout, parts, s, words);
            }
        } else {
            placement::write_part<false, false>(layout, parts, s, words);
        }
        parts.release(s);
    });
    writing.reset();
    const phase_timer::Phase phase("sort");
    placement::sort_stretches(layout, edges, Parts::ordered, shared, distances);
    return edges;
}

template <class Index>
EdgeStorage place_edges(const NeighborLists<Index>& lists, std::size_t parts) {
    const std::size_t rows = lists.rows;
    if (rows == 0) return EdgeStorage{};
    std::uint64_t listed = 0;
    for (const std::vector<Index>& range : lists.ranges) listed += range.size();
    // A small list is placed on the calling thread.
    if (parts == 0) parts = listed < (1u << 15) ? 1 : pool::thread_count();
    const phase_timer::Phase phase("placement");
    placement::ListParts<Index> list_parts(lists, parts, placement::range_shift(rows, 2.0 * static_cast<double>(listed), 0));
    return place_pairs(rows, list_parts, list_parts.size() > 1);
}

}  // namespace genograph
