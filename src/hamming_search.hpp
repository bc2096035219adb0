// Hamming search over a contiguous byte matrix: every pair of rows whose
// bytes differ in at most `cutoff` positions. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "placement.hpp"

namespace genograph {

// Whether rows a and b are within `cutoff` of each other: compares in blocks
// the compiler vectorises and stops after the first block that passes it.
struct HammingWithin {
    std::size_t length;
    std::uint64_t cutoff;
    bool operator()(const std::uint8_t* a, const std::uint8_t* b) const noexcept;
};

// The sorted directed edges of the N x L matrix (row r at offset r * L).
EdgeStorage hamming_edges(std::vector<std::uint8_t> matrix, std::size_t rows, std::size_t length,
                          std::uint64_t cutoff);

}  // namespace genograph
