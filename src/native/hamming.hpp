// The Hamming kernels of `_native`: all pairs of a byte matrix, all pairs of
// equal-length strings, and the bit-flip fast path for 0/1 matrices at
// cutoff 1 or 2. Each is called with the interpreter lock held, checks and
// copies its input under it, runs its search through `unlocked` and returns
// the sorted edges or the error that refused the input. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/errors.hpp"
#include "core/placement.hpp"
#include "core/run_unlocked.hpp"
#include "search/byte_grid.hpp"
#include "search/genotypes.hpp"

namespace genograph {

Outcome<EdgeStorage> hamming_neighbors_packed(const ByteGrid& grid, std::uint64_t cutoff, RunUnlocked unlocked);
Outcome<EdgeStorage> hamming_neighbors_strings(GenotypeList genotypes, std::uint64_t cutoff, RunUnlocked unlocked);
Outcome<EdgeStorage> hamming_bitflip_neighbors(const ByteGrid& grid, std::uint64_t cutoff, RunUnlocked unlocked);

// For a non-empty list: the error for the first genotype whose length
// differs from that of genotype 0, or nothing when all agree.
std::optional<InputError> unequal_length(const GenotypeList& genotypes);

// Calls read(first, end) on runs of the grid's rows [first, end) that cover
// them all: for a large grid on the pool, with the interpreter lock still
// held so that no Python code runs while the entries are read, as for a
// read on this thread (the pool threads touch no Python object); else once,
// on this thread.
void read_in_row_runs(const ByteGrid& grid, const std::function<void(std::size_t first, std::size_t end)>& read);

}  // namespace genograph
