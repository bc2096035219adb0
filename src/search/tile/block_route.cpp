#include "search/tile/block_route.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "core/call_control.hpp"
#include "core/concurrent_forest.hpp"
#include "core/pool.hpp"
#include "search/block_pairs.hpp"
#include "search/codon/codon_search.hpp"
#include "search/codon/codon_table.hpp"
#include "search/genotypes.hpp"
#include "search/hamming/byte_blocks.hpp"
#include "search/hamming/hamming_match.hpp"
#include "search/hamming/hamming_search.hpp"
#include "search/tile/label_order.hpp"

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

// One group label's rows and the pairs among them, each once (a < b) with
// its distance when kept. The pairs are kept as two 32-bit row numbers of
// all rows, a quarter of the directed edges' bytes, so that all groups'
// pairs and the result together take about 1.25 times the result.
struct GroupPairs {
    std::vector<std::uint32_t> rows;  // the rows of the label, ascending
    std::size_t length = 0;
    LargeVector<std::uint32_t> pairs;  // pair k is (pairs[2k], pairs[2k + 1]), rows of all rows
    LargeVector<std::uint8_t> distances;
    std::size_t count() const noexcept { return pairs.size() / 2; }
};

// The block search of the request's metric over the `n` rows of `length`
// bytes at `matrix`, as `output` asks; nothing where it declines.
std::optional<EdgeStorage> block_search(const Request& request, const std::uint8_t* matrix, std::size_t n,
                                        std::size_t length, const PairOutput& output) {
    if (request.metric == Metric::codon) {
        const double budget = codon_block_budget(matrix, n, length, request.cutoff, request.table, request.isa);
        return codon_block_edges(matrix, n, length, request.cutoff, request.table, request.isa, budget, {}, output);
    }
    return hamming_block_edges(matrix, n, length, request.cutoff, request.isa, output);
}

// Keeps the pairs a < b of the search's `edges` (in the group's own row
// numbers) in `group.pairs`, as rows of all rows; on the pool when `shared`.
void keep_pairs(const EdgeStorage& edges, bool directed, GroupPairs& group, bool shared) {
    const EdgePair* all = edges.pairs.get();
    // A directed result holds each pair both ways: its (a, b) with a < b
    // are half of it, found by each slice's count.
    const std::size_t kept = directed ? edges.count / 2 : edges.count;
    group.pairs.resize(2 * kept);
    constexpr std::size_t slice = std::size_t{1} << 16;
    const std::size_t slices = (edges.count + slice - 1) / slice;
    std::vector<std::size_t> start(slices + 1, 0);
    if (directed) {
        run_tasks(shared, slices, [&](std::size_t t) {
            std::size_t mine = 0;
            for (std::size_t k = t * slice; k < std::min(edges.count, (t + 1) * slice); ++k) mine += all[k].first < all[k].second;
            start[t + 1] = mine;
        });
        std::partial_sum(start.begin(), start.end(), start.begin());
    } else {
        for (std::size_t t = 0; t <= slices; ++t) start[t] = std::min(edges.count, t * slice);
    }
    std::uint32_t* const out = group.pairs.data();
    run_tasks(shared, slices, [&](std::size_t t) {
        std::size_t at = 2 * start[t];
        for (std::size_t k = t * slice; k < std::min(edges.count, (t + 1) * slice); ++k) {
            if (directed && all[k].first > all[k].second) continue;
            out[at++] = group.rows[static_cast<std::size_t>(all[k].first)];
            out[at++] = group.rows[static_cast<std::size_t>(all[k].second)];
        }
    });
}

// Copies rows `picked` of `rows`, each `length` bytes, back to back to `out`.
void gather_rows(const Rows& rows, const std::vector<std::uint32_t>& picked, std::size_t length, std::uint8_t* out) {
    // Rows of no bytes (a label of empty strings) leave nothing to copy.
    if (length == 0) return;
    for (std::size_t k = 0; k < picked.size(); ++k) std::memcpy(out + k * length, rows.row(picked[k]), length);
}

// The rows of one side by label (all rows one label without labels).
std::vector<std::uint32_t> rows_by_label(const Rows& rows) {
    std::vector<std::uint32_t> order(rows.count);
    if (rows.groups != nullptr) {
        order_by_label(rows.groups, rows.count, order);
    } else {
        std::iota(order.begin(), order.end(), std::uint32_t{0});
    }
    return order;
}

