// The Hamming kernels as the entry routines call them: all pairs of a byte
// matrix, all pairs of equal-length strings, and the bit-flip fast path for
// 0/1 matrices at cutoff 1 or 2. Interpreter lock held on entry; each
// releases it only around its search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "search/genotypes.hpp"
#include "python/numpy_api.hpp"
#include "python/python.hpp"

namespace genograph {

KernelResult hamming_neighbors_packed(ArrayView view, std::uint64_t cutoff);
KernelResult hamming_neighbors_strings(GenotypeList genotypes, std::uint64_t cutoff);
KernelResult hamming_bitflip_neighbors(ArrayView view, std::uint64_t cutoff);

// For a non-empty list: "genotype at index {i} has length {n}, expected {L}"
// for the first genotype whose length differs from that of genotype 0, or
// nothing when all agree.
std::optional<KernelError> unequal_length(const GenotypeList& genotypes);

// Calls read(first, end) on runs of the view's rows [first, end) that
// cover them all: for a large view on the pool, with the interpreter lock
// still held so that no Python code runs while the entries are read, as
// for a read on this thread (the pool threads touch no Python object);
// else once, on this thread.
void read_in_row_runs(const ArrayView& view, const std::function<void(std::size_t first, std::size_t end)>& read);

}  // namespace genograph
