// Estimates, from an even sample of the rows, of what a search of byte rows
// will meet: how many compares the block search's groups hold, and how many
// pairs come close enough that the all-pairs scan must look at them one by
// one. The cost models that choose between the two searches take these
// before any row is grouped. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>

namespace genograph {

// The rows of the sample that estimates the compares: for the large groups
// that decide against the block search, a few percent off.
inline constexpr std::size_t compare_sample = 512;

// An estimate of the compares within the groups of the cutoff + 1 blocks
// of byte_block_edges(), from the groups of an even sample of
// compare_sample of the `rows` rows of `length` bytes at `matrix`.
double sampled_compares(const std::uint8_t* matrix, std::size_t rows, std::size_t length, std::uint64_t cutoff);

// The fewest rows whose cost models take a sample of pairs: below, the
// sample would cost a good share of the search, which costs little either
// way.
inline constexpr std::size_t pair_sample_from = 1024;

// The share of the pairs of an even sample of 64 of the rows whose
// distance over their first `positions` bytes is at most `cutoff`: the
// number of bytes that differ where `table` is null, else the sum of
// table[a * 256 + b] over the positions (a codon distance table).
double sampled_share_within(const std::uint8_t* matrix, std::size_t rows, std::size_t length, std::size_t positions,
                            std::uint64_t cutoff, const std::uint8_t* table);

}  // namespace genograph
