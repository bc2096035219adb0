// Times genograph's searches against the straightforward implementation of
// the same job, on one workload read from a file, with the same worker pool:
//
//   scalar_reference KERNEL FILE MODE [REPEATS]
//
// KERNEL is hamming, bitflip or codon; FILE holds "rows length cutoff\n" and
// then the rows x length bytes of the matrix (amino-acid letters for codon);
// MODE is
//   fast       the searches as the module runs them (widest vector path)
//   portable   the searches with the portable inner loops
//   reference  the per-pair byte loop with an early exit at the first
//              position past the cutoff (bit-flip: rows as byte strings in a
//              hash map, each flip looked up by its bytes), both orientations
//              gathered in row order, then one comparison sort of the list.
// The search runs REPEATS times (default 1; no more once a run takes over
// 10 s) in the one process, as a program calling genograph repeatedly
// would: later runs find the memory that earlier ones freed. Prints "MODE
// SECONDS EDGES", SECONDS being the median run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "search/bitflip/bitflip_search.hpp"
#include "search/codon/codon_search.hpp"
#include "search/codon/codon_table.hpp"
#include "core/cpu.hpp"
#include "search/hamming/hamming_search.hpp"
#include "core/pool.hpp"
#include "core/row_scan.hpp"

using namespace genograph;

namespace {

using Pair = std::pair<std::int64_t, std::int64_t>;

// Both orientations of the pairs that pair(i, j) accepts for j > i (bit-flip:
// the pairs the per-row search returns), gathered row by row on the pool,
// then sorted whole.
template <class RowSearch>
std::size_t reference_edges(std::size_t rows, RowCost cost, const RowSearch& search) {
    NeighborLists<std::uint64_t> lists = row_scan<std::uint64_t>(rows, cost, 1e6, search);
    std::vector<Pair> edges;
    for (std::size_t k = 0; k < lists.ranges.size(); ++k) {
        const std::uint64_t* next = lists.ranges[k].data();
        for (std::size_t i = lists.range_begin[k]; i < lists.range_begin[k + 1]; ++i) {
            for (std::size_t m = 0; m < lists.counts[i]; ++m) {
                edges.emplace_back(static_cast<std::int64_t>(i), static_cast<std::int64_t>(next[m]));
                edges.emplace_back(static_cast<std::int64_t>(next[m]), static_cast<std::int64_t>(i));
            }
            next += lists.counts[i];
        }
    }
    std::sort(edges.begin(), edges.end());
    return edges.size();
}

std::size_t reference(const std::string& kernel, const std::vector<std::uint8_t>& m, std::size_t rows,
                      std::size_t length, std::uint64_t cutoff) {
    if (kernel == "bitflip") {
        std::vector<std::string> keys(rows);
        for (std::size_t r = 0; r < rows; ++r) keys[r].assign(reinterpret_cast<const char*>(m.data() + r * length), length);
        std::unordered_map<std::string, std::size_t> map;
        map.reserve(rows);
        for (std::size_t r = 0; r < rows; ++r) map[keys[r]] = r;
        return reference_edges(rows, RowCost::uniform, [&](std::size_t i, std::vector<std::uint64_t>& out) {
            std::string scratch = keys[i];
            auto look_up = [&] {
                const auto found = map.find(scratch);
                if (found != map.end() && found->second > i) out.push_back(found->second);
            };
            for (std::size_t p = 0; p < length; ++p) {
                scratch[p] ^= 1;
                look_up();
                for (std::size_t q = p + 1; cutoff == 2 && q < length; ++q) {
                    scratch[q] ^= 1;
                    look_up();
                    scratch[q] ^= 1;
                }
                scratch[p] ^= 1;
            }
        });
    }
    const DistanceTable& table = distance_table();
    const bool codon = kernel == "codon";
    return reference_edges(rows, RowCost::falling, [&](std::size_t i, std::vector<std::uint64_t>& out) {
        const std::uint8_t* a = m.data() + i * length;
        for (std::size_t j = i + 1; j < rows; ++j) {
            const std::uint8_t* b = m.data() + j * length;
            std::uint64_t d = 0;
            for (std::size_t p = 0; p < length; ++p) {
                d += codon ? table[a[p] * 256u + b[p]] : std::uint64_t{a[p] != b[p]};
                if (d > cutoff) break;
            }
            if (d <= cutoff) out.push_back(j);
        }
    });
}

std::size_t searched(const std::string& kernel, const std::vector<std::uint8_t>& m, std::size_t rows,
                     std::size_t length, std::uint64_t cutoff, Isa isa) {
    if (kernel == "hamming") return hamming_edges(ByteMatrix(m.begin(), m.end()), rows, length, cutoff, isa).count;
    if (kernel == "codon") return codon_edges(ByteMatrix(m.begin(), m.end()), rows, length, cutoff, distance_table(), isa).count;
    BitRows bits(rows, length);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t p = 0; p < length; ++p) {
            if (m[r * length + p]) bits.set(r, p);
        }
    }
    return bitflip_edges(bits, cutoff, isa).count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s hamming|bitflip|codon FILE fast|portable|reference [REPEATS]\n", argv[0]);
        return 2;
    }
    const int repeats = argc == 5 ? std::max(1, std::atoi(argv[4])) : 1;
    const std::string kernel = argv[1], mode = argv[3];
    std::ifstream in(argv[2], std::ios::binary);
    std::size_t rows = 0, length = 0;
    unsigned long long cutoff = 0;
    in >> rows >> length >> cutoff;
    in.get();
    std::vector<std::uint8_t> m(rows * length);
    in.read(reinterpret_cast<char*>(m.data()), static_cast<std::streamsize>(m.size()));
    if (!in) {
        std::fprintf(stderr, "could not read %s\n", argv[2]);
        return 2;
    }
    // Start the pool first, as a process that has run a call before has it:
    // every mode then times the search alone.
    pool::thread_count();
    std::vector<double> times;
    std::size_t edges = 0;
    while (static_cast<int>(times.size()) < repeats && (times.empty() || times.back() <= 10.0)) {
        const auto start = std::chrono::steady_clock::now();
        edges = mode == "reference" ? reference(kernel, m, rows, length, cutoff)
                                    : searched(kernel, m, rows, length, cutoff, mode == "fast" ? best_isa() : Isa::scalar);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    const std::size_t middle = times.size() / 2;
    const double seconds = times.size() % 2 == 1 ? times[middle] : 0.5 * (times[middle - 1] + times[middle]);
    std::printf("%s %.6f %zu\n", mode.c_str(), seconds, edges);
    return 0;
}