// The rows of each label, ascending within a label. Nothing when the rows
// of a label differ in length, which the tile search reports.
std::optional<std::vector<GroupPairs>> label_groups(const Rows& rows) {
    const std::size_t n = rows.count;
    const std::int64_t* label = rows.groups;
    const std::vector<std::uint32_t> order = rows_by_label(rows);
    std::vector<std::size_t> begin{0};
    for (std::size_t k = 1; k < n; ++k) {
        if (label[order[k]] != label[order[k - 1]]) begin.push_back(k);
    }
    begin.push_back(n);
    std::vector<GroupPairs> groups;
    for (std::size_t g = 0; g + 1 < begin.size(); ++g) {
        if (begin[g + 1] == begin[g]) continue;
        GroupPairs& group = groups.emplace_back();
        group.rows.assign(order.begin() + static_cast<std::ptrdiff_t>(begin[g]),
                          order.begin() + static_cast<std::ptrdiff_t>(begin[g + 1]));
        group.length = rows.length(group.rows[0]);
        for (const std::uint32_t r : group.rows) {
            if (rows.length(r) != group.length) return std::nullopt;
        }
    }
    return groups;
}

// Groups of at most this many rows that the block searches decline are
// compared pair by pair here: fewer than 2^17 pairs.
constexpr std::size_t all_pairs_rows = 512;

// The distance of rows x and y of `length` bytes under the request's
// metric, counted until it passes the cutoff.
std::uint64_t row_distance(const Request& request, const std::uint8_t* x, const std::uint8_t* y, std::size_t length) {
    std::uint64_t d = 0;
    for (std::size_t p = 0; p < length && d <= request.cutoff; ++p) {
        d += request.metric == Metric::codon ? request.table[x[p] * 256u + y[p]] : (x[p] != y[p]);
    }
    return d;
}

// The pairs of a small group within the cutoff, each pair compared:
// keep(a, b, d) for each, a < b in the group's own row numbers.
template <class Keep>
void all_pairs(const Request& request, const std::uint8_t* matrix, std::size_t n, std::size_t length, Keep&& keep) {
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = a + 1; b < n; ++b) {
            const std::uint64_t d = row_distance(request, matrix + a * length, matrix + b * length, length);
            if (d <= request.cutoff) keep(a, b, d);
        }
    }
}

// Hands the pairs of one group's search on to `sink` in all rows' numbers.
class GroupSink final : public PairSink {
public:
    GroupSink(const std::vector<std::uint32_t>& rows, PairSink& sink) : rows_(rows), sink_(sink) {}
    void take(std::uint32_t a, std::uint32_t b) noexcept override { sink_.take(rows_[a], rows_[b]); }

private:
    const std::vector<std::uint32_t>& rows_;
    PairSink& sink_;
};

// The pairs of one group (each once), by its block search where that
// serves, else pair by pair where the group is small, else (without
// distances or a sink) by the whole search of its rows, which then scans
// all pairs; false where none serves (the tile search then takes the
// group). With a `sink`, the pairs go to it
// instead of `group.pairs`.
bool search_group(const Request& request, GroupPairs& group, bool keep_distances, bool shared,
                  PairSink* sink = nullptr) {
    const std::size_t n = group.rows.size(), length = group.length;
    if (n < 2) return true;
    ByteMatrix matrix(n * length);
    gather_rows(request.query, group.rows, length, matrix.data());
    std::optional<GroupSink> mapped;
    if (sink != nullptr) mapped.emplace(group.rows, *sink);
    PairOutput output;
    output.upper = true;
    output.distances = keep_distances ? &group.distances : nullptr;
    output.sink = sink != nullptr ? &*mapped : nullptr;
    std::optional<EdgeStorage> edges;
    if (request.cutoff < length) {
        edges = block_search(request, matrix.data(), n, length, output);
    }
    if (edges) {
        if (sink == nullptr) keep_pairs(*edges, false, group, shared);
        return true;
    }
    if (n <= all_pairs_rows) {
        all_pairs(request, matrix.data(), n, length, [&](std::size_t a, std::size_t b, std::uint64_t d) {
            if (sink != nullptr) {
                sink->take(group.rows[a], group.rows[b]);
                return;
            }
            group.pairs.push_back(group.rows[a]);
            group.pairs.push_back(group.rows[b]);
            if (keep_distances) group.distances.push_back(static_cast<std::uint8_t>(d));
        });
        return true;
    }
    if (keep_distances || sink != nullptr) return false;
    if (request.metric == Metric::codon && request.table != distance_table().data()) return false;
    const EdgeStorage directed =
        request.metric == Metric::codon
            ? codon_edges(std::move(matrix), n, length, request.cutoff, distance_table(), request.isa)
            : hamming_edges(std::move(matrix), n, length, request.cutoff, request.isa);
    keep_pairs(directed, true, group, shared);
    return true;
}

// The groups' pairs as the placement's parts: slices of about a million
// pairs of one group, in all rows' numbers.
class GroupParts {
public:
    static constexpr bool ordered = false;
    static constexpr bool keeps_distances = true;

