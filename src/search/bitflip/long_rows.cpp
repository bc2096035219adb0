// Costs are counted in the units of the Hamming kernel's rule: a pair of the
// all-pairs scan costs about an eighth of a vector step, a compare within a
// group the row's words and two more. A look-up of one flip (a probe of a
// hash table far larger than the cache, a compare of the row's words, a
// sort of the hits) measures some forty of those units.
#include "search/bitflip/long_rows.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "core/pool.hpp"
#include "search/bitflip/word_map.hpp"
#include "search/block_pairs.hpp"
#include "search/hamming/hamming_match.hpp"
#include "search/hamming/plane_blocks.hpp"
#include "search/search_edges.hpp"

namespace genograph {
namespace {

constexpr double lookup_cost = 40.0;
constexpr double scan_pair_cost = 1.0 / 8.0 + 0.1;

// The rows as one bit plane, in the layout of the Hamming kernel's scans.
PlaneMatrix plane_of(const BitRows& rows) {
    PlaneMatrix m;
    m.rows = rows.rows();
    m.stripes = (m.rows + PlaneMatrix::lanes - 1) / PlaneMatrix::lanes;
    m.planes = 1;
    m.chunks = rows.words();
    const std::size_t words = m.chunks * m.stripes * PlaneMatrix::lanes;
    m.data.reset(new std::uint64_t[words]);
    const std::size_t n = m.rows;
    const std::size_t runs = n >= 4096 ? 4 * pool::thread_count() : 1;
    pool::run(runs, [&](std::size_t k) {
        // Whole stripes of 8 rows a run, the padding rows past the last zero.
        const std::size_t first_stripe = m.stripes * k / runs, end_stripe = m.stripes * (k + 1) / runs;
        for (std::size_t c = 0; c < m.chunks; ++c) {
            for (std::size_t b = first_stripe; b < end_stripe; ++b) {
                std::uint64_t* out = m.data.get() + (c * m.stripes + b) * PlaneMatrix::lanes;
                for (std::size_t lane = 0; lane < PlaneMatrix::lanes; ++lane) {
                    const std::size_t r = b * PlaneMatrix::lanes + lane;
                    out[lane] = r < n ? rows.row(r)[c] : 0;
                }
            }
        }
    });
    return m;
}

// later[r] = 1 where a row after r holds row r's bits: found from the last
// row back, in an open-addressing table of the rows' position hashes.
std::vector<std::uint8_t> later_copies(const BitRows& rows) {
    const std::size_t n = rows.rows();
    std::size_t capacity = 2;
    while (capacity < 2 * n) capacity *= 2;
    const unsigned shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    std::vector<std::uint32_t> slots(capacity, 0);  // row + 1, 0 for an empty slot
    std::vector<std::uint8_t> later(n, 0);
    const std::size_t bytes = rows.words() * sizeof(std::uint64_t);
    // Rows of one word keep no hash: the word is its own.
    auto hash_of = [&](std::size_t r) { return rows.words() == 1 ? rows.row(r)[0] : rows.hash(r); };
    for (std::size_t r = n; r-- > 0;) {
        const std::uint64_t hash = hash_of(r);
        for (std::size_t s = static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift);; s = (s + 1) & (capacity - 1)) {
            if (slots[s] == 0) {
                slots[s] = static_cast<std::uint32_t>(r + 1);
                break;
            }
            const std::size_t other = slots[s] - 1;
            if (hash_of(other) == hash && std::memcmp(rows.row(other), rows.row(r), bytes) == 0) {
                later[r] = 1;
                break;
            }
        }
    }
    return later;
}

// The all-pairs scan of the Hamming kernel over one plane, keeping for row
// i the rows j > i within the cutoff that differ from it and have no later
// copy.
EdgeStorage scan_edges(const BitRows& rows, PlaneMatrix m, std::uint64_t cutoff, Isa isa) {
    const std::vector<std::uint8_t> later = later_copies(rows);
    const std::size_t n = rows.rows();
    const std::size_t words = rows.words();
    const PlaneMatcher match = plane_matcher(isa, 1, cutoff);
    constexpr std::size_t rows_per_call = 4096;
    constexpr std::size_t stripes_per_call = rows_per_call / PlaneMatrix::lanes;
    auto search = [&](std::size_t i, auto& out) {
        if (i + 1 >= n) return;
        const std::uint64_t* row = rows.row(i);
        std::uint64_t hits[rows_per_call];
        for (std::size_t first = (i + 1) / PlaneMatrix::lanes; first < m.stripes; first += stripes_per_call) {
            const std::size_t last = std::min(first + stripes_per_call, m.stripes);
            const std::size_t found = match(m, row, first, last, cutoff, hits);
            for (std::size_t h = 0; h < found; ++h) {
                const std::size_t j = hits[h];
                if (j <= i || j >= n || later[j]) continue;
                if (std::equal(row, row + words, rows.row(j))) continue;
                out.push_back(static_cast<typename std::decay_t<decltype(out)>::value_type>(j));
            }
        }
    };
    return search_edges(n, RowCost::falling, scan_pair_cost, search, [&] { m.data.reset(); });
}

}  // namespace

std::optional<EdgeStorage> long_row_edges(const BitRows& rows, std::uint64_t cutoff, Isa isa, LongRowSearch method) {
    const std::size_t n = rows.rows();
    if (n < 2 || n >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (method == LongRowSearch::scan) return scan_edges(rows, plane_of(rows), cutoff, isa);
    if (rows.words() < 2) return std::nullopt;
    const double all_pairs = 0.5 * static_cast<double>(n) * static_cast<double>(n - 1);
    const double scan = all_pairs * scan_pair_cost;
    const double lookups = static_cast<double>(n) * static_cast<double>(variant_count(rows.length(), cutoff == 2)) *
                           lookup_cost;
    // Whichever of the three is expected to cost least: the block search
    // where it beats both the scan (as the Hamming kernel decides) and the
    // look-ups.
    const double compare_cost = static_cast<double>(rows.words()) + 2.0;
    const double budget = method == LongRowSearch::blocks ? std::numeric_limits<double>::infinity()
                                                          : std::min(scan, lookups) / compare_cost;
    PlaneMatrix m = plane_of(rows);
    if (std::optional<EdgeStorage> edges = plane_block_edges(m, rows.length(), cutoff, isa, budget,
                                                             [&] { m.data.reset(); }, PairRule::flips)) {
        return edges;
    }
    if (method == LongRowSearch::blocks || lookups < scan || !m.data) return std::nullopt;
    return scan_edges(rows, std::move(m), cutoff, isa);
}

}  // namespace genograph
