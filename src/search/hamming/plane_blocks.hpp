// The Hamming path's block search for rows recoded as bit planes:
// the positions are cut into cutoff + 1 blocks of consecutive positions, and
// two rows within the cutoff differ in at most cutoff of them, so they agree
// exactly on at least one block. Rows are grouped by each block's value (its
// positions' bits in every plane) and compared only within their groups,
// each pair counted at the first block it agrees on. In clouds of mutants
// most rows of a cloud share most blocks with their ancestor and with few
// others, so this takes a small part of the all-pairs compares. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/cpu.hpp"
#include "search/block_pairs.hpp"
#include "search/hamming/hamming_match.hpp"
#include "core/placement.hpp"

namespace genograph {

// The edges of the Hamming search (every pair with d <= cutoff, equal rows
// included) of the rows of `m`, each `length` positions long, for
// 1 <= cutoff < length and fewer than 2^32 - 1 rows; or nothing when the
// groups would take more than `budget` row compares (found out after
// grouping, before comparing any). Rows too long for cutoff + 1 blocks of
// at most 64 bits over all planes are cut into more blocks. Once the groups are taken, `m` is not read
// again and `release` (if given) is called, so that the caller can free it
// before the result is allocated. With PairRule::flips (0/1 rows, one
// plane), the pairs are those of bitflip_edges() instead: 1 <= d <= cutoff,
// and no row repeated later as the later member. `output` asks for each
// pair once and for the distances (cutoffs below 256).
// Block b covers positions [bounds[b], bounds[b + 1]) when `bounds` is
// given (plane_block_count() blocks of at most 64 / planes positions, as
// block_bounds() cuts them from the rows' bytes), else the blocks are even.
std::optional<EdgeStorage> plane_block_edges(const PlaneMatrix& m, std::size_t length, std::uint64_t cutoff,
                                             Isa isa, double budget, const std::function<void()>& release = {},
                                             PairRule rule = PairRule::hamming, const PairOutput& output = {},
                                             const std::vector<std::size_t>& bounds = {});

// The blocks of plane_block_edges(): cutoff + 1, or as many more as keep
// each block's bits within a 64-bit key.
std::size_t plane_block_count(std::size_t length, std::uint64_t cutoff, std::size_t planes);

}  // namespace genograph
