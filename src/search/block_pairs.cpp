// Grouping is a stable radix sort of the rows by each block's value, so that
// the rows of a group are consecutive and ascending. Compares run over the
// group's words laid out contiguously; a compare is an XOR and two
// clear-the-lowest-bit steps, so that the vector paths need no popcount.
#include "search/block_pairs.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/isa.hpp"
#include "core/memory.hpp"
#include "core/pool.hpp"
#include "core/radix_sort.hpp"
#include "search/lanes_avx512.hpp"

namespace genograph {
namespace {

// Positions [shift, shift + bits) of every row.
struct Block {
    unsigned shift;
    unsigned bits;
    std::uint64_t mask() const noexcept { return bits == 0 ? 0 : (~std::uint64_t{0} >> (64 - bits)) << shift; }
};

// Every row's key of one block: the block's bits themselves.
void block_keys(const BitRows& rows, Block block, std::size_t first, std::size_t end, std::uint64_t* values) {
    for (std::size_t r = first; r < end; ++r) {
        values[r - first] = (((rows.row(r)[0] & block.mask()) >> block.shift) << 32) | r;
    }
}

// --- the compare loops -------------------------------------------------------

// Whether a word has at most `Two ? 2 : 1` bits set: clearing the lowest set
// bit once or twice leaves nothing.
template <bool Two>
__attribute__((always_inline)) inline bool few_bits(std::uint64_t z) noexcept {
    std::uint64_t t = z & (z - 1);
    if constexpr (Two) t &= t - 1;
    return t == 0;
}

// Branch-free: every position is written and the count moves on only for
// a hit, as hits in a tight cluster are too frequent to predict.
template <bool Two>
__attribute__((always_inline)) inline std::size_t scan_portable_body(const std::uint64_t* words, std::size_t x,
                                                                     std::size_t end, std::uint32_t* hits) {
    const std::uint64_t w = words[x];
    std::size_t found = 0;
    for (std::size_t y = x + 1; y < end; ++y) {
        hits[found] = static_cast<std::uint32_t>(y);
        found += few_bits<Two>(w ^ words[y]);
    }
    return found;
}

std::size_t scan_portable(const std::uint64_t* words, std::size_t x, std::size_t end, std::uint64_t cutoff,
                          std::uint32_t* hits) {
    return cutoff >= 2 ? scan_portable_body<true>(words, x, end, hits) : scan_portable_body<false>(words, x, end, hits);
}

#if GENOGRAPH_X86

GENOGRAPH_AVX2 std::size_t scan_avx2(const std::uint64_t* words, std::size_t x, std::size_t end, std::uint64_t cutoff,
                                     std::uint32_t* hits) {
    return cutoff >= 2 ? scan_portable_body<true>(words, x, end, hits) : scan_portable_body<false>(words, x, end, hits);
}

// Eight compares a vector; the positions of the hits are packed to the
// front of a vector of positions and stored whole, and the count moves on
// by the number of hits, with no branch on them.
template <bool Two>
GENOGRAPH_AVX512 std::size_t scan_avx512_body(const std::uint64_t* words, std::size_t x, std::size_t end,
                                               std::uint32_t* hits) {
    const __m512i w = _mm512_set1_epi64(static_cast<long long>(words[x]));
    const __m256i eight = _mm256_set1_epi32(8);
    std::size_t y = x + 1, found = 0;
    __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(y)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    for (; y + 16 <= end; y += 16) {
        const __mmask8 a = few_bits_avx512<Two ? 2 : 1>(_mm512_xor_si512(w, _mm512_loadu_si512(words + y)));
        const __mmask8 b = few_bits_avx512<Two ? 2 : 1>(_mm512_xor_si512(w, _mm512_loadu_si512(words + y + 8)));
        const __m256i at_b = _mm256_add_epi32(at, eight);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(hits + found), _mm256_maskz_compress_epi32(a, at));
        const std::size_t after_a = found + static_cast<std::size_t>(std::popcount(static_cast<unsigned>(a)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(hits + after_a), _mm256_maskz_compress_epi32(b, at_b));
        found = after_a + static_cast<std::size_t>(std::popcount(static_cast<unsigned>(b)));
        at = _mm256_add_epi32(at_b, eight);
    }
    for (; y < end; y += 8) {
        const __mmask8 inside = static_cast<__mmask8>(end - y >= 8 ? 0xFF : (1u << (end - y)) - 1);
        const __m512i other = _mm512_maskz_loadu_epi64(inside, words + y);
        const __mmask8 close = few_bits_avx512<Two ? 2 : 1>(_mm512_xor_si512(w, other)) & inside;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(hits + found), _mm256_maskz_compress_epi32(close, at));
        found += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(close)));
        at = _mm256_add_epi32(at, eight);
    }
    return found;
}

