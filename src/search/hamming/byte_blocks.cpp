// Grouping is a stable radix sort of the rows by a 22- to 32-bit hash of a
// block's bytes, so that a group may mix rows of different blocks, and the
// compare checks the block exactly. Compares read a copy of the rows padded
// to whole 8-byte words, in which the bytes that differ are counted a word at
// a time (nonzero_bytes.hpp).
#include "search/hamming/byte_blocks.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "core/isa.hpp"
#include "core/memory.hpp"
#include "core/phase_timer.hpp"
#include "core/pool.hpp"
#include "search/block_pairs.hpp"
#include "search/hamming/byte_candidates.hpp"
#include "search/hamming/nonzero_bytes.hpp"
#include "search/hamming/row_sample.hpp"
#include "search/hamming/span_compare.hpp"

namespace genograph {
namespace {

// Byte positions [begin, end) of a row: words [first, last] of the padded
// row, in which the block's bytes are those of masks[w - first] (the high
// bit of each).
struct Block {
    std::size_t begin, end;
    std::size_t first, last;
    std::vector<std::uint64_t> masks;
};

Block block_at(std::size_t begin, std::size_t end) {
    Block b{begin, end, begin / 8, (end - 1) / 8, {}};
    b.masks.assign(b.last - b.first + 1, 0);
    for (std::size_t p = begin; p < end; ++p) b.masks[p / 8 - b.first] |= std::uint64_t{0x80} << (8 * (p % 8));
    return b;
}

// A hash of the bytes of `block` in a row: each word's bytes of the block
// (the others cleared) mixed in turn.
inline std::uint64_t block_hash(const std::uint64_t* row, const Block& block) noexcept {
    std::uint64_t h = 0x243F6A8885A308D3ull;
    for (std::size_t w = block.first; w <= block.last; ++w) {
        const std::uint64_t high = block.masks[w - block.first];
        const std::uint64_t bytes = row[w] & ((high >> 7) * 0xFF);
        h = (h ^ bytes) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 32;
    }
    return h * 0xD6E8FEB86659FD93ull;
}

// The bits of the rows' keys, a hash of a block's bytes: 6 bits more than
// the row count's give about one pair of different blocks the same key per
// 128 rows.
unsigned hashed_key_bits(std::size_t n) {
    return static_cast<unsigned>(std::min<std::size_t>(32, std::max<std::size_t>(22, std::bit_width(n) + 6)));
}

void block_keys(const RowWords& w, const Block& block, unsigned bits, std::size_t first, std::size_t end,
                std::uint64_t* values) {
    for (std::size_t r = first; r < end; ++r) values[r - first] = ((block_hash(w.row(r), block) >> (64 - bits)) << 32) | r;
}

inline bool agree(const Block& b, const std::uint64_t* differ) noexcept {
    std::uint64_t any = 0;
    for (std::size_t w = b.first; w <= b.last; ++w) any |= differ[w] & b.masks[w - b.first];
    return any == 0;
}

// The codon distance of rows a and b (their bytes) from the marks of the
// letters where they differ: the letters that agree add nothing.
// The codon distances of the letters that `marks` marks, bit k marking
// letter first + (k >> shift).
inline std::uint64_t marked_codon_sum(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t marks,
                                      std::size_t first, unsigned shift, const std::uint8_t* table) noexcept {
    std::uint64_t s = 0;
    for (std::uint64_t m = marks; m != 0; m &= m - 1) {
        const std::size_t p = first + (static_cast<std::size_t>(std::countr_zero(m)) >> shift);
        s += table[a[p] * 256u + b[p]];
    }
    return s;
}

inline std::uint64_t codon_sum(const std::uint8_t* a, const std::uint8_t* b, const std::uint64_t* differ,
                               std::size_t chunks, const std::uint8_t* table) noexcept {
    std::uint64_t s = 0;
    for (std::size_t c = 0; c < chunks; ++c) s += marked_codon_sum(a, b, differ[c], 8 * c, 3, table);
    return s;
}

// What the compares read: the rows padded with zero bytes to whole words
// (one plane of `chunks` words), their blocks and groups. With Distances,
// each pair is kept with its distance. With a codon `table`, a pair's
// distance is the codon distance summed over the letters where it differs,
// and it is kept when that is within the cutoff.
template <bool Distances>
struct Search {
    const RowWords& words;
    const std::vector<Block>& blocks;
    const std::vector<KeyGroups>& groupings;
    std::uint64_t cutoff;
    const std::uint8_t* table = nullptr;
    ByteCandidates candidates = nullptr;  // the vector scanner of the first pass, if any
    // For rows of at most short_byte_chunks words, the scanner that gives
    // each candidate's marks, and each block's positions as bits of a mark.
    ShortByteCandidates short_candidates = nullptr;
    const std::uint64_t* block_bits = nullptr;

