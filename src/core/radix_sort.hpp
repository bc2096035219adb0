// The one sort of the core: a stable least-significant-digit radix sort of
// 64-bit keys by a field of their bits. It groups the rows of a block search
// by key and sorts each stretch of the result in the placement.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace genograph {
namespace radix_detail {

// From this many keys on (out of the core's cache), the digits of every
// pass are counted in one read.
constexpr std::size_t one_read_keys = std::size_t{1} << 15;

// The number of passes of least cost for sorting `count` keys by `bits`
// bits, digits of at most 12 bits: a pass reads and writes every key and
// clears and sums a count per digit value.
inline unsigned radix_passes(std::size_t count, unsigned bits) {
    unsigned passes = std::max(1u, (bits + 11) / 12);
    auto cost = [&](unsigned p) {
        const unsigned width = (bits + p - 1) / p;
        return static_cast<double>(p) * (2.0 * static_cast<double>(count) + static_cast<double>(std::size_t{1} << width));
    };
    for (unsigned p = passes + 1; p <= std::max(1u, bits); ++p) {
        if (cost(p) < cost(passes)) passes = p;
    }
    return passes;
}

// Keys that stay in the cache, counted pass by pass in a table on the
// stack: faster here than one read for all passes.
inline std::uint64_t* radix_sort_few(std::uint64_t* keys, std::uint64_t* spare, std::size_t count, unsigned low,
                                     unsigned bits) {
    const unsigned passes = radix_passes(count, bits);
    const unsigned digit = (bits + passes - 1) / passes;
    std::size_t slot[std::size_t{1} << 12];
    const std::uint64_t mask = (std::uint64_t{1} << digit) - 1;
    for (unsigned at = low; at < low + bits; at += digit) {
        std::fill(slot, slot + (std::size_t{1} << digit), std::size_t{0});
        for (std::size_t k = 0; k < count; ++k) ++slot[(keys[k] >> at) & mask];
        std::size_t total = 0;
        for (std::size_t d = 0; d <= mask; ++d) total += std::exchange(slot[d], total);
        for (std::size_t k = 0; k < count; ++k) spare[slot[(keys[k] >> at) & mask]++] = keys[k];
        std::swap(keys, spare);
    }
    return keys;
}

// Keys that outgrow the cache: the digits of every pass counted in one read.
std::uint64_t* radix_sort_many(std::uint64_t* keys, std::uint64_t* spare, std::size_t count, unsigned low,
                               unsigned bits);

}  // namespace radix_detail

// Sorts the `count` keys at `keys` by their bits [low, low + bits), stably
// (keys equal in those bits keep their order), using the `count` slots at
// `spare`; returns where the sorted keys are: `keys` or `spare`. The digit
// width (at most 12 bits) is the one of least cost for this many keys
// (radix_passes). bits = 0 sorts nothing. Inline: a short sort (a stretch
// of the placement) is faster compiled into its caller.
inline std::uint64_t* radix_sort(std::uint64_t* keys, std::uint64_t* spare, std::size_t count, unsigned low,
                                 unsigned bits) {
    if (bits == 0 || count < 2) return keys;
    if (count < radix_detail::one_read_keys) return radix_detail::radix_sort_few(keys, spare, count, low, bits);
    return radix_detail::radix_sort_many(keys, spare, count, low, bits);
}

}  // namespace genograph
