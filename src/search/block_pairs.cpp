// Grouping is a stable radix sort of the rows by each block's value, so that
// the rows of a group are consecutive and ascending. Compares run over the
// group's words laid out contiguously; a compare is an XOR and two
// clear-the-lowest-bit steps, so that the vector paths need no popcount.
#include "search/block_pairs.hpp"

#include <algorithm>
#include <bit>
#include <functional>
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

// The rows by one block's value (group g is positions [starts[g],
// starts[g + 1]), `rows[x]` the row at position x), with `words[x]` that
// row's word, so that a group's words lie together.
struct Grouping : KeyGroups {
    LargeVector<std::uint64_t> words;
};

Grouping group_by_block(const BitRows& rows, Block block) {
    const std::size_t n = rows.rows();
    LargeVector<std::uint64_t> values(n);
    for (std::size_t r = 0; r < n; ++r) values[r] = (((rows.row(r)[0] & block.mask()) >> block.shift) << 32) | r;
    Grouping g{group_by_keys(std::move(values), block.bits), {}};
    g.words.resize(n);
    for (std::size_t x = 0; x < n; ++x) g.words[x] = rows.row(g.rows[x])[0];
    return g;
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
            spans.push_back(GroupSpan{block, begin, end - 1, end});
            continue;
        }
        std::size_t first = begin;
        double work = 0;
        for (std::size_t x = begin; x + 1 < end; ++x) {
            work += static_cast<double>(end - 1 - x);
            if (work >= target) {
                spans.push_back(GroupSpan{block, first, x + 1, end});
                first = x + 1;
                work = 0;
            }
        }
        if (first + 1 < end) spans.push_back(GroupSpan{block, first, end - 1, end});
    }
}

// Cuts `spans` into tasks of consecutive spans of about `target` compares
// each, as most groups are small and a span of a few compares costs more
// to hand out than to do; returns the task boundaries, first 0 and last
// spans.size().
std::vector<std::size_t> span_tasks(const std::vector<GroupSpan>& spans, double target) {
    std::vector<std::size_t> begin{0};
    double work = 0;
    for (std::size_t t = 0; t < spans.size(); ++t) {
        // Rows x in [first, last) each compared with the rows up to `end`.
        const double first = static_cast<double>(spans[t].end - spans[t].first - 1);
        const double last = static_cast<double>(spans[t].end - spans[t].last);
        work += 0.5 * (first + last) * (first - last + 1);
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
    // Every pair kept was counted both ways; where rows were dropped, the
    // pairs ending at them are no edges, and where each pair is placed once
    // it counts for its first row alone: the counts are taken again.
    const bool any_dropped = dropped != nullptr && std::find(dropped, dropped + n, std::uint8_t{1}) != dropped + n;
    KeptParts parts(kept, dropped, !any_dropped && !output.upper);
    EdgeStorage edges = place_pairs(n, parts, shared, output);
    std::vector<KeptPairs>().swap(kept);
    return edges;
}

double least_compares(std::size_t n, std::size_t key_bits) noexcept {
    const double rows = static_cast<double>(n);
    const double groups = key_bits >= 32 ? rows : std::min(rows, static_cast<double>(std::uint64_t{1} << key_bits));
    return 0.5 * rows * std::max(0.0, rows / groups - 1.0);
}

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

void cut_block_tasks(KeyGroups& groups, std::size_t block, std::size_t blocks, std::size_t threads) {
    // Some 32 tasks a thread over all the blocks, as if every block had
    // this one's compares.
    // At most some 2^22 compares (a few milliseconds), so that a cancelled
    // call stops soon: its workers look between tasks.
    const double target = std::clamp(
        groups.compares * static_cast<double>(blocks) / static_cast<double>(32 * threads), 4096.0,
        4194304.0);
    add_group_spans(groups.starts, block, target, groups.spans);
    groups.task_begin = span_tasks(groups.spans, target);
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

    std::vector<Grouping> groupings(count);
    // A small search runs on the calling thread: waking the pool would cost
    // more than the whole of it.
    const bool shared = shares_block_search(n);
    if (!group_blocks(groupings, shared, budget, [&](std::size_t b) { return group_by_block(rows, blocks[b]); })) {
        return std::nullopt;
    }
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
            const Grouping& g = groupings[span.block];
            hits.resize(std::max(hits.size(), span.end - span.first + 16));
            for (std::size_t x = span.first; x < span.last; ++x) {
                const std::size_t found = scan(g.words.data(), x, span.end, cutoff, hits.data());
                for (std::size_t k = 0; k < found; ++k) {
                    const std::size_t y = hits[k];
                    const std::uint64_t z = g.words[x] ^ g.words[y];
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
    if (output.distances != nullptr) {
        return compare_in_groups<std::vector<std::uint32_t>>(n, groupings, shared, compare_keeping(std::true_type{}),
                                                             [] {}, repeated.data(), output);
    }
    return compare_in_groups<std::vector<std::uint32_t>>(n, groupings, shared, compare_keeping(std::false_type{}),
                                                         [] {}, repeated.data(), output);
}

}  // namespace genograph