GENOGRAPH_AVX512 std::size_t scan_avx512(const std::uint64_t* words, std::size_t x, std::size_t end,
                                         std::uint64_t cutoff, std::uint32_t* hits) {
    return cutoff >= 2 ? scan_avx512_body<true>(words, x, end, hits) : scan_avx512_body<false>(words, x, end, hits);
}

#endif  // GENOGRAPH_X86

// Appends to `spans` the groups of block `block` (group g holds positions
// [starts[g], starts[g + 1])) cut into spans of about `target` compares each.
void add_group_spans(const LargeVector<std::size_t>& starts, std::size_t block, double target,
                     std::vector<GroupSpan>& spans) {
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        const std::size_t begin = starts[k], end = starts[k + 1];
        if (end - begin < 2) continue;
        // Most groups are far below the target: one span, with no walk
        // over their rows.
        const double size = static_cast<double>(end - begin);
        if (0.5 * size * (size - 1) < target) {
            spans.push_back(GroupSpan::of(block, begin, end - 1, end));
            continue;
        }
        std::size_t first = begin;
        double work = 0;
        for (std::size_t x = begin; x + 1 < end; ++x) {
            work += static_cast<double>(end - 1 - x);
            if (work >= target) {
                spans.push_back(GroupSpan::of(block, first, x + 1, end));
                first = x + 1;
                work = 0;
            }
        }
        if (first + 1 < end) spans.push_back(GroupSpan::of(block, first, end - 1, end));
    }
}

// The first position of a group (positions [begin, end) of `rows`,
// ascending) whose row is a reference row: rows [0, query_rows) are queries.
std::size_t first_reference(const LargeVector<std::uint32_t>& rows, std::size_t begin, std::size_t end,
                            std::size_t query_rows) {
    return static_cast<std::size_t>(std::lower_bound(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                                                     rows.begin() + static_cast<std::ptrdiff_t>(end), query_rows) -
                                    rows.begin());
}

// add_group_spans() for query rows paired with reference rows alone: each
// group's query rows (before its first reference row) cut into spans of
// about `target` compares, each compared with all the group's reference
// rows.
void add_cross_spans(const KeyGroups& groups, std::size_t block, double target, std::size_t query_rows,
                     std::vector<GroupSpan>& spans) {
    const LargeVector<std::size_t>& starts = groups.starts;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        const std::size_t begin = starts[k], end = starts[k + 1];
        const std::size_t from = first_reference(groups.rows, begin, end, query_rows);
        if (from == begin || from == end) continue;
        const auto per_span = static_cast<std::size_t>(std::max(1.0, target / static_cast<double>(end - from)));
        for (std::size_t first = begin; first < from; first += per_span) {
            spans.push_back(GroupSpan::of(block, first, std::min(from, first + per_span), end, from));
        }
    }
}

// The compares of query rows with the reference rows of their groups.
double cross_compares(const KeyGroups& groups, std::size_t query_rows) {
    double compares = 0;
    for (std::size_t k = 0; k + 1 < groups.starts.size(); ++k) {
        const std::size_t begin = groups.starts[k], end = groups.starts[k + 1];
        const std::size_t from = first_reference(groups.rows, begin, end, query_rows);
        compares += static_cast<double>(from - begin) * static_cast<double>(end - from);
    }
    return compares;
}

// Cuts `spans` into tasks of consecutive spans of about `target` compares
// each, as most groups are small and a span of a few compares costs more
// to hand out than to do; returns the task boundaries, first 0 and last
// spans.size().
std::vector<std::size_t> span_tasks(const std::vector<GroupSpan>& spans, double target) {
    std::vector<std::size_t> begin{0};
    double work = 0;
    for (std::size_t t = 0; t < spans.size(); ++t) {
        const GroupSpan& span = spans[t];
        if (span.from > span.first) {
            // Query rows, each compared with the reference rows [from, end).
            work += static_cast<double>(span.last - span.first) * static_cast<double>(span.end - span.from);
        } else {
            // Rows x in [first, last) each compared with the rows after it up to `end`.
            const double first = static_cast<double>(span.end - span.first - 1);
            const double last = static_cast<double>(span.end - span.last);
            work += 0.5 * (first + last) * (first - last + 1);
        }
        if (work >= target) {
            begin.push_back(t + 1);
            work = 0;
        }
    }
    if (begin.back() != spans.size()) begin.push_back(spans.size());
    return begin;
}

}  // namespace

