// Checks every instruction-set path of the searches that this processor can
// run against a naive per-pair reference, on seeded random matrices of many
// shapes, alphabets and cutoffs. Built and run by tests/test_isa_paths.py.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "search/bitflip/bitflip_search.hpp"
#include "search/bitflip/long_rows.hpp"
#include "search/block_pairs.hpp"
#include "search/codon/codon_search.hpp"
#include "search/codon/codon_table.hpp"
#include "core/cpu.hpp"
#include "core/memory.hpp"
#include "search/hamming/hamming_search.hpp"
#include "search/hamming/hamming_match.hpp"
#include "core/placement.hpp"
#include "search/hamming/plane_blocks.hpp"
#include "search/hamming/byte_blocks.hpp"
#include "search/hamming/row_sample.hpp"
#include "core/row_scan.hpp"
#include "search/tile/block_route.hpp"
#include "search/tile/tile_search.hpp"

using namespace genograph;

namespace {

using Edges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Copies the pairs in the order the search stored them. Nothing is sorted here, so comparing the
// result with a sorted reference also tests the search's output order.
Edges edges_of(const EdgeStorage& storage) {
    Edges edges;
    // The bound is the storage's own count, so an empty result gives an empty list and matches an
    // empty reference.
    for (std::size_t k = 0; k < storage.count; ++k) edges.emplace_back(storage.pairs[k].first, storage.pairs[k].second);
    return edges;
}

// Both orientations of every pair i < j that `within` accepts, sorted.
template <class Within>
Edges reference_edges(std::size_t rows, const Within& within) {
    // One list per row, because the pair (j, i) is found while the outer loop is still at i, long
    // before row j's turn.
    std::vector<Edges> by_row(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = i + 1; j < rows; ++j) {
            if (within(i, j)) {
                by_row[i].emplace_back(i, j);
                by_row[j].emplace_back(j, i);
            }
        }
    }
    // Joining the rows' lists in row order makes the whole list sorted by first, then second. The
    // pairs 0-2 and 1-2 of three rows give (0,2), (1,2), (2,0), (2,1).
    Edges edges;
    for (Edges& row : by_row) {
        std::sort(row.begin(), row.end());
        edges.insert(edges.end(), row.begin(), row.end());
    }
    return edges;
}

// Both orientations of every pair of rows of the N x L matrix `m` that
// differ in at most `cutoff` positions, sorted.
Edges hamming_reference(const std::vector<std::uint8_t>& m, std::size_t rows, std::size_t length,
                        std::uint64_t cutoff) {
    // Counts differing bytes one at a time, with none of the packing or early exits under test.
    // With length 0 the count stays 0, so every pair of rows is accepted at any cutoff.
    return reference_edges(rows, [&](std::size_t i, std::size_t j) {
        std::uint64_t d = 0;
        for (std::size_t p = 0; p < length; ++p) d += m[i * length + p] != m[j * length + p];
        return d <= cutoff;
    });
}

// Edges with their distances: (first, second, distance).
using DistanceEdges = std::vector<std::tuple<std::int64_t, std::int64_t, std::uint64_t>>;

// Keeps the search's order, as edges_of does, so a distance placed beside the wrong pair shows up
// as a mismatch.
DistanceEdges distance_edges_of(const EdgeStorage& storage, const LargeVector<std::uint8_t>& distances) {
    DistanceEdges edges;
    for (std::size_t k = 0; k < storage.count; ++k) {
        // 256 stands for a missing distance: no byte can hold it, so it can't be mistaken for a
        // real one. A search that writes too few distances therefore fails the comparison.
        edges.emplace_back(storage.pairs[k].first, storage.pairs[k].second, k < distances.size() ? distances[k] : 256);
    }
    return edges;
}

// The Hamming pairs of `m` within the cutoff with their distances: both
// orientations, or (i, j) with i < j alone when `upper`; sorted.
// The pairs within the cutoff with their distances: Hamming, or with a codon
// `table` the codon distance.
DistanceEdges distance_reference(const std::vector<std::uint8_t>& m, std::size_t rows, std::size_t length,
                                 std::uint64_t cutoff, bool upper, const std::uint8_t* table = nullptr) {
    DistanceEdges edges;
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = upper ? i + 1 : 0; j < rows; ++j) {
            if (j == i) continue;
            std::uint64_t d = 0;
            for (std::size_t p = 0; p < length; ++p) {
                const std::uint8_t a = m[i * length + p], b = m[j * length + p];
                d += table != nullptr ? table[a * 256u + b] : a != b;
            }
            if (d <= cutoff) edges.emplace_back(i, j, d);
        }
    }
    return edges;
}

// What a block search places besides the directed edges: the pairs once,
// the distances, or both.
struct BlockOutputCheck {
    // `upper` asks for pairs with i < j alone, and `distances` asks for one distance byte beside
    // each pair. The two are independent.
    bool upper, distances;
    // Printed as the failing check's description, so a bad output form can be told from a bad edge
    // list.
    const char* name;
};
// The fourth combination, both orientations without distances, isn't listed because the callers
// check it first through the plain edge list.
const BlockOutputCheck block_outputs[] = {
    {true, false, "once"}, {false, true, "with distances"}, {true, true, "once with distances"}};

// Whether the block search's result under `output` is the reference's.
template <class Search>
bool block_output_matches(const BlockOutputCheck& output, const std::vector<std::uint8_t>& m, std::size_t rows,
                          std::size_t length, std::uint64_t cutoff, const Search& search,
                          const std::uint8_t* table = nullptr) {
    LargeVector<std::uint8_t> distances;
    const std::optional<EdgeStorage> edges = search(PairOutput{output.upper, output.distances ? &distances : nullptr});
    if (!edges) return false;
    DistanceEdges expected = distance_reference(m, rows, length, cutoff, output.upper, table);
    if (!output.distances) {
        for (auto& edge : expected) std::get<2>(edge) = 256;
    }
    return distance_edges_of(*edges, distances) == expected;
}

// Describes one input, and is printed when a check fails. Some checks that have no matrix reuse
// the fields for their own numbers: check_placement puts its degree in `length`, and the letter
// check puts the inserted byte in `cutoff`.
struct Case {
    std::size_t rows, length, alphabet;
    std::uint64_t cutoff;
};