    GroupParts(const std::vector<GroupPairs>& groups, std::size_t rows) : groups_(groups) {
        constexpr std::size_t slice_pairs = std::size_t{1} << 20;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const std::size_t count = groups[g].count();
            pairs_ += count;
            for (std::size_t first = 0; first < count; first += slice_pairs) {
                slices_.push_back(Slice{g, first, std::min(count, first + slice_pairs)});
            }
        }
        shift_ = placement::range_shift(rows, 2.0 * static_cast<double>(pairs_), 0);
    }
    std::size_t size() const noexcept { return slices_.size(); }
    std::uint64_t pairs() const noexcept { return pairs_; }
    template <class Visit>
    void for_each(std::size_t s, Visit&& visit) const {
        const Slice& slice = slices_[s];
        const std::uint32_t* pairs = groups_[slice.group].pairs.data();
        for (std::size_t k = slice.first; k < slice.end; ++k) visit(std::size_t{pairs[2 * k]}, std::size_t{pairs[2 * k + 1]});
    }
    template <class Visit>
    void for_each_with_distance(std::size_t s, Visit&& visit) const {
        const Slice& slice = slices_[s];
        const GroupPairs& group = groups_[slice.group];
        const std::uint32_t* pairs = group.pairs.data();
        for (std::size_t k = slice.first; k < slice.end; ++k) {
            visit(std::size_t{pairs[2 * k]}, std::size_t{pairs[2 * k + 1]}, group.distances[k]);
        }
    }
    unsigned count_shift() const noexcept { return shift_; }
    const EdgeCounts* counts(std::size_t) const noexcept { return nullptr; }
    void release(std::size_t) noexcept {}

private:
    struct Slice {
        std::size_t group, first, end;
    };
    const std::vector<GroupPairs>& groups_;
    std::vector<Slice> slices_;
    std::uint64_t pairs_ = 0;
    unsigned shift_ = 0;
};

// Whether a group of `rows` rows of `length` bytes searches on the calling
// thread alone: fewer rows than share the block search, and a matrix too
// small to be recoded on the pool.
bool searched_alone(std::size_t rows, std::size_t length) {
    return !shares_block_search(rows) && rows * length < shared_setup_bytes;
}

// Runs search(g, shared) for every group g of `count`, which returns
// whether it served: the groups that search alone (alone(g)) side by side
// on the pool, one task each, the largest first (by rows(g)), the others
// one after the other, each on all threads. The progress counts rows(g) for
// each group served. Returns the groups whose search declined, ascending.
template <class RowsOf, class Alone, class Search>
std::vector<std::size_t> search_each(std::size_t count, const RowsOf& rows, const Alone& alone, const Search& search) {
    std::vector<std::size_t> small_groups;
    for (std::size_t g = 0; g < count; ++g) {
        if (alone(g)) small_groups.push_back(g);
    }
    std::sort(small_groups.begin(), small_groups.end(), [&](std::size_t a, std::size_t b) { return rows(a) > rows(b); });
    std::vector<std::uint8_t> served(count, 1);
    pool::run(small_groups.size(), [&](std::size_t k) { served[small_groups[k]] = search(small_groups[k], false); });
    // The progress counts the rows of the groups served; those declined
    // count as the tile search finishes them.
    std::size_t done = 0;
    for (const std::size_t g : small_groups) done += served[g] ? rows(g) : 0;
    finish_work(done);
    for (std::size_t g = 0; g < count; ++g) {
        if (alone(g)) continue;
        served[g] = search(g, true);
        if (served[g]) finish_work(done += rows(g));
    }
    std::vector<std::size_t> declined;
    for (std::size_t g = 0; g < count; ++g) {
        if (served[g] == 0) declined.push_back(g);
    }
    return declined;
}

// Every group's pairs by search_group(); returns the groups whose search
// declined.
std::vector<std::size_t> search_groups(const Request& request, std::vector<GroupPairs>& groups, bool keep_distances,
                                       PairSink* sink) {
    return search_each(
        groups.size(), [&](std::size_t g) { return groups[g].rows.size(); },
        [&](std::size_t g) { return searched_alone(groups[g].rows.size(), groups[g].length); },
        [&](std::size_t g, bool shared) { return search_group(request, groups[g], keep_distances, shared, sink); });
}

// Rows of some groups copied out of their request as rows of their own:
// add() appends a group's rows under a label of its own; sub-row i is row
// row(i) of the rows it was copied from.
class SubRows {
public:
    void add(const Rows& source, const std::vector<std::uint32_t>& rows, std::size_t length) {
        const std::size_t at = data_.size();
        data_.resize(at + rows.size() * length);
        gather_rows(source, rows, length, data_.data() + at);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            offsets_.push_back(static_cast<std::int64_t>(at + (k + 1) * length));
            labels_.push_back(label_);
        }
        rows_.insert(rows_.end(), rows.begin(), rows.end());
        ++label_;
    }
    Rows rows() const noexcept { return Rows{data_.data(), offsets_.data(), rows_.size(), labels_.data()}; }
    std::size_t size() const noexcept { return rows_.size(); }
    std::uint32_t row(std::size_t i) const noexcept { return rows_[i]; }