namespace {

// The kept pairs as the placement's parts, one KeptPairs a part, leaving
// out the pairs that end at a dropped row.
class KeptParts {
public:
    static constexpr bool ordered = false;
    static constexpr bool keeps_distances = true;

    KeptParts(std::vector<KeptPairs>& kept, const std::uint8_t* dropped, bool counted)
        : kept_(kept), dropped_(dropped), counted_(counted) {}
    std::size_t size() const noexcept { return kept_.size(); }
    template <class Visit>
    void for_each(std::size_t s, Visit&& visit) const {
        kept_[s].pairs().for_each([&](std::uint32_t a, std::uint32_t b) {
            if (dropped_ == nullptr || !dropped_[b]) visit(a, b);
        });
    }
    template <class Visit>
    void for_each_with_distance(std::size_t s, Visit&& visit) const {
        DistanceChunks::Reader distances(kept_[s].distances());
        kept_[s].pairs().for_each([&](std::uint32_t a, std::uint32_t b) {
            const std::uint8_t d = distances.next();
            if (dropped_ == nullptr || !dropped_[b]) visit(a, b, d);
        });
    }
    unsigned count_shift() const noexcept { return kept_[0].counts().shift(); }
    const EdgeCounts* counts(std::size_t s) const noexcept { return counted_ ? &kept_[s].counts() : nullptr; }
    void release(std::size_t s) noexcept { kept_[s].clear(); }

private:
    std::vector<KeptPairs>& kept_;
    const std::uint8_t* dropped_;
    bool counted_;
};

}  // namespace

EdgeStorage place_block_pairs(std::size_t n, std::vector<KeptPairs>& kept, const std::uint8_t* dropped,
                              bool shared, const PairOutput& output) {
    if (kept.empty() || n == 0) return EdgeStorage{};
    // Every pair kept was counted as `output` places it (both ways, or for
    // its first row alone); where rows were dropped, the pairs ending at
    // them are no edges: the counts are taken again.
    const bool any_dropped = dropped != nullptr && std::find(dropped, dropped + n, std::uint8_t{1}) != dropped + n;
    KeptParts parts(kept, dropped, !any_dropped);
    EdgeStorage edges = place_pairs(n, parts, shared, output);
    std::vector<KeptPairs>().swap(kept);
    return edges;
}

double least_compares(std::size_t n, std::size_t key_bits) noexcept {
    const double rows = static_cast<double>(n);
    const double groups = key_bits >= 32 ? rows : std::min(rows, static_cast<double>(std::uint64_t{1} << key_bits));
    return 0.5 * rows * std::max(0.0, rows / groups - 1.0);
}

void cut_block_tasks(KeyGroups& groups, std::size_t block, std::size_t blocks, std::size_t threads,
                     std::size_t query_rows) {
    if (query_rows != 0) groups.compares = cross_compares(groups, query_rows);
    // Some 32 tasks a thread over all the blocks, as if every block had
    // this one's compares.
    // At most some 2^22 compares (a few milliseconds), so that a cancelled
    // call stops soon: its workers look between tasks.
    const double target = std::clamp(
        groups.compares * static_cast<double>(blocks) / static_cast<double>(32 * threads), 4096.0,
        4194304.0);
    if (query_rows != 0) {
        add_cross_spans(groups, block, target, query_rows, groups.spans);
    } else {
        add_group_spans(groups.starts, block, target, groups.spans);
    }
    groups.task_begin = span_tasks(groups.spans, target);
}

