// Codon search over a contiguous matrix of amino-acid letters: every pair of
// rows whose summed per-position codon distance is at most the cutoff. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/codon/codon_table.hpp"
#include "core/cpu.hpp"
#include "search/genotypes.hpp"
#include "core/placement.hpp"

namespace genograph {

// Whether two protein rows are within `cutoff`: sums table entries in
// blocks and stops after the first block that passes the cutoff.
struct CodonWithin {
    const std::uint8_t* table;
    std::size_t length;
    std::uint64_t cutoff;

    bool operator()(const std::uint8_t* a, const std::uint8_t* b) const noexcept {
        // Each position adds at most 3: a cutoff of 3 L or more takes every pair.
        if (cutoff / 3 >= length) return true;
        // Low cutoffs end most pairs within a few positions: check often.
        constexpr std::size_t block = 4;
        std::uint64_t s = 0;
        std::size_t p = 0;
        for (; p + block <= length; p += block) {
            unsigned sum = 0;
            for (std::size_t k = 0; k < block; ++k) sum += table[a[p + k] * 256u + b[p + k]];
            s += sum;
            if (s > cutoff) return false;
        }
        for (; p < length; ++p) s += table[a[p] * 256u + b[p]];
        return s <= cutoff;
    }
};

// The budget of row compares past which the block search of the letters
// (codon_block_edges()) costs more than the scan of all pairs with the
// inner loops of `isa`, for the `rows` rows of `length` letters at
// `matrix` (from a sample of which it prices the pairs near each other).
double codon_block_budget(const std::uint8_t* matrix, std::size_t rows, std::size_t length, std::uint64_t cutoff,
                          const std::uint8_t* table, Isa isa);

// The sorted directed edges of the N x L matrix, computed with the inner
// loops of `isa` (which the processor must support); every byte must be an
// amino-acid letter of `table`.
EdgeStorage codon_edges(ByteMatrix matrix, std::size_t rows, std::size_t length,
                        std::uint64_t cutoff, const DistanceTable& table, Isa isa = best_isa());

}  // namespace genograph
