// Hamming search over a contiguous byte matrix: every pair of rows whose
// bytes differ in at most `cutoff` positions. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/cpu.hpp"
#include "search/genotypes.hpp"
#include "core/placement.hpp"

namespace genograph {

// The sorted directed edges of the N x L matrix (row r at offset r * L),
// computed with the inner loops of `isa` (which the processor must support).
// Matrices of at most 16 distinct byte values are compared as bit planes,
// 64 positions per word; others byte by byte.
EdgeStorage hamming_edges(ByteMatrix matrix, std::size_t rows, std::size_t length,
                          std::uint64_t cutoff, Isa isa = best_isa());

// The edges of hamming_edges() as `output` asks (each pair once, each
// edge's distance), found by the block searches of bit planes or bytes; or
// nothing where they do not serve (cutoff 0 on rows of more than 16 byte
// values, cutoff L or more, distances of a cutoff above 255) or would cost
// more than the all-pairs scan, so that the caller takes another route.
// Reads the matrix (row r at offset r * L) and does not free it.
std::optional<EdgeStorage> hamming_block_edges(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                                               std::uint64_t cutoff, Isa isa, const PairOutput& output);

}  // namespace genograph