// Rows copied from a few ancestors with a few changes each, so that every
// cutoff finds some pairs and misses others.
std::vector<std::uint8_t> clustered(std::mt19937_64& rng, const Case& c, const std::vector<std::uint8_t>& letters) {
    // Both bounds are inclusive, hence the - 1. `letters` must not be empty, or the bound would
    // wrap round to the largest size_t.
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    // About one ancestor for 16 rows, and at least one even for no rows: 257 rows get 1 + 16 = 17
    // ancestors, or some 15 rows each.
    const std::size_t ancestors = 1 + c.rows / 16;
    std::vector<std::uint8_t> roots(ancestors * c.length);
    for (auto& x : roots) x = letters[pick(rng)];
    std::vector<std::uint8_t> m(c.rows * c.length);
    std::uniform_int_distribution<std::size_t> root(0, ancestors - 1);
    // The test for length 0 keeps the bound from wrapping. No position is drawn in that case,
    // because the loop below skips rows without positions.
    std::uniform_int_distribution<std::size_t> position(0, c.length ? c.length - 1 : 0);
    // The mean grows with the cutoff, so that distances within a cluster fall on both sides of it.
    // Cutoff 8 gives a mean of 6 changes a row, so two rows of one ancestor have about 12 changes
    // between them.
    std::poisson_distribution<int> changes(2.0 + static_cast<double>(c.cutoff) / 2.0);
    for (std::size_t r = 0; r < c.rows; ++r) {
        const std::size_t a = root(rng);
        std::copy(roots.begin() + static_cast<std::ptrdiff_t>(a * c.length),
                  roots.begin() + static_cast<std::ptrdiff_t>((a + 1) * c.length), m.begin() + static_cast<std::ptrdiff_t>(r * c.length));
        // Empty rows have no position to change; writing to one would land outside the matrix.
        if (c.length == 0) continue;
        // A draw may hit the same position again or pick the letter already there, so the number
        // of changes is an upper limit on the distance from the ancestor, not the distance itself.
        for (int k = changes(rng); k > 0; --k) m[r * c.length + position(rng)] = letters[pick(rng)];
    }
    return m;
}

// The 0/1 matrix as packed bit rows.
BitRows bit_rows_of(const std::vector<std::uint8_t>& m, std::size_t rows, std::size_t length) {
    // Positions that hold zero are left alone, so this relies on a new BitRows having its bits
    // clear. Any nonzero byte becomes a 1, so the distances of the bits equal those of the bytes
    // just for matrices of 0 and 1.
    BitRows bits(rows, length);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t p = 0; p < length; ++p) {
            if (m[r * length + p]) bits.set(r, p);
        }
    }
    return bits;
}

// Counts for the whole run. check() updates them and main turns them into the exit status.
int failures = 0, passes = 0;

// A failure is printed and counted but doesn't stop the run, so one run shows every failing case.
// The line names the path and the shape, which is enough to find the case among main's loops.
void check(bool ok, const char* what, Isa isa, const Case& c) {
    if (ok) {
        ++passes;
        return;
    }
    ++failures;
    // The cast makes the cutoff match %llu on platforms where uint64_t is unsigned long.
    std::printf("FAIL %s isa=%d rows=%zu length=%zu alphabet=%zu cutoff=%llu\n", what, static_cast<int>(isa), c.rows,
                c.length, c.alphabet, static_cast<unsigned long long>(c.cutoff));
}

// Candidates, not what the processor offers. The loops over this list pass each entry through
// isa_supported() first, since running an unsupported path would end in an illegal instruction.
const Isa all_isas[] = {Isa::scalar, Isa::avx2, Isa::avx512};

// A row scan's lists given to the placement as parts in no particular order.
struct UnorderedParts : placement::ListParts<std::uint32_t> {
    // A compile-time mark that the order of a part's pairs must not be relied on. The data and
    // constructors come unchanged from ListParts, so both kinds of part can be tested on the same
    // lists.
    static constexpr bool ordered = false;
    using ListParts::ListParts;
};

// Random neighbour lists cut into row ranges at random rows, placed in
// several parts, as ordered and as unordered parts (and by place_edges' own
// choice), against the reference layout.
void check_placement(std::mt19937_64& rng) {
    // Small shapes cover a single row, a lone pair and rows without neighbours. The last one has
    // enough pairs for the parts to hold real work.
    for (const auto& [rows, degree] : {std::pair<std::size_t, std::size_t>{1, 0}, {2, 1}, {5, 2}, {40, 0}, {300, 3},
                                      {3000, 25}}) {
        // With probability 2 * degree / rows a row has about `degree` later neighbours on average:
        // 300 rows and degree 3 give 0.02, over some 150 later rows. It's capped at 1 because a
        // Bernoulli probability must not exceed it, and a single row gets 0.
        std::bernoulli_distribution keep(rows > 1 ? std::min(1.0, 2.0 * static_cast<double>(degree) / static_cast<double>(rows)) : 0.0);
        // The accepted pairs as a full matrix, kept apart from the lists so that the reference
        // doesn't depend on the layout being tested.
        std::vector<std::vector<bool>> near(rows, std::vector<bool>(rows, false));
        NeighborLists<std::uint32_t> lists;
        lists.rows = rows;
        lists.counts.assign(rows, 0);
        // Boundaries of the row ranges: range k covers rows range_begin[k] up to, but not
        // including, range_begin[k + 1]. The first boundary is 0 and the last must be `rows`.
        lists.range_begin = {0};
        // A step is at least 1, so no range is empty and the loop that adds boundaries ends. With
        // 5 rows the steps are 1 or 2, which might give the boundaries 0, 2, 3, 5.
        std::uniform_int_distribution<std::size_t> range_rows(1, 1 + rows / 4);
        while (lists.range_begin.back() < rows) lists.range_begin.push_back(std::min(rows, lists.range_begin.back() + range_rows(rng)));
        // One range fewer than there are boundaries.
        lists.ranges.resize(lists.range_begin.size() - 1);
        for (std::size_t k = 0; k < lists.ranges.size(); ++k) {
            for (std::size_t i = lists.range_begin[k]; i < lists.range_begin[k + 1]; ++i) {
                for (std::size_t j = i + 1; j < rows; ++j) {
                    if (!keep(rng)) continue;
                    near[i][j] = near[j][i] = true;
                    // A range holds just the later neighbour j, in ascending order row after row.
                    // Which row an entry belongs to follows from counts, so the two must be
                    // updated together.
                    lists.ranges[k].push_back(static_cast<std::uint32_t>(j));
                    ++lists.counts[i];
                }
            }
        }
        const Edges expected = reference_edges(rows, [&](std::size_t i, std::size_t j) { return near[i][j]; });
        // The length field carries the degree here, and alphabet and cutoff mean nothing.
        const Case c{rows, degree, 0, 0};
        // 64 parts are more than the rows of the smaller shapes, so parts without any rows of
        // their own are covered too.
        for (std::size_t parts : {1, 2, 5, 64}) {
            check(edges_of(place_edges(lists, parts)) == expected, "placement in parts", Isa::scalar, c);
        }
        // The same lists as parts in no particular order: every stretch
        // sorted in full.
        UnorderedParts unordered(lists, 3, 0);
        check(edges_of(place_pairs(rows, unordered, true)) == expected, "placement as unordered parts", Isa::scalar, c);
        check(edges_of(place_edges(lists)) == expected, "place_edges", Isa::scalar, c);
    }
}

