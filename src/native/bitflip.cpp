// The bit-flip kernel as its entry routine calls it: the cutoff rules, the
// validating copy of a 0/1 matrix, then the search without the interpreter lock.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "search/bitflip/bitflip_search.hpp"
#include "native/hamming.hpp"
#include "python/output.hpp"

namespace genograph {
namespace {

constexpr const char* cutoff_message =
    "hamming_bitflip_neighbors supports cutoff in {1, 2}; dispatch elsewhere for larger.";
constexpr const char* biallelic_message = "hamming_bitflip_neighbors requires biallelic data (0/1 entries).";

// The bits of eight 0/1 bytes (byte k, lowest address first, to bit k): the
// multiply moves byte k's low bit to bit 56 + k, and no two partial products
// meet, so nothing carries.
std::uint64_t pack_eight(std::uint64_t bytes) noexcept { return (bytes * 0x0102040810204080ull) >> 56; }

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
            bits |= pack_eight(eight) << (c - begin);
        }
        if (c < end && end - begin >= 8) {
            // The last eight entries of the word, overlapping some already
            // packed: OR-ing their bits again changes nothing.
            std::uint64_t eight;
            std::memcpy(&eight, entries + end - 8, 8);
            stray |= eight & 0xFEFEFEFEFEFEFEFEull;
            bits |= pack_eight(eight) << (end - 8 - begin);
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

// Packs rows [first, end) of the view; false when an entry is other than 0 or 1.
bool pack_rows(const ArrayView& view, std::size_t first, std::size_t end, BitRows& rows) {
    const std::ptrdiff_t stride = view.col_stride();
    for (std::size_t r = first; r < end; ++r) {
        const std::uint8_t* entries = view.row(r);
        if (stride == 1) {
            if (!pack_contiguous_row(entries, view.cols(), rows, r)) return false;
            continue;
        }
        for (std::size_t c = 0; c < view.cols(); ++c) {
            const std::uint8_t value = entries[static_cast<std::ptrdiff_t>(c) * stride];
            if (value > 1) return false;
            if (value) rows.set(r, c);
        }
    }
    return true;
}

// Packs the view (large views in runs of rows on the pool); nothing when an
// entry is other than 0 or 1.
std::optional<BitRows> pack_view(const ArrayView& view) {
    BitRows rows(view.rows(), view.cols());
    std::atomic<bool> stray{false};
    read_in_row_runs(view, [&](std::size_t first, std::size_t end) {
        if (stray.load(std::memory_order_relaxed)) return;
        if (!pack_rows(view, first, end, rows)) stray.store(true, std::memory_order_relaxed);
    });
    if (stray.load()) return std::nullopt;
    return rows;
}

}  // namespace

KernelResult hamming_bitflip_neighbors(ArrayView view, std::uint64_t cutoff) {
    // The cutoff decides first, before any entry is read.
    if (cutoff == 0) return edges_to_numpy(EdgeStorage{});
    if (cutoff > 2) return value_error(cutoff_message);
    std::optional<BitRows> rows = pack_view(view);
    if (!rows) return value_error(biallelic_message);
    EdgeStorage edges;
    {
        Unlocked unlocked;
        edges = bitflip_edges(*rows, cutoff);
    }
    return edges_to_numpy(std::move(edges));
}

}  // namespace genograph
