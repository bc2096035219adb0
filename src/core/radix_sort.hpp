// The one sort of the core: a stable least-significant-digit radix sort of
// 64-bit keys by a field of their bits. It groups the rows of a block search
// by key and sorts each stretch of the result in the placement.
#pragma once

#include <cstddef>
#include <cstdint>

namespace genograph {

// Sorts the `count` keys at `keys` by their bits [low, low + bits), stably
// (keys equal in those bits keep their order), using the `count` slots at
// `spare`; returns where the sorted keys are: `keys` or `spare`. A pass reads
// and writes every key and clears and sums a count per digit value, and the
// counts of every pass come from one read of the keys: the digit width (at
// most 12 bits) is the one of least cost for this many keys. bits = 0 sorts
// nothing.
std::uint64_t* radix_sort(std::uint64_t* keys, std::uint64_t* spare, std::size_t count, unsigned low, unsigned bits);

}  // namespace genograph