    // The span's pairs from the scanner's marks alone: the blocks, the count
    // and the codon sum all read them, so no pair's words are read twice.
    __attribute__((always_inline)) inline void compare_short(const GroupSpan& span, SpanScratch& scratch,
                                                             KeptPairs& out) const {
        const KeyGroups& g = groupings[span.block];
        const std::size_t stride = words.chunks;
        const std::uint64_t* const local = gather_span_rows(words, g, span, stride, scratch, true);
        std::uint32_t* const hits = scratch.hits.data();
        std::uint64_t* const marks = scratch.marks.data();
        const std::uint64_t own = block_bits[span.block];
        // Query rows are compared with the reference rows from `from` on
        // (all of them after every query row), other rows with the rows
        // after them: two loops, so that the second keeps its own code.
        if (span.from > span.first) {
            compare_short_rows<true>(span, g, local, own, hits, marks, out);
        } else {
            compare_short_rows<false>(span, g, local, own, hits, marks, out);
        }
    }

    template <bool Cross>
    __attribute__((always_inline)) inline void compare_short_rows(const GroupSpan& span, const KeyGroups& g,
                                                                  const std::uint64_t* local, std::uint64_t own,
                                                                  std::uint32_t* hits, std::uint64_t* marks,
                                                                  KeptPairs& out) const {
        const std::size_t stride = words.chunks;
        for (std::size_t x = span.first; x < span.last && (Cross || x + 1 < span.end); ++x) {
            const std::uint64_t* a = local + (x - span.first) * stride;
            const std::size_t start = Cross ? span.from : x + 1;
            const std::uint64_t* b = Cross ? local + (span.from - span.first) * stride : a + stride;
            const std::size_t found = short_candidates(a, b, span.end - start, stride, cutoff,
                                                       static_cast<std::uint32_t>(start), hits, marks);
            for (std::size_t h = 0; h < found; ++h) {
                const std::uint64_t m = marks[h];
                // The group's block must agree (a group may mix blocks whose
                // hashes met), and no earlier one: the pair is kept there.
                bool first = (m & own) == 0;
                for (std::size_t e = 0; e < span.block && first; ++e) first = (m & block_bits[e]) != 0;
                if (!first) continue;
                const std::size_t y = hits[h];
                std::uint64_t d = static_cast<std::uint64_t>(std::popcount(m));
                if (table != nullptr) {
                    d = marked_codon_sum(reinterpret_cast<const std::uint8_t*>(a),
                                         reinterpret_cast<const std::uint8_t*>(local + (y - span.first) * stride),
                                         m, 0, 0, table);
                    if (d > cutoff) continue;
                }
                if constexpr (Distances) {
                    out.push(g.rows[x], g.rows[y], static_cast<std::uint8_t>(d));
                } else {
                    out.push(g.rows[x], g.rows[y]);
                }
            }
        }
    }

