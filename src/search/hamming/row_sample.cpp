#include "search/hamming/row_sample.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "search/hamming/nonzero_bytes.hpp"

namespace genograph {
namespace {

// The rows of the sample whose pairs are measured: 2,016 pairs, about 10
// microseconds, and enough to tell a share of 1% (where the near pairs
// begin to count) from none.
constexpr std::size_t pair_sample = 64;

// The bytes in which a and b differ over their first `positions`, a word at
// a time, or some number past `cutoff` once that is certain.
std::uint64_t differing_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t positions,
                              std::uint64_t cutoff) noexcept {
    std::uint64_t d = 0;
    std::size_t p = 0;
    for (; p + 8 <= positions && d <= cutoff; p += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + p, 8);
        std::memcpy(&y, b + p, 8);
        d += static_cast<std::uint64_t>(std::popcount(nonzero_bytes(x ^ y)));
    }
    if (d <= cutoff && p < positions) {
        std::uint64_t x = 0, y = 0;
        std::memcpy(&x, a + p, positions - p);
        std::memcpy(&y, b + p, positions - p);
        d += static_cast<std::uint64_t>(std::popcount(nonzero_bytes(x ^ y)));
    }
    return d;
}

// The sum of table[a[p] * 256 + b[p]] over the first `positions`, or some
// number past `cutoff` once that is certain.
std::uint64_t table_sum(const std::uint8_t* a, const std::uint8_t* b, std::size_t positions, std::uint64_t cutoff,
                        const std::uint8_t* table) noexcept {
    std::uint64_t d = 0;
    for (std::size_t p = 0; p < positions && d <= cutoff; ++p) d += table[a[p] * 256u + b[p]];
    return d;
}

}  // namespace

// A group of g rows has about g * s / n of them in a sample of s, so its
// pairs come out (s / n)^2 of its own.
double sampled_compares(const std::uint8_t* matrix, std::size_t n, std::size_t length, std::uint64_t cutoff) {
    const std::size_t s = std::min(n, compare_sample);
    if (s < 2) return 0;
    const std::size_t count = static_cast<std::size_t>(cutoff) + 1;
    std::vector<std::uint64_t> keys(s);
    double pairs = 0;
    for (std::size_t b = 0; b < count; ++b) {
        const std::size_t begin = length * b / count, end = length * (b + 1) / count;
        for (std::size_t k = 0; k < s; ++k) {
            const std::uint8_t* row = matrix + (k * n / s) * length;
            std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over the block's bytes
            for (std::size_t p = begin; p < end; ++p) h = (h ^ row[p]) * 0x100000001B3ull;
            keys[k] = h;
        }
        std::sort(keys.begin(), keys.end());
        for (std::size_t k = 0, run = 1; k < s; ++k, ++run) {
            if (k + 1 == s || keys[k + 1] != keys[k]) {
                pairs += 0.5 * static_cast<double>(run) * static_cast<double>(run - 1);
                run = 0;
            }
        }
    }
    const double scale = static_cast<double>(n) / static_cast<double>(s);
    return pairs * scale * scale;
}

double sampled_share_within(const std::uint8_t* matrix, std::size_t n, std::size_t length, std::size_t positions,
                            std::uint64_t cutoff, const std::uint8_t* table) {
    const std::size_t s = std::min(n, pair_sample);
    if (s < 2) return 0;
    positions = std::min(positions, length);
    std::size_t within = 0;
    for (std::size_t x = 0; x < s; ++x) {
        const std::uint8_t* a = matrix + (x * n / s) * length;
        for (std::size_t y = x + 1; y < s; ++y) {
            const std::uint8_t* b = matrix + (y * n / s) * length;
            const std::uint64_t d = table == nullptr ? differing_bytes(a, b, positions, cutoff)
                                                     : table_sum(a, b, positions, cutoff, table);
            within += d <= cutoff;
        }
    }
    return static_cast<double>(within) / (0.5 * static_cast<double>(s) * static_cast<double>(s - 1));
}

}  // namespace genograph
