// The row map of the bit-flip search for rows of at most 64 positions, where
// a row is one word, and the look-up of all one- and two-position flips of a
// row in it, one version per instruction set. Pure C++.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/bitflip/bitflip_search.hpp"
#include "search/bitflip/ordered_flips.hpp"
#include "core/cpu.hpp"
#include "core/memory.hpp"
#include "core/pool.hpp"

namespace genograph {

// Open addressing over buckets of 8 slots (one cache line of keys), at most
// half full, probing bucket after bucket. The keys are the row words
// themselves, in an array of their own; the row indices beside them are read
// only on a match. A bucket fills from its first slot, and empty slots hold a
// word that no row has, so a look-up that meets a bucket with an empty last
// slot can stop there: one cache line and one 8-way compare, almost always.
struct WordTable {
    static constexpr std::size_t slots = 8;
    const std::uint64_t* keys;  // bucket b at [b * slots, (b + 1) * slots)
    const std::uint64_t* rows;
    std::size_t mask;           // buckets - 1
    unsigned shift;
    std::uint64_t empty;

    // Fibonacci hashing: the top bits of the product pick the home bucket.
    static constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ull;
    std::size_t home(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key * multiplier) >> shift) & mask;
    }
};

// Built once, on one thread, before the scan; only read during it. A later
// row with the same bits replaces the stored index, so each word maps to the
// last row holding it.
class WordMap {
public:
    explicit WordMap(const BitRows& rows);
    WordTable table() const noexcept { return WordTable{keys_.data(), rows_.data(), mask_, shift_, empty_}; }

private:
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint64_t> rows_;
    std::size_t mask_ = 0;
    unsigned shift_ = 0;
    std::uint64_t empty_ = 0;
};

// Fills a table of 2^length entries (storage unset) on the pool so that
// entry w holds one more than a row whose word is w, or 0 when no row has
// it: cleared, then each row's id + 1 stored at its word, then a pass that
// checks that every row kept its entry; plain stores and loads, whose cache
// misses overlap, where a compare-and-swap a row would wait for each
// entry's line in turn. Returns whether all rows differ. Where some do not
// and `last_wins`, each entry is then raised to the last row with its word.
// word_of(r) is row r's word, below 2^length.
template <class WordOf>
bool fill_word_table(std::uint32_t* entries, std::size_t length, std::size_t rows, const WordOf& word_of,
                     bool last_wins) {
    const std::size_t size = std::size_t{1} << length;
    // Cleared on the pool, so that the threads share the faults of its fresh pages.
    constexpr std::size_t entries_per_task = 1 << 18;
    pool::run((size + entries_per_task - 1) / entries_per_task, [&](std::size_t t) {
        std::fill(entries + t * entries_per_task, entries + std::min(size, (t + 1) * entries_per_task),
                  std::uint32_t{0});
    });
    constexpr std::size_t rows_per_task = 1 << 14;
    const std::size_t tasks = (rows + rows_per_task - 1) / rows_per_task;
    auto for_rows = [&](const auto& visit) {
        pool::run(tasks, [&](std::size_t t) {
            for (std::size_t r = t * rows_per_task; r < std::min(rows, (t + 1) * rows_per_task); ++r) {
                if (!visit(r, std::atomic_ref<std::uint32_t>(entries[word_of(r)]))) return;
            }
        });
    };
    for_rows([](std::size_t r, std::atomic_ref<std::uint32_t> entry) {
        entry.store(static_cast<std::uint32_t>(r + 1), std::memory_order_relaxed);
        return true;
    });
    std::atomic<bool> repeated{false};
    for_rows([&](std::size_t r, std::atomic_ref<std::uint32_t> entry) {
        if (entry.load(std::memory_order_relaxed) == r + 1) return true;
        repeated.store(true, std::memory_order_relaxed);
        return false;
    });
    if (!repeated.load()) return true;
    if (last_wins) {
        for_rows([](std::size_t r, std::atomic_ref<std::uint32_t> entry) {
            const auto value = static_cast<std::uint32_t>(r + 1);
            std::uint32_t seen = entry.load(std::memory_order_relaxed);
            while (seen < value && !entry.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
            }
            return true;
        });
    }
    return false;
}

// A direct-address map for short rows: entry w holds one more than the last
// row whose word is w, or 0 when no row has it. A look-up is one load from a
// table of 2^L entries, which is worth it when that is not much more than a
// hash table of the rows would take.
class WordIndex {
public:
    // The longest rows it takes.
    static constexpr std::size_t max_length = longest_ordered_flips;

    // Whether it can hold these rows: at most max_length positions and row
    // indices below 2^32 - 1.
    static bool fits(const BitRows& rows) noexcept;

    // Whether it is the better map for these rows: it fits them, and 2^L is
    // at most four entries per row (or 2^12 for few rows).
    static bool suits(const BitRows& rows) noexcept;
    static bool suits(std::size_t rows, std::size_t length) noexcept;

    // Filled on the pool (fill_word_table).
    explicit WordIndex(const BitRows& rows);
    const std::uint32_t* entries() const noexcept { return entries_.data(); }
    // Whether all rows differ.
    bool distinct() const noexcept { return distinct_; }

private:
    LargeVector<std::uint32_t> entries_;
    bool distinct_ = true;
};

// How many variants a row has: `length` single flips, plus all pairs of
// positions when `pairs`.
std::size_t variant_count(std::size_t length, bool pairs) noexcept;

// Writes to `hits` (room for variant_count(length, pairs)) the rows j > after
// found for the variants of `word`, in no particular order, and returns how
// many.
using VariantFinder = std::size_t (*)(const WordTable& table, std::uint64_t word, std::size_t length, bool pairs,
                                      std::uint64_t after, std::uint64_t* hits);
VariantFinder variant_finder(Isa isa) noexcept;

}  // namespace genograph