namespace {

// Groups rows by key, given values[r] = (key << 32) | r for every row r and
// keys of at most `key_bits` bits (32 at most), on the calling thread.
KeyGroups group_by_keys(LargeVector<std::uint64_t> values, std::size_t key_bits) {
    // Sorted stably by key: rows stay ascending within a group.
    const std::size_t n = values.size();
    LargeVector<std::uint64_t> spare(n);
    if (radix_sort(values.data(), spare.data(), n, 32, static_cast<unsigned>(std::min<std::size_t>(key_bits, 32))) !=
        values.data()) {
        values.swap(spare);
    }
    LargeVector<std::uint64_t>().swap(spare);
    KeyGroups g;
    g.rows.resize(n);
    g.starts.reserve(n + 1);
    for (std::size_t x = 0; x < n; ++x) {
        g.rows[x] = static_cast<std::uint32_t>(values[x]);
        if (x == 0 || (values[x] >> 32) != (values[x - 1] >> 32)) g.starts.push_back(x);
    }
    g.starts.push_back(n);
    for (std::size_t k = 0; k + 1 < g.starts.size(); ++k) {
        const double size = static_cast<double>(g.starts[k + 1] - g.starts[k]);
        g.compares += 0.5 * size * (size - 1);
    }
    return g;
}

// The grouping of every block on the pool at once, each block's rows cut
// into slices. A block's keys are sorted by their leading digit first (each
// slice counting its digits, then moving its keys to where the counts of the
// slices before it say, so that rows stay ascending), then each digit's
// bucket by the rest of the key, a run of buckets a task, in the cache. Each
// array's pages are first written by the tasks that fill them, so that the
// page faults of fresh memory are taken by all threads instead of one.
class SharedGrouping {
public:
    SharedGrouping(std::vector<KeyGroups>& groupings, std::size_t rows, const std::vector<unsigned>& key_bits,
                   const BlockKeys& keys, const GroupedRows& grouped, std::size_t query_rows)
        : groupings_(groupings),
          keys_(keys),
          grouped_(grouped),
          n_(rows),
          blocks_(groupings.size()),
          query_rows_(query_rows) {
        const std::size_t threads = pool::thread_count();
        slices_ = std::clamp<std::size_t>(n_ / slice_rows, 1, 2 * threads);
        sorts_.reset(new BlockSort[blocks_]);
        for (std::size_t b = 0; b < blocks_; ++b) {
            BlockSort& sort = sorts_[b];
            sort.pending.store(slices_, std::memory_order_relaxed);
            sort.bits = std::min(key_bits[b], 32u);
            // Buckets of some 256 rows (512 past 2^19 rows): each sorted in
            // the first level of cache.
            const unsigned wide = std::max(static_cast<unsigned>(std::bit_width(n_)), 8u) - 8;
            sort.lead = std::min({sort.bits, wide, max_lead_bits});
            sort.digits = std::size_t{1} << sort.lead;
            sort.values.resize(n_);
            sort.spare.resize(n_);
            sort.counts.reset(new std::size_t[slices_ * sort.digits]);
            sort.digit_start.resize(sort.digits + 1);
        }
    }

    // Three jobs over all blocks: count, move, sort. What a block needs
    // between them (the layout of its buckets, its group starts and tasks)
    // is done by the task that finishes the block's part of a job last.
    void run() {
        std::optional<phase_timer::Phase> step(std::in_place, "count");
        pool::run(blocks_ * slices_, [&](std::size_t t) {
            const std::size_t b = t / slices_;
            count_slice(b, t % slices_);
            if (sorts_[b].pending.fetch_sub(1, std::memory_order_acq_rel) == 1) lay_out(b);
        });
        for (std::size_t b = 0; b < blocks_; ++b) {
            BlockSort& sort = sorts_[b];
            sort.pending.store(slices_, std::memory_order_relaxed);
            sort.bucket_starts.resize(sort.bucket_tasks.size() - 1);
            sort.bucket_compares.assign(sort.bucket_tasks.size() - 1, 0.0);
            groupings_[b].rows.resize(n_);
        }
        step.emplace("move");  // the count step ends first
        pool::run(blocks_ * slices_, [&](std::size_t t) {
            const std::size_t b = t / slices_;
            move_slice(b, t % slices_);
            if (sorts_[b].pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                LargeVector<std::uint64_t>().swap(sorts_[b].values);
                sorts_[b].counts.reset();
            }
        });
        std::vector<std::pair<std::size_t, std::size_t>> buckets;  // (block, run of buckets)
        for (std::size_t b = 0; b < blocks_; ++b) {
            sorts_[b].pending.store(sorts_[b].bucket_tasks.size() - 1, std::memory_order_relaxed);
            for (std::size_t k = 0; k + 1 < sorts_[b].bucket_tasks.size(); ++k) buckets.emplace_back(b, k);
        }
        const std::size_t threads = pool::thread_count();
        step.emplace("buckets");
        pool::run(buckets.size(), [&](std::size_t t) {
            const std::size_t b = buckets[t].first;
            sort_buckets(b, buckets[t].second);
            if (sorts_[b].pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                LargeVector<std::uint64_t>().swap(sorts_[b].spare);
                gather_starts(b);
                cut_block_tasks(groupings_[b], b, blocks_, threads, query_rows_);
            }
        });
    }

private:
    // A slice has at least this many rows.
    static constexpr std::size_t slice_rows = 1024;
    // At most 2^11 leading digits: a slice's counts stay in the cache.
    static constexpr unsigned max_lead_bits = 11;

