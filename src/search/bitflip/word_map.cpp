#include "search/bitflip/word_map.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

#include "core/isa.hpp"
#include "core/pool.hpp"

namespace genograph {
namespace {

// A word that is no row: one with a bit past the row length, or for rows of
// exactly 64 positions the first of 0, 1, 2, ... that no row holds (there
// are fewer rows than words, so one is always free).
std::uint64_t unused_word(const BitRows& rows) {
    if (rows.length() < 64) return ~std::uint64_t{0};
    std::vector<std::uint64_t> words(rows.rows());
    for (std::size_t r = 0; r < rows.rows(); ++r) words[r] = rows.row(r)[0];
    std::sort(words.begin(), words.end());
    std::uint64_t candidate = 0;
    for (const std::uint64_t w : words) {
        if (w == candidate) ++candidate;
        else if (w > candidate) break;
    }
    return candidate;
}

constexpr std::uint64_t absent = ~std::uint64_t{0};

// The row holding `key`, or absent. The 8-way compare is written without
// branches so that each instruction-set version below vectorises it.
__attribute__((always_inline)) inline std::uint64_t find_word(const WordTable& t, std::size_t bucket,
                                                               std::uint64_t key) noexcept {
    for (;; bucket = (bucket + 1) & t.mask) {
        const std::uint64_t* keys = t.keys + bucket * WordTable::slots;
        unsigned match = 0;
        for (std::size_t s = 0; s < WordTable::slots; ++s) match |= static_cast<unsigned>(keys[s] == key) << s;
        if (match != 0) return t.rows[bucket * WordTable::slots + static_cast<std::size_t>(std::countr_zero(match))];
        if (keys[WordTable::slots - 1] == t.empty) return absent;
    }
}

// Variants go in batches whose home buckets are computed and prefetched
// before any is probed, so that the cache misses of a batch overlap.
__attribute__((always_inline)) inline std::size_t find_variants_body(const WordTable& t, std::uint64_t word,
                                                                      std::size_t length, bool pairs,
                                                                      std::uint64_t after, std::uint64_t* hits) {
    constexpr std::size_t batch = 16;
    std::uint64_t keys[batch];
    std::size_t buckets[batch];
    std::size_t pending = 0, found = 0;
    auto flush = [&] {
        for (std::size_t k = 0; k < pending; ++k) {
            const std::uint64_t j = find_word(t, buckets[k], keys[k]);
            if (j != absent && j > after) hits[found++] = j;
        }
        pending = 0;
    };
    auto add = [&](std::uint64_t key) {
        buckets[pending] = t.home(key);
        __builtin_prefetch(t.keys + buckets[pending] * WordTable::slots);
        keys[pending] = key;
        if (++pending == batch) flush();
    };
    for (std::size_t p = 0; p < length; ++p) {
        const std::uint64_t flipped = word ^ (std::uint64_t{1} << p);
        add(flipped);
        if (pairs) {
            for (std::size_t q = p + 1; q < length; ++q) add(flipped ^ (std::uint64_t{1} << q));
        }
    }
    flush();
    return found;
}

std::size_t find_variants_scalar(const WordTable& t, std::uint64_t word, std::size_t length, bool pairs,
                                 std::uint64_t after, std::uint64_t* hits) {
    return find_variants_body(t, word, length, pairs, after, hits);
}

#if GENOGRAPH_X86

GENOGRAPH_AVX2 std::size_t find_variants_avx2(const WordTable& t, std::uint64_t word, std::size_t length, bool pairs,
                                              std::uint64_t after, std::uint64_t* hits) {
    return find_variants_body(t, word, length, pairs, after, hits);
}

GENOGRAPH_AVX512 std::size_t find_variants_avx512(const WordTable& t, std::uint64_t word, std::size_t length,
                                                  bool pairs, std::uint64_t after, std::uint64_t* hits) {
    return find_variants_body(t, word, length, pairs, after, hits);
}

#endif  // GENOGRAPH_X86

}  // namespace

WordMap::WordMap(const BitRows& rows) {
    std::size_t buckets = 2;
    while (buckets * WordTable::slots < 2 * rows.rows()) buckets *= 2;  // at most half full
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(buckets));
    mask_ = buckets - 1;
    empty_ = unused_word(rows);
    keys_.assign(buckets * WordTable::slots, empty_);
    rows_.assign(buckets * WordTable::slots, 0);
    const WordTable t = table();
    for (std::size_t r = 0; r < rows.rows(); ++r) {
        const std::uint64_t key = rows.row(r)[0];
        // The first slot holding the key (a later row replaces the index) or
        // the first empty one, bucket after bucket from the home bucket.
        std::size_t s = t.home(key) * WordTable::slots;
        while (keys_[s] != empty_ && keys_[s] != key) s = (s + 1) & (keys_.size() - 1);
        keys_[s] = key;
        rows_[s] = r;
    }
}

bool WordIndex::fits(const BitRows& rows) noexcept {
    return rows.length() <= max_length && rows.rows() < std::numeric_limits<std::uint32_t>::max();
}

bool WordIndex::suits(const BitRows& rows) noexcept { return suits(rows.rows(), rows.length()); }

bool WordIndex::suits(std::size_t rows, std::size_t length) noexcept {
    if (length > max_length || rows >= std::numeric_limits<std::uint32_t>::max()) return false;
    const std::size_t entries = std::size_t{1} << length;
    return entries <= std::max<std::size_t>(4 * rows, std::size_t{1} << 12);
}

WordIndex::WordIndex(const BitRows& rows) : entries_(std::size_t{1} << rows.length()) {
    distinct_ = fill_word_table(entries_.data(), rows.length(), rows.rows(),
                                [&](std::size_t r) { return rows.row(r)[0]; }, true);
}

std::size_t variant_count(std::size_t length, bool pairs) noexcept {
    return length + (pairs ? length * (length - (length > 0)) / 2 : 0);
}

VariantFinder variant_finder([[maybe_unused]] Isa isa) noexcept {
#if GENOGRAPH_X86
    switch (isa) {
        case Isa::avx512: return find_variants_avx512;
        case Isa::avx2: return find_variants_avx2;
        case Isa::scalar: break;
    }
#endif
    return find_variants_scalar;
}

}  // namespace genograph
