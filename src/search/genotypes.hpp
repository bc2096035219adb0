// The converted `genotypes` argument: the UTF-8 encodings of the caller's
// strings, back to back in one buffer. When all have the same length the
// buffer already is the genotype matrix, so the searches need no second copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/memory.hpp"

namespace genograph {

// N x L bytes, row r at offsets r * L to r * L + L - 1.
using ByteMatrix = std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>;

struct GenotypeList {
    ByteMatrix bytes;
    std::vector<std::size_t> ends;  // ends[i]: one past the last byte of genotype i

    std::size_t size() const noexcept { return ends.size(); }
    std::size_t length(std::size_t i) const noexcept { return ends[i] - (i == 0 ? 0 : ends[i - 1]); }
};

}  // namespace genograph
