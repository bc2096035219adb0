// The row map of the bit-flip search for rows of at most 64 positions, where
// a row is one word, and the look-up of all one- and two-position flips of a
// row in it, one version per instruction set. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/bitflip/bitflip_search.hpp"
#include "core/cpu.hpp"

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

// A direct-address map for short rows: entry w holds one more than the last
// row whose word is w, or 0 when no row has it. A look-up is one load from a
// table of 2^L entries, which is worth it when that is not much more than a
// hash table of the rows would take.
class WordIndex {
public:
    // The longest rows it takes: 2^24 entries are 64 MiB.
    static constexpr std::size_t max_length = 24;

    // Whether it can hold these rows: at most max_length positions and row
    // indices below 2^32 - 1.
    static bool fits(const BitRows& rows) noexcept;

    // Whether it is the better map for these rows: it fits them, and 2^L is
    // at most four entries per row (or 2^12 for few rows).
    static bool suits(const BitRows& rows) noexcept;
    static bool suits(std::size_t rows, std::size_t length) noexcept;

    // Filled on the pool.
    explicit WordIndex(const BitRows& rows);
    const std::uint32_t* entries() const noexcept { return entries_.data(); }

private:
    std::vector<std::uint32_t> entries_;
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
