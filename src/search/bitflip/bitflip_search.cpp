// A look-up costs a probe and a compare of W = ceil(L / 64) words, never a
// pass over L bytes, and allocates nothing. Variants are never built: the
// compare applies the flips on the fly.
#include "search/bitflip/bitflip_search.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "search/block_pairs.hpp"
#include "core/row_scan.hpp"
#include "search/bitflip/long_rows.hpp"
#include "search/bitflip/ordered_flips.hpp"
#include "search/bitflip/word_map.hpp"

namespace genograph {
namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Open-addressing map from the bits of rows longer than one word to the last
// row holding them. Built once, on one thread, before the scan; only read
// during it. A slot holds the row's position hash, confirmed against the
// row's words on a match.
class RowMap {
public:
    static constexpr std::uint64_t absent = std::numeric_limits<std::uint64_t>::max();

    explicit RowMap(const BitRows& rows) : rows_(rows) {
        std::size_t capacity = 2;
        while (capacity < 4 * rows.rows()) capacity *= 2;  // load at most one quarter: short probes
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        mask_ = capacity - 1;
        slots_.assign(capacity, Slot{0, absent});
        for (std::size_t r = 0; r < rows.rows(); ++r) insert(r);
    }

    std::size_t home(std::uint64_t hash) const noexcept {
        // The position hash is linear in the bits; a multiply mixes it before
        // the top bits pick the slot.
        return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    void prefetch(std::size_t slot) const noexcept { __builtin_prefetch(&slots_[slot]); }

    // The last row holding row `i`'s bits with positions p and q flipped
    // (q == p: only p), given that variant's hash and home slot; or absent.
    std::uint64_t find_variant(std::size_t slot, std::uint64_t hash, const std::uint64_t* bits, std::size_t p,
                               std::size_t q) const noexcept {
        for (;; slot = (slot + 1) & mask_) {
            const Slot& s = slots_[slot];
            if (s.row == absent) return absent;
            if (s.hash == hash && same_as_variant(rows_.row(s.row), bits, p, q)) return s.row;
        }
    }

private:
    struct Slot {
        std::uint64_t hash;
        std::uint64_t row;
    };

    bool same_as_variant(const std::uint64_t* a, const std::uint64_t* bits, std::size_t p, std::size_t q) const noexcept {
        for (std::size_t w = 0; w < rows_.words(); ++w) {
            std::uint64_t expected = bits[w];
            if (p / 64 == w) expected ^= std::uint64_t{1} << (p % 64);
            if (q != p && q / 64 == w) expected ^= std::uint64_t{1} << (q % 64);
            if (a[w] != expected) return false;
        }
        return true;
    }

    bool same(const std::uint64_t* a, const std::uint64_t* b) const noexcept {
        for (std::size_t w = 0; w < rows_.words(); ++w) {
            if (a[w] != b[w]) return false;
        }
        return true;
    }

    // A later row with equal bits replaces the stored index.
    void insert(std::size_t r) {
        const std::uint64_t hash = rows_.hash(r);
        for (std::size_t s = home(hash);; s = (s + 1) & mask_) {
            Slot& slot = slots_[s];
            if (slot.row == absent || (slot.hash == hash && same(rows_.row(slot.row), rows_.row(r)))) {
                slot = Slot{hash, r};
                return;
            }
        }
    }

    const BitRows& rows_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 0;
};

// Variants are looked up in batches: the home slots of a whole batch are
// computed and prefetched first, so that their cache misses overlap.
constexpr std::size_t batch_size = 16;

struct Variant {
    std::uint64_t hash;
    std::size_t slot;
    std::uint32_t p, q;  // flipped positions; q == p for a single flip
};

// The search of one-word rows: variant words are made with one or two XORs
// and looked up by the finder of the instruction set, into a buffer with
// room for every variant to hit.
template <class Index>
EdgeStorage one_word_edges(const BitRows& rows, std::uint64_t cutoff, Isa isa) {
    const WordMap map(rows);
    const WordTable table = map.table();
    const VariantFinder find = variant_finder(isa);
    const std::size_t length = rows.length();
    const bool pairs = cutoff == 2;
    const std::size_t variants = variant_count(length, pairs);
    auto search = [&](std::size_t i, std::vector<Index>& out) {
        const std::unique_ptr<std::uint64_t[]> hits(new std::uint64_t[variants]);
        const std::size_t count = find(table, rows.row(i)[0], length, pairs, i, hits.get());
        // Hits come in flip order; the placement wants each row's list ascending.
        std::sort(hits.get(), hits.get() + count);
        for (std::size_t k = 0; k < count; ++k) out.push_back(static_cast<Index>(hits[k]));
    };
    NeighborLists<Index> lists = row_scan<Index>(rows.rows(), RowCost::uniform, static_cast<double>(variants), search);
    return place_edges(lists);
}

// The search of rows short enough for a table indexed by the word: a
// variant is one XOR and one load.
EdgeStorage word_index_edges(const BitRows& rows, std::uint64_t cutoff) {
    const WordIndex index(rows);
    const std::uint32_t* const entries = index.entries();
    const std::size_t length = rows.length();
    const bool pairs = cutoff == 2;
    auto search = [&](std::size_t i, std::vector<std::uint32_t>& out) {
        const std::size_t before = out.size();
        const std::uint64_t word = rows.row(i)[0];
        const auto after = static_cast<std::uint32_t>(i + 1);  // entries hold row + 1
        for (std::size_t p = 0; p < length; ++p) {
            const std::uint64_t flipped = word ^ (std::uint64_t{1} << p);
            if (const std::uint32_t e = entries[flipped]; e > after) out.push_back(e - 1);
            if (pairs) {
                for (std::size_t q = p + 1; q < length; ++q) {
                    if (const std::uint32_t e = entries[flipped ^ (std::uint64_t{1} << q)]; e > after) out.push_back(e - 1);
                }
            }
        }
        // Hits come in flip order; the placement wants each row's list ascending.
        std::sort(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    };
    NeighborLists<std::uint32_t> lists = row_scan<std::uint32_t>(rows.rows(), RowCost::uniform,
                                                                 static_cast<double>(variant_count(length, pairs)), search);
    return place_edges(lists);
}

template <class Index>
EdgeStorage bitflip_edges_indexed(const BitRows& rows, std::uint64_t cutoff) {
    const RowMap map(rows);
    const std::size_t length = rows.length();
    const double lookups = cutoff == 1 ? static_cast<double>(length)
                                       : static_cast<double>(length) * static_cast<double>(length + 1) / 2.0;
    auto search = [&](std::size_t i, std::vector<Index>& out) {
        const std::uint64_t* bits = rows.row(i);
        const std::uint64_t hash = rows.hash(i);
        const std::size_t before = out.size();
        Variant batch[batch_size];
        std::size_t pending = 0;
        auto flush = [&] {
            for (std::size_t k = 0; k < pending; ++k) {
                const Variant& v = batch[k];
                const std::uint64_t j = map.find_variant(v.slot, v.hash, bits, v.p, v.q);
                if (j != RowMap::absent && j > i) out.push_back(static_cast<Index>(j));
            }
            pending = 0;
        };
        auto add = [&](std::uint64_t variant_hash, std::size_t p, std::size_t q) {
            const std::size_t slot = map.home(variant_hash);
            map.prefetch(slot);
            batch[pending++] = Variant{variant_hash, slot, static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q)};
            if (pending == batch_size) flush();
        };
        for (std::size_t p = 0; p < length; ++p) {
            const std::uint64_t hash_p = hash ^ rows.position_key(p);
            add(hash_p, p, p);
            if (cutoff == 2) {
                for (std::size_t q = p + 1; q < length; ++q) add(hash_p ^ rows.position_key(q), p, q);
            }
        }
        flush();
        // Hits come in flip order; the placement wants each row's list ascending.
        std::sort(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    };
    NeighborLists<Index> lists = row_scan<Index>(rows.rows(), RowCost::uniform, lookups, search);
    return place_edges(lists);
}

// Whether the rows' words ascend, as they are or with their positions in
// reverse order (a set built with its first position highest, as
// itertools.product and np.unpackbits build it).
struct WordOrder {
    bool ascending = true;
    bool reversed_ascending = true;
};

std::uint64_t reversed_word(std::uint64_t word, std::size_t length) noexcept {
    word = __builtin_bswap64(word);
    word = ((word >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((word & 0x0F0F0F0F0F0F0F0Full) << 4);
    word = ((word >> 2) & 0x3333333333333333ull) | ((word & 0x3333333333333333ull) << 2);
    word = ((word >> 1) & 0x5555555555555555ull) | ((word & 0x5555555555555555ull) << 1);
    return length == 0 ? 0 : word >> (64 - length);
}

WordOrder word_order(const BitRows& rows) {
    constexpr std::size_t rows_per_task = 1 << 16;
    const std::size_t n = rows.rows(), length = rows.length();
    std::atomic<bool> ascending{true}, reversed_ascending{true};
    pool::run((n + rows_per_task - 1) / rows_per_task, [&](std::size_t t) {
        // Each stretch checks its first row against the row before it too.
        bool up = true, reversed_up = true;
        for (std::size_t r = std::max<std::size_t>(t * rows_per_task, 1);
             r < std::min(n, (t + 1) * rows_per_task) && (up || reversed_up); ++r) {
            const std::uint64_t before = rows.row(r - 1)[0], word = rows.row(r)[0];
            up = up && before < word;
            reversed_up = reversed_up && reversed_word(before, length) < reversed_word(word, length);
        }
        if (!up) ascending.store(false, std::memory_order_relaxed);
        if (!reversed_up) reversed_ascending.store(false, std::memory_order_relaxed);
    });
    return WordOrder{ascending.load(), reversed_ascending.load()};
}

std::optional<EdgeStorage> word_edges_in_place(const BitRows& rows, std::uint64_t cutoff) {
    const std::size_t n = rows.rows(), length = rows.length();
    const bool pairs = cutoff == 2;
    const WordIndex index(rows);
    if (!index.distinct()) return std::nullopt;
    const std::uint32_t* const entries = index.entries();
    constexpr std::size_t rows_per_task = 1 << 13;
    const std::size_t tasks = (n + rows_per_task - 1) / rows_per_task;
    auto for_each_variant = [length, pairs](std::uint64_t word, const auto& visit) __attribute__((always_inline)) {
        for (std::size_t p = 0; p < length; ++p) {
            const std::uint64_t once = word ^ (std::uint64_t{1} << p);
            visit(once);
            if (!pairs) continue;
            for (std::size_t q = p + 1; q < length; ++q) visit(once ^ (std::uint64_t{1} << q));
        }
    };
    // Each task's count of pairs.
    std::vector<std::uint64_t> task_start(tasks + 1, 0);
    // A cancelled call stops within a stretch of rows (pool::run then throws
    // Cancelled); asking once a row would cost more than some rows' search.
    constexpr std::size_t rows_per_poll = 256;
    // Distinct rows of every word (a full hypercube): every variant is a row.
    const bool every_word = n == std::size_t{1} << length;
    pool::run(tasks, [&](std::size_t t) {
        const std::size_t end = std::min(n, (t + 1) * rows_per_task);
        if (every_word) {
            task_start[t + 1] = (end - t * rows_per_task) * variant_count(length, pairs);
            return;
        }
        std::uint64_t count = 0;
        for (std::size_t r = t * rows_per_task; r < end; ++r) {
            if (r % rows_per_poll == 0 && call_cancelled()) return;
            for_each_variant(rows.row(r)[0], [&](std::uint64_t variant) { count += entries[variant] != 0; });
        }
        task_start[t + 1] = count;
    });
    for (std::size_t t = 0; t < tasks; ++t) task_start[t + 1] += task_start[t];
    EdgeStorage edges;
    edges.count = static_cast<std::size_t>(task_start[tasks]);
    if (edges.count == 0) return edges;
    edges.pairs.reset(allocate_edge_pairs(edges.count));
    EdgePair* const out = edges.pairs.get();
    pool::run(tasks, [&](std::size_t t) {
        std::uint64_t at = task_start[t];
        std::uint32_t near[WordIndex::max_length * (WordIndex::max_length + 1) / 2];
        for (std::size_t r = t * rows_per_task; r < std::min(n, (t + 1) * rows_per_task); ++r) {
            if (r % rows_per_poll == 0 && call_cancelled()) return;
            const std::uint64_t word = rows.row(r)[0];
            std::size_t count = 0;
            // Rows numbered in the order of their words (a hypercube built
            // in order, rows sorted by genotype) find their neighbours in
            // order, and the sort only checks them.
            auto look_up = [&](std::uint64_t variant) __attribute__((always_inline)) {
                const std::uint32_t entry = entries[variant];
                return std::pair<bool, std::uint32_t>(entry != 0, entry - 1);
            };
            if (pairs) {
                count = pairs_in_word_order<std::uint32_t>(word, length, look_up, near);
                sort_unless_sorted(near, count);
            } else {
                count = flips_in_word_order<std::uint32_t>(word, length, look_up, near);
                insertion_sort(near, count);
            }
            for (std::size_t k = 0; k < count; ++k) {
                out[at + k] = EdgePair{static_cast<std::int64_t>(r), static_cast<std::int64_t>(near[k])};
            }
            at += count;
        }
    });
    return edges;
}

// The in-place writer's edges of rows whose words come in `order`: where
// they ascend with the positions reversed but not as they are, of a copy
// with the positions reversed, whose distances are the same and whose
// rows then find their neighbours sorted.
std::optional<EdgeStorage> edges_in_word_order(const BitRows& rows, std::uint64_t cutoff, const WordOrder& order) {
    if (order.ascending || !order.reversed_ascending) return word_edges_in_place(rows, cutoff);
    const std::size_t n = rows.rows(), length = rows.length();
    BitRows reversed(n, length, BitRows::Unset{});
    constexpr std::size_t rows_per_task = 1 << 14;
    pool::run((n + rows_per_task - 1) / rows_per_task, [&](std::size_t t) {
        for (std::size_t r = t * rows_per_task; r < std::min(n, (t + 1) * rows_per_task); ++r) {
            reversed.clear_row(r);
            reversed.set_word(r, 0, reversed_word(rows.row(r)[0], length));
        }
    });
    return word_edges_in_place(reversed, cutoff);
}

}  // namespace

std::optional<EdgeStorage> distinct_word_edges(const BitRows& rows, std::uint64_t cutoff) {
    return edges_in_word_order(rows, cutoff, word_order(rows));
}

std::optional<EdgeStorage> dense_word_edges(const BitRows& rows, std::uint64_t cutoff) {
    if (rows.words() != 1 || !WordIndex::suits(rows)) return std::nullopt;
    const WordOrder order = word_order(rows);
    if (cutoff == 2 && !order.ascending && !order.reversed_ascending) return std::nullopt;
    return edges_in_word_order(rows, cutoff, order);
}

BitRows::BitRows(std::size_t rows, std::size_t length) : BitRows(rows, length, Unset{}) {
    for (std::size_t r = 0; r < rows; ++r) clear_row(r);
}

BitRows::BitRows(std::size_t rows, std::size_t length, Unset)
    : rows_(rows), length_(length), words_((length + 63) / 64), bits_(rows * words_), hashes_(words_ > 1 ? rows : 0),
      position_keys_(length) {
    std::uint64_t seed = 0x5EED0F6E70C0FFEEull;
    for (std::uint64_t& key : position_keys_) key = splitmix64(seed);
}

EdgeStorage bitflip_edges(const BitRows& rows, std::uint64_t cutoff, Isa isa, FlipSearch method) {
    // With L = 0 every row is the same and no position can flip.
    if (rows.rows() == 0 || rows.length() == 0) return EdgeStorage{};
    const bool narrow = rows.rows() <= std::numeric_limits<std::uint32_t>::max();
    if (rows.words() == 1) {
        // Dense distinct rows: every flip looked up and written in place.
        std::optional<EdgeStorage> written;
        if (method == FlipSearch::automatic) written = dense_word_edges(rows, cutoff);
        if (method == FlipSearch::word_index && WordIndex::fits(rows)) written = distinct_word_edges(rows, cutoff);
        if (written) return std::move(*written);
        if ((method == FlipSearch::automatic || method == FlipSearch::blocks) &&
            rows.rows() < std::numeric_limits<std::uint32_t>::max()) {
            // A compare within a group (with its share of the hits) costs a
            // small part of a flip's look-up. With AVX2: half a load from the
            // word-indexed table, a twelfth of a probe of a hash table that
            // misses the cache at cutoff 2, a twenty-fourth at cutoff 1,
            // whose few probes a row overlap less (2^20 random rows of 26
            // positions: 45 ms by blocks, 93 ms by probes). AVX-512 compares
            // eight rows at once: a twenty-fourth of a load (2^16 random rows
            // of 18 positions at cutoff 2: 8.1 ms by blocks, 10.7 ms by
            // loads), a fiftieth of a probe (2^20 of 24 positions: 132 ms by
            // blocks, 464 ms by probes).
            const double lookups = static_cast<double>(rows.rows()) *
                                   static_cast<double>(variant_count(rows.length(), cutoff == 2));
            const bool wide = isa == Isa::avx512;
            const double per_probe = wide ? 48.0 : cutoff == 1 ? 24.0 : 12.0;
            const double lookup_budget = WordIndex::suits(rows) ? (wide ? 24.0 : 2.0) * lookups : per_probe * lookups;
            // A pair of the all-pairs scan costs about a compare within a
            // group: a few thousand rows that agree on most positions are
            // scanned (4,096 rows of 12 free positions in 64 at cutoff 2:
            // 1.05 ms by the scan, 1.6 ms by blocks).
            const double all_pairs = 0.5 * static_cast<double>(rows.rows()) * static_cast<double>(rows.rows() - 1);
            const double budget = method == FlipSearch::blocks ? std::numeric_limits<double>::infinity()
                                                               : std::min(lookup_budget, all_pairs);
            if (std::optional<EdgeStorage> edges = block_pair_edges(rows, cutoff, isa, budget)) return std::move(*edges);
            if (method == FlipSearch::automatic && all_pairs < lookup_budget) {
                if (std::optional<EdgeStorage> edges = long_row_edges(rows, cutoff, isa, LongRowSearch::scan)) {
                    return std::move(*edges);
                }
            }
        }
        if (method == FlipSearch::automatic && WordIndex::suits(rows)) method = FlipSearch::word_index;
        if (method == FlipSearch::word_index && WordIndex::fits(rows)) return word_index_edges(rows, cutoff);
        return narrow ? one_word_edges<std::uint32_t>(rows, cutoff, isa) : one_word_edges<std::uint64_t>(rows, cutoff, isa);
    }
    // Longer rows have thousands of flips each: comparing them as the
    // Hamming kernel does mostly costs less.
    if (method == FlipSearch::automatic || method == FlipSearch::blocks) {
        const LongRowSearch way = method == FlipSearch::blocks ? LongRowSearch::blocks : LongRowSearch::automatic;
        if (std::optional<EdgeStorage> edges = long_row_edges(rows, cutoff, isa, way)) return std::move(*edges);
    }
    return narrow ? bitflip_edges_indexed<std::uint32_t>(rows, cutoff) : bitflip_edges_indexed<std::uint64_t>(rows, cutoff);
}

}  // namespace genograph
