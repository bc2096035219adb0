// libFuzzer target for the Python-free searches: hamming_edges, bitflip_edges
// and codon_edges on arbitrary shapes, bytes and cutoffs, with each
// instruction set the processor runs, each compared with a naive per-pair
// reference written here from the documented behaviour.
// Every result is also checked to be strictly ascending by (first, second)
// and symmetric, and the codon distance table is checked once against a
// table derived here from the genetic code.
//
// Input layout (FuzzedDataProvider): a search selector, a shape mode, then
// either the matrix bytes themselves (small shapes) or the parameters of a
// clustered generator (shapes big enough that the scan and the placement are
// shared among pool threads).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "search/bitflip/bitflip_search.hpp"
#include "search/codon/codon_search.hpp"
#include "search/codon/codon_table.hpp"
#include "core/cpu.hpp"
#include "search/hamming/byte_blocks.hpp"
#include "search/hamming/hamming_search.hpp"
#include "core/placement.hpp"
#include "search/tile/block_route.hpp"
#include "search/tile/tile_search.hpp"

namespace {

using genograph::EdgePair;
using genograph::EdgeStorage;
using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

[[noreturn]] void fail(const char* what, std::size_t rows, std::size_t length, std::uint64_t cutoff) {
    std::fprintf(stderr, "MISMATCH: %s (rows=%zu length=%zu cutoff=%llu)\n", what, rows, length,
                 static_cast<unsigned long long>(cutoff));
    std::abort();
}

// The standard genetic code in TCAG order (first base slowest), one letter
// per codon, '*' for a stop.
constexpr char CODE[] = "FFLLSSSSYY**CC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG";
constexpr char BASES[] = "TCAG";
constexpr char LETTERS[] = "ACDEFGHIKLMNPQRSTVWY*";  // the 21 amino-acid letters

// Least base changes between two letters, by brute force over codon pairs;
// 255 where either byte is no letter.
std::array<std::uint8_t, 256 * 256> reference_codon_table() {
    std::array<std::uint8_t, 256 * 256> table;
    table.fill(255);
    for (int i = 0; i < 64; ++i) {
        for (int j = 0; j < 64; ++j) {
            int d = 0;
            for (int p = 0; p < 3; ++p) {
                const int shift = 2 * (2 - p);
                d += BASES[(i >> shift) & 3] != BASES[(j >> shift) & 3];
            }
            const auto a = static_cast<std::uint8_t>(CODE[i]), b = static_cast<std::uint8_t>(CODE[j]);
            std::uint8_t& entry = table[a * 256 + b];
            if (d < entry) entry = static_cast<std::uint8_t>(d);
        }
    }
    return table;
}

const std::array<std::uint8_t, 256 * 256>& codon_reference() {
    static const auto table = reference_codon_table();
    return table;
}

// The references build the directed list in its sorted order directly: for
// each row v, every other row u in ascending order, tested by a symmetric
// pair rule. No sort, so that outputs of millions of edges stay cheap. They
// are left out of the fuzzer's coverage feedback, which should steer by the
// searches alone.
#define REFERENCE __attribute__((no_sanitize("coverage")))

template <class Edge>
REFERENCE Pairs all_ordered(std::size_t rows, const Edge& edge) {
    Pairs out;
    for (std::size_t v = 0; v < rows; ++v) {
        for (std::size_t u = 0; u < rows; ++u) {
            if (u != v && edge(std::min(u, v), std::max(u, v))) out.emplace_back(v, u);
        }
    }
    return out;
}

// i < j is an edge when the count of differing positions is at most cutoff.
REFERENCE Pairs reference_hamming(const std::vector<std::uint8_t>& m, std::size_t rows, std::size_t length,
                                  std::uint64_t cutoff) {
    return all_ordered(rows, [&](std::size_t i, std::size_t j) REFERENCE {
        std::uint64_t d = 0;
        for (std::size_t p = 0; p < length; ++p) d += m[i * length + p] != m[j * length + p];
        return d <= cutoff;
    });
}

// i < j is an edge when 1 <= d(i, j) <= cutoff and no row after j equals row j.
REFERENCE Pairs reference_bitflip(const std::vector<std::uint8_t>& m, std::size_t rows, std::size_t length,
                                  std::uint64_t cutoff) {
    auto row = [&](std::size_t r) { return m.begin() + static_cast<std::ptrdiff_t>(r * length); };
    std::vector<bool> last(rows, true);
    for (std::size_t j = 0; j < rows; ++j) {
        for (std::size_t k = j + 1; k < rows && last[j]; ++k) last[j] = !std::equal(row(j), row(j) + length, row(k));
    }
    if (cutoff == 0) return {};
    return all_ordered(rows, [&](std::size_t i, std::size_t j) REFERENCE {
        std::uint64_t d = 0;
        for (std::size_t p = 0; p < length; ++p) d += m[i * length + p] != m[j * length + p];
        return d >= 1 && d <= cutoff && last[j];
    });
}

// i < j is an edge when the summed per-position codon distance is at most cutoff.
REFERENCE Pairs reference_codon(const std::vector<std::uint8_t>& m, std::size_t rows, std::size_t length,
                                std::uint64_t cutoff) {
    const auto& table = codon_reference();
    return all_ordered(rows, [&](std::size_t i, std::size_t j) REFERENCE {
        std::uint64_t s = 0;
        for (std::size_t p = 0; p < length; ++p) s += table[m[i * length + p] * 256 + m[j * length + p]];
        return s <= cutoff;
    });
}

REFERENCE void check(const EdgeStorage& got, const Pairs& expected, std::size_t rows, std::size_t length,
           std::uint64_t cutoff) {
    if (got.count != 0 && !got.pairs) fail("storage missing", rows, length, cutoff);
    for (std::size_t k = 0; k < got.count; ++k) {
        const EdgePair& e = got.pairs[k];
        if (e.first < 0 || e.second < 0 || static_cast<std::size_t>(e.first) >= rows ||
            static_cast<std::size_t>(e.second) >= rows || e.first == e.second) {
            fail("index out of range or self pair", rows, length, cutoff);
        }
        if (k > 0) {
            const EdgePair& p = got.pairs[k - 1];
            if (!(p.first < e.first || (p.first == e.first && p.second < e.second))) {
                fail("not strictly ascending", rows, length, cutoff);
            }
        }
    }
    // The reference holds (j, i) for every (i, j), so equality with it also
    // proves the result symmetric.
    if (got.count != expected.size()) fail("edge count differs from the reference", rows, length, cutoff);
    for (std::size_t k = 0; k < got.count; ++k) {
        if (got.pairs[k].first != expected[k].first || got.pairs[k].second != expected[k].second) {
            fail("edges differ from the reference", rows, length, cutoff);
        }
    }
}

std::uint64_t pick_cutoff(FuzzedDataProvider& in, std::size_t length, std::uint64_t limit_scale) {
    const std::uint64_t l = length;
    switch (in.ConsumeIntegralInRange<int>(0, 11)) {
        case 0: return 0;
        case 1: return 1;
        case 2: return 2;
        case 3: return l == 0 ? 0 : l - 1;
        case 4: return l;
        case 5: return l + 1;
        case 6: return std::uint64_t{1} << 63;
        case 7: return std::numeric_limits<std::uint64_t>::max();
        case 8: return 3 * l == 0 ? 0 : 3 * l - 1;
        case 9: return 3 * l;
        case 10: return in.ConsumeIntegralInRange<std::uint64_t>(0, limit_scale * l + 2);
        default: return in.ConsumeIntegral<std::uint64_t>();
    }
}

std::uint64_t xorshift(std::uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A few pool threads, so big inputs run the shared scan and placement.
    setenv("GENOGRAPH_NUM_THREADS", "4", 0);
    const auto& mine = codon_reference();
    const auto& theirs = genograph::distance_table();
    for (std::size_t k = 0; k < mine.size(); ++k) {
        if (mine[k] != theirs[k]) {
            std::fprintf(stderr, "MISMATCH: distance table entry %zu: %u, expected %u\n", k, theirs[k], mine[k]);
            std::abort();
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int search = in.ConsumeIntegralInRange<int>(0, 3);  // 0 hamming, 1 bitflip, 2 codon, 3 tile
    // Exhausted input reads as 0: keep the default the cheap small shape.
    // The big shapes cost a second or more each (mostly the reference):
    // one input in 64.
    const int shape = in.ConsumeIntegralInRange<int>(0, 63);
    const bool big = shape == 63;

    std::size_t rows, length;
    std::vector<std::uint8_t> m;
    if (shape < 40) {
        // The matrix bytes come from the input; a mask makes equal bytes,
        // and so small distances, common.
        rows = in.ConsumeIntegralInRange<std::size_t>(0, 48);
        length = in.ConsumeIntegralInRange<std::size_t>(0, 150);
        static constexpr std::uint8_t masks[] = {0x01, 0x03, 0x07, 0xFF};
        const std::uint8_t mask = masks[in.ConsumeIntegralInRange<int>(0, 3)];
        m.resize(rows * length);
        for (auto& byte : m) byte = in.ConsumeIntegral<std::uint8_t>() & mask;
    } else if (!big) {
        // Generated from a few input bytes: rows over an alphabet of 1 to
        // 256 values (past 16 values the Hamming search compares bytes, not
        // bit planes), each new or a copy of an earlier row with a few
        // changes, so that near pairs and duplicates are common.
        rows = in.ConsumeIntegralInRange<std::size_t>(0, 64);
        length = in.ConsumeIntegralInRange<std::size_t>(0, 200);
        const unsigned alphabet = in.ConsumeIntegralInRange<unsigned>(1, 256);
        std::uint64_t state = in.ConsumeIntegral<std::uint64_t>() | 1;
        m.resize(rows * length);
        for (std::size_t r = 0; r < rows; ++r) {
            std::uint8_t* row = m.data() + r * length;
            if (r == 0 || xorshift(state) % 3 == 0) {
                for (std::size_t p = 0; p < length; ++p) row[p] = static_cast<std::uint8_t>(xorshift(state) % alphabet);
            } else {
                std::copy_n(m.data() + (xorshift(state) % r) * length, length, row);
                const unsigned changes = static_cast<unsigned>(xorshift(state) % 4);
                for (unsigned k = 0; k < changes && length; ++k) {
                    row[xorshift(state) % length] = static_cast<std::uint8_t>(xorshift(state) % alphabet);
                }
            }
        }
    } else {
        // Clustered rows: a few seed rows, each row a seed with 0..2
        // positions redrawn, so that near pairs and duplicates abound.
        rows = in.ConsumeIntegralInRange<std::size_t>(200, 1100);
        length = in.ConsumeIntegralInRange<std::size_t>(0, search == 1 ? 140 : 24);
        const unsigned alphabet = in.ConsumeIntegralInRange<unsigned>(1, 4);
        const std::size_t seeds = in.ConsumeIntegralInRange<std::size_t>(1, 12);
        std::uint64_t state = in.ConsumeIntegral<std::uint64_t>() | 1;
        std::vector<std::uint8_t> seed_rows(seeds * length);
        for (auto& byte : seed_rows) byte = static_cast<std::uint8_t>(xorshift(state) % alphabet);
        m.resize(rows * length);
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t s = xorshift(state) % seeds;
            std::copy_n(seed_rows.begin() + static_cast<std::ptrdiff_t>(s * length), length,
                        m.begin() + static_cast<std::ptrdiff_t>(r * length));
            if (length == 0) continue;
            const unsigned mutations = static_cast<unsigned>(xorshift(state) % 3);
            for (unsigned k = 0; k < mutations; ++k) {
                m[r * length + xorshift(state) % length] = static_cast<std::uint8_t>(xorshift(state) % alphabet);
            }
        }
    }

    // Every instruction set the processor runs, the portable one included.
    static constexpr genograph::Isa isas[] = {genograph::Isa::scalar, genograph::Isa::avx2, genograph::Isa::avx512};
    const genograph::Isa isa = isas[in.ConsumeIntegralInRange<int>(0, 2)];
    if (!genograph::isa_supported(isa)) return 0;

    switch (search) {
        case 0: {
            const std::uint64_t cutoff = pick_cutoff(in, length, 1);
            const Pairs expected = reference_hamming(m, rows, length, cutoff);
            check(genograph::hamming_edges(genograph::ByteMatrix(m.begin(), m.end()), rows, length, cutoff, isa), expected, rows, length, cutoff);
            break;
        }
        case 1: {
            // The search takes cutoff 1 or 2 (its caller handles the rest).
            const std::uint64_t cutoff = in.ConsumeBool() ? 2 : 1;
            for (auto& byte : m) byte &= 1;
            genograph::BitRows bits(rows, length);
            for (std::size_t r = 0; r < rows; ++r) {
                for (std::size_t c = 0; c < length; ++c) {
                    if (m[r * length + c]) bits.set(r, c);
                }
            }
            const Pairs expected = reference_bitflip(m, rows, length, cutoff);
            check(genograph::bitflip_edges(bits, cutoff, isa), expected, rows, length, cutoff);
            break;
        }
        case 3: {
            // The tile search in self mode, directed, each way of searching a
            // group, Hamming or codon; its distances checked pair by pair.
            namespace tile = genograph::tile;
            const bool codon = in.ConsumeBool();
            if (codon) {
                for (auto& byte : m) byte = static_cast<std::uint8_t>(LETTERS[byte % 21]);
            }
            const std::uint64_t cutoff = pick_cutoff(in, length, codon ? 3 : 1);
            static constexpr tile::Strategy strategies[] = {tile::Strategy::automatic, tile::Strategy::compare_all,
                                                            tile::Strategy::blocks};
            std::vector<std::int64_t> offsets(rows + 1);
            for (std::size_t r = 0; r <= rows; ++r) offsets[r] = static_cast<std::int64_t>(r * length);
            const genograph::DistanceTable& table = genograph::distance_table();
            tile::Request request;
            request.query = tile::Rows{m.data(), offsets.data(), rows, nullptr};
            request.reference = request.query;
            request.metric = codon ? tile::Metric::codon : tile::Metric::hamming;
            request.table = table.data();
            request.cutoff = cutoff;
            request.last = rows;
            request.strategy = strategies[in.ConsumeIntegralInRange<int>(0, 2)];
            request.allow_planes = in.ConsumeBool();
            request.isa = isa;
            auto prepared = tile::prepare(request);
            if (!std::holds_alternative<tile::PreparedPtr>(prepared)) fail("tile prepare", rows, length, cutoff);
            tile::Found found = tile::find_neighbors(*std::get<tile::PreparedPtr>(prepared), true);
            EdgeStorage edges;
            edges.count = found.total;
            if (edges.count != 0) edges.pairs.reset(genograph::allocate_edge_pairs(edges.count));
            std::vector<std::uint32_t> distances(found.total);
            tile::write_found(found, edges.pairs.get(), distances.data(), 4);
            for (std::size_t k = 0; k < edges.count; ++k) {
                const std::uint8_t* a = m.data() + edges.pairs[k].first * length;
                const std::uint8_t* b = m.data() + edges.pairs[k].second * length;
                std::uint64_t d = 0;
                for (std::size_t p = 0; p < length; ++p) d += codon ? table[a[p] * 256u + b[p]] : a[p] != b[p];
                if (d != distances[k]) fail("tile distance", rows, length, cutoff);
            }
            const Pairs expected = codon ? reference_codon(m, rows, length, cutoff) : reference_hamming(m, rows, length, cutoff);
            check(edges, expected, rows, length, cutoff);
            // The block searches' route, where it serves: the tile search's
            // pairs and distances, both ways or each pair once.
            tile::Request routed = request;
            routed.strategy = tile::Strategy::automatic;
            routed.allow_planes = true;
            for (const tile::Pairing pairing : {tile::Pairing::directed, tile::Pairing::upper}) {
                routed.pairing = pairing;
                const std::optional<tile::RoutedEdges> blocks = tile::block_route_edges(routed, true);
                if (!blocks) continue;
                std::size_t at = 0;
                for (std::size_t k = 0; k < edges.count; ++k) {
                    if (pairing == tile::Pairing::upper && edges.pairs[k].first > edges.pairs[k].second) continue;
                    if (at == blocks->edges.count || blocks->edges.pairs[at].first != edges.pairs[k].first ||
                        blocks->edges.pairs[at].second != edges.pairs[k].second ||
                        blocks->distances[at] != distances[k]) {
                        fail("block route", rows, length, cutoff);
                    }
                    ++at;
                }
                if (at != blocks->edges.count) fail("block route count", rows, length, cutoff);
            }
            // The block searches' route in query mode, where it serves: a
            // range of the first rows against the others, every pair of a
            // query row and a reference row within the cutoff, with its
            // distance.
            if (rows >= 2) {
                const std::size_t split = in.ConsumeIntegralInRange<std::size_t>(1, rows - 1);
                std::vector<std::int64_t> reference_offsets(rows - split + 1);
                for (std::size_t r = 0; r <= rows - split; ++r) reference_offsets[r] = static_cast<std::int64_t>(r * length);
                tile::Request query = routed;
                query.query = tile::Rows{m.data(), offsets.data(), split, nullptr};
                query.reference = tile::Rows{m.data() + split * length, reference_offsets.data(), rows - split, nullptr};
                query.pairing = tile::Pairing::query;
                query.first = in.ConsumeIntegralInRange<std::size_t>(0, split - 1);
                query.last = in.ConsumeIntegralInRange<std::size_t>(query.first + 1, split);
                if (const std::optional<tile::RoutedEdges> got = tile::block_route_edges(query, true)) {
                    std::size_t at = 0;
                    for (std::size_t a = query.first; a < query.last; ++a) {
                        for (std::size_t b = 0; b < rows - split; ++b) {
                            const std::uint8_t* x = m.data() + a * length;
                            const std::uint8_t* y = m.data() + (split + b) * length;
                            std::uint64_t d = 0;
                            for (std::size_t p = 0; p < length; ++p) d += codon ? table[x[p] * 256u + y[p]] : x[p] != y[p];
                            if (d > cutoff) continue;
                            if (at == got->edges.count || got->edges.pairs[at].first != static_cast<std::int64_t>(a) ||
                                got->edges.pairs[at].second != static_cast<std::int64_t>(b) || got->distances[at] != d) {
                                fail("query route", rows, length, cutoff);
                            }
                            ++at;
                        }
                    }
                    if (at != got->edges.count) fail("query route count", rows, length, cutoff);
                }
            }
            if (codon || rows == 0) break;
            // The row-range routes (sliced groups, flips written in place),
            // where they serve: over the rows as they are and as 0/1, a
            // range's pairs of the whole set, both ways or each pair once.
            std::vector<std::uint8_t> bits(m.size());
            for (std::size_t k = 0; k < m.size(); ++k) bits[k] = m[k] & 1u;
            const bool as_bits = in.ConsumeBool();
            if (!as_bits) bits = m;
            const Pairs whole = as_bits ? reference_hamming(bits, rows, length, cutoff) : expected;
            tile::Request ranged = routed;
            ranged.query.data = ranged.reference.data = bits.data();
            ranged.first = in.ConsumeIntegralInRange<std::size_t>(0, rows - 1);
            ranged.last = in.ConsumeIntegralInRange<std::size_t>(ranged.first + 1, rows);
            for (const tile::Pairing pairing : {tile::Pairing::directed, tile::Pairing::upper}) {
                ranged.pairing = pairing;
                auto range_search = tile::prepare(ranged);
                if (!std::holds_alternative<tile::PreparedPtr>(range_search)) fail("range prepare", rows, length, cutoff);
                const std::optional<tile::RoutedEdges> got =
                    tile::range_route_edges(*std::get<tile::PreparedPtr>(range_search), true);
                if (!got) continue;
                std::size_t at = 0;
                for (const auto& [a, b] : whole) {
                    const auto source = static_cast<std::size_t>(a);
                    if (source < ranged.first || source >= ranged.last || (pairing == tile::Pairing::upper && a > b)) {
                        continue;
                    }
                    if (at == got->edges.count || got->edges.pairs[at].first != a || got->edges.pairs[at].second != b) {
                        fail("range route", rows, length, cutoff);
                    }
                    std::uint64_t d = 0;
                    const auto target = static_cast<std::size_t>(b);
                    for (std::size_t p = 0; p < length; ++p) d += bits[source * length + p] != bits[target * length + p];
                    if (got->distances[at] != d) fail("range route distance", rows, length, cutoff);
                    ++at;
                }
                if (at != got->edges.count) fail("range route count", rows, length, cutoff);
            }
            break;
        }
        default: {
            // Every byte must be a letter: map each onto the 21 letters.
            for (auto& byte : m) byte = static_cast<std::uint8_t>(LETTERS[byte % 21]);
            const std::uint64_t cutoff = pick_cutoff(in, length, 3);
            const Pairs expected = reference_codon(m, rows, length, cutoff);
            check(genograph::codon_edges(genograph::ByteMatrix(m.begin(), m.end()), rows, length, cutoff, genograph::distance_table(), isa), expected, rows,
                  length, cutoff);
            // The block search of the letters whatever its cost, where it serves.
            if (const std::optional<genograph::EdgeStorage> blocks = genograph::codon_block_edges(
                    m.data(), rows, length, cutoff, genograph::distance_table().data(), isa,
                    std::numeric_limits<double>::infinity())) {
                check(*blocks, expected, rows, length, cutoff);
            }
            break;
        }
    }
    return 0;
}