private:
    ByteMatrix data_;
    std::vector<std::int64_t> offsets_{0}, labels_;
    std::vector<std::uint32_t> rows_;
    std::int64_t label_ = 0;
};

// The rows of the groups whose block search declined, searched together by
// the tile search as a request of their own (a label each group), which
// picks for each group between comparing all its pairs and its block
// index: in self mode `queries` alone, in query mode against `references`.
// The groups' rows stay in ascending order, so the smaller of two sub-rows
// is the smaller row.
class DeclinedSearch {
public:
    DeclinedSearch(const Request& request, SubRows queries, Pairing pairing, SubRows references = {})
        : queries_(std::move(queries)), references_(std::move(references)) {
        Request sub = request;
        sub.query = queries_.rows();
        sub.reference = pairing == Pairing::query ? references_.rows() : sub.query;
        sub.pairing = pairing;
        sub.first = 0;
        sub.last = queries_.size();
        sub.whole_call = false;
        // The groups' rows have one length each (their labels were checked).
        prepared_ = std::move(std::get<PreparedPtr>(prepare(sub)));
    }
    // The tile search adds these rows to the call's progress, which counts
    // all `rows` of the call done once this returns.
    void finish(std::size_t rows) const { finish_work(rows); }
    const Prepared& prepared() const noexcept { return *prepared_; }
    std::size_t size() const noexcept { return queries_.size(); }
    std::uint32_t row(std::size_t i) const noexcept { return queries_.row(i); }
    std::uint32_t reference_row(std::size_t i) const noexcept { return references_.row(i); }

private:
    SubRows queries_, references_;
    PreparedPtr prepared_;
};

// Calls visit(q, r, d) for every pair of `found` in order, q a query row
// and r a reference row of the tile search, d its distance (0 when not
// kept), freeing each piece once read.
template <class Visit>
void visit_found(Found& found, bool distances, Visit&& visit) {
    for (std::size_t k = 0; k < found.ids.size(); ++k) {
        ChunkList<std::uint64_t>::Reader ids(found.ids[k]);
        std::optional<ChunkList<std::uint32_t>::Reader> kept;
        if (distances) kept.emplace(found.distances[k]);
        for (std::size_t q = found.row_begin[k]; q < found.row_begin[k + 1]; ++q) {
            for (std::uint64_t m = 0; m < found.counts[q - found.row_begin[0]]; ++m) {
                const auto r = static_cast<std::size_t>(ids.next());
                visit(q, r, kept ? kept->next() : 0u);
            }
        }
        found.ids[k].clear();
        if (distances) found.distances[k].clear();
    }
}

// The self-mode search of the groups `declined`.
DeclinedSearch declined_search(const Request& request, const std::vector<GroupPairs>& groups,
                               const std::vector<std::size_t>& declined, Pairing pairing) {
    SubRows rows;
    for (const std::size_t g : declined) rows.add(request.query, groups[g].rows, groups[g].length);
    return DeclinedSearch(request, std::move(rows), pairing);
}

// The pairs (a < b) of the declined groups, with their distances when
// kept, as one more group of pairs.
GroupPairs declined_pairs(const Request& request, const std::vector<GroupPairs>& groups,
                          const std::vector<std::size_t>& declined, bool keep_distances) {
    const DeclinedSearch search = declined_search(request, groups, declined, Pairing::upper);
    Found found = find_neighbors(search.prepared(), keep_distances);
    GroupPairs pairs;
    pairs.pairs.resize(2 * found.total);
    if (keep_distances) pairs.distances.resize(found.total);
    std::size_t at = 0;
    visit_found(found, keep_distances, [&](std::size_t q, std::size_t r, std::uint32_t d) {
        pairs.pairs[2 * at] = search.row(q);
        pairs.pairs[2 * at + 1] = search.row(r);
        if (keep_distances) pairs.distances[at] = static_cast<std::uint8_t>(d);
        ++at;
    });
    search.finish(request.query.count);
    return pairs;
}

