// Hamming search over a contiguous byte matrix: every pair of rows whose
// bytes differ in at most `cutoff` positions. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace genograph
