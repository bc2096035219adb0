// Grouping is a stable radix sort of the rows by each block's value, so that
// the rows of a group are consecutive and ascending. Compares run over the
// group's words laid out contiguously; a compare is an XOR and two
// clear-the-lowest-bit steps, so that the vector paths need no popcount.
#include "search/block_pairs.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

#include "core/large_buffer.hpp"
#include "core/pool.hpp"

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

// The fewest compares that grouping by `block` can give: N rows in at most
// 2^bits groups, as even as can be.
double least_compares(std::size_t n, Block block) {
    const double rows = static_cast<double>(n);
    const double groups = block.bits >= 32 ? rows : std::min(rows, static_cast<double>(std::uint64_t{1} << block.bits));
    return 0.5 * rows * std::max(0.0, rows / groups - 1.0);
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

#define GENOGRAPH_AVX2 __attribute__((target("avx2,popcnt")))
#define GENOGRAPH_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,popcnt")))

GENOGRAPH_AVX2 std::size_t scan_avx2(const std::uint64_t* words, std::size_t x, std::size_t end, std::uint64_t cutoff,
                                     std::uint32_t* hits) {
    return cutoff >= 2 ? scan_portable_body<true>(words, x, end, hits) : scan_portable_body<false>(words, x, end, hits);
}

// Lanes of z that have at most `Two ? 2 : 1` bits set; the last AND is
// the test itself.
template <bool Two>
GENOGRAPH_AVX512 inline __mmask8 few_bits_avx512(__m512i z) {
    const __m512i all = _mm512_set1_epi64(-1);
    if constexpr (Two) z = _mm512_and_si512(z, _mm512_add_epi64(z, all));
    return _mm512_testn_epi64_mask(z, _mm512_add_epi64(z, all));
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
        const __mmask8 a = few_bits_avx512<Two>(_mm512_xor_si512(w, _mm512_loadu_si512(words + y)));
        const __mmask8 b = few_bits_avx512<Two>(_mm512_xor_si512(w, _mm512_loadu_si512(words + y + 8)));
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
        const __mmask8 close = few_bits_avx512<Two>(_mm512_xor_si512(w, other)) & inside;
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

// --- from pairs to the result ---------------------------------------------------

// Sorts the `count` keys at `keys` by their lowest `bits` bits, a digit of
// at most 12 bits at a time from the lowest (each pass stable), using the
// `count` slots at `spare`; returns where the sorted keys are. A pass reads
// and writes every key and clears and sums a count per digit value: the
// digit width is the one of least cost for this many keys.
std::uint64_t* radix_sorted(std::uint64_t* keys, std::uint64_t* spare, std::size_t count, unsigned bits) {
    unsigned passes = std::max(1u, (bits + 11) / 12);
    auto cost = [&](unsigned p) {
        const unsigned width = (bits + p - 1) / p;
        return static_cast<double>(p) * (2.0 * static_cast<double>(count) + static_cast<double>(std::size_t{1} << width));
    };
    for (unsigned p = passes + 1; p <= std::max(1u, bits); ++p) {
        if (cost(p) < cost(passes)) passes = p;
    }
    const unsigned digit = (bits + passes - 1) / passes;
    std::size_t slot[std::size_t{1} << 12];
    const std::uint64_t mask = (std::uint64_t{1} << digit) - 1;
    for (unsigned low = 0; low < bits; low += digit) {
        std::fill(slot, slot + (std::size_t{1} << digit), std::size_t{0});
        for (std::size_t k = 0; k < count; ++k) ++slot[(keys[k] >> low) & mask];
        std::size_t total = 0;
        for (std::size_t d = 0; d <= mask; ++d) total += std::exchange(slot[d], total);
        for (std::size_t k = 0; k < count; ++k) spare[slot[(keys[k] >> low) & mask]++] = keys[k];
        std::swap(keys, spare);
    }
    return keys;
}

// Appends to `tasks` the groups of block `block` (group g holds positions
// [starts[g], starts[g + 1])) cut into runs of about `target` compares each.
void add_block_tasks(const LargeVector<std::size_t>& starts, std::size_t block, double target,
                     std::vector<BlockTask>& tasks) {
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        const std::size_t begin = starts[k], end = starts[k + 1];
        if (end - begin < 2) continue;
        // Most groups are far below the target: one task, with no walk
        // over their rows.
        const double size = static_cast<double>(end - begin);
        if (0.5 * size * (size - 1) < target) {
            tasks.push_back(BlockTask{block, begin, end - 1, end});
            continue;
        }
        std::size_t first = begin;
        double work = 0;
        for (std::size_t x = begin; x + 1 < end; ++x) {
            work += static_cast<double>(end - 1 - x);
            if (work >= target) {
                tasks.push_back(BlockTask{block, first, x + 1, end});
                first = x + 1;
                work = 0;
            }
        }
        if (first + 1 < end) tasks.push_back(BlockTask{block, first, end - 1, end});
    }
}

// Cuts `tasks` into batches of consecutive tasks of about `target` compares
// each, as most groups are small and a task of a few compares costs more
// to hand out than to do; returns the batch boundaries, first 0 and last
// tasks.size().
std::vector<std::size_t> block_batches(const std::vector<BlockTask>& tasks, double target) {
    std::vector<std::size_t> begin{0};
    double work = 0;
    for (std::size_t t = 0; t < tasks.size(); ++t) {
        // Rows x in [first, last) each compared with the rows up to `end`.
        const double first = static_cast<double>(tasks[t].end - tasks[t].first - 1);
        const double last = static_cast<double>(tasks[t].end - tasks[t].last);
        work += 0.5 * (first + last) * (first - last + 1);
        if (work >= target) {
            begin.push_back(t + 1);
            work = 0;
        }
    }
    if (begin.back() != tasks.size()) begin.push_back(tasks.size());
    return begin;
}

}  // namespace

