// The Hamming kernels as the entry routines call them: all pairs of a byte
// matrix, all pairs of equal-length strings, and the bit-flip fast path for
// 0/1 matrices at cutoff 1 or 2. Interpreter lock held on entry; each
// releases it only around its search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "genotypes.hpp"
#include "numpy_api.hpp"
#include "python.hpp"

namespace genograph {

KernelResult hamming_neighbors_packed(ArrayView view, std::uint64_t cutoff);
KernelResult hamming_neighbors_strings(GenotypeList genotypes, std::uint64_t cutoff);
KernelResult hamming_bitflip_neighbors(ArrayView view, std::uint64_t cutoff);

// For a non-empty list: "genotype at index {i} has length {n}, expected {L}"
// for the first genotype whose length differs from that of genotype 0, or
// nothing when all agree.
std::optional<KernelError> unequal_length(const GenotypeList& genotypes);

}  // namespace genograph
