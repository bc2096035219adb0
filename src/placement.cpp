/*
 * Allocates the buffer of the edge list and decides how filling it is divided among threads.
 * placement_parts picks a number of runs from the edge count; balanced_row_runs then cuts the rows
 * by edge slots, so that runs hold similar numbers of edges and not of rows.
 */
#include "placement.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

namespace genograph {

// std::free releases storage from both malloc and aligned_alloc, so the deleter need not know
// which branch made the buffer.
void EdgePairsFree::operator()(EdgePair* pairs) const noexcept { std::free(pairs); }

EdgePair* allocate_edge_pairs(std::size_t count) {
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    // The huge page of headroom keeps both the byte count and the rounding up below from wrapping
    // around.
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(EdgePair) - huge_page) throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(EdgePair);
    void* storage = nullptr;
    if (bytes >= 2 * huge_page) {
        // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 5 MiB
        // becomes 6 MiB.
        storage = std::aligned_alloc(huge_page, (bytes + huge_page - 1) / huge_page * huge_page);
        if (storage != nullptr) madvise(storage, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
    } else {
        storage = std::malloc(bytes);
    }
    if (storage == nullptr) throw std::bad_alloc();
    return static_cast<EdgePair*>(storage);
}

namespace detail {

std::vector<std::size_t> balanced_row_runs(const std::vector<std::uint64_t>& start, std::size_t parts) {
    const std::size_t rows = start.size() - 1;
    const std::uint64_t total = start[rows];
    std::vector<std::size_t> bounds{0};
    for (std::size_t k = 1; k < parts; ++k) {
        const std::uint64_t target = total / parts * k;
        const auto at = std::lower_bound(start.begin() + static_cast<std::ptrdiff_t>(bounds.back()),
                                         start.end() - 1, target);
        const auto row = static_cast<std::size_t>(at - start.begin());
        // A target inside a heavy row lands on the bound already taken and is dropped. With start
        // {0, 6, 7, 8} and 4 parts, the targets 2, 4 and 6 all give row 1, so the bounds are {0,
        // 1, 3}: two runs, not four.
        if (row > bounds.back()) bounds.push_back(row);
    }
    bounds.push_back(rows);
    return bounds;
}

std::size_t placement_parts(std::uint64_t edges) {
    // The limit is 65536 edges, which is 1 MiB of pairs.
    return edges < (1u << 16) ? 1 : pool::thread_count();
}

}  // namespace detail
}  // namespace genograph
