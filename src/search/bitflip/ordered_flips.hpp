// The neighbours one flip away of a row of at most 24 positions, gathered in
// ascending order of their words, for the searches that write each row's
// neighbours in place. Pure C++.
#pragma once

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