    struct BlockSort {
        unsigned bits = 0, lead = 0;  // the key's bits; those of the leading digit
        std::size_t digits = 0;
        LargeVector<std::uint64_t> values, spare;
        // counts[s * digits + d]: how many keys of slice s have leading
        // digit d; then where the next of them goes.
        std::unique_ptr<std::size_t[]> counts;
        std::vector<std::size_t> digit_start;  // where digit d's bucket begins
        // The runs of buckets, one a task: digits [bucket_tasks[k],
        // bucket_tasks[k + 1]); each run's group starts and compares.
        std::vector<std::size_t> bucket_tasks;
        std::vector<std::vector<std::size_t>> bucket_starts;
        std::vector<double> bucket_compares;
        std::atomic<std::size_t> pending{0};  // the block's tasks of the current job not yet done
    };

    std::size_t slice_begin(std::size_t s) const noexcept { return n_ * s / slices_; }
    unsigned lead_shift(const BlockSort& sort) const noexcept { return 32 + sort.bits - sort.lead; }

    void count_slice(std::size_t b, std::size_t s) {
        BlockSort& sort = sorts_[b];
        const std::size_t first = slice_begin(s), end = slice_begin(s + 1);
        keys_(b, first, end, sort.values.data() + first);
        // The moves of the keys write anywhere in `spare`: its pages are
        // faulted in here, a slice's share by each task.
        constexpr std::size_t page_words = 4096 / sizeof(std::uint64_t);
        for (std::size_t x = first; x < end; x += page_words) sort.spare[x] = 0;
        std::size_t* count = sort.counts.get() + s * sort.digits;
        std::fill(count, count + sort.digits, std::size_t{0});
        const unsigned shift = lead_shift(sort);
        const std::uint64_t mask = sort.digits - 1;
        for (std::size_t x = first; x < end; ++x) ++count[(sort.values[x] >> shift) & mask];
    }

    void lay_out(std::size_t b) {
        BlockSort& sort = sorts_[b];
        std::size_t total = 0;
        for (std::size_t d = 0; d < sort.digits; ++d) {
            sort.digit_start[d] = total;
            for (std::size_t s = 0; s < slices_; ++s) total += std::exchange(sort.counts[s * sort.digits + d], total);
        }
        sort.digit_start[sort.digits] = total;
        // As many runs of buckets as slices, of about as many rows each.
        sort.bucket_tasks.assign(1, 0);
        for (std::size_t d = 0; d < sort.digits; ++d) {
            const std::size_t k = sort.bucket_tasks.size();
            if (sort.digit_start[d + 1] >= n_ * k / slices_ && d + 1 < sort.digits) sort.bucket_tasks.push_back(d + 1);
        }
        sort.bucket_tasks.push_back(sort.digits);
    }

    void move_slice(std::size_t b, std::size_t s) {
        BlockSort& sort = sorts_[b];
        const std::size_t first = slice_begin(s), end = slice_begin(s + 1);
        std::size_t* __restrict next = sort.counts.get() + s * sort.digits;
        const std::uint64_t* __restrict values = sort.values.data();
        std::uint64_t* __restrict out = sort.spare.data();
        const unsigned shift = lead_shift(sort);
        const std::uint64_t mask = sort.digits - 1;
        for (std::size_t x = first; x < end; ++x) out[next[(values[x] >> shift) & mask]++] = values[x];
    }

