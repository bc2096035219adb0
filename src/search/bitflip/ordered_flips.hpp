// The neighbours one flip away of a row of at most 24 positions, gathered in
// ascending order of their words, for the searches that write each row's
// neighbours in place. Pure C++.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace genograph {

// The longest rows the word-indexed tables take: 2^24 entries are 64 MiB.
constexpr std::size_t longest_ordered_flips = 24;

// Writes to `out` (room for `length` keys) the keys of the words one flip
// away from `word` that look_up() finds, in ascending order of the words,
// and returns how many. look_up(flipped) returns whether the word is a
// neighbour and its key; its key must be safe to make for every word. The
// flips that clear a bit have smaller words the higher the bit, those that
// set one larger words: the cleared ones go first, highest bit first, then
// the set ones, lowest first, kept apart without branches on the bits.
template <class Key, class LookUp>
[[gnu::always_inline]] inline std::size_t flips_in_word_order(std::uint64_t word, std::size_t length,
                                                              const LookUp& look_up, Key* out) {
    Key cleared[longest_ordered_flips], set[longest_ordered_flips];
    std::size_t clears = 0, sets = 0;
    for (std::size_t p = 0; p < length; ++p) {
        const std::uint64_t bit = (word >> p) & 1u;
        const auto [hit, key] = look_up(word ^ (std::uint64_t{1} << p));
        cleared[clears] = key;
        set[sets] = key;
        clears += static_cast<std::uint64_t>(hit) & bit;
        sets += static_cast<std::uint64_t>(hit) & (bit ^ 1u);
    }
    std::size_t count = 0;
    while (clears > 0) out[count++] = cleared[--clears];
    for (std::size_t k = 0; k < sets; ++k) out[count++] = set[k];
    return count;
}

// As flips_in_word_order(), for the words one or two flips away from
// `word`: `out` needs room for length * (length + 1) / 2 keys. The order of
// w ^ m over the flip masks m follows their highest differing bit b: a mask
// that flips b is the smaller where w has a 1 at b (it clears it). So the
// masks whose highest flip clears a bit come first, highest first, then
// those whose highest flip sets one, lowest first; within each, the masks
// with a second, lower flip that clears a bit (highest first), then the
// single flip, then those with a second flip that sets one (lowest first).
template <class Key, class LookUp>
[[gnu::always_inline]] inline std::size_t pairs_in_word_order(std::uint64_t word, std::size_t length,
                                                              const LookUp& look_up, Key* out) {
    // The positions of the row's 1s, highest first, and of its 0s, lowest first.
    std::uint8_t ones[longest_ordered_flips], zeros[longest_ordered_flips];
    std::size_t one_count = 0, zero_count = 0;
    for (std::size_t p = length; p-- > 0;) {
        ones[one_count] = static_cast<std::uint8_t>(p);
        one_count += (word >> p) & 1u;
    }
    for (std::size_t p = 0; p < length; ++p) {
        zeros[zero_count] = static_cast<std::uint8_t>(p);
        zero_count += ((word >> p) & 1u) ^ 1u;
    }
    std::size_t count = 0;
    auto visit = [&](std::uint64_t variant) __attribute__((always_inline)) {
        const auto [hit, key] = look_up(variant);
        out[count] = key;
        count += static_cast<std::size_t>(hit);
    };
    auto flip = [](std::uint64_t w, std::uint8_t p) { return w ^ (std::uint64_t{1} << p); };
    for (std::size_t i = 0; i < one_count; ++i) {
        const std::uint8_t top = ones[i];
        const std::uint64_t once = flip(word, top);
        for (std::size_t j = i + 1; j < one_count; ++j) visit(flip(once, ones[j]));
        visit(once);
        // The 0s below `top`: all positions below it but its 1s below it.
        const std::size_t zeros_below = top - (one_count - 1 - i);
        for (std::size_t j = 0; j < zeros_below; ++j) visit(flip(once, zeros[j]));
    }
    for (std::size_t i = 0; i < zero_count; ++i) {
        const std::uint8_t top = zeros[i];
        const std::uint64_t once = flip(word, top);
        // The 1s below `top` follow those above it: all positions above it but its 0s above it.
        const std::size_t ones_above = (length - 1 - top) - (zero_count - 1 - i);
        for (std::size_t j = ones_above; j < one_count; ++j) visit(flip(once, ones[j]));
        visit(once);
        for (std::size_t j = 0; j < i; ++j) visit(flip(once, zeros[j]));
    }
    return count;
}

// Whether items[0, count) ascend; if not, sorts them.
template <class Key>
inline void sort_unless_sorted(Key* items, std::size_t count) {
    if (!std::is_sorted(items, items + count)) std::sort(items, items + count);
}

// Sorts items[0, count) ascending by insertion: for the few keys of a row,
// and one compare a key where rows numbered in the order of their words
// found them already in order.
template <class Key>
inline void insertion_sort(Key* items, std::size_t count) {
    for (std::size_t k = 1; k < count; ++k) {
        const Key value = items[k];
        std::size_t to = k;
        for (; to > 0 && items[to - 1] > value; --to) items[to] = items[to - 1];
        items[to] = value;
    }
}

}  // namespace genograph