void run_tasks(bool shared, std::size_t tasks, const std::function<void(std::size_t)>& task) {
    if (shared) {
        pool::run(tasks, task);
    } else {
        for (std::size_t k = 0; k < tasks; ++k) task(k);
    }
}

// No memory is taken beyond the pairs, the result and tables of counts.
// Rows are cut into runs; the result holds each run's edges in one stretch.
// The counts by groups of rows give the edges that each part of the pairs
// (each KeptPairs) gives each run; a pass over each part writes both
// orientations of every pair, as a key (first row within the run, then
// second row), into its part's share of the first half of its run's
// stretch. Each run then sorts its keys by radix, the second half of the
// stretch as the spare buffer (a stretch of m edges holds 2m keys), and
// widens them into edges in place: from the back when the keys ended in the
// first half, from the front when in the second, so that no key is
// overwritten before it is read. No two threads write the same slot, and
// the order in which the pairs came does not show in the result.
EdgeStorage place_block_pairs(std::size_t n, std::vector<KeptPairs>& kept, const std::uint8_t* dropped,
                              bool shared) {
    EdgeStorage edges;
    const std::size_t parts = kept.size();
    if (parts == 0 || n == 0) return edges;
    const unsigned group_shift = kept[0].shift();
    auto each_pair = [&](std::size_t s, auto&& visit) {
        kept[s].pairs().for_each([&](std::uint32_t a, std::uint32_t b) {
            if (dropped == nullptr || !dropped[b]) visit(a, b);
        });
    };
    // Every pair kept was counted; where rows were dropped, the pairs
    // ending at them are no edges, and the counts are taken again.
    if (dropped != nullptr && std::find(dropped, dropped + n, std::uint8_t{1}) != dropped + n) {
        run_tasks(shared, parts, [&](std::size_t s) {
            std::vector<std::uint64_t>& mine = kept[s].edges();
            std::fill(mine.begin(), mine.end(), std::uint64_t{0});
            each_pair(s, [&](std::uint32_t a, std::uint32_t b) {
                ++mine[a >> group_shift];
                ++mine[b >> group_shift];
            });
        });
    }
    double listed = 0;
    for (const KeptPairs& part : kept) {
        for (const std::uint64_t count : part.edges()) listed += static_cast<double>(count);
    }
    // Runs of 2^shift rows (whole groups) holding about 2048 edges each on
    // average, so that a run's stretch stays in the core's cache while it is
    // sorted.
    const double per_row = listed / static_cast<double>(n);
    unsigned shift = group_shift;
    while ((std::size_t{2} << shift) <= n && static_cast<double>(std::size_t{2} << shift) * per_row <= 2048.0) ++shift;
    const std::size_t runs = ((n - 1) >> shift) + 1;
    const unsigned second_bits = static_cast<unsigned>(std::bit_width(n - 1));

    // place[s * runs + r]: how many edges part s gives run r; then where
    // within the run's stretch they go. run_start[r]: where run r's
    // stretch begins.
    std::vector<std::uint64_t> place(parts * runs, 0), run_start(runs + 1, 0);
    for (std::size_t s = 0; s < parts; ++s) {
        const std::vector<std::uint64_t>& groups = kept[s].edges();
        for (std::size_t g = 0; g < groups.size(); ++g) place[s * runs + ((g << group_shift) >> shift)] += groups[g];
    }
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < runs; ++r) {
        run_start[r] = total;
        for (std::size_t s = 0; s < parts; ++s) total += std::exchange(place[s * runs + r], total - run_start[r]);
    }
    run_start[runs] = total;
    edges.count = static_cast<std::size_t>(total);
    if (total == 0) return edges;
    edges.pairs.reset(allocate_edge_pairs(edges.count));
    EdgePair* out = edges.pairs.get();
    if (shared) prefault_edge_pairs(out, edges.count);
    // A stretch's words: its keys, then its spare slots, then, once widened,
    // its edges' (first, second) values.
    auto words_of = [&](std::size_t r) { return reinterpret_cast<std::uint64_t*>(out + run_start[r]); };

    run_tasks(shared, parts, [&](std::size_t s) {
        std::vector<std::uint64_t> at(place.begin() + static_cast<std::ptrdiff_t>(s * runs),
                                      place.begin() + static_cast<std::ptrdiff_t>((s + 1) * runs));
        auto put = [&](std::uint32_t v, std::uint32_t u) {
            const std::size_t r = v >> shift;
            words_of(r)[at[r]++] = (std::uint64_t{v - (static_cast<std::uint32_t>(r) << shift)} << second_bits) | u;
        };
        each_pair(s, [&](std::uint32_t a, std::uint32_t b) {
            put(a, b);
            put(b, a);
        });
        kept[s].clear();
    });
    run_tasks(shared, runs, [&](std::size_t r) {
        const std::size_t m = static_cast<std::size_t>(run_start[r + 1] - run_start[r]);
        std::uint64_t* const words = words_of(r);
        const std::uint64_t* keys = radix_sorted(words, words + m, m, second_bits + shift);
        const std::uint64_t base = std::uint64_t{r} << shift;
        const std::uint64_t low = (std::uint64_t{1} << second_bits) - 1;
        auto widen = [&](std::size_t k) {
            const std::uint64_t key = keys[k];
            words[2 * k] = base + (key >> second_bits);
            words[2 * k + 1] = key & low;
        };
        if (keys == words) {
            for (std::size_t k = m; k-- > 0;) widen(k);
        } else {
            for (std::size_t k = 0; k < m; ++k) widen(k);
        }
    });
    return edges;
}

