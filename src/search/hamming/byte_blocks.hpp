// The block search of the Hamming kernel for rows of any byte values: the
// positions are cut into cutoff + 1 blocks of consecutive positions, and two
// rows within the cutoff differ in at most cutoff of them, so they agree
// exactly on at least one block. Rows are grouped by a hash of each block's
// bytes and compared byte by byte only within their groups, each pair
// counted at the first block it agrees on. So the cost follows the pairs
// near each other, not the size of the alphabet: twenty amino acids cost
// what four nucleotides do. The codon search takes the same blocks, its
// distance being at least the number of letters that differ. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/cpu.hpp"
#include "core/placement.hpp"

namespace genograph {

// The edges of the Hamming search (every pair with d <= cutoff, equal rows
// included) of the `rows` rows at `matrix`, row r at offset r * length, for
// 1 <= cutoff < length and fewer than 2^32 - 1 rows; or nothing when the
// groups would take more than `budget` row compares (found out after
// grouping, before comparing any). Once the groups are taken, `matrix` is
// not read again and `release` (if given) is called, so that the caller can
// free it before the result is allocated. `output` asks for each pair once
// and for the distances (cutoffs below 256).
std::optional<EdgeStorage> byte_block_edges(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                                            std::uint64_t cutoff, Isa isa, double budget,
                                            const std::function<void()>& release = {},
                                            const PairOutput& output = {});

// The edges of the codon search (every pair whose codon distance, summed
// from `table` as codon_edges() sums it, is within the cutoff) by the same
// blocks: letters that differ add at least 1 each, so a pair within the
// cutoff differs in at most cutoff letters and agrees on one of cutoff + 1
// blocks; the pairs within the cutoff in letters are summed over the
// letters where they differ. Every byte must be a letter of `table`; the
// rest as byte_block_edges(), the distances kept the codon distances.
std::optional<EdgeStorage> codon_block_edges(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                                             std::uint64_t cutoff, const std::uint8_t* table, Isa isa,
                                             double budget, const std::function<void()>& release = {},
                                             const PairOutput& output = {});

// The budget of row compares past which byte_block_edges() costs more than
// comparing all pairs of the `rows` rows at `matrix` with the byte matcher
// of `isa`: a compare within a group reads a row's words and checks the
// blocks, a pair of the all-pairs scan costs a share of a vector step of
// 32 bytes, and more where it is within the cutoff (priced from a sample).
double byte_block_budget(const std::uint8_t* matrix, std::size_t rows, std::size_t length, std::uint64_t cutoff,
                         Isa isa);

}  // namespace genograph
