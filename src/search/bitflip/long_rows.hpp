// The bit-flip search of rows longer than one word without looking up every
// flip: the rows go through the searches of the Hamming kernel over one bit
// plane (the block search where the rows fall into small groups agreeing on
// a block of positions, else the all-pairs scan), and the pairs are those of
// bitflip_edges(): 1 <= d <= cutoff, and no row repeated later as the later
// member. Chosen where that costs less than the look-ups, as it does for
// most rows of more than 64 positions, where a row has thousands of flips.
// Pure C++.
#pragma once

#include <cstdint>
#include <optional>

#include "core/cpu.hpp"
#include "core/placement.hpp"
#include "search/bitflip/bitflip_search.hpp"

namespace genograph {

// How long_row_edges() may search: `automatic` by whichever of the block
// search, the all-pairs scan and the look-ups (then nothing is returned) is
// expected to cost least; the others take that way whatever it costs, to
// be checked against each other.
enum class LongRowSearch { automatic, blocks, scan };

// The edges of bitflip_edges() for rows of more than one word (fewer than
// 2^32 - 1 of them) at cutoff 1 or 2; or nothing where looking up every
// flip is expected to cost less. With `scan`, rows of one word too.
std::optional<EdgeStorage> long_row_edges(const BitRows& rows, std::uint64_t cutoff, Isa isa,
                                          LongRowSearch method = LongRowSearch::automatic);

}  // namespace genograph