// Whether no page of [block, block + bytes) is mapped: msync() fails with
// ENOMEM on a range with unmapped pages.
bool all_unmapped(const unsigned char* block, std::size_t bytes) {
    for (std::size_t at = 0; at < bytes; at += 4096) {
        void* page = const_cast<unsigned char*>(block + at);
        if (msync(page, 4096, MS_ASYNC) == 0 || errno != ENOMEM) return false;
    }
    return true;
}

// Mapped blocks on both sides of the sizes where they move to huge pages
// and where their last huge page is mapped whole: zeroed, writable to the
// last byte, aligned to a huge page from 1.5 MiB, and unmapped in full,
// the whole huge page included where the block's last one was mapped whole.
void check_mapped_pages() {
    const std::size_t mib = std::size_t{1} << 20, huge = memory::huge_page;
    const std::size_t sizes[] = {mib, 3 * mib / 2 - 1, 3 * mib / 2, 2 * mib - 4096, 2 * mib, 2 * mib + 1,
                                 7 * mib / 2 - 1, 7 * mib / 2 + 1, 5 * mib + 4097};
    for (std::size_t bytes : sizes) {
        const std::size_t pages = (bytes + 4095) / 4096 * 4096;
        const bool on_huge = bytes >= 3 * mib / 2;
        const std::size_t mapped = on_huge && pages % huge >= 3 * mib / 2 ? (pages + huge - 1) / huge * huge : pages;
        auto* block = static_cast<unsigned char*>(memory::map_pages(bytes));
        const bool zeroed = block[0] == 0 && block[bytes / 2] == 0 && block[bytes - 1] == 0 && block[mapped - 1] == 0;
        block[0] = block[bytes - 1] = block[mapped - 1] = 1;
        const bool aligned = !on_huge || reinterpret_cast<std::uintptr_t>(block) % huge == 0;
        memory::unmap_pages(block, bytes);
        check(zeroed && aligned && all_unmapped(block, mapped), "mapped pages", Isa::scalar, Case{bytes, 0, 0, 0});
    }
}

// The sampled share of pairs within a cutoff over the first positions, on
// fewer rows than the sample takes (so every pair is in it), against a
// count of all pairs: by bytes that differ (word by word, with a partial
// last word) and by codon distances.
void check_row_sample(std::mt19937_64& rng) {
    const DistanceTable& table = distance_table();
    const std::vector<std::uint8_t> letters = {'A', 'C', 'D', 'E', 'K', 'L', 'W', 'Y'};
    for (std::size_t length : {1, 5, 8, 9, 15, 16, 23}) {
        for (std::size_t positions : {std::size_t{1}, std::size_t{6}, std::size_t{8}, length}) {
            for (std::uint64_t cutoff : {0, 1, 3, 7}) {
                const Case c{40, length, letters.size(), cutoff};
                const std::vector<std::uint8_t> m = clustered(rng, c, letters);
                for (const std::uint8_t* t : {static_cast<const std::uint8_t*>(nullptr), table.data()}) {
                    std::size_t within = 0, pairs = 0;
                    for (std::size_t i = 0; i < c.rows; ++i) {
                        for (std::size_t j = i + 1; j < c.rows; ++j, ++pairs) {
                            std::uint64_t d = 0;
                            for (std::size_t p = 0; p < std::min(positions, length); ++p) {
                                const std::uint8_t a = m[i * length + p], b = m[j * length + p];
                                d += t == nullptr ? std::uint64_t{a != b} : std::uint64_t{t[a * 256u + b]};
                            }
                            within += d <= cutoff;
                        }
                    }
                    const double share = sampled_share_within(m.data(), c.rows, length, positions, cutoff, t);
                    check(share == static_cast<double>(within) / static_cast<double>(pairs), "row sample", Isa::scalar, c);
                }
            }
        }
    }
}

// The byte matcher of each instruction set on rows of every length up to
// 70 (whole vectors, the parts of one left at the end, rows shorter than
// one), a row against the rows after it, against a count of the bytes
// that differ. Rows lie back to back, so that a load reading past its row
// would take the next row's bytes.
void check_byte_matcher(std::mt19937_64& rng) {
    const std::vector<std::uint8_t> letters = {'A', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'K', 'L', 'M', 'N', 'P',
                                               'Q', 'R', 'S', 'T', 'V', 'W', 'Y'};
    for (std::size_t length = 1; length <= 70; ++length) {
        for (std::uint64_t cutoff : {0, 2, 5, 40}) {
            const Case c{48, length, letters.size(), cutoff};
            const std::vector<std::uint8_t> m = clustered(rng, c, letters);
            for (Isa isa : all_isas) {
                if (!isa_supported(isa)) continue;
                const ByteMatcher match = byte_matcher(isa);
                bool ok = true;
                for (std::size_t i = 0; i + 1 < c.rows; ++i) {
                    std::uint8_t hits[48];
                    const std::size_t count = c.rows - i - 1;
                    match(m.data() + i * length, m.data() + (i + 1) * length, length, count, cutoff, hits);
                    for (std::size_t k = 0; k < count; ++k) {
                        std::uint64_t d = 0;
                        for (std::size_t p = 0; p < length; ++p) d += m[i * length + p] != m[(i + 1 + k) * length + p];
                        ok = ok && (hits[k] != 0) == (d <= cutoff);
                    }
                }
                check(ok, "byte matcher", isa, c);
            }
        }
    }
}

// Rows of two values packed to words by each ISA, at every length 1-64,
// back to back in a buffer of exactly their size, so that the rows whose
// vector loads would run past the end take the guarded path.
void check_two_value_pack(std::mt19937_64& rng) {
    for (std::size_t length = 1; length <= 64; ++length) {
        for (std::size_t rows : {1, 2, 7, 40}) {
            const std::uint8_t zero = static_cast<std::uint8_t>(rng() % 256);
            const std::uint8_t one = static_cast<std::uint8_t>(zero ^ (1 + rng() % 255));
            std::vector<std::uint8_t> m(rows * length);
            for (std::uint8_t& byte : m) byte = rng() % 2 ? one : zero;
            const Case c{rows, length, 2, 0};
            for (Isa isa : all_isas) {
                if (!isa_supported(isa)) continue;
                std::vector<std::uint64_t> words(rows, ~std::uint64_t{0});
                pack_two_value_rows(m.data(), rows, length, zero, one, isa, words.data());
                bool ok = true;
                for (std::size_t r = 0; r < rows; ++r) {
                    std::uint64_t want = 0;
                    for (std::size_t p = 0; p < length; ++p) want |= std::uint64_t{m[r * length + p] == one} << p;
                    ok = ok && words[r] == want;
                }
                check(ok, "two-value pack", isa, c);
            }
        }
    }
}

