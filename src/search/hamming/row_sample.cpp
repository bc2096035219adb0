#include "search/hamming/row_sample.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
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

// Counts equal keys among the (at most compare_sample) keys of a block, one
// block at a time: an open-addressed table of four slots a key, cleared between
// blocks, is some ten times faster than sorting each block's keys.
class EqualKeys {
public:
    void clear() noexcept {
        std::fill(std::begin(keys_), std::end(keys_), std::uint64_t{0});
        pairs_ = 0;
    }
    void add(std::uint64_t key) noexcept {
        key |= 1;  // 0 marks an empty slot
        std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - slot_bits));
        while (keys_[slot] != 0 && keys_[slot] != key) slot = (slot + 1) & (slots - 1);
        if (keys_[slot] == 0) {
            keys_[slot] = key;
            counts_[slot] = 0;
        }
        pairs_ += counts_[slot]++;
    }
    // The pairs of equal keys added since clear().
    std::uint64_t pairs() const noexcept { return pairs_; }

private:
    static constexpr unsigned slot_bits = std::bit_width(4 * compare_sample - 1);
    static constexpr std::size_t slots = std::size_t{1} << slot_bits;
    std::uint64_t keys_[slots];
    std::uint32_t counts_[slots];
    std::uint64_t pairs_ = 0;
};

// The FNV-1a hash of one more byte: the blocks of the sample are told
// apart by these 64-bit hashes of their bytes.
constexpr std::uint64_t fnv_basis = 0xCBF29CE484222325ull;
inline std::uint64_t fnv_step(std::uint64_t h, std::uint8_t byte) noexcept { return (h ^ byte) * 0x100000001B3ull; }

// The pairs of `rows` sample rows (row k at row(k)) that agree on positions
// [begin, end), counted in `counter`.
template <class Row>
double agreeing_pairs(EqualKeys& counter, std::size_t rows, std::size_t begin, std::size_t end, Row&& row) {
    counter.clear();
    for (std::size_t k = 0; k < rows; ++k) {
        const std::uint8_t* bytes = row(k);
        std::uint64_t h = fnv_basis;
        for (std::size_t p = begin; p < end; ++p) h = fnv_step(h, bytes[p]);
        counter.add(h);
    }
    return static_cast<double>(counter.pairs());
}

}  // namespace

std::vector<std::size_t> even_bounds(std::size_t length, std::size_t count) {
    std::vector<std::size_t> bounds(count + 1);
    for (std::size_t b = 0; b <= count; ++b) bounds[b] = length * b / count;
    return bounds;
}

// A group of g rows has about g * s / n of them in a sample of s, so its
// pairs come out (s / n)^2 of its own.
double sampled_compares(const std::uint8_t* matrix, std::size_t n, std::size_t length,
                        const std::vector<std::size_t>& bounds) {
    const std::size_t s = std::min(n, compare_sample);
    if (s < 2) return 0;
    auto counter = std::make_unique<EqualKeys>();
    double pairs = 0;
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
        pairs += agreeing_pairs(*counter, s, bounds[b], bounds[b + 1],
                                [&](std::size_t k) { return matrix + (k * n / s) * length; });
    }
    const double scale = static_cast<double>(n) / static_cast<double>(s);
    return pairs * scale * scale;
}

std::vector<std::size_t> block_bounds(const std::function<const std::uint8_t*(std::size_t)>& row, std::size_t n,
                                      std::size_t length, std::size_t count, std::size_t widest_allowed) {
    std::vector<std::size_t> even = even_bounds(length, count);
    if (n < bounds_sample_from || count < 2 || count >= length || length > max_bounds_length) return even;
    const std::size_t widest = std::min({length - count + 1, 2 * ((length + count - 1) / count), widest_allowed});
    const std::size_t s = compare_sample;
    // The sample's rows side by side, and the values they hold.
    std::vector<std::uint8_t> sample(s * length);
    for (std::size_t k = 0; k < s; ++k) std::memcpy(&sample[k * length], row(k * n / s), length);
    bool seen[256] = {};
    for (const std::uint8_t byte : sample) seen[byte] = true;
    const double values = static_cast<double>(std::count(std::begin(seen), std::end(seen), true));
    // The pairs of the sample that agree on positions [a, a + w), and at
    // least as many as rows of that many values drawn uniformly would give,
    // so that a block too narrow for the sample to see its pairs is not
    // taken for one without.
    const double sample_pairs = 0.5 * static_cast<double>(s) * static_cast<double>(s - 1);
    auto counter = std::make_unique<EqualKeys>();
    // Blocks of even widths whose groups hold much the same numbers of
    // pairs leave little to gain, as in clouds of mutants, where rows near
    // each other agree on every block: the search for other bounds, some
    // ten times the cost of this, is then left out.
    double fewest = std::numeric_limits<double>::infinity(), most = 0, even_pairs = 0;
    for (std::size_t b = 0; b < count; ++b) {
        const double agreeing = agreeing_pairs(*counter, s, even[b], even[b + 1],
                                               [&](std::size_t k) { return sample.data() + k * length; });
        const double pairs =
            std::max(agreeing, sample_pairs * std::pow(values, -static_cast<double>(even[b + 1] - even[b])));
        fewest = std::min(fewest, pairs);
        most = std::max(most, pairs);
        even_pairs += pairs;
    }
    // Nor is there much to gain where the even blocks' groups hold fewer
    // compares than there are rows.
    const double scale = static_cast<double>(n) / static_cast<double>(s);
    if (most <= 4 * fewest || even_pairs * scale * scale < static_cast<double>(n)) return even;
    // cost[a * widest + w - 1]: those pairs of block [a, a + w).
    constexpr double none = std::numeric_limits<double>::infinity();
    std::vector<double> cost(length * widest, none);
    std::vector<std::uint64_t> hashes(s);
    for (std::size_t a = 0; a < length; ++a) {
        std::fill(hashes.begin(), hashes.end(), fnv_basis);
        double uniform = sample_pairs;
        for (std::size_t w = 1; w <= widest && a + w <= length; ++w) {
            counter->clear();
            for (std::size_t k = 0; k < s; ++k) counter->add(hashes[k] = fnv_step(hashes[k], sample[k * length + a + w - 1]));
            uniform /= values;
            cost[a * widest + w - 1] = std::max(static_cast<double>(counter->pairs()), uniform);
        }
    }
    // least[b * (length + 1) + j]: the fewest pairs of b blocks over the
    // first j positions, cut[...] where the last of them begins.
    std::vector<double> least((count + 1) * (length + 1), none);
    std::vector<std::size_t> cut((count + 1) * (length + 1), 0);
    least[0] = 0;
    for (std::size_t b = 1; b <= count; ++b) {
        for (std::size_t j = b; j <= length; ++j) {
            for (std::size_t i = j > widest ? j - widest : 0; i < j; ++i) {
                const double total = least[(b - 1) * (length + 1) + i] + cost[i * widest + (j - i) - 1];
                if (total < least[b * (length + 1) + j]) {
                    least[b * (length + 1) + j] = total;
                    cut[b * (length + 1) + j] = i;
                }
            }
        }
    }
    if (!(least[count * (length + 1) + length] <= 0.75 * even_pairs)) return even;
    std::vector<std::size_t> bounds(count + 1);
    bounds[count] = length;
    for (std::size_t b = count; b > 0; --b) bounds[b - 1] = cut[b * (length + 1) + bounds[b]];
    return bounds;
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
