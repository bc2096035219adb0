#include "hamming_search.hpp"

#include <utility>

#include "all_pairs.hpp"

namespace genograph {

bool HammingWithin::operator()(const std::uint8_t* a, const std::uint8_t* b) const noexcept {
    // Every pair is within a cutoff of L or more: no position need be read.
    if (cutoff >= length) return true;
    constexpr std::size_t block = 32;
    std::uint64_t d = 0;
    std::size_t p = 0;
    for (; p + block <= length; p += block) {
        unsigned differing = 0;
        for (std::size_t k = 0; k < block; ++k) differing += a[p + k] != b[p + k];
        d += differing;
        if (d > cutoff) return false;
    }
    for (; p < length; ++p) d += a[p] != b[p];
    return d <= cutoff;
}

EdgeStorage hamming_edges(std::vector<std::uint8_t> matrix, std::size_t rows, std::size_t length,
                          std::uint64_t cutoff) {
    const HammingWithin within{length, cutoff};
    return all_pairs_edges(std::move(matrix), rows, length, static_cast<double>(length) / 16.0 + 1.0, within);
}

}  // namespace genograph
