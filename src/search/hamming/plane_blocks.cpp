// Grouping is a stable radix sort of the rows by a group key of at most 32
// bits: the block's bits themselves when they are few, else a hash of them,
// in which case a group may mix rows of different blocks and the compare
// checks the block exactly. Compares read a row-major copy of the plane
// words, where a row's words are one cache line or two.
#include "search/hamming/plane_blocks.hpp"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "search/block_pairs.hpp"
#include "core/isa.hpp"
#include "core/memory.hpp"
#include "core/pool.hpp"
#include "search/hamming/span_compare.hpp"

namespace genograph {
namespace {

// Positions [begin, begin + width) of a row, and where they lie in the
// chunk words: bits `low` of chunk `chunk`, and bits `high` of the next.
struct Block {
    std::size_t begin;
    std::size_t width;
    std::size_t chunk;
    std::uint64_t low, high;
};

Block block_at(std::size_t begin, std::size_t end) {
    Block b{begin, end - begin, begin / 64, 0, 0};
    for (std::size_t p = begin; p < end; ++p) {
        (p / 64 == b.chunk ? b.low : b.high) |= std::uint64_t{1} << (p % 64);
    }
    return b;
}

// The bits of `block` in every plane of a row, plane 0 lowest; the caller
// ensures that planes * width <= 64.
inline std::uint64_t block_bits(const RowWords& w, const std::uint64_t* row, Block block) noexcept {
    const std::size_t chunk = block.begin / 64, offset = block.begin % 64;
    const std::uint64_t mask = block.width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << block.width) - 1;
    const bool crosses = offset + block.width > 64;
    std::uint64_t key = 0;
    for (std::size_t k = 0; k < w.planes; ++k) {
        std::uint64_t bits = row[chunk * w.planes + k] >> offset;
        if (crosses) bits |= row[(chunk + 1) * w.planes + k] << (64 - offset);
        key |= (bits & mask) << (k * block.width);
    }
    return key;
}

// How the rows are grouped by one block: by the block's bits themselves
// where they are few, else by a hash of them. Hashed keys of 6 bits more
// than the row count's give about one pair of different blocks the same key
// per 128 rows, and below 2^18 rows they take two radix passes.
struct BlockKey {
    unsigned bits;
    bool hashed;
};

BlockKey block_key(const RowWords& w, std::size_t n, Block block) {
    const std::size_t block_key_bits = w.planes * block.width;
    const std::size_t hashed_bits = std::min<std::size_t>(32, std::max<std::size_t>(22, std::bit_width(n) + 6));
    const bool hashed = block_key_bits > hashed_bits;
    return BlockKey{static_cast<unsigned>(hashed ? hashed_bits : block_key_bits), hashed};
}

void block_keys(const RowWords& w, Block block, BlockKey key, std::size_t first, std::size_t end,
                std::uint64_t* values) {
    for (std::size_t r = first; r < end; ++r) {
        const std::uint64_t bits = block_bits(w, w.row(r), block);
        const std::uint64_t k = key.hashed ? (bits * 0x9E3779B97F4A7C15ull) >> (64 - key.bits) : bits;
        values[r - first] = (k << 32) | r;
    }
}

inline bool agree(const Block& b, const std::uint64_t* differ) noexcept {
    return ((differ[b.chunk] & b.low) | (differ[b.chunk + 1] & b.high)) == 0;
}

// What the compares read: the rows' plane words, their blocks and groups.
// With Distances, each pair is kept with its distance.
template <bool Distances>
struct Search {
    const RowWords& words;
    const std::vector<Block>& blocks;
    const std::vector<KeyGroups>& groupings;
    std::uint64_t cutoff;
    // Under PairRule::flips, equal rows are no pair, and the earlier of two
    // is marked here (where they meet in a group of block 0).
    std::uint8_t* repeated;

