// Estimates, from an even sample of the rows, of what a search of byte rows
// will meet: how many compares the block search's groups hold, and how many
// pairs come close enough that the all-pairs scan must look at them one by
// one. The cost models that choose between the two searches take these
// before any row is grouped. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace genograph {

// The rows of the sample that estimates the compares: for the large groups
// that decide against the block search, a few percent off.
inline constexpr std::size_t compare_sample = 512;

// An estimate of the compares within the groups of the blocks of
// byte_block_edges(), positions [bounds[b], bounds[b + 1]) for block b,
// from the groups of an even sample of compare_sample of the `rows` rows
// of `length` bytes at `matrix`.
double sampled_compares(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                        const std::vector<std::size_t>& bounds);

// The fewest rows whose blocks are cut by a sample (block_bounds): below,
// the sample would cost a good share of the search.
inline constexpr std::size_t bounds_sample_from = 8 * compare_sample;

// The longest rows whose blocks are cut by a sample.
inline constexpr std::size_t max_bounds_length = 64;

// Where to cut the `length` positions of the `rows` rows at `matrix` into
// `count` blocks of consecutive positions (count + 1 bounds, first 0, last
// length). Evenly, unless an even sample of the rows says that other
// bounds leave at most 3/4 of the pairs in the blocks' groups: real rows
// are not uniform, and an even cut of receptor CDR3s puts their conserved
// ends (CASS..., ...EQYF) into blocks that hold most rows in a few groups.
// The bounds of least sampled pairs are found over blocks of up to twice
// the even width and at most `widest_allowed` positions, for rows of at most
// max_bounds_length bytes. `row(r)` gives row r, where the rows do not lie
// back to back.
std::vector<std::size_t> block_bounds(const std::function<const std::uint8_t*(std::size_t)>& row, std::size_t rows,
                                      std::size_t length, std::size_t count, std::size_t widest_allowed = max_bounds_length);
inline std::vector<std::size_t> block_bounds(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                                             std::size_t count, std::size_t widest_allowed = max_bounds_length) {
    return block_bounds([&](std::size_t r) { return matrix + r * length; }, rows, length, count, widest_allowed);
}
// The even cut of `length` positions into `count` blocks.
std::vector<std::size_t> even_bounds(std::size_t length, std::size_t count);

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
