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

// The rows in row-major order: word (c, k) of row r at words[r * stride + c * planes + k].
struct RowWords {
    std::size_t stride = 0;
    std::size_t planes = 0;
    std::size_t chunks = 0;
    LargeVector<std::uint64_t> words;
    const std::uint64_t* row(std::size_t r) const noexcept { return words.data() + r * stride; }
};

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

// The rows grouped by one block's key: the block's bits themselves where
// they are few, else a hash of them. Hashed keys of 6 bits more than the
// row count's give about one pair of different blocks the same key per 128
// rows, and below 2^18 rows they take two radix passes.
KeyGroups group_by_block(const RowWords& w, std::size_t n, Block block) {
    const std::size_t block_key_bits = w.planes * block.width;
    const std::size_t hashed_bits = std::min<std::size_t>(32, std::max<std::size_t>(22, std::bit_width(n) + 6));
    const bool hashed = block_key_bits > hashed_bits;
    LargeVector<std::uint64_t> values(n);
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint64_t bits = block_bits(w, w.row(r), block);
        const std::uint64_t key = hashed ? (bits * 0x9E3779B97F4A7C15ull) >> (64 - hashed_bits) : bits;
        values[r] = (key << 32) | r;
    }
    return group_by_keys(std::move(values), hashed ? hashed_bits : block_key_bits);
}

// The longest rows searched by blocks, in chunks of 64 positions: the
// compares keep a row's differing positions on the stack.
constexpr std::size_t max_chunks = 64;

// What the compares of a block search read.
struct Search {
    const RowWords& words;
    const std::vector<Block>& blocks;
    const std::vector<KeyGroups>& groupings;
    std::uint64_t cutoff;
    // Under PairRule::flips, equal rows are no pair, and the earlier of two
    // is marked here (where they meet in a group of block 0).
    std::uint8_t* repeated;
};

// Buffers of one thread's compares, kept from span to span: the span's rows
// copied together, and the candidates of one row.
struct Scratch {
    std::vector<std::uint64_t> rows;
    std::vector<std::uint32_t> hits;
};

// The positions where rows a and b differ, chunk by chunk, into `differ`;
// returns their count. Shape::planes and Shape::chunks give the row's
// layout, fixed at compile time for the common shapes.
template <class Shape, bool Popcnt>
__attribute__((always_inline)) inline std::uint64_t differing(const Shape& shape, const std::uint64_t* a,
                                                              const std::uint64_t* b, std::uint64_t* differ) {
    std::uint64_t d = 0;
    for (std::size_t c = 0; c < shape.chunks(); ++c) {
        std::uint64_t z = 0;
        for (std::size_t k = 0; k < shape.planes(); ++k) z |= a[c * shape.planes() + k] ^ b[c * shape.planes() + k];
        differ[c] = z;
        if constexpr (Popcnt) {
            d += static_cast<std::uint64_t>(__builtin_popcountll(z));
        } else {
            d += static_cast<std::uint64_t>(std::popcount(z));
        }
    }
    return d;
}

template <std::size_t Planes, std::size_t Chunks>
struct FixedShape {
    static constexpr std::size_t planes() { return Planes; }
    static constexpr std::size_t chunks() { return Chunks; }
};

struct AnyShape {
    std::size_t plane_count, chunk_count;
    std::size_t planes() const { return plane_count; }
    std::size_t chunks() const { return chunk_count; }
};

// Keeps the pairs (row x, row y) of the span's group, x < y, within the
// cutoff that agree on the span's block and on no earlier one. The rows of
// the span are first copied together, so that the scans read one stretch
// of memory. Rows of a group are often close, so whether a pair is within
// the cutoff is as likely as not: the candidates are listed without a
// branch on it (every y written, the count moved on only for a hit), and
// the blocks checked for the hits alone, from the positions where the two
// rows differ.
template <class Shape, bool Popcnt>
__attribute__((always_inline)) inline void compare_body(const Search& s, const Shape& shape, const GroupSpan& span,
                                                        Scratch& scratch, KeptPairs& out) {
    const RowWords& w = s.words;
    const KeyGroups& g = s.groupings[span.block];
    const std::uint64_t cutoff = s.cutoff;
    const std::size_t stride = shape.planes() * shape.chunks();
    std::vector<std::uint64_t>& local = scratch.rows;
    local.resize(std::max(local.size(), (span.end - span.first) * stride));
    std::vector<std::uint32_t>& hits = scratch.hits;
    hits.resize(std::max(hits.size(), span.end - span.first));
    for (std::size_t x = span.first; x < span.end; ++x) {
        std::copy_n(w.row(g.rows[x]), stride, local.data() + (x - span.first) * stride);
    }
    auto row = [&](std::size_t x) { return local.data() + (x - span.first) * stride; };
    std::uint64_t differ[max_chunks + 1];
    differ[shape.chunks()] = 0;  // the word after the last chunk, read by a block that ends there
    auto agree = [&](const Block& b) { return ((differ[b.chunk] & b.low) | (differ[b.chunk + 1] & b.high)) == 0; };
    for (std::size_t x = span.first; x < span.last; ++x) {
        const std::uint64_t* a = row(x);
        std::size_t found = 0;
        for (std::size_t y = x + 1; y < span.end; ++y) {
            hits[found] = static_cast<std::uint32_t>(y);
            found += differing<Shape, Popcnt>(shape, a, row(y), differ) <= cutoff;
        }
        for (std::size_t h = 0; h < found; ++h) {
            const std::size_t y = hits[h];
            const std::uint64_t d = differing<Shape, Popcnt>(shape, a, row(y), differ);
            if (d == 0 && s.repeated != nullptr) {
                if (span.block == 0) s.repeated[g.rows[x]] = 1;
                continue;
            }
            bool first = agree(s.blocks[span.block]);
            for (std::size_t e = 0; e < span.block; ++e) first &= !agree(s.blocks[e]);
            if (first) out.push(g.rows[x], g.rows[y]);
        }
    }
}

