// The bit-flip kernel as its entry routine calls it: the cutoff rules, the
// validating copy of a 0/1 matrix, then the search without the interpreter
// lock. Pure C++.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/phase_timer.hpp"
#include "native/hamming.hpp"
#include "search/bitflip/bitflip_search.hpp"
#include "search/byte_bits.hpp"
#include "search/input_errors.hpp"

namespace genograph {
namespace {

// Packs a row of contiguous entries eight at a time; false when any entry is
// other than 0 or 1.
bool pack_contiguous_row(const std::uint8_t* entries, std::size_t length, BitRows& rows, std::size_t r) {
    std::uint64_t stray = 0;  // bits above the lowest of any byte
    for (std::size_t w = 0; w * 64 < length; ++w) {
        const std::size_t begin = w * 64, end = std::min(length, begin + 64);
        std::uint64_t bits = 0;
        std::size_t c = begin;
        for (; c + 8 <= end; c += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, entries + c, 8);
            stray |= eight & 0xFEFEFEFEFEFEFEFEull;
            bits |= low_bits_of_bytes(eight) << (c - begin);
        }
        if (c < end && end - begin >= 8) {
            // The last eight entries of the word, overlapping some already
            // packed: OR-ing their bits again changes nothing.
            std::uint64_t eight;
            std::memcpy(&eight, entries + end - 8, 8);
            stray |= eight & 0xFEFEFEFEFEFEFEFEull;
            bits |= low_bits_of_bytes(eight) << (end - 8 - begin);
            c = end;
        }
        for (; c < end; ++c) {
            stray |= entries[c] & 0xFEu;
            bits |= std::uint64_t{entries[c] & 1u} << (c - begin);
        }
        if (stray != 0) return false;
        rows.set_word(r, w, bits);
    }
    return true;
}

// Packs rows [first, end) of the grid, each cleared first; false when an
// entry is other than 0 or 1.
bool pack_rows(const ByteGrid& grid, std::size_t first, std::size_t end, BitRows& rows) {
    const std::ptrdiff_t stride = grid.col_stride;
    for (std::size_t r = first; r < end; ++r) {
        const std::uint8_t* entries = grid.row(r);
        rows.clear_row(r);
        if (stride == 1) {
            if (!pack_contiguous_row(entries, grid.cols, rows, r)) return false;
            continue;
        }
        for (std::size_t c = 0; c < grid.cols; ++c) {
            const std::uint8_t value = entries[static_cast<std::ptrdiff_t>(c) * stride];
            if (value > 1) return false;
            if (value) rows.set(r, c);
        }
    }
    return true;
}

// Packs the grid (large grids in runs of rows on the pool, each run's rows
// cleared and faulted in by the thread that packs them); nothing when an
// entry is other than 0 or 1.
std::optional<BitRows> pack_grid(const ByteGrid& grid) {
    const phase_timer::Phase phase("copy in");
    BitRows rows(grid.rows, grid.cols, BitRows::Unset{});
    std::atomic<bool> stray{false};
    read_in_row_runs(grid, [&](std::size_t first, std::size_t end) {
        if (stray.load(std::memory_order_relaxed)) return;
        if (!pack_rows(grid, first, end, rows)) stray.store(true, std::memory_order_relaxed);
    });
    if (stray.load()) return std::nullopt;
    return rows;
}

}  // namespace

Outcome<EdgeStorage> hamming_bitflip_neighbors(const ByteGrid& grid, std::uint64_t cutoff, RunUnlocked unlocked) {
    // The cutoff decides first, before any entry is read.
    if (cutoff == 0) return EdgeStorage{};
    if (cutoff > 2) return bitflip_cutoff_error();
    std::optional<BitRows> rows = pack_grid(grid);
    if (!rows) return not_biallelic_error();
    EdgeStorage edges;
    unlocked([&] {
        const phase_timer::Phase phase("search");
        edges = bitflip_edges(*rows, cutoff);
    });
    return edges;
}

}  // namespace genograph