    void sort_buckets(std::size_t b, std::size_t k) {
        BlockSort& sort = sorts_[b];
        KeyGroups& g = groupings_[b];
        const std::size_t d0 = sort.bucket_tasks[k], d1 = sort.bucket_tasks[k + 1];
        const std::size_t first = sort.digit_start[d0], last = sort.digit_start[d1];
        std::vector<std::size_t>& starts = sort.bucket_starts[k];
        std::vector<std::uint64_t> scratch;
        double compares = 0;
        for (std::size_t d = d0; d < d1; ++d) {
            const std::size_t begin = sort.digit_start[d], end = sort.digit_start[d + 1];
            if (begin == end) continue;
            scratch.resize(std::max(scratch.size(), end - begin));
            const std::uint64_t* sorted =
                radix_sort(sort.spare.data() + begin, scratch.data(), end - begin, 32, sort.bits - sort.lead);
            std::size_t group = begin;
            for (std::size_t x = begin; x < end; ++x) {
                const std::uint64_t value = sorted[x - begin];
                g.rows[x] = static_cast<std::uint32_t>(value);
                if (x == begin || (value >> 32) != (sorted[x - begin - 1] >> 32)) {
                    const double size = static_cast<double>(x - group);
                    compares += 0.5 * size * (size - 1);
                    starts.push_back(x);
                    group = x;
                }
            }
            const double size = static_cast<double>(end - group);
            compares += 0.5 * size * (size - 1);
        }
        sort.bucket_compares[k] = compares;
        if (grouped_ && first < last) grouped_(b, g, first, last);
    }

    void gather_starts(std::size_t b) {
        BlockSort& sort = sorts_[b];
        KeyGroups& g = groupings_[b];
        std::size_t groups = 0;
        for (const std::vector<std::size_t>& starts : sort.bucket_starts) groups += starts.size();
        g.starts.resize(groups + 1);
        std::size_t at = 0;
        for (const std::vector<std::size_t>& starts : sort.bucket_starts) {
            at = static_cast<std::size_t>(std::copy(starts.begin(), starts.end(), g.starts.begin() + at) - g.starts.begin());
        }
        g.starts[groups] = n_;
        g.compares = 0;
        for (const double compares : sort.bucket_compares) g.compares += compares;
        std::vector<std::vector<std::size_t>>().swap(sort.bucket_starts);
    }

    std::vector<KeyGroups>& groupings_;
    const BlockKeys& keys_;
    const GroupedRows& grouped_;
    std::size_t n_, blocks_, slices_ = 1;
    std::size_t query_rows_;
    std::unique_ptr<BlockSort[]> sorts_;
};

// Whether the blocks' grouping is cut into slices shared by all threads
// rather than one task a block. Cutting costs three hand-offs of the pool;
// it pays from 2^16 rows, and from 2^13 where the blocks are too few to keep
// the threads busy one a block (at 20,000 rows and 15 threads: 3 blocks
// 0.75x-0.84x the time of one task a block, 6 blocks 0.93x-0.97x, 9 blocks
// 1.06x-1.13x).
bool share_grouping(std::size_t rows, std::size_t blocks, std::size_t threads) noexcept {
    if (threads < 2) return false;
    return rows >= (std::size_t{1} << 16) || (rows >= (std::size_t{1} << 13) && 2 * blocks <= threads);
}

}  // namespace

bool group_blocks(std::vector<KeyGroups>& groupings, std::size_t rows, const std::vector<unsigned>& key_bits,
                  bool shared, double budget, const BlockKeys& keys, const GroupedRows& grouped,
                  std::size_t query_rows) {
    const std::size_t count = groupings.size();
    const phase_timer::Phase phase("group");
    if (shared && share_grouping(rows, count, pool::thread_count())) {
        SharedGrouping(groupings, rows, key_bits, keys, grouped, query_rows).run();
    } else {
        const std::size_t threads = shared ? pool::thread_count() : 1;
        run_tasks(shared, count, [&](std::size_t b) {
            LargeVector<std::uint64_t> values(rows);
            keys(b, 0, rows, values.data());
            groupings[b] = group_by_keys(std::move(values), key_bits[b]);
            if (grouped && rows > 0) grouped(b, groupings[b], 0, rows);
            cut_block_tasks(groupings[b], b, count, threads, query_rows);
        });
    }
    double compares = 0;
    for (const KeyGroups& g : groupings) compares += g.compares;
    return compares <= budget;
}