KeyGroups group_by_keys(LargeVector<std::uint64_t> values, std::size_t key_bits) {
    // Sorted by key 11 bits at a time from the lowest: each pass is stable,
    // so rows stay ascending. The counts of every pass come from one read
    // of the keys.
    const std::size_t n = values.size();
    constexpr unsigned digit = 11;
    constexpr std::size_t slots = std::size_t{1} << digit;
    const unsigned passes = static_cast<unsigned>((std::min<std::size_t>(key_bits, 32) + digit - 1) / digit);
    std::vector<std::size_t> count(passes * slots, 0);
    for (const std::uint64_t v : values) {
        for (unsigned p = 0; p < passes; ++p) ++count[p * slots + ((v >> (32 + p * digit)) & (slots - 1))];
    }
    LargeVector<std::uint64_t> spare(n);
    for (unsigned p = 0; p < passes; ++p) {
        std::size_t* slot = count.data() + p * slots;
        std::size_t total = 0;
        for (std::size_t d = 0; d < slots; ++d) total += std::exchange(slot[d], total);
        const unsigned at = 32 + p * digit;
        for (const std::uint64_t v : values) spare[slot[(v >> at) & (slots - 1)]++] = v;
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

void cut_block_tasks(KeyGroups& groups, std::size_t block, std::size_t blocks) {
    // Some 32 batches a thread over all the blocks, as if every block had
    // this one's compares.
    // At most some 2^22 compares (a few milliseconds), so that a cancelled
    // call stops soon: its lanes look between batches.
    const double target = std::clamp(
        groups.compares * static_cast<double>(blocks) / static_cast<double>(32 * pool::thread_count()), 4096.0,
        4194304.0);
    add_block_tasks(groups.starts, block, target, groups.tasks);
    groups.batch_begin = block_batches(groups.tasks, target);
}

GroupScanner group_scanner(Isa isa) noexcept {
    switch (isa) {
        case Isa::avx512: return scan_avx512;
        case Isa::avx2: return scan_avx2;
        case Isa::scalar: break;
    }
    return scan_portable;
}

std::optional<EdgeStorage> block_pair_edges(const BitRows& rows, std::uint64_t cutoff, Isa isa, double budget,
                                            PairRule rule, const std::function<void()>& release) {
    const std::size_t n = rows.rows();
    const std::size_t count = static_cast<std::size_t>(cutoff) + 1;
    std::vector<Block> blocks(count);
    double least = 0;
    for (std::size_t b = 0; b < count; ++b) {
        const std::size_t begin = rows.length() * b / count, end = rows.length() * (b + 1) / count;
        blocks[b] = Block{static_cast<unsigned>(begin), static_cast<unsigned>(end - begin)};
        least += least_compares(n, blocks[b]);
    }
    if (least > budget) return std::nullopt;

    std::vector<Grouping> groupings(count);
    // A small search runs on the calling thread: waking the pool would cost
    // more than the whole of it.
    const bool shared = shares_block_search(n);
    run_tasks(shared, count, [&](std::size_t b) {
        groupings[b] = group_by_block(rows, blocks[b]);
        cut_block_tasks(groupings[b], b, count);
    });
    double compares = 0;
    for (const Grouping& g : groupings) compares += g.compares;
    if (compares > budget) return std::nullopt;
    if (release) release();  // the groups hold the words

    // Each task keeps the pairs (row x, row y), x < y, that agree first on
    // its block and have 1 <= d <= cutoff. Equal words meet in the group of
    // block 0; there the earlier row is marked as not the last of its bits,
    // or, for the Hamming search, the pair is kept like any other.
    std::vector<std::uint8_t> repeated(n, 0);
    const GroupScanner scan = group_scanner(isa);
    auto compare = [&](const BlockTask& task, std::vector<std::uint32_t>& hits, KeptPairs& out) {
        const Grouping& g = groupings[task.block];
        hits.resize(std::max(hits.size(), task.end - task.first + 16));
        for (std::size_t x = task.first; x < task.last; ++x) {
            const std::size_t found = scan(g.words.data(), x, task.end, cutoff, hits.data());
            for (std::size_t k = 0; k < found; ++k) {
                const std::size_t y = hits[k];
                const std::uint64_t z = g.words[x] ^ g.words[y];
                if (z == 0 && rule == PairRule::flips) {
                    if (task.block == 0) repeated[g.rows[x]] = 1;
                    continue;
                }
                bool earlier = false;
                for (std::size_t b = 0; b < task.block; ++b) earlier |= (z & blocks[b].mask()) == 0;
                if (!earlier) out.push(g.rows[x], g.rows[y]);
            }
        }
    };
    return compare_in_groups<std::vector<std::uint32_t>>(n, groupings, shared, compare, [] {}, repeated.data());
}

}  // namespace genograph