// A self-mode request over rows of several labels: each label's rows by
// their own block search (as a request of one label is), those of the
// labels it declines by the tile search together, then all their pairs
// placed together.
std::optional<RoutedEdges> grouped_block_edges(const Request& request, bool keep_distances) {
    const std::size_t n = request.query.count;
    std::optional<std::vector<GroupPairs>> grouped = label_groups(request.query);
    if (!grouped) return std::nullopt;
    std::vector<GroupPairs>& groups = *grouped;
    expect_work(n);
    const std::vector<std::size_t> declined = search_groups(request, groups, keep_distances, nullptr);
    if (!declined.empty()) groups.push_back(declined_pairs(request, groups, declined, keep_distances));
    std::optional<RoutedEdges> found(std::in_place);
    GroupParts parts(groups, n);
    PairOutput output;
    output.upper = request.pairing == Pairing::upper;
    output.distances = keep_distances ? &found->distances : nullptr;
    found->edges = place_pairs(n, parts, parts.pairs() > placement::few_edges, output);
    return found;
}

// One label of a query-mode request: its query rows and reference rows,
// each ascending, and the pairs (query row, reference row) found.
struct QueryLabel {
    std::vector<std::uint32_t> queries, references;
    std::size_t length = 0;
    // The reference rows of query k's pairs, ascending, are
    // targets[starts[k], starts[k + 1]), with their distances when kept: 4
    // bytes a pair, so that all labels' pairs and the result together take
    // about 1.25 times the result.
    std::vector<std::uint64_t> starts;
    LargeVector<std::uint32_t> targets;
    LargeVector<std::uint8_t> distances;
};

// The labels that both sides of a query-mode request share, with their
// rows (the query rows of the request's range alone); nothing where the
// rows of a label differ in length (within a side or between the sides),
// which the tile search reports.
std::optional<std::vector<QueryLabel>> query_labels(const Request& request) {
    const Rows& queries = request.query;
    const Rows& references = request.reference;
    if ((queries.groups == nullptr) != (references.groups == nullptr)) return std::nullopt;
    std::vector<std::uint32_t> q = rows_by_label(queries);
    const std::vector<std::uint32_t> r = rows_by_label(references);
    if (request.first != 0 || request.last != queries.count) {
        std::erase_if(q, [&](std::uint32_t row) { return row < request.first || row >= request.last; });
    }
    auto label = [](const Rows& rows, std::uint32_t i) { return rows.groups != nullptr ? rows.groups[i] : 0; };
    for (std::size_t k = 1; k < r.size(); ++k) {
        if (label(references, r[k]) == label(references, r[k - 1]) && references.length(r[k]) != references.length(r[k - 1])) {
            return std::nullopt;
        }
    }
    std::vector<QueryLabel> labels;
    std::size_t a = 0, b = 0;
    while (a < q.size() && b < r.size()) {
        const std::int64_t here = label(queries, q[a]), there = label(references, r[b]);
        if (here != there) {
            (here < there ? a : b) += 1;
            continue;
        }
        QueryLabel& shared = labels.emplace_back();
        shared.length = references.length(r[b]);
        for (; a < q.size() && label(queries, q[a]) == here; ++a) {
            if (queries.length(q[a]) != shared.length) return std::nullopt;
            shared.queries.push_back(q[a]);
        }
        for (; b < r.size() && label(references, r[b]) == here; ++b) shared.references.push_back(r[b]);
    }
    return labels;
}

// Query and reference rows of a label of at most this many pairs that the
// block searches decline are compared pair by pair.
constexpr std::size_t cross_pairs_compares = std::size_t{1} << 17;

// Counts the query row of every pair (query, reference) of one label, the
// query given as the label's own number, at counts[row - first].
class QueryCountSink final : public PairSink {
public:
    QueryCountSink(const std::vector<std::uint32_t>& queries, std::size_t first, std::int64_t* counts)
        : queries_(queries), first_(first), counts_(counts) {}
    void take(std::uint32_t a, std::uint32_t) noexcept override {
        std::atomic_ref<std::int64_t>(counts_[queries_[a] - first_]).fetch_add(1, std::memory_order_relaxed);
    }

private:
    const std::vector<std::uint32_t>& queries_;
    std::size_t first_;
    std::int64_t* counts_;
};