// The compare loop for the shape of the rows: fixed for one or two planes
// of up to four chunks, as in most calls, else read at run time.
template <bool Popcnt>
__attribute__((always_inline)) inline void compare_shaped(const Search& s, const GroupSpan& span, Scratch& scratch,
                                                          KeptPairs& out) {
    const std::size_t planes = s.words.planes, chunks = s.words.chunks;
    auto fixed = [&](auto shape) { compare_body<decltype(shape), Popcnt>(s, shape, span, scratch, out); };
    if (planes == 1 && chunks == 1) return fixed(FixedShape<1, 1>{});
    if (planes == 1 && chunks == 2) return fixed(FixedShape<1, 2>{});
    if (planes == 1 && chunks == 3) return fixed(FixedShape<1, 3>{});
    if (planes == 1 && chunks == 4) return fixed(FixedShape<1, 4>{});
    if (planes == 2 && chunks == 1) return fixed(FixedShape<2, 1>{});
    if (planes == 2 && chunks == 2) return fixed(FixedShape<2, 2>{});
    if (planes == 2 && chunks == 3) return fixed(FixedShape<2, 3>{});
    if (planes == 2 && chunks == 4) return fixed(FixedShape<2, 4>{});
    compare_body<AnyShape, Popcnt>(s, AnyShape{planes, chunks}, span, scratch, out);
}

void compare_portable(const Search& s, const GroupSpan& span, Scratch& scratch, KeptPairs& out) {
    compare_shaped<false>(s, span, scratch, out);
}

GENOGRAPH_POPCNT void compare_popcnt(const Search& s, const GroupSpan& span, Scratch& scratch, KeptPairs& out) {
    compare_shaped<true>(s, span, scratch, out);
}

}  // namespace

std::optional<EdgeStorage> plane_block_edges(const PlaneMatrix& m, std::size_t length, std::uint64_t cutoff,
                                             Isa isa, double budget, const std::function<void()>& release,
                                             PairRule rule) {
    const std::size_t n = m.rows;
    if (n < 2 || n >= 0xFFFFFFFFu || cutoff >= length || m.planes == 0 || m.chunks > max_chunks) return std::nullopt;
    // Two rows within the cutoff agree on at least one of any cutoff + 1 or
    // more blocks: long rows are cut into as many more as keep each block's
    // bits within a 64-bit key.
    const std::size_t count = std::max<std::size_t>(static_cast<std::size_t>(cutoff) + 1,
                                                    (length + 64 / m.planes - 1) / (64 / m.planes));
    std::vector<Block> blocks(count);
    for (std::size_t b = 0; b < count; ++b) {
        const std::size_t begin = length * b / count, end = length * (b + 1) / count;
        blocks[b] = block_at(begin, end);
        if (blocks[b].width * m.planes > 64) return std::nullopt;
    }
    // N rows in at most 2^(bits) groups per block, as even as can be: if
    // even that is over the budget, the rows need not be grouped at all.
    double least = 0;
    for (const Block& block : blocks) {
        const std::size_t bits = block.width * m.planes;
        const double rows = static_cast<double>(n);
        const double groups = bits >= 32 ? rows : std::min(rows, static_cast<double>(std::uint64_t{1} << bits));
        least += 0.5 * rows * std::max(0.0, rows / groups - 1.0);
    }
    if (least > budget) return std::nullopt;

    const bool shared = shares_block_search(n);
    RowWords words;
    words.planes = m.planes;
    words.chunks = m.chunks;
    words.stride = m.words();
    words.words.resize(n * words.stride);
    const std::size_t copy_runs = shared ? 4 * pool::thread_count() : 1;
    pool::run(copy_runs, [&](std::size_t k) {
        for (std::size_t r = n * k / copy_runs; r < n * (k + 1) / copy_runs; ++r) {
            m.gather_row(r, words.words.data() + r * words.stride);
        }
    });

    std::vector<KeyGroups> groupings(count);
    run_tasks(shared, count, [&](std::size_t b) {
        groupings[b] = group_by_block(words, n, blocks[b]);
        cut_block_tasks(groupings[b], b, count);
    });
    double compares = 0;
    for (const KeyGroups& g : groupings) compares += g.compares;
    if (compares > budget) return std::nullopt;
    if (release) release();  // the compares read the row-major copy

    std::vector<std::uint8_t> repeated(rule == PairRule::flips ? n : 0, 0);
    const Search search{words, blocks, groupings, cutoff, rule == PairRule::flips ? repeated.data() : nullptr};
    const auto compare = isa == Isa::scalar ? compare_portable : compare_popcnt;
    return compare_in_groups<Scratch>(
        n, groupings, shared,
        [&](const GroupSpan& span, Scratch& scratch, KeptPairs& out) { compare(search, span, scratch, out); },
        [&] { LargeVector<std::uint64_t>().swap(words.words); }, search.repeated);
}

}  // namespace genograph
