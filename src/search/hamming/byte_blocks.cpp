// Grouping is a stable radix sort of the rows by a 22- to 32-bit hash of a
// block's bytes, so that a group may mix rows of different blocks, and the
// compare checks the block exactly. Compares read a copy of the rows padded
// to whole 8-byte words, in which the bytes that differ are counted a word at
// a time: the high bit of each byte of ((z & 0x7F..) + 0x7F..) | z is set
// exactly where z = a ^ b has a nonzero byte.
#include "search/hamming/byte_blocks.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "core/isa.hpp"
#include "core/memory.hpp"
#include "core/pool.hpp"
#include "search/block_pairs.hpp"

namespace genograph {
namespace {

constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t high1 = 0x8080808080808080ull;

// The high bit of each byte of z that is not zero, and nothing else.
inline std::uint64_t nonzero_bytes(std::uint64_t z) noexcept { return (((z & low7) + low7) | z) & high1; }

// The longest rows searched by blocks, in words of 8 bytes: the compares
// keep a pair's differing bytes on the stack.
constexpr std::size_t max_words = 64;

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

// The rows padded with zero bytes to whole words: word w of row r at
// words[r * stride + w].
struct RowWords {
    std::size_t stride = 0;
    LargeVector<std::uint64_t> words;
    const std::uint64_t* row(std::size_t r) const noexcept { return words.data() + r * stride; }
};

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

// The rows grouped by a hash of one block's bytes: keys of 6 bits more than
// the row count's give about one pair of different blocks the same key per
// 128 rows.
KeyGroups group_by_block(const RowWords& w, std::size_t n, const Block& block) {
    const std::size_t bits = std::min<std::size_t>(32, std::max<std::size_t>(22, std::bit_width(n) + 6));
    LargeVector<std::uint64_t> values(n);
    for (std::size_t r = 0; r < n; ++r) values[r] = ((block_hash(w.row(r), block) >> (64 - bits)) << 32) | r;
    return group_by_keys(std::move(values), bits);
}

// What the compares of one task read.
struct Search {
    const RowWords& words;
    const std::vector<Block>& blocks;
    const std::vector<KeyGroups>& groupings;
    std::uint64_t cutoff;
};

// Buffers of one thread's compares, kept from task to task: the task's rows
// copied together, and the candidates of one row.
struct Scratch {
    std::vector<std::uint64_t> rows;
    std::vector<std::uint32_t> hits;
};

template <std::size_t Words>
struct FixedWords {
    static constexpr std::size_t words() { return Words; }
};

struct AnyWords {
    std::size_t count;
    std::size_t words() const { return count; }
};

// The bytes where rows a and b differ (the high bit of each), word by word,
// into `differ`; returns their count.
template <class Shape, bool Popcnt>
__attribute__((always_inline)) inline std::uint64_t differing(const Shape& shape, const std::uint64_t* a,
                                                              const std::uint64_t* b, std::uint64_t* differ) {
    std::uint64_t d = 0;
    for (std::size_t w = 0; w < shape.words(); ++w) {
        const std::uint64_t m = nonzero_bytes(a[w] ^ b[w]);
        differ[w] = m;
        if constexpr (Popcnt) {
            d += static_cast<std::uint64_t>(__builtin_popcountll(m));
        } else {
            d += static_cast<std::uint64_t>(std::popcount(m));
        }
    }
    return d;
}

inline bool agree(const Block& b, const std::uint64_t* differ) noexcept {
    std::uint64_t any = 0;
    for (std::size_t w = b.first; w <= b.last; ++w) any |= differ[w] & b.masks[w - b.first];
    return any == 0;
}

// Keeps the pairs (row x, row y) of the span's group, x < y, within the
// cutoff that agree on the span's block and on no earlier one. The span's
// rows are first copied together; the candidates are listed without a
// branch on them, and the blocks checked for the hits alone (a group may
// mix rows of different blocks whose hashes met).
template <class Shape, bool Popcnt>
__attribute__((always_inline)) inline void compare_body(const Search& s, const Shape& shape, const GroupSpan& span,
                                                        Scratch& scratch, KeptPairs& out) {
    const RowWords& w = s.words;
    const KeyGroups& g = s.groupings[span.block];
    const std::uint64_t cutoff = s.cutoff;
    const std::size_t stride = shape.words();
    std::vector<std::uint64_t>& local = scratch.rows;
    local.resize(std::max(local.size(), (span.end - span.first) * stride));
    std::vector<std::uint32_t>& hits = scratch.hits;
    hits.resize(std::max(hits.size(), span.end - span.first));
    for (std::size_t x = span.first; x < span.end; ++x) {
        std::copy_n(w.row(g.rows[x]), stride, local.data() + (x - span.first) * stride);
    }
    auto row = [&](std::size_t x) { return local.data() + (x - span.first) * stride; };
    std::uint64_t differ[max_words];
    for (std::size_t x = span.first; x < span.last; ++x) {
        const std::uint64_t* a = row(x);
        std::size_t found = 0;
        for (std::size_t y = x + 1; y < span.end; ++y) {
            hits[found] = static_cast<std::uint32_t>(y);
            found += differing<Shape, Popcnt>(shape, a, row(y), differ) <= cutoff;
        }
        for (std::size_t h = 0; h < found; ++h) {
            const std::size_t y = hits[h];
            differing<Shape, Popcnt>(shape, a, row(y), differ);
            bool first = agree(s.blocks[span.block], differ);
            for (std::size_t e = 0; e < span.block && first; ++e) first = !agree(s.blocks[e], differ);
            if (first) out.push(g.rows[x], g.rows[y]);
        }
    }
}

// The compare loop for the row length: fixed for rows of up to 32 bytes,
// as CDR3s, peptides and short reads are, else read at run time.
template <bool Popcnt>
__attribute__((always_inline)) inline void compare_shaped(const Search& s, const GroupSpan& span, Scratch& scratch,
                                                          KeptPairs& out) {
    auto fixed = [&](auto shape) { compare_body<decltype(shape), Popcnt>(s, shape, span, scratch, out); };
    switch (s.words.stride) {
        case 1: return fixed(FixedWords<1>{});
        case 2: return fixed(FixedWords<2>{});
        case 3: return fixed(FixedWords<3>{});
        case 4: return fixed(FixedWords<4>{});
        default: break;
    }
    compare_body<AnyWords, Popcnt>(s, AnyWords{s.words.stride}, span, scratch, out);
}

void compare_portable(const Search& s, const GroupSpan& span, Scratch& scratch, KeptPairs& out) {
    compare_shaped<false>(s, span, scratch, out);
}

GENOGRAPH_POPCNT void compare_popcnt(const Search& s, const GroupSpan& span, Scratch& scratch, KeptPairs& out) {
    compare_shaped<true>(s, span, scratch, out);
}

}  // namespace

double byte_block_budget(std::size_t rows, std::size_t length) noexcept {
    const double all_pairs = 0.5 * static_cast<double>(rows) * static_cast<double>(rows == 0 ? 0 : rows - 1);
    const double scan_cost = static_cast<double>(length) / 32.0 + 0.5;
    const double compare_cost = static_cast<double>((length + 7) / 8) + 2.0;
    return all_pairs * scan_cost / compare_cost;
}

std::optional<EdgeStorage> byte_block_edges(const std::uint8_t* matrix, std::size_t n, std::size_t length,
                                            std::uint64_t cutoff, Isa isa, double budget,
                                            const std::function<void()>& release) {
    const std::size_t count = static_cast<std::size_t>(cutoff) + 1;
    const std::size_t stride = (length + 7) / 8;
    if (n < 2 || n >= 0xFFFFFFFFu || cutoff == 0 || count > length || stride > max_words) return std::nullopt;
    std::vector<Block> blocks;
    blocks.reserve(count);
    // N rows in at most 256^width groups per block, as even as can be: if
    // even that is over the budget, the rows need not be grouped at all.
    double least = 0;
    for (std::size_t b = 0; b < count; ++b) {
        blocks.push_back(block_at(length * b / count, length * (b + 1) / count));
        const std::size_t bits = 8 * (blocks[b].end - blocks[b].begin);
        const double rows = static_cast<double>(n);
        const double groups = bits >= 32 ? rows : std::min(rows, static_cast<double>(std::uint64_t{1} << bits));
        least += 0.5 * rows * std::max(0.0, rows / groups - 1.0);
    }
    if (least > budget) return std::nullopt;

    const bool shared = shares_block_search(n);
    RowWords words;
    words.stride = stride;
    words.words.resize(n * stride);
    const std::size_t copy_runs = shared ? 4 * pool::thread_count() : 1;
    pool::run(copy_runs, [&](std::size_t k) {
        for (std::size_t r = n * k / copy_runs; r < n * (k + 1) / copy_runs; ++r) {
            std::uint64_t* out = words.words.data() + r * stride;
            out[stride - 1] = 0;  // the padding bytes of the last word
            std::memcpy(out, matrix + r * length, length);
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
    if (release) release();  // the compares read the padded copy

    const Search search{words, blocks, groupings, cutoff};
    const auto compare = isa == Isa::scalar ? compare_portable : compare_popcnt;
    return compare_in_groups<Scratch>(
        n, groupings, shared,
        [&](const GroupSpan& span, Scratch& scratch, KeptPairs& out) { compare(search, span, scratch, out); },
        [&] { LargeVector<std::uint64_t>().swap(words.words); });
}

}  // namespace genograph