// The pairs (query row, reference row) of one label within the cutoff,
// with their distances when kept, or with `counts` each query row's count
// added there instead (row q's at counts[q - first]): by the block search
// over its query rows and reference rows together, which compares the
// query rows with the reference rows alone; else pair by pair for few
// pairs; false where neither serves.
bool search_query_label(const Request& request, QueryLabel& label, bool keep_distances, bool shared,
                        std::int64_t* counts = nullptr) {
    const std::size_t queries = label.queries.size(), references = label.references.size();
    const std::size_t length = label.length;
    ByteMatrix matrix((queries + references) * length);
    gather_rows(request.query, label.queries, length, matrix.data());
    gather_rows(request.reference, label.references, length, matrix.data() + queries * length);
    if (request.cutoff < length) {
        PairOutput output;
        output.upper = true;
        output.query_rows = queries;
        output.distances = keep_distances ? &label.distances : nullptr;
        QueryCountSink sink(label.queries, request.first, counts);
        if (counts != nullptr) output.sink = &sink;
        const std::optional<EdgeStorage> edges = block_search(request, matrix.data(), queries + references, length, output);
        if (edges && counts != nullptr) return true;
        if (edges) {
            // The edges (query, reference) in the label's numbers, sorted:
            // each query's begin where its first edge is (or, without any,
            // where the next query's are).
            const EdgePair* all = edges->pairs.get();
            const std::size_t count = edges->count;
            label.starts.assign(queries + 1, count);
            label.targets.resize(count);
            constexpr std::size_t slice = std::size_t{1} << 16;
            run_tasks(shared, (count + slice - 1) / slice, [&](std::size_t t) {
                for (std::size_t k = t * slice; k < std::min(count, (t + 1) * slice); ++k) {
                    // The queries after the previous edge's, up to this one's, begin here.
                    const auto a = static_cast<std::size_t>(all[k].first);
                    const std::size_t after = k == 0 ? 0 : static_cast<std::size_t>(all[k - 1].first) + 1;
                    for (std::size_t q = after; q <= a; ++q) label.starts[q] = k;
                    label.targets[k] = label.references[static_cast<std::size_t>(all[k].second)];
                }
            });
            return true;
        }
    }
    if (queries * references > cross_pairs_compares) return false;
    label.starts.assign(queries + 1, 0);
    for (std::size_t a = 0; a < queries; ++a) {
        for (std::size_t b = 0; b < references; ++b) {
            const std::uint64_t d =
                row_distance(request, matrix.data() + a * length, matrix.data() + (queries + b) * length, length);
            if (d > request.cutoff) continue;
            if (counts != nullptr) {
                ++counts[label.queries[a] - request.first];  // no other task counts this label's rows
                continue;
            }
            label.targets.push_back(label.references[b]);
            if (keep_distances) label.distances.push_back(static_cast<std::uint8_t>(d));
        }
        label.starts[a + 1] = label.targets.size();
    }
    return true;
}

// Writes every label's pairs (query row, reference row) in place in the
// result, sorted: a query row's pairs lie in one label, ascending, and the
// rows' counts give where each begins. Frees the labels' pairs.
RoutedEdges write_query_pairs(const Request& request, std::vector<QueryLabel>& labels, bool keep_distances) {
    const std::size_t first = request.first, rows = request.last - request.first;
    std::vector<std::uint64_t> begin(rows + 1, 0);
    for (const QueryLabel& label : labels) {
        for (std::size_t k = 0; k < label.queries.size(); ++k) {
            begin[label.queries[k] - first + 1] = label.starts[k + 1] - label.starts[k];
        }
    }
    std::partial_sum(begin.begin(), begin.end(), begin.begin());
    RoutedEdges found;
    found.edges.count = static_cast<std::size_t>(begin[rows]);
    if (found.edges.count == 0) return found;
    found.edges.pairs.reset(allocate_edge_pairs(found.edges.count));
    if (keep_distances) found.distances.resize(found.edges.count);
    // Tasks of a label's consecutive queries holding some 2^16 pairs.
    struct Task {
        std::size_t label, first, last;
    };
    std::vector<Task> tasks;
    constexpr std::uint64_t task_pairs = std::uint64_t{1} << 16;
    for (std::size_t g = 0; g < labels.size(); ++g) {
        const std::vector<std::uint64_t>& starts = labels[g].starts;
        for (std::size_t k = 0; k < labels[g].queries.size();) {
            std::size_t end = k + 1;
            while (end < labels[g].queries.size() && starts[end] - starts[k] < task_pairs) ++end;
            tasks.push_back(Task{g, k, end});
            k = end;
        }
    }
    EdgePair* const out = found.edges.pairs.get();
    std::uint8_t* const distances = keep_distances ? found.distances.data() : nullptr;
    run_tasks(found.edges.count >= task_pairs, tasks.size(), [&](std::size_t t) {
        const QueryLabel& label = labels[tasks[t].label];
        for (std::size_t k = tasks[t].first; k < tasks[t].last; ++k) {
            const std::uint32_t q = label.queries[k];
            std::uint64_t at = begin[q - first];
            for (std::uint64_t m = label.starts[k]; m < label.starts[k + 1]; ++m, ++at) {
                out[at] = EdgePair{static_cast<std::int64_t>(q), static_cast<std::int64_t>(label.targets[m])};
                if (distances != nullptr) distances[at] = label.distances[m];
            }
        }
    });
    std::vector<QueryLabel>().swap(labels);
    return found;
}

// Whether the block searches answer a query-mode request: the automatic
// strategy with bit planes allowed, query rows in the range and reference
// rows, at a cutoff above 0 (equal rows the tile search finds as cheaply).
bool query_route_takes(const Request& request) {
    const std::size_t queries = request.query.count, references = request.reference.count;
    return request.pairing == Pairing::query && request.strategy == Strategy::automatic && request.allow_planes &&
           request.first < request.last && references != 0 && request.cutoff != 0 &&
           queries + references < std::numeric_limits<std::uint32_t>::max();
}

