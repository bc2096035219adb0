// The first pass of a compare within a group of byte rows, for the vector
// units: row a against a run of consecutive rows, the bytes that differ
// counted a whole register of words at a time (a compare of bytes into a
// mask, and one count of its bits), instead of word by word. The rows that
// come within the cutoff are listed; what is kept of them stays with the
// caller. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cpu.hpp"

namespace genograph {

// Compares row a (`chunks` words) with the `count` rows at `rows`, one after
// the other `chunks` words apart, and writes to `hits`, ascending, first + k
// for each row k that differs from a in at most `cutoff` bytes; returns how
// many it wrote. Bytes past a row's length must be equal in every row (the
// padding is zero).
using ByteCandidates = std::size_t (*)(const std::uint64_t* a, const std::uint64_t* rows, std::size_t count,
                                       std::size_t chunks, std::uint64_t cutoff, std::uint32_t first,
                                       std::uint32_t* hits);

// The longest rows, in words, whose differing bytes fit the bits of one
// 64-bit mark.
constexpr std::size_t short_byte_chunks = 8;

// The scanner of `isa` for rows of `chunks` words, more than
// short_byte_chunks (shorter rows take short_byte_candidates()), or null
// without a vector unit.
ByteCandidates byte_candidates(Isa isa, std::size_t chunks) noexcept;

// As ByteCandidates for rows of 2 to short_byte_chunks words, and for each
// row listed, its marks to `marks`: bit p set where byte p differs from a.
// The caller then needs no second look at the pair's words.
using ShortByteCandidates = std::size_t (*)(const std::uint64_t* a, const std::uint64_t* rows, std::size_t count,
                                            std::size_t chunks, std::uint64_t cutoff, std::uint32_t first,
                                            std::uint32_t* hits, std::uint64_t* marks);

// The scanner of `isa` for rows of `chunks` words with marks, or null where
// there is none (no vector unit, rows of one word or of more than
// short_byte_chunks).
ShortByteCandidates short_byte_candidates(Isa isa, std::size_t chunks) noexcept;

}  // namespace genograph