    // Keeps the pairs (row x, row y) of the span's group, x < y, within the
    // cutoff that agree on the span's block and on no earlier one: the
    // blocks are checked for the hits alone (a group may mix rows of
    // different blocks whose hashes met). Rows of up to 32 bytes, as CDR3s,
    // peptides and short reads are, take a loop fixed for their length.
    template <bool Popcnt>
    __attribute__((always_inline)) inline void compare(const GroupSpan& span, SpanScratch& scratch,
                                                       KeptPairs& out) const {
        if (Popcnt && short_candidates != nullptr) return compare_short(span, scratch, out);
        const Block& block = blocks[span.block];
        auto mark = [](std::uint64_t z) __attribute__((always_inline)) { return nonzero_bytes(z); };
        auto keep = [&](std::uint32_t x, std::uint32_t y, std::uint64_t d,
                        const std::uint64_t* differ) __attribute__((always_inline)) {
            bool first = agree(block, differ);
            for (std::size_t e = 0; e < span.block && first; ++e) first = !agree(blocks[e], differ);
            if (!first) return;
            if (table != nullptr) {
                d = codon_sum(reinterpret_cast<const std::uint8_t*>(words.row(x)),
                              reinterpret_cast<const std::uint8_t*>(words.row(y)), differ, words.chunks, table);
                if (d > cutoff) return;
            }
            if constexpr (Distances) {
                out.push(x, y, static_cast<std::uint8_t>(d));
            } else {
                out.push(x, y);
            }
        };
        with_row_shape<1>(1, words.chunks, [&](auto shape) __attribute__((always_inline)) {
            compare_span<Popcnt>(shape, words, groupings[span.block], span, cutoff, scratch, mark, keep,
                                 Popcnt ? candidates : nullptr);
        });
    }
};

}  // namespace

double byte_block_budget(const std::uint8_t* matrix, std::size_t rows, std::size_t length, std::uint64_t cutoff,
                         Isa isa) {
    // Nanoseconds on one core, measured on uniform rows and clouds of
    // mutants (L 12 to 48). With a vector unit, rows of two to eight words
    // are compared a register at a time (byte_candidates.hpp).
    const double words = static_cast<double>((length + 7) / 8);
    const double compare_cost = short_byte_candidates(isa, (length + 7) / 8) != nullptr ? 0.5 * words + 1.5 : words + 2.0;
    double scan_cost = static_cast<double>(length) / 32.0 + 0.5;
    // The scan keeps a pair within the cutoff row by row, some 14 ns more
    // than the block search spends on it: in clouds of mutants, where a
    // good share of the pairs are, that outweighs the compares.
    if (rows >= pair_sample_from) scan_cost += 14.0 * sampled_share_within(matrix, rows, length, length, cutoff, nullptr);
    const double all_pairs = 0.5 * static_cast<double>(rows) * static_cast<double>(rows == 0 ? 0 : rows - 1);
    return all_pairs * scan_cost / compare_cost;
}

namespace {

// Whether the block search takes rows of this shape at all: of any length
// (long proteins and their variants), at any cutoff below it.
bool block_search_takes(std::size_t n, std::size_t length, std::uint64_t cutoff) {
    return n >= 2 && n < 0xFFFFFFFFu && cutoff < length;
}

// The block search of both entries, over the blocks [bounds[b],
// bounds[b + 1]) (cutoff + 1 of them): Hamming with `table` null, else codon.
std::optional<EdgeStorage> block_edges(const std::uint8_t* matrix, std::size_t n, std::size_t length,
                                       std::uint64_t cutoff, const std::vector<std::size_t>& bounds,
                                       const std::uint8_t* table, Isa isa, double budget,
                                       const std::function<void()>& release, const PairOutput& output) {
    const std::size_t count = static_cast<std::size_t>(cutoff) + 1;
    const std::size_t stride = (length + 7) / 8;
    std::vector<Block> blocks;
    blocks.reserve(count);
    // If even the fewest compares that the blocks' bytes allow are over the
    // budget, the rows need not be grouped at all.
    double least = 0;
    for (std::size_t b = 0; b < count; ++b) {
        blocks.push_back(block_at(bounds[b], bounds[b + 1]));
        least += least_compares(n, 8 * (blocks[b].end - blocks[b].begin));
    }
    if (least > budget) return std::nullopt;

    const bool shared = shares_block_search(n);
    RowWords words;
    words.planes = 1;
    words.chunks = words.stride = stride;
    std::optional<phase_timer::Phase> copying(std::in_place, "copy rows");
    words.words.resize(n * stride);
    copy_rows(n, shared, [&](std::size_t r) {
        std::uint64_t* out = words.words.data() + r * stride;
        out[stride - 1] = 0;  // the padding bytes of the last word
        std::memcpy(out, matrix + r * length, length);
    });
    copying.reset();

    std::vector<KeyGroups> groupings(count);
    const unsigned bits = hashed_key_bits(n);
    if (!group_blocks(groupings, n, std::vector<unsigned>(count, bits), shared, budget,
                      [&](std::size_t b, std::size_t first, std::size_t end, std::uint64_t* values) {
                          block_keys(words, blocks[b], bits, first, end, values);
                      },
                      {}, output.query_rows)) {
        return std::nullopt;
    }
    if (release) release();  // the compares read the padded copy

    auto free_words = [&] { decltype(words.words)().swap(words.words); };
    const ByteCandidates candidates = byte_candidates(isa, stride);
    const ShortByteCandidates short_candidates = short_byte_candidates(isa, stride);
    // Block b's positions as the bits of a mark: bit p for byte p.
    std::vector<std::uint64_t> block_bits(count, 0);
    if (short_candidates != nullptr) {
        for (std::size_t b = 0; b < count; ++b) {
            for (std::size_t p = blocks[b].begin; p < blocks[b].end; ++p) block_bits[b] |= std::uint64_t{1} << p;
        }
    }
    if (output.distances != nullptr) {
        const Search<true> search{words, blocks, groupings, cutoff, table, candidates, short_candidates,
                                  block_bits.data()};
        return compare_spans(search, n, groupings, shared, isa, free_words, nullptr, output);
    }
    const Search<false> search{words, blocks, groupings, cutoff, table, candidates, short_candidates,
                               block_bits.data()};
    return compare_spans(search, n, groupings, shared, isa, free_words, nullptr, output);
}

}  // namespace

std::optional<EdgeStorage> byte_block_edges(const std::uint8_t* matrix, std::size_t n, std::size_t length,
                                            std::uint64_t cutoff, Isa isa, double budget,
                                            const std::function<void()>& release, const PairOutput& output) {
    if (!block_search_takes(n, length, cutoff)) return std::nullopt;
    std::optional<phase_timer::Phase> cutting(std::in_place, "bounds");
    const std::vector<std::size_t> bounds = block_bounds(matrix, n, length, static_cast<std::size_t>(cutoff) + 1);
    cutting.reset();
    return block_edges(matrix, n, length, cutoff, bounds, nullptr, isa, budget, release, output);
}

std::optional<EdgeStorage> codon_block_edges(const std::uint8_t* matrix, std::size_t n, std::size_t length,
                                             std::uint64_t cutoff, const std::uint8_t* table, Isa isa,
                                             double budget, const std::function<void()>& release,
                                             const PairOutput& output) {
    if (output.distances != nullptr && cutoff > 255) return std::nullopt;  // distances are kept as bytes
    // The vector scan of all pairs is cheap enough that the compares of
    // clustered rows come near the budget; a sample tells when they pass
    // it, before the rows are copied and grouped. Fewer rows are grouped at
    // little cost, and their compares counted exactly.
    if (!block_search_takes(n, length, cutoff)) return std::nullopt;
    std::optional<phase_timer::Phase> sampling(std::in_place, "sample");
    const std::vector<std::size_t> bounds = block_bounds(matrix, n, length, static_cast<std::size_t>(cutoff) + 1);
    if (n >= 8 * compare_sample && sampled_compares(matrix, n, length, bounds) > budget) return std::nullopt;
    sampling.reset();
    return block_edges(matrix, n, length, cutoff, bounds, table, isa, budget, release, output);
}

}  // namespace genograph