// Each method must give exactly the same edges, so callers compare them all with one reference.
const FlipSearch all_flip_searches[] = {FlipSearch::automatic, FlipSearch::word_table, FlipSearch::word_index,
                                        FlipSearch::blocks};

// Pairs pushed into chunks in runs of every length, across many chunk
// boundaries, come back in order.
void check_pair_chunks(std::mt19937_64& rng) {
    // The chunks are compared with a plain vector that receives the same pushes, which tests order
    // and completeness together.
    PairChunks chunks;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pushed, seen;
    // Enough pairs for well over 64 chunks: chunk sizes stop doubling.
    std::uniform_int_distribution<int> run_length(1, 12000);
    // Each value of `a` makes one run of equal first members. Runs average about 6,000 pairs, so
    // the 100 of them give some 600,000 pairs.
    for (std::uint32_t a = 0; a < 100; ++a) {
        for (int k = run_length(rng); k > 0; --k) {
            // The remainder leaves out the two largest 32-bit values, so the second members pushed
            // here go up to 0xFFFFFFFD.
            const auto b = static_cast<std::uint32_t>(rng() % 0xFFFFFFFEu);
            chunks.push(a * 3, b);
            pushed.emplace_back(a * 3, b);
        }
    }
    chunks.for_each([&](std::uint32_t a, std::uint32_t b) { seen.emplace_back(a, b); });
    const Case c{pushed.size(), 0, 0, 0};
    // Comparing whole sequences catches lost, doubled and reordered pairs. The size is tested
    // separately because it's a count of its own that could disagree with what for_each visits.
    check(seen == pushed && chunks.size() == pushed.size(), "pair chunks", Isa::scalar, c);
    // After clearing, a walk must visit nothing even though the container has just held many
    // chunks.
    chunks.clear();
    seen.clear();
    chunks.for_each([&](std::uint32_t a, std::uint32_t b) { seen.emplace_back(a, b); });
    check(seen.empty() && chunks.size() == 0, "pair chunks cleared", Isa::scalar, c);

    // Distances pushed across many chunk boundaries come back in order.
    DistanceChunks distances;
    std::vector<std::uint8_t> kept(pushed.size());
    // The assignment inside the call stores the byte in `kept` and pushes that same byte, so the
    // two sequences can't drift apart.
    for (auto& d : kept) distances.push(d = static_cast<std::uint8_t>(rng()));
    // Made after the last push. The loop below calls next() once for each pushed value and so
    // never asks for more than there is.
    DistanceChunks::Reader reader(distances);
    bool same = true;
    // &= always evaluates its right side, so the reader moves on after a mismatch too and stays
    // level with `kept`.
    for (const std::uint8_t d : kept) same &= reader.next() == d;
    check(same, "distance chunks", Isa::scalar, c);
}

const char* flip_search_name(FlipSearch method) {
    switch (method) {
        case FlipSearch::automatic: return "bitflip";
        case FlipSearch::word_table: return "bitflip word table";
        case FlipSearch::word_index: return "bitflip word index";
        case FlipSearch::blocks: return "bitflip blocks";
    }
    // Reached just for a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new method lacks a name.
    return "bitflip";
}

// The tile search (every way of searching a group, bytes and bit planes,
// every instruction set) against a naive reference of its pairs with their
// distances, its counts and its components, on rows of several lengths in
// groups, in self and query mode, over random row ranges.
struct TileRows {
    // The rows lie end to end without padding; row i occupies offsets[i] up to, but not including,
    // offsets[i + 1].
    std::vector<std::uint8_t> data;
    // Starts with one 0, so there is always one offset more than there are rows, and a set without
    // rows is still valid.
    std::vector<std::int64_t> offsets{0};
    // Filled for ungrouped rows too, with zeros, so that the reference can compare labels without
    // a special case.
    std::vector<std::int64_t> labels;
};

// `count` rows of clustered letters; rows of label g have length + g positions.
TileRows tile_rows(std::mt19937_64& rng, std::size_t count, std::size_t length, bool grouped,
                   const std::vector<std::uint8_t>& letters) {
    TileRows t;
    std::vector<std::vector<std::uint8_t>> by_label;
    std::vector<std::size_t> used(3, 0);
    // Each label gets a full matrix of `count` rows, because the labels are drawn later and all
    // rows might fall to one of them. Rows of one label come from shared ancestors, so neighbours
    // exist within a group.
    for (std::size_t g = 0; g < 3; ++g) by_label.push_back(clustered(rng, Case{count, length + g, letters.size(), 2}, letters));
    for (std::size_t i = 0; i < count; ++i) {
        // Ungrouped rows all take label 0 and therefore have the same length.
        const std::size_t g = grouped ? rng() % 3 : 0;
        const std::size_t l = length + g;
        // Takes the next unused row of the label's matrix. For length 7, label 2 and one row used,
        // l is 9 and bytes 9 to 17 are copied.
        t.data.insert(t.data.end(), by_label[g].begin() + static_cast<std::ptrdiff_t>(used[g] * l),
                      by_label[g].begin() + static_cast<std::ptrdiff_t>((used[g] + 1) * l));
        ++used[g];
        // Pushed after the bytes, so it is the end of this row and the start of the next.
        t.offsets.push_back(static_cast<std::int64_t>(t.data.size()));
        t.labels.push_back(static_cast<std::int64_t>(g));
    }
    return t;
}

// Finds the root, the row that points to itself, and shortens the path on the way by pointing rows
// at their grandparents. In the chain 3, 2, 1, 0, looking up 3 sets its parent to 1 and returns 0.
// It writes to `parent`, hence the non-const reference.
std::int64_t root_of(std::vector<std::int64_t>& parent, std::int64_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
}