    // Keeps the pairs (row x, row y) of the span's group, x < y, within the
    // cutoff that agree on the span's block and on no earlier one: the
    // blocks are checked for the hits alone, from the positions where the
    // two rows differ.
    template <bool Popcnt>
    __attribute__((always_inline)) inline void compare(const GroupSpan& span, SpanScratch& scratch,
                                                       KeptPairs& out) const {
        auto mark = [](std::uint64_t z) __attribute__((always_inline)) { return z; };
        auto keep = [&](std::uint32_t x, std::uint32_t y, std::uint64_t d, const std::uint64_t* differ)
                        __attribute__((always_inline)) {
            if (d == 0 && repeated != nullptr) {
                if (span.block == 0) repeated[x] = 1;
                return;
            }
            bool first = agree(blocks[span.block], differ);
            for (std::size_t e = 0; e < span.block; ++e) first &= !agree(blocks[e], differ);
            if (!first) return;
            if constexpr (Distances) {
                out.push(x, y, static_cast<std::uint8_t>(d));
            } else {
                out.push(x, y);
            }
        };
        with_row_shape<2>(words.planes, words.chunks, [&](auto shape) __attribute__((always_inline)) {
            compare_span<Popcnt>(shape, words, groupings[span.block], span, cutoff, scratch, mark, keep);
        });
    }
};

// The longest rows grouped by blocks of bit planes, in chunks of 64
// positions. Their blocks hold at most 64 bits each (a key), so longer rows
// would be cut into many more blocks than the cutoff needs, every pair
// compared once in each group it shares: they take the scan of the planes.
constexpr std::size_t max_plane_chunks = 64;

}  // namespace

std::size_t plane_block_count(std::size_t length, std::uint64_t cutoff, std::size_t planes) {
    // Two rows within the cutoff agree on at least one of any cutoff + 1 or
    // more blocks: long rows are cut into as many more as keep each block's
    // bits within a 64-bit key.
    const std::size_t widest = 64 / std::max<std::size_t>(planes, 1);
    return std::max<std::size_t>(static_cast<std::size_t>(cutoff) + 1, (length + widest - 1) / widest);
}

std::optional<EdgeStorage> plane_block_edges(const PlaneMatrix& m, std::size_t length, std::uint64_t cutoff,
                                             Isa isa, double budget, const std::function<void()>& release,
                                             PairRule rule, const PairOutput& output,
                                             const std::vector<std::size_t>& bounds) {
    const std::size_t n = m.rows;
    if (n < 2 || n >= 0xFFFFFFFFu || cutoff >= length || m.planes == 0 || m.chunks > max_plane_chunks) return std::nullopt;
    const std::size_t count = plane_block_count(length, cutoff, m.planes);
    const bool given = bounds.size() == count + 1;
    std::vector<Block> blocks(count);
    for (std::size_t b = 0; b < count; ++b) {
        const std::size_t begin = given ? bounds[b] : length * b / count;
        const std::size_t end = given ? bounds[b + 1] : length * (b + 1) / count;
        blocks[b] = block_at(begin, end);
        if (blocks[b].width * m.planes > 64) return std::nullopt;
    }
    // If even the fewest compares that the blocks' bits allow are over the
    // budget, the rows need not be grouped at all.
    double least = 0;
    for (const Block& block : blocks) least += least_compares(n, block.width * m.planes);
    if (least > budget) return std::nullopt;

    const bool shared = shares_block_search(n);
    RowWords words;
    words.planes = m.planes;
    words.chunks = m.chunks;
    words.stride = m.words();
    words.words.resize(n * words.stride);
    copy_rows(n, shared, [&](std::size_t r) { m.gather_row(r, words.words.data() + r * words.stride); });

    std::vector<KeyGroups> groupings(count);
    std::vector<BlockKey> keys(count);
    std::vector<unsigned> key_bits(count);
    for (std::size_t b = 0; b < count; ++b) {
        keys[b] = block_key(words, n, blocks[b]);
        key_bits[b] = keys[b].bits;
    }
    if (!group_blocks(groupings, n, key_bits, shared, budget,
                      [&](std::size_t b, std::size_t first, std::size_t end, std::uint64_t* values) {
                          block_keys(words, blocks[b], keys[b], first, end, values);
                      },
                      {}, output.query_rows)) {
        return std::nullopt;
    }
    if (release) release();  // the compares read the row-major copy

    std::vector<std::uint8_t> repeated(rule == PairRule::flips ? n : 0, 0);
    std::uint8_t* const marks = rule == PairRule::flips ? repeated.data() : nullptr;
    auto free_words = [&] { decltype(words.words)().swap(words.words); };
    if (output.distances != nullptr) {
        const Search<true> search{words, blocks, groupings, cutoff, marks};
        return compare_spans(search, n, groupings, shared, isa, free_words, marks, output);
    }
    const Search<false> search{words, blocks, groupings, cutoff, marks};
    return compare_spans(search, n, groupings, shared, isa, free_words, marks, output);
}

}  // namespace genograph
