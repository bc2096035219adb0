#include "search/hamming/hamming_search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/phase_timer.hpp"
#include "core/pool.hpp"
#include "search/bitflip/bitflip_search.hpp"
#include "search/bitflip/word_map.hpp"
#include "search/block_pairs.hpp"
#include "search/hamming/byte_blocks.hpp"
#include "search/hamming/hamming_match.hpp"
#include "search/hamming/plane_blocks.hpp"
#include "search/hamming/row_sample.hpp"
#include "search/search_edges.hpp"

namespace genograph {
namespace {

// How many later rows one call of a matcher covers: small enough for its
// results to sit on the stack, large enough that the call costs nothing.
constexpr std::size_t rows_per_call = 4096;

template <class Out>
void push(Out& out, std::size_t j) {
    out.push_back(static_cast<typename Out::value_type>(j));
}

EdgeStorage every_pair(std::size_t rows) {
    auto search = [&](std::size_t i, auto& out) {
        for (std::size_t j = i + 1; j < rows; ++j) push(out, j);
    };
    return search_edges(rows, RowCost::falling, 0.1, search, [] {});
}

// The budget of row compares past which plane_block_edges() costs more than
// the all-pairs scan, whose first-chunk test settles 8 pairs per vector step
// and plane, against a few words read per compare in a group.
double plane_block_budget(std::size_t rows, const PlaneMatrix& m) {
    const double all_pairs = 0.5 * static_cast<double>(rows) * static_cast<double>(rows - 1);
    const double scan_cost = static_cast<double>(m.planes) / 8.0 + 0.1;
    const double compare_cost = static_cast<double>(m.words()) + 2.0;
    return all_pairs * scan_cost / compare_cost;
}

// Whether grouping the rows can pay at all, decided before any of it is
// done. Grouping by one block costs each row some 16 steps of the all-pairs
// scan (its key, two radix passes, the group bounds, the row copy), however
// small the groups come out; where the scan of all pairs costs less than
// grouping by every block, the block search cannot win and is not started.
// Uniform rows of 20 letters of 4 at cutoff 2, where the groups are
// smallest, have the block search overtake the scan from about 300 rows.
bool grouping_may_pay(std::size_t rows, std::uint64_t cutoff, const PlaneMatrix& m) {
    constexpr double grouping_steps_per_row = 16.0;
    const double scan_per_row = 0.5 * static_cast<double>(rows - 1) * (static_cast<double>(m.planes) / 8.0 + 0.1);
    return scan_per_row > grouping_steps_per_row * (static_cast<double>(cutoff) + 1.0);
}

// The distinct byte values of a matrix numbered in ascending order:
// codes[v] is the number of value v, values[k] the value numbered k.
struct ValueCodes {
    std::array<std::uint8_t, 256> codes{};
    std::vector<std::uint8_t> values;
    // The bit planes that hold the codes, for at most 16 values.
    std::size_t planes() const {
        return std::max<std::size_t>(1, static_cast<std::size_t>(std::bit_width(values.size() - 1)));
    }
};

ValueCodes value_codes(const std::uint8_t* matrix, std::size_t bytes, Isa isa) {
    const std::array<bool, 256> present = present_values(matrix, bytes, isa);
    ValueCodes out;
    for (std::size_t v = 0; v < 256; ++v) {
        if (present[v]) {
            out.codes[v] = static_cast<std::uint8_t>(out.values.size());
            out.values.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return out;
}

EdgeStorage plane_edges(ByteMatrix& matrix, std::size_t rows, std::size_t length,
                        std::uint64_t cutoff, const std::array<std::uint8_t, 256>& codes,
                        const std::vector<std::uint8_t>& values, std::size_t planes, Isa isa) {
    // The blocks are cut from the bytes, which go once the planes are built.
    std::optional<phase_timer::Phase> cutting(std::in_place, "bounds");
    const std::vector<std::size_t> bounds =
        block_bounds(matrix.data(), rows, length, plane_block_count(length, cutoff, planes), 64 / planes);
    cutting.reset();
    std::optional<phase_timer::Phase> building(std::in_place, "planes");
    PlaneMatrix m = build_planes(matrix.data(), rows, length, codes, values, planes, isa);
    ByteMatrix().swap(matrix);
    building.reset();
    // 0/1 rows of one word at cutoff 1 or 2: where the rows fall into many
    // small groups agreeing on a block of positions, comparing within the
    // groups takes a fraction of the all-pairs compares.
    const bool grouping = grouping_may_pay(rows, cutoff, m);
    if (grouping && planes == 1 && length <= 64 && (cutoff == 1 || cutoff == 2) && rows >= 2 &&
        rows < std::numeric_limits<std::uint32_t>::max()) {
        std::optional<BitRows> bits(std::in_place, rows, length);
        // One plane of one chunk: the plane words are the rows' bits, in row order.
        for (std::size_t r = 0; r < rows; ++r) bits->set_word(r, 0, m.data[r]);
        const double budget = 0.25 * static_cast<double>(rows) * static_cast<double>(rows - 1) / 2.0;
        auto release = [&] {
            bits.reset();
            m.data.reset();
        };
        if (std::optional<EdgeStorage> edges = block_pair_edges(*bits, cutoff, isa, budget, PairRule::hamming, release)) {
            return std::move(*edges);
        }
    }
    // Other rows: where the rows fall into groups agreeing on one of cutoff + 1
    // blocks of positions, the compares within groups can take a fraction
    // of the all-pairs scan.
    if (grouping) {
        if (std::optional<EdgeStorage> edges =
                plane_block_edges(m, length, cutoff, isa, plane_block_budget(rows, m), [&] { m.data.reset(); },
                                  PairRule::hamming, {}, bounds)) {
            return std::move(*edges);
        }
    }
    const PlaneMatcher match = plane_matcher(isa, planes, cutoff);
    constexpr std::size_t lanes = PlaneMatrix::lanes;
    constexpr std::size_t stripes_per_call = rows_per_call / lanes;
    auto search = [&](std::size_t i, auto& out) {
        if (i + 1 >= rows) return;
        std::uint64_t mine[64];  // words of up to 16 chunks; longer rows take the heap
        std::vector<std::uint64_t> long_row;
        std::uint64_t* row = mine;
        if (m.words() > std::size(mine)) {
            long_row.resize(m.words());
            row = long_row.data();
        }
        m.gather_row(i, row);
        std::uint64_t hits[rows_per_call];
        for (std::size_t first = (i + 1) / lanes; first < m.stripes; first += stripes_per_call) {
            const std::size_t last = std::min(first + stripes_per_call, m.stripes);
            const std::size_t found = match(m, row, first, last, cutoff, hits);
            for (std::size_t h = 0; h < found; ++h) {
                if (hits[h] > i && hits[h] < rows) push(out, hits[h]);
            }
        }
    };
    const double pair_cost = static_cast<double>(m.planes) / 8.0 + 0.1;
    return search_edges(rows, RowCost::falling, pair_cost, search, [&] { m.data.reset(); });
}

EdgeStorage byte_edges(ByteMatrix& matrix, std::size_t rows, std::size_t length, std::uint64_t cutoff,
                       Isa isa) {
    // Where the rows fall into groups agreeing on one of cutoff + 1 blocks
    // of positions, comparing within the groups costs less than the scan,
    // whatever the alphabet.
    const double budget = byte_block_budget(matrix.data(), rows, length, cutoff, isa);
    if (std::optional<EdgeStorage> edges =
            byte_block_edges(matrix.data(), rows, length, cutoff, isa, budget, [&] { ByteMatrix().swap(matrix); })) {
        return std::move(*edges);
    }
    const ByteMatcher match = byte_matcher(isa);
    const std::uint8_t* base = matrix.data();
    auto search = [&](std::size_t i, auto& out) {
        std::uint8_t hits[rows_per_call];
        for (std::size_t first = i + 1; first < rows; first += rows_per_call) {
            const std::size_t count = std::min(rows_per_call, rows - first);
            match(base + i * length, base + first * length, length, count, cutoff, hits);
            for (std::size_t k = 0; k < count; ++k) {
                if (hits[k]) push(out, first + k);
            }
        }
    };
    const double pair_cost = static_cast<double>(length) / 32.0 + 0.5;
    return search_edges(rows, RowCost::falling, pair_cost, search, [&] { ByteMatrix().swap(matrix); });
}

}  // namespace

namespace {

// Rows of two values at cutoff 1 or 2 that fill at least a quarter of the
// 2^L words (L <= 24, as the 2^20 rows of a full hypercube of 20 positions
// do), at cutoff 2 only where their words ascend (dense_word_edges): when
// all rows differ, the bit-flip search's word-indexed writer, which looks
// every flip up and writes each row's neighbours in place. Nothing otherwise
// (equal rows are pairs at distance 0, which flips never find).
std::optional<EdgeStorage> dense_two_value_edges(const ByteMatrix& matrix, std::size_t rows, std::size_t length,
                                                 std::uint64_t cutoff, const ValueCodes& numbered, Isa isa) {
    if ((cutoff != 1 && cutoff != 2) || numbered.values.size() != 2 || !WordIndex::suits(rows, length)) {
        return std::nullopt;
    }
    std::optional<phase_timer::Phase> packing(std::in_place, "bits");
    BitRows bits(rows, length, BitRows::Unset{});
    pack_two_value_rows(matrix.data(), rows, length, numbered.values[0], numbered.values[1], isa, bits.one_word_rows());
    packing.reset();
    return dense_word_edges(bits, cutoff);
}

}  // namespace

EdgeStorage hamming_edges(ByteMatrix matrix, std::size_t rows, std::size_t length,
                          std::uint64_t cutoff, Isa isa) {
    // Every pair is within a cutoff of L or more: no position need be read.
    if (rows < 2 || cutoff >= length) {
        ByteMatrix().swap(matrix);
        return every_pair(rows);
    }
    std::optional<phase_timer::Phase> reading(std::in_place, "values");
    const ValueCodes numbered = value_codes(matrix.data(), matrix.size(), isa);
    reading.reset();
    if (std::optional<EdgeStorage> edges = dense_two_value_edges(matrix, rows, length, cutoff, numbered, isa)) {
        return std::move(*edges);
    }
    if (numbered.values.size() <= 16) {
        return plane_edges(matrix, rows, length, cutoff, numbered.codes, numbered.values, numbered.planes(), isa);
    }
    return byte_edges(matrix, rows, length, cutoff, isa);
}

std::optional<EdgeStorage> hamming_block_edges(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                                               std::uint64_t cutoff, Isa isa, const PairOutput& output) {
    if (rows < 2 || cutoff >= length || (output.distances != nullptr && cutoff > 255)) return std::nullopt;
    const ValueCodes numbered = value_codes(matrix, rows * length, isa);
    if (numbered.values.size() <= 16) {
        const std::size_t planes = numbered.planes();
        const std::vector<std::size_t> bounds =
            block_bounds(matrix, rows, length, plane_block_count(length, cutoff, planes), 64 / planes);
        const PlaneMatrix m = build_planes(matrix, rows, length, numbered.codes, numbered.values, planes, isa);
        return plane_block_edges(m, length, cutoff, isa, plane_block_budget(rows, m), {}, PairRule::hamming, output,
                                 bounds);
    }
    const double budget = byte_block_budget(matrix, rows, length, cutoff, isa);
    return byte_block_edges(matrix, rows, length, cutoff, isa, budget, {}, output);
}

}  // namespace genograph