// The labels `declined` (their block search declined and their pairs are
// many) searched together by the tile search: each query row's count into
// `counts` when given, else its pairs into its label.
void search_declined_labels(const Request& request, std::vector<QueryLabel>& labels,
                            const std::vector<std::size_t>& declined, bool keep_distances, std::int64_t* counts) {
    SubRows queries, references;
    for (const std::size_t g : declined) {
        queries.add(request.query, labels[g].queries, labels[g].length);
        references.add(request.reference, labels[g].references, labels[g].length);
    }
    const DeclinedSearch search(request, std::move(queries), Pairing::query, std::move(references));
    if (counts != nullptr) {
        std::vector<std::int64_t> found(search.size());
        count_neighbors(search.prepared(), found.data());
        for (std::size_t i = 0; i < search.size(); ++i) counts[search.row(i) - request.first] = found[i];
        return;
    }
    Found found = find_neighbors(search.prepared(), keep_distances);
    for (const std::size_t g : declined) {
        labels[g].starts.assign(labels[g].queries.size() + 1, 0);
        labels[g].targets.clear();
        labels[g].distances.clear();
    }
    // The sub-rows of declined[d] follow those of declined[d - 1]: each
    // pair goes to the label of its sub-row, counted at its query.
    std::size_t d = 0, base = 0;
    visit_found(found, keep_distances, [&](std::size_t q, std::size_t r, std::uint32_t distance) {
        while (q >= base + labels[declined[d]].queries.size()) base += labels[declined[d++]].queries.size();
        QueryLabel& label = labels[declined[d]];
        label.targets.push_back(search.reference_row(r));
        if (keep_distances) label.distances.push_back(static_cast<std::uint8_t>(distance));
        ++label.starts[q - base + 1];
    });
    // The counts summed to where each query's pairs begin.
    for (const std::size_t g : declined) {
        std::vector<std::uint64_t>& starts = labels[g].starts;
        std::partial_sum(starts.begin(), starts.end(), starts.begin());
    }
}

// Every label's search_query_label(), with `counts` when given; the labels
// whose block search declines and whose pairs are many by the tile search.
void search_query_labels(const Request& request, std::vector<QueryLabel>& labels, bool keep_distances,
                         std::int64_t* counts) {
    expect_work(request.last - request.first);
    const std::vector<std::size_t> declined = search_each(
        labels.size(), [&](std::size_t g) { return labels[g].queries.size(); },
        [&](std::size_t g) {
            return searched_alone(labels[g].queries.size() + labels[g].references.size(), labels[g].length);
        },
        [&](std::size_t g, bool shared) {
            return search_query_label(request, labels[g], keep_distances, shared, counts);
        });
    if (!declined.empty()) search_declined_labels(request, labels, declined, keep_distances, counts);
}

// A query-mode request over a range of query rows: each label's query and
// reference rows by their block search (or, those of the labels it
// declines, by the tile search together), then all labels' pairs written
// in place. Nothing where a label's rows differ in length, or one side
// alone has labels: the tile search then takes the request and reports it.
std::optional<RoutedEdges> query_block_edges(const Request& request, bool keep_distances) {
    if (!query_route_takes(request)) return std::nullopt;
    std::optional<std::vector<QueryLabel>> labelled = query_labels(request);
    if (!labelled) return std::nullopt;
    search_query_labels(request, *labelled, keep_distances, nullptr);
    std::optional<RoutedEdges> found = write_query_pairs(request, *labelled, keep_distances);
    finish_work(request.last - request.first);
    return found;
}

// Whether the block searches answer a request of this kind at all: self
// mode over all rows, the automatic strategy with bit planes allowed.
bool block_searches_take(const Request& request) {
    const std::size_t n = request.query.count;
    return request.pairing != Pairing::query && request.strategy == Strategy::automatic && request.allow_planes &&
           request.first == 0 && request.last == n && n >= 2 && n < std::numeric_limits<std::uint32_t>::max();
}

