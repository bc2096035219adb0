#include "core/placement.hpp"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

namespace genograph {

void EdgePairsFree::operator()(EdgePair* pairs) const noexcept { std::free(pairs); }

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Results of this size or more go on huge pages: below it, 4 KiB pages
// faulted by all threads at once were faster here, as a huge page's fault
// may wait for the kernel to compact memory.
constexpr std::size_t huge_page_results = std::size_t{64} << 20;

}  // namespace

EdgePair* allocate_edge_pairs(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(EdgePair) - huge_page) throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(EdgePair);
    void* storage = nullptr;
    if (bytes >= huge_page_results) {
        storage = std::aligned_alloc(huge_page, (bytes + huge_page - 1) / huge_page * huge_page);
#ifdef MADV_HUGEPAGE
        if (storage != nullptr) madvise(storage, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
    } else {
        storage = std::malloc(bytes);
    }
    if (storage == nullptr) throw std::bad_alloc();
    return static_cast<EdgePair*>(storage);
}

void prefault_edge_pairs(EdgePair* pairs, std::size_t count) {
    constexpr std::size_t page = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(pairs);
    const std::size_t bytes = count * sizeof(EdgePair);
    if (bytes == 0) return;
    // Stretches aligned in the address space, so that few threads fault
    // pages under the same page-table lock (one per 2 MiB) at once, and no
    // huge page is split between two; 512 KiB stretches of 4 KiB pages
    // were faster here than both smaller and whole 2 MiB ones.
    const std::uintptr_t stretch = bytes >= huge_page_results ? huge_page : std::uintptr_t{512} << 10;
    const std::uintptr_t first = begin & ~(stretch - 1);
    const std::size_t stretches = static_cast<std::size_t>((begin + bytes - first + stretch - 1) / stretch);
    pool::run(stretches, [&](std::size_t k) {
        const std::uintptr_t from = std::max<std::uintptr_t>(begin, first + k * stretch);
        const std::uintptr_t to = std::min<std::uintptr_t>(begin + bytes, first + (k + 1) * stretch);
        if (to <= from) return;
#ifdef MADV_POPULATE_WRITE
        const std::uintptr_t aligned = from & ~std::uintptr_t{page - 1};
        if (madvise(reinterpret_cast<void*>(aligned), to - aligned, MADV_POPULATE_WRITE) == 0) return;
#endif
        // Older kernels: one write per page. The values are overwritten later.
        for (std::uintptr_t at = from; at < to; at = (at & ~std::uintptr_t{page - 1}) + page) {
            *reinterpret_cast<volatile unsigned char*>(at) = 0;
        }
    });
}

namespace detail {

std::vector<std::size_t> balanced_row_runs(const std::uint64_t* start, std::size_t rows, std::size_t parts) {
    const std::uint64_t total = start[rows];
    std::vector<std::size_t> bounds{0};
    for (std::size_t k = 1; k < parts; ++k) {
        const std::uint64_t target = total / parts * k;
        const std::uint64_t* at = std::lower_bound(start + bounds.back(), start + rows, target);
        const auto row = static_cast<std::size_t>(at - start);
        if (row > bounds.back()) bounds.push_back(row);
    }
    bounds.push_back(rows);
    return bounds;
}

std::size_t placement_parts(std::uint64_t edges) {
    return edges < (1u << 16) ? 1 : pool::thread_count();
}

std::size_t placement_groups(std::size_t rows, std::size_t pieces, std::uint64_t listed, std::size_t index_bytes) {
    // The per-group counts may take 4 MiB, or 2 bytes per listed entry (a
    // sixteenth of the 32 bytes its two edges take in the result).
    const double budget = std::max(4.0 * 1024 * 1024, 2.0 * static_cast<double>(listed));
    const double affordable = budget / (static_cast<double>(rows) * static_cast<double>(index_bytes));
    // A small list is placed on the calling thread.
    const std::size_t wanted = listed < (1u << 15) ? 1 : std::min(pool::thread_count(), pieces);
    if (affordable >= static_cast<double>(wanted)) return wanted;
    // Half the threads or more still beat the row runs' searches.
    if (wanted > 1 && affordable >= static_cast<double>((wanted + 1) / 2)) return static_cast<std::size_t>(affordable);
    return 0;
}

std::vector<std::size_t> balanced_piece_groups(const std::vector<std::size_t>& sizes, std::size_t groups) {
    const std::size_t pieces = sizes.size();
    groups = std::clamp<std::size_t>(groups, 1, std::max<std::size_t>(pieces, 1));
    std::uint64_t total = 0;
    for (const std::size_t size : sizes) total += size;
    std::vector<std::size_t> bounds{0};
    std::uint64_t done = 0;
    for (std::size_t k = 0; k < pieces && bounds.size() < groups; ++k) {
        done += sizes[k];
        // Cut after piece k once its running total reaches the next share,
        // leaving at least one piece for every group still to come.
        const std::size_t g = bounds.size();
        if (done * groups >= total * g && pieces - (k + 1) >= groups - g) bounds.push_back(k + 1);
    }
    bounds.push_back(pieces);
    return bounds;
}

}  // namespace detail
}  // namespace genograph