GroupScanner group_scanner([[maybe_unused]] Isa isa) noexcept {
#if GENOGRAPH_X86
    switch (isa) {
        case Isa::avx512: return scan_avx512;
        case Isa::avx2: return scan_avx2;
        case Isa::scalar: break;
    }
#endif
    return scan_portable;
}

std::optional<EdgeStorage> block_pair_edges(const BitRows& rows, std::uint64_t cutoff, Isa isa, double budget,
                                            PairRule rule, const std::function<void()>& release,
                                            const PairOutput& output) {
    const std::size_t n = rows.rows();
    const std::size_t count = static_cast<std::size_t>(cutoff) + 1;
    std::vector<Block> blocks(count);
    double least = 0;
    for (std::size_t b = 0; b < count; ++b) {
        const std::size_t begin = rows.length() * b / count, end = rows.length() * (b + 1) / count;
        blocks[b] = Block{static_cast<unsigned>(begin), static_cast<unsigned>(end - begin)};
        least += least_compares(n, blocks[b].bits);
    }
    if (least > budget) return std::nullopt;

    std::vector<KeyGroups> groupings(count);
    // words[b][x]: the word of the row at position x of block b's groups,
    // so that a group's words lie together.
    std::vector<LargeVector<std::uint64_t>> words(count);
    std::vector<unsigned> key_bits(count);
    for (std::size_t b = 0; b < count; ++b) {
        words[b].resize(n);
        key_bits[b] = blocks[b].bits;
    }
    // A small search runs on the calling thread: waking the pool would cost
    // more than the whole of it.
    const bool shared = shares_block_search(n);
    const bool within = group_blocks(
        groupings, n, key_bits, shared, budget,
        [&](std::size_t b, std::size_t first, std::size_t end, std::uint64_t* values) {
            block_keys(rows, blocks[b], first, end, values);
        },
        [&](std::size_t b, const KeyGroups& g, std::size_t first, std::size_t last) {
            for (std::size_t x = first; x < last; ++x) words[b][x] = rows.row(g.rows[x])[0];
        });
    if (!within) return std::nullopt;
    if (release) release();  // the groups hold the words

    // Each span keeps the pairs (row x, row y), x < y, that agree first on
    // its block and have 1 <= d <= cutoff. Equal words meet in the group of
    // block 0; there the earlier row is marked as not the last of its bits,
    // or, for the Hamming search, the pair is kept like any other.
    std::vector<std::uint8_t> repeated(n, 0);
    const GroupScanner scan = group_scanner(isa);
    // Built twice: with each pair's distance kept (asked for by `output`) and
    // without, so that searches that want none pay nothing for it.
    auto compare_keeping = [&](auto keep_distance) {
        return [&, keep_distance](const GroupSpan& span, std::vector<std::uint32_t>& hits, KeptPairs& out) {
            const KeyGroups& g = groupings[span.block];
            const std::uint64_t* const group_words = words[span.block].data();
            hits.resize(std::max(hits.size(), std::size_t{span.end} - span.first + 16));
            for (std::size_t x = span.first; x < span.last; ++x) {
                const std::size_t found = scan(group_words, x, span.end, cutoff, hits.data());
                for (std::size_t k = 0; k < found; ++k) {
                    const std::size_t y = hits[k];
                    const std::uint64_t z = group_words[x] ^ group_words[y];
                    if (z == 0 && rule == PairRule::flips) {
                        if (span.block == 0) repeated[g.rows[x]] = 1;
                        continue;
                    }
                    bool earlier = false;
                    for (std::size_t b = 0; b < span.block; ++b) earlier |= (z & blocks[b].mask()) == 0;
                    if (earlier) continue;
                    if constexpr (decltype(keep_distance)::value) {
                        out.push(g.rows[x], g.rows[y], static_cast<std::uint8_t>(std::popcount(z)));
                    } else {
                        out.push(g.rows[x], g.rows[y]);
                    }
                }
            }
        };
    };
    auto free_words = [&] { std::vector<LargeVector<std::uint64_t>>().swap(words); };
    if (output.distances != nullptr) {
        return compare_in_groups<std::vector<std::uint32_t>>(n, groupings, shared, compare_keeping(std::true_type{}),
                                                             free_words, repeated.data(), output);
    }
    return compare_in_groups<std::vector<std::uint32_t>>(n, groupings, shared, compare_keeping(std::false_type{}),
                                                         free_words, repeated.data(), output);
}

}  // namespace genograph