// Hands every pair of the request (each once, a < b) to `sink`, by one
// block search, or by the labels' own where there are several, and the
// groups whose block search declined to take_declined(groups, declined);
// false where the block searches do not serve, having handed on some of
// the pairs or none.
template <class TakeDeclined>
bool block_route_pairs(const Request& request, PairSink& sink, TakeDeclined&& take_declined) {
    const Rows& rows = request.query;
    const std::size_t n = rows.count;
    if (!block_searches_take(request) || request.cutoff == 0) return false;
    if (!one_group(rows)) {
        std::optional<std::vector<GroupPairs>> grouped = label_groups(rows);
        if (!grouped) return false;
        expect_work(n);
        const std::vector<std::size_t> declined = search_groups(request, *grouped, false, &sink);
        if (!declined.empty()) take_declined(*grouped, declined);
        return true;
    }
    const std::size_t length = rows.length(0);
    if (request.cutoff >= length || !back_to_back(rows, length)) return false;
    expect_work(n);
    PairOutput output;
    output.sink = &sink;
    const std::optional<EdgeStorage> searched = block_search(request, rows.row(0), n, length, output);
    if (!searched) return false;
    finish_work(n);
    return true;
}

// Counts both rows of every pair.
class CountSink final : public PairSink {
public:
    explicit CountSink(std::int64_t* counts) : counts_(counts) {}
    void take(std::uint32_t a, std::uint32_t b) noexcept override {
        std::atomic_ref<std::int64_t>(counts_[a]).fetch_add(1, std::memory_order_relaxed);
        std::atomic_ref<std::int64_t>(counts_[b]).fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::int64_t* counts_;
};

// Joins the components of the rows of every pair.
class ForestSink final : public PairSink {
public:
    explicit ForestSink(ConcurrentForest& forest) : forest_(forest) {}
    void take(std::uint32_t a, std::uint32_t b) noexcept override { forest_.unite(a, b); }

private:
    ConcurrentForest& forest_;
};

}  // namespace

std::optional<RoutedEdges> block_route_edges(const Request& request, bool keep_distances) {
    const Rows& rows = request.query;
    const std::size_t n = rows.count;
    if (request.pairing == Pairing::query) {
        if (keep_distances && request.cutoff > 255) return std::nullopt;
        return query_block_edges(request, keep_distances);
    }
    // The forced strategies and the bytes-only compares are the tile
    // search's own, kept for the tests of its paths.
    if (!block_searches_take(request) || (keep_distances && request.cutoff > 255)) return std::nullopt;
    if (!one_group(rows)) {
        // Rows of equal bytes are the pairs at cutoff 0, which the tile
        // search finds as cheaply.
        if (request.cutoff == 0) return std::nullopt;
        return grouped_block_edges(request, keep_distances);
    }
    const std::size_t length = rows.length(0);
    if (request.cutoff >= length || !back_to_back(rows, length)) return std::nullopt;

    expect_work(n);
    std::optional<RoutedEdges> found(std::in_place);
    PairOutput output;
    output.upper = request.pairing == Pairing::upper;
    output.distances = keep_distances ? &found->distances : nullptr;
    std::optional<EdgeStorage> edges = block_search(request, rows.row(0), n, length, output);
    if (!edges) return std::nullopt;
    finish_work(n);
    found->edges = std::move(*edges);
    return found;
}

bool block_route_counts(const Request& request, std::int64_t* counts) {
    if (request.pairing == Pairing::query) {
        if (!query_route_takes(request)) return false;
        std::optional<std::vector<QueryLabel>> labels = query_labels(request);
        if (!labels) return false;
        std::fill(counts, counts + (request.last - request.first), std::int64_t{0});
        search_query_labels(request, *labels, false, counts);
        finish_work(request.last - request.first);
        return true;
    }
    // Over all rows, or not at all: `counts` has a place for each row of the range.
    if (!block_searches_take(request)) return false;
    std::fill(counts, counts + request.query.count, std::int64_t{0});
    CountSink sink(counts);
    return block_route_pairs(request, sink, [&](const std::vector<GroupPairs>& groups,
                                                const std::vector<std::size_t>& declined) {
        const DeclinedSearch search = declined_search(request, groups, declined, Pairing::directed);
        std::vector<std::int64_t> found(search.size());
        count_neighbors(search.prepared(), found.data());
        for (std::size_t i = 0; i < search.size(); ++i) counts[search.row(i)] = found[i];
        search.finish(request.query.count);
    });
}

bool block_route_components(const Request& request, std::int64_t* labels) {
    if (!block_searches_take(request)) return false;
    ConcurrentForest forest(request.query.count);
    ForestSink sink(forest);
    const bool served = block_route_pairs(request, sink, [&](const std::vector<GroupPairs>& groups,
                                                             const std::vector<std::size_t>& declined) {
        const DeclinedSearch search = declined_search(request, groups, declined, Pairing::upper);
        std::vector<std::int64_t> found(search.size());
        component_labels(search.prepared(), found.data());
        for (std::size_t i = 0; i < search.size(); ++i) {
            const auto root = static_cast<std::size_t>(found[i]);
            if (root != i) forest.unite(search.row(i), search.row(root));
        }
        search.finish(request.query.count);
    });
    if (!served) return false;
    forest.write_roots(labels, request.query.count);
    return true;
}

}  // namespace genograph::tile