void check_tile(std::mt19937_64& rng) {
    using namespace genograph::tile;
    const DistanceTable& table = distance_table();
    std::vector<std::uint8_t> amino;
    for (unsigned x = 0; x < 256; ++x) {
        if (table[x * 257] != 255) amino.push_back(static_cast<std::uint8_t>(x));
    }
    for (std::size_t rows : {0, 1, 9, 70, 150}) {
        for (std::size_t length : {0, 7, 64, 100}) {
            for (std::size_t alphabet : {2, 4, 255, 0}) {  // 0: amino-acid letters, codon distance
                const Metric metric = alphabet == 0 ? Metric::codon : Metric::hamming;
                std::vector<std::uint8_t> letters = amino;
                if (alphabet != 0) {
                    letters.resize(alphabet);
                    for (std::size_t k = 0; k < alphabet; ++k) letters[k] = static_cast<std::uint8_t>((k * 37 + 11) % 256);
                }
                for (std::uint64_t cutoff : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{length}}) {
                    for (bool grouped : {false, true}) {
                        for (Pairing pairing : {Pairing::directed, Pairing::upper, Pairing::query}) {
                            const Case c{rows, length, alphabet, cutoff};
                            const TileRows query = tile_rows(rng, rows, length, grouped, letters);
                            const TileRows reference =
                                pairing == Pairing::query ? tile_rows(rng, rows / 2 + 3, length, grouped, letters) : query;
                            // Half the time all rows (whose directed pairs are found once and mirrored).
                            const bool whole = rng() % 2 == 0;
                            const std::size_t first = rows == 0 || whole ? 0 : rng() % (rows + 1);
                            const std::size_t last = whole ? rows : first + (rows == first ? 0 : rng() % (rows - first + 1));
                            // The reference: pairs (q, r) with their distances.
                            std::vector<std::tuple<std::int64_t, std::int64_t, std::uint64_t>> expected;
                            std::vector<std::int64_t> counts(last - first, 0);
                            for (std::size_t q = first; q < last; ++q) {
                                for (std::size_t r = 0; r + 1 < reference.offsets.size(); ++r) {
                                    if (query.labels[q] != reference.labels[r]) continue;
                                    if (pairing == Pairing::directed && r == q) continue;
                                    if (pairing == Pairing::upper && r <= q) continue;
                                    const std::uint8_t* a = query.data.data() + query.offsets[q];
                                    const std::uint8_t* b = reference.data.data() + reference.offsets[r];
                                    std::uint64_t d = 0;
                                    const std::size_t l = static_cast<std::size_t>(query.offsets[q + 1] - query.offsets[q]);
                                    for (std::size_t p = 0; p < l; ++p) {
                                        d += metric == Metric::codon ? table[a[p] * 256u + b[p]] : a[p] != b[p];
                                    }
                                    if (d <= cutoff) {
                                        expected.emplace_back(q, r, d);
                                        ++counts[q - first];
                                    }
                                }
                            }
                            std::vector<std::int64_t> components(rows);
                            for (std::size_t i = 0; i < rows; ++i) components[i] = static_cast<std::int64_t>(i);
                            // Components are of one set's graph: query pairs name rows of two sets.
                            for (const auto& [q, r, d] : expected) {
                                if (pairing == Pairing::query) break;
                                const std::int64_t a = root_of(components, q), b = root_of(components, r);
                                components[std::max(a, b)] = std::min(a, b);
                            }
                            for (std::size_t i = 0; i < rows; ++i) components[i] = root_of(components, static_cast<std::int64_t>(i));

                            for (Strategy strategy : {Strategy::automatic, Strategy::compare_all, Strategy::blocks}) {
                                for (bool planes : {true, false}) {
                                    for (Isa isa : all_isas) {
                                        // The instruction set matters to the planes' compares only.
                                        if (!isa_supported(isa) || (!planes && isa != best_isa())) continue;
                                        Request request;
                                        request.query = Rows{query.data.data(), query.offsets.data(), rows,
                                                             grouped ? query.labels.data() : nullptr};
                                        request.reference = Rows{reference.data.data(), reference.offsets.data(),
                                                                 reference.offsets.size() - 1,
                                                                 grouped ? reference.labels.data() : nullptr};
                                        request.pairing = pairing;
                                        request.metric = metric;
                                        request.table = table.data();
                                        request.cutoff = cutoff;
                                        request.first = first;
                                        request.last = last;
                                        request.strategy = strategy;
                                        request.allow_planes = planes;
                                        request.isa = isa;
                                        auto prepared = prepare(request);
                                        if (!std::holds_alternative<PreparedPtr>(prepared)) {
                                            check(false, "tile prepare", isa, c);
                                            continue;
                                        }
                                        const Prepared& ready = *std::get<PreparedPtr>(prepared);
                                        Found found = find_neighbors(ready, true);
                                        std::vector<EdgePair> pairs(found.total);
                                        std::vector<std::uint32_t> distances(found.total);
                                        write_found(found, pairs.data(), distances.data(), 4);
                                        bool same = pairs.size() == expected.size();
                                        for (std::size_t k = 0; same && k < pairs.size(); ++k) {
                                            same = pairs[k].first == std::get<0>(expected[k]) &&
                                                   pairs[k].second == std::get<1>(expected[k]) &&
                                                   distances[k] == std::get<2>(expected[k]);
                                        }
                                        check(same, "tile pairs", isa, c);
                                        // The block searches' route, where it serves, gives the same.
                                        if (std::optional<RoutedEdges> blocks = block_route_edges(request, true)) {
                                            const bool route_same =
                                                distance_edges_of(blocks->edges, blocks->distances) ==
                                                DistanceEdges(expected.begin(), expected.end());
                                            check(route_same, "block route", isa, c);
                                        }
                                        // So do the routes of a row range that place their own pairs.
                                        if (std::optional<RoutedEdges> ranged = range_route_edges(ready, true)) {
                                            const bool range_same =
                                                distance_edges_of(ranged->edges, ranged->distances) ==
                                                DistanceEdges(expected.begin(), expected.end());
                                            check(range_same, "range route", isa, c);
                                        }
                                        std::vector<std::int64_t> got_counts(last - first, -1);
                                        count_neighbors(ready, got_counts.data());
                                        check(got_counts == counts, "tile counts", isa, c);
                                        if (pairing != Pairing::query && first == 0 && last == rows) {
                                            std::vector<std::int64_t> labels(rows, -1);
                                            component_labels(ready, labels.data());
                                            check(labels == components, "tile components", isa, c);
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace

// Every way of the bit-flip search on every instruction set against the
// pairs i < j of the one-word rows `words` with 1 <= d <= cutoff where no
// later row repeats row j (last[j]); `suffix` follows the way's name in
// the report.
void check_flip_searches(const BitRows& bits, const std::vector<std::uint64_t>& words, const std::vector<bool>& last,
                         std::uint64_t cutoff, const char* suffix) {
    const std::size_t rows = words.size();
    const Edges expected = reference_edges(rows, [&](std::size_t i, std::size_t j) {
        const int d = std::popcount(words[i] ^ words[j]);
        return d >= 1 && static_cast<std::uint64_t>(d) <= cutoff && last[j];
    });
    const Case c{rows, bits.length(), 2, cutoff};
    for (Isa isa : all_isas) {
        if (!isa_supported(isa)) continue;
        for (FlipSearch method : all_flip_searches) {
            const std::string what = std::string(flip_search_name(method)) + suffix;
            check(edges_of(bitflip_edges(bits, cutoff, isa, method)) == expected, what.c_str(), isa, c);
        }
    }
}

int main() {
    std::mt19937_64 rng(20261218);
    const std::size_t row_counts[] = {0, 1, 2, 9, 63, 64, 65, 130, 257};
    const std::size_t lengths[] = {0, 1, 7, 63, 64, 65, 100, 129, 300};
    const std::size_t alphabets[] = {1, 2, 3, 4, 5, 16, 17, 255};
    for (std::size_t rows : row_counts) {
        for (std::size_t length : lengths) {
            for (std::size_t alphabet : alphabets) {
                // 1 to 3, 4 to 7 and 8 up settle the first 64 positions by
                // different tests.
                for (std::uint64_t cutoff : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3},
                                             std::uint64_t{5}, std::uint64_t{7}, std::uint64_t{8},
                                             std::uint64_t{length / 3}, std::uint64_t{length}}) {
                    const Case c{rows, length, alphabet, cutoff};
                    std::vector<std::uint8_t> letters(alphabet);
                    for (std::size_t k = 0; k < alphabet; ++k) letters[k] = static_cast<std::uint8_t>((k * 37 + 11) % 256);
                    const std::vector<std::uint8_t> m = clustered(rng, c, letters);
                    const Edges expected = hamming_reference(m, rows, length, cutoff);
                    for (Isa isa : all_isas) {
                        if (!isa_supported(isa)) continue;
                        check(edges_of(hamming_edges(ByteMatrix(m.begin(), m.end()), rows, length, cutoff, isa)) == expected, "hamming", isa, c);
                    }
                }
            }
        }
    }

    // The block search under the Hamming rule, taken whatever its cost: 0/1
    // rows of one word with many repeats, every pair within the cutoff kept,
    // equal rows included.
    for (std::size_t rows : {std::size_t{2}, std::size_t{9}, std::size_t{65}, std::size_t{257}, std::size_t{1500}}) {
        for (std::size_t length : {std::size_t{1}, std::size_t{5}, std::size_t{20}, std::size_t{63}, std::size_t{64}}) {
            for (std::uint64_t cutoff : {std::uint64_t{1}, std::uint64_t{2}}) {
                const Case c{rows, length, 2, cutoff};
                const std::vector<std::uint8_t> m = clustered(rng, c, {0, 1});
                const BitRows bits = bit_rows_of(m, rows, length);
                const Edges expected = hamming_reference(m, rows, length, cutoff);
                for (Isa isa : all_isas) {
                    if (!isa_supported(isa)) continue;
                    const std::optional<EdgeStorage> edges =
                        block_pair_edges(bits, cutoff, isa, std::numeric_limits<double>::infinity(), PairRule::hamming);
                    check(edges && edges_of(*edges) == expected, "hamming blocks", isa, c);
                }
            }
        }
    }

    // The block search over bit planes, taken whatever its cost: one to four
    // planes, blocks within one word or across two, group keys of the
    // block's own bits or hashed, equal rows included.
    for (std::size_t rows : {std::size_t{2}, std::size_t{9}, std::size_t{65}, std::size_t{257}, std::size_t{700}}) {
        for (std::size_t length : {std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{65}, std::size_t{100},
                                   std::size_t{200}}) {
            for (std::size_t alphabet : {std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{16}}) {
                for (std::uint64_t cutoff : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3},
                                             std::uint64_t{5}, std::uint64_t{8}}) {
                    if (cutoff >= length) continue;
                    const Case c{rows, length, alphabet, cutoff};
                    std::vector<std::uint8_t> letters(alphabet);
                    std::array<std::uint8_t, 256> codes{};
                    for (std::size_t k = 0; k < alphabet; ++k) {
                        letters[k] = static_cast<std::uint8_t>(k * 5 + 1);
                        codes[letters[k]] = static_cast<std::uint8_t>(k);
                    }
                    const std::vector<std::uint8_t> m = clustered(rng, c, letters);
                    const std::size_t planes = std::max<std::size_t>(1, std::bit_width(alphabet - 1));
                    const Edges expected = hamming_reference(m, rows, length, cutoff);
                    for (Isa isa : all_isas) {
                        if (!isa_supported(isa)) continue;
                        const PlaneMatrix pm = build_planes(m.data(), rows, length, codes, letters, planes, isa);
                        const std::optional<EdgeStorage> edges =
                            plane_block_edges(pm, length, cutoff, isa, std::numeric_limits<double>::infinity());
                        // Never declined: long rows are cut into more blocks.
                        check(edges && edges_of(*edges) == expected, "plane blocks", isa, c);
                        for (const BlockOutputCheck& output : block_outputs) {
                            check(block_output_matches(output, m, rows, length, cutoff,
                                                       [&](const PairOutput& out) {
                                                           return plane_block_edges(
                                                               pm, length, cutoff, isa,
                                                               std::numeric_limits<double>::infinity(), {},
                                                               PairRule::hamming, out);
                                                       }),
                                  output.name, isa, c);
                        }
                    }
                }
            }
        }
    }

    // The block search over byte rows, taken whatever its cost: alphabets
    // past 16 values, rows of one word to several (blocks within one word or
    // across words, the fixed and the run-time row lengths; past 64 words,
    // a pair's marks kept off the stack), equal rows included (at cutoff 0,
    // one block of the whole row).
    for (std::size_t rows : {std::size_t{2}, std::size_t{9}, std::size_t{65}, std::size_t{257}, std::size_t{700}}) {
        for (std::size_t length : {std::size_t{2}, std::size_t{5}, std::size_t{8}, std::size_t{15}, std::size_t{17},
                                   std::size_t{33}, std::size_t{64}, std::size_t{100}, std::size_t{600}}) {
            for (std::size_t alphabet : {std::size_t{2}, std::size_t{17}, std::size_t{20}, std::size_t{256}}) {
                for (std::uint64_t cutoff :
                     {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{7}}) {
                    if (cutoff >= length) continue;
                    const Case c{rows, length, alphabet, cutoff};
                    std::vector<std::uint8_t> letters(alphabet);
                    for (std::size_t k = 0; k < alphabet; ++k) letters[k] = static_cast<std::uint8_t>((k * 37 + 11) % 256);
                    const std::vector<std::uint8_t> m = clustered(rng, c, letters);
                    const Edges expected = hamming_reference(m, rows, length, cutoff);
                    for (Isa isa : all_isas) {
                        if (!isa_supported(isa)) continue;
                        const std::optional<EdgeStorage> edges = byte_block_edges(
                            m.data(), rows, length, cutoff, isa, std::numeric_limits<double>::infinity());
                        check(edges && edges_of(*edges) == expected, "byte blocks", isa, c);
                        for (const BlockOutputCheck& output : block_outputs) {
                            check(block_output_matches(output, m, rows, length, cutoff,
                                                       [&](const PairOutput& out) {
                                                           return byte_block_edges(
                                                               m.data(), rows, length, cutoff, isa,
                                                               std::numeric_limits<double>::infinity(), {}, out);
                                                       }),
                                  output.name, isa, c);
                        }
                    }
                }
            }
        }
    }

    const DistanceTable& table = distance_table();
    std::vector<std::uint8_t> amino;
    for (std::size_t x = 0; x < 256; ++x) {
        if (table[x * 257] != 255) amino.push_back(static_cast<std::uint8_t>(x));
    }
    // Lengths around the first positions summed by the bound (6) and around
    // whole lines of the row-major copy (64); cutoffs around the switch from
    // bound-then-pairs to exact sums (18) and from the top-bit test to the
    // comparison (128).
    auto check_codon = [&](const Case& c) {
        const std::vector<std::uint8_t> m = clustered(rng, c, amino);
        const Edges expected = reference_edges(c.rows, [&](std::size_t i, std::size_t j) {
            std::uint64_t s = 0;
            for (std::size_t p = 0; p < c.length; ++p) s += table[m[i * c.length + p] * 256u + m[j * c.length + p]];
            return s <= c.cutoff;
        });
        for (Isa isa : all_isas) {
            if (!isa_supported(isa)) continue;
            check(edges_of(codon_edges(ByteMatrix(m.begin(), m.end()), c.rows, c.length, c.cutoff, table, isa)) == expected, "codon", isa, c);
        }
    };
    for (std::size_t rows : row_counts) {
        for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{6}, std::size_t{7},
                                   std::size_t{8}, std::size_t{50}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                   std::size_t{100}, std::size_t{130}}) {
            for (std::uint64_t cutoff : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{4},
                                         std::uint64_t{10}, std::uint64_t{17}, std::uint64_t{18},
                                         std::uint64_t{2 * length}, std::uint64_t{127}, std::uint64_t{128},
                                         std::uint64_t{254}, std::uint64_t{255}, std::uint64_t{3 * length}}) {
                check_codon(Case{rows, length, amino.size(), cutoff});
            }
        }
    }
    // Enough rows that the cost models price the near pairs from a sample:
    // letters by codon distance, and 20 letters by bytes that differ.
    for (std::uint64_t cutoff : {std::uint64_t{2}, std::uint64_t{5}}) {
        const Case c{2000, 30, amino.size(), cutoff};
        check_codon(c);
        const std::vector<std::uint8_t> m = clustered(rng, c, amino);
        const Edges expected = hamming_reference(m, c.rows, c.length, cutoff);
        for (Isa isa : all_isas) {
            if (!isa_supported(isa)) continue;
            check(edges_of(hamming_edges(ByteMatrix(m.begin(), m.end()), c.rows, c.length, cutoff, isa)) == expected,
                  "hamming, sampled", isa, c);
        }
    }
    // The block search of the letters, taken whatever its cost: rows within
    // one word to several (up to eight words, the vector units' pass gives
    // the marks of the differing letters; past them, only a count), cutoffs
    // whose blocks lie within a word or across words, every route of the
    // pairs' output.
    for (std::size_t rows : {std::size_t{2}, std::size_t{65}, std::size_t{700}}) {
        for (std::size_t length : {std::size_t{5}, std::size_t{15}, std::size_t{17}, std::size_t{50}, std::size_t{64},
                                   std::size_t{65}, std::size_t{100}, std::size_t{600}}) {
            for (std::uint64_t cutoff : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{7}}) {
                if (cutoff >= length) continue;
                const Case c{rows, length, amino.size(), cutoff};
                const std::vector<std::uint8_t> m = clustered(rng, c, amino);
                Edges expected;
                for (const auto& [i, j, d] : distance_reference(m, rows, length, cutoff, false, table.data())) {
                    expected.emplace_back(i, j);
                }
                for (Isa isa : all_isas) {
                    if (!isa_supported(isa)) continue;
                    const double any_cost = std::numeric_limits<double>::infinity();
                    const std::optional<EdgeStorage> edges =
                        codon_block_edges(m.data(), rows, length, cutoff, table.data(), isa, any_cost);
                    check(edges && edges_of(*edges) == expected, "codon blocks", isa, c);
                    for (const BlockOutputCheck& output : block_outputs) {
                        check(block_output_matches(
                                  output, m, rows, length, cutoff,
                                  [&](const PairOutput& out) {
                                      return codon_block_edges(m.data(), rows, length, cutoff, table.data(), isa,
                                                               any_cost, {}, out);
                                  },
                                  table.data()),
                              output.name, isa, c);
                    }
                }
            }
        }
    }
    // More than 64 blocks after a row, so that a row takes several calls of
    // the matcher.
    for (std::size_t rows : {std::size_t{4097}, std::size_t{4200}}) {
        for (std::uint64_t cutoff : {std::uint64_t{3}, std::uint64_t{12}, std::uint64_t{40}}) {
            check_codon(Case{rows, 50, amino.size(), cutoff});
        }
    }

    // The letter check: the first byte that is no letter, at every place
    // around the 64-byte steps, against a plain loop.
    {
        const std::uint8_t others[] = {0, '*' + 1, 'B', 'J', 'Z', 'a', 'z', 0x7F, 0x80, 0xC1, 0xFF};
        std::uniform_int_distribution<std::size_t> pick(0, amino.size() - 1);
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                  std::size_t{128}, std::size_t{1000}}) {
            std::vector<std::uint8_t> bytes(count);
            for (auto& x : bytes) x = amino[pick(rng)];
            std::vector<std::size_t> places{count};
            for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{62}, std::size_t{63}, std::size_t{64},
                                   std::size_t{65}, count / 2, count - 1}) {
                if (at < count) places.push_back(at);
            }
            for (std::size_t at : places) {
                for (std::uint8_t other : others) {
                    std::vector<std::uint8_t> probe = bytes;
                    if (at < count) probe[at] = other;
                    if (at + 3 < count) probe[at + 3] = other;  // a later one must not be reported instead
                    std::size_t expected = 0;
                    while (expected < count && table[probe[expected] * 257u] != 255) ++expected;
                    for (Isa isa : all_isas) {
                        if (!isa_supported(isa)) continue;
                        check(first_non_letter(probe.data(), count, table, isa) == expected, "letters", isa,
                              Case{1, count, amino.size(), other});
                    }
                }
            }
        }
    }

    // The bit-flip search: pairs i < j with 1 <= d <= cutoff where no row
    // after j repeats row j.
    for (std::size_t rows : row_counts) {
        for (std::size_t length : {std::size_t{1}, std::size_t{5}, std::size_t{17}, std::size_t{63}, std::size_t{64},
                                   std::size_t{65}, std::size_t{87}, std::size_t{100}, std::size_t{128},
                                   std::size_t{200}}) {
            for (std::uint64_t cutoff : {std::uint64_t{1}, std::uint64_t{2}}) {
                const Case c{rows, length, 2, cutoff};
                const std::vector<std::uint8_t> m = clustered(rng, c, {0, 1});
                const BitRows bits = bit_rows_of(m, rows, length);
                auto same = [&](std::size_t a, std::size_t b) {
                    return std::equal(m.begin() + static_cast<std::ptrdiff_t>(a * length),
                                      m.begin() + static_cast<std::ptrdiff_t>((a + 1) * length),
                                      m.begin() + static_cast<std::ptrdiff_t>(b * length));
                };
                const Edges expected = reference_edges(rows, [&](std::size_t i, std::size_t j) {
                    std::uint64_t d = 0;
                    for (std::size_t p = 0; p < length; ++p) d += m[i * length + p] != m[j * length + p];
                    if (d == 0 || d > cutoff) return false;
                    for (std::size_t later = j + 1; later < rows; ++later) {
                        if (same(later, j)) return false;
                    }
                    return true;
                });
                for (Isa isa : all_isas) {
                    if (!isa_supported(isa)) continue;
                    for (FlipSearch method : all_flip_searches) {
                        check(edges_of(bitflip_edges(bits, cutoff, isa, method)) == expected, flip_search_name(method),
                              isa, c);
                    }
                    // Rows compared as the Hamming kernel does: by the
                    // all-pairs scan, and rows of several words by blocks.
                    if (rows >= 2) {
                        const std::optional<EdgeStorage> scan = long_row_edges(bits, cutoff, isa, LongRowSearch::scan);
                        check(scan && edges_of(*scan) == expected, "bitflip rows by the scan", isa, c);
                    }
                    if (bits.words() > 1 && rows >= 2) {
                        const std::optional<EdgeStorage> blocks = long_row_edges(bits, cutoff, isa, LongRowSearch::blocks);
                        check(blocks && edges_of(*blocks) == expected, "bitflip long rows by blocks", isa, c);
                    }
                }
            }
        }
    }

    // The bit-flip search on large tight clusters: groups of the block
    // search longer than its vector steps and cut into several tasks, many
    // repeated rows (in any order), and the all-zero and all-one rows; with
    // 5,000 rows the search runs on the pool, its pairs kept in several
    // lanes whose counts are taken again for the repeated rows.
    for (std::size_t rows : {std::size_t{1500}, std::size_t{5000}}) {
        for (std::size_t length : {std::size_t{3}, std::size_t{20}, std::size_t{24}, std::size_t{33}, std::size_t{64}}) {
            for (std::uint64_t cutoff : {std::uint64_t{1}, std::uint64_t{2}}) {
                std::vector<std::uint8_t> m(rows * length, 0);
                std::vector<std::uint8_t> roots(3 * length);
                for (auto& x : roots) x = static_cast<std::uint8_t>(rng() & 1);
                std::poisson_distribution<int> changes(1.2);
                std::uniform_int_distribution<std::size_t> position(0, length - 1);
                for (std::size_t r = 0; r < rows; ++r) {
                    const std::size_t a = rng() % 3;
                    std::copy(roots.begin() + static_cast<std::ptrdiff_t>(a * length),
                              roots.begin() + static_cast<std::ptrdiff_t>((a + 1) * length),
                              m.begin() + static_cast<std::ptrdiff_t>(r * length));
                    for (int k = changes(rng); k > 0; --k) m[r * length + position(rng)] ^= 1;
                    if (r % 97 == 5) std::fill_n(m.begin() + static_cast<std::ptrdiff_t>(r * length), length, std::uint8_t{0});
                    if (r % 101 == 7) std::fill_n(m.begin() + static_cast<std::ptrdiff_t>(r * length), length, std::uint8_t{1});
                }
                BitRows bits(rows, length);
                std::vector<std::uint64_t> words(rows, 0);
                for (std::size_t r = 0; r < rows; ++r) {
                    for (std::size_t p = 0; p < length; ++p) {
                        if (m[r * length + p]) {
                            bits.set(r, p);
                            words[r] |= std::uint64_t{1} << p;
                        }
                    }
                }
                std::vector<bool> last(rows, true);
                for (std::size_t r = 0; r < rows; ++r) {
                    for (std::size_t later = r + 1; later < rows && last[r]; ++later) last[r] = words[later] != words[r];
                }
                check_flip_searches(bits, words, last, cutoff, "");
            }
        }
    }

    // Dense sets of distinct rows (every word, or half of them, in a random
    // order, in the order of their words, or of their words with the
    // positions reversed), which the word-indexed table writes in place,
    // both ways of each pair from its own row; and the same with one row
    // repeated, which it must hand back to the other searches.
    enum class Order { shuffled, ascending, reversed_ascending };
    for (std::size_t length : {std::size_t{3}, std::size_t{12}, std::size_t{13}}) {
        for (Order order : {Order::shuffled, Order::ascending, Order::reversed_ascending}) {
            for (bool repeat : {false, true}) {
                std::vector<std::uint64_t> words(std::size_t{1} << length);
                std::iota(words.begin(), words.end(), std::uint64_t{0});
                std::shuffle(words.begin(), words.end(), rng);
                if (length == 13) words.resize(words.size() / 2);
                auto reversed = [length](std::uint64_t w) {
                    std::uint64_t r = 0;
                    for (std::size_t p = 0; p < length; ++p) r |= ((w >> p) & 1u) << (length - 1 - p);
                    return r;
                };
                if (order == Order::ascending) std::sort(words.begin(), words.end());
                if (order == Order::reversed_ascending) {
                    std::sort(words.begin(), words.end(), [&](std::uint64_t a, std::uint64_t b) { return reversed(a) < reversed(b); });
                }
                const std::size_t copied = words.size() / 3;
                if (repeat) words.push_back(words[copied]);
                const std::size_t rows = words.size();
                BitRows bits(rows, length);
                for (std::size_t r = 0; r < rows; ++r) bits.set_word(r, 0, words[r]);
                std::vector<bool> last(rows, true);  // no later row has the row's bits
                if (repeat) last[copied] = false;
                for (std::uint64_t cutoff : {std::uint64_t{1}, std::uint64_t{2}}) {
                    check_flip_searches(bits, words, last, cutoff, repeat ? " on dense rows, one repeated" : " on dense rows");
                }
            }
        }
    }

    check_mapped_pages();
    check_placement(rng);
    check_row_sample(rng);
    check_byte_matcher(rng);
    check_two_value_pack(rng);
    check_pair_chunks(rng);
    check_tile(rng);

    std::printf("%d passed, %d failed\n", passes, failures);
    return failures == 0 ? 0 : 1;
}
