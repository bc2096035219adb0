#include "placement.hpp"

namespace genograph {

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
        if (row > bounds.back()) bounds.push_back(row);
    }
    bounds.push_back(rows);
    return bounds;
}

void sort_lower_segments(EdgePair* pairs, const std::vector<std::uint64_t>& start,
                         const std::vector<std::uint64_t>& lower_end) {
    const std::size_t rows = start.size() - 1;
    const std::uint64_t total = start[rows];
    const std::size_t threads = pool::thread_count();
    // A single writer placed every run in gathering order, which is already
    // ascending; several writers need the check and, rarely, the sort.
    const std::size_t parts = (threads == 1 || total < (1u << 16)) ? 1 : threads * 8;
    const std::vector<std::size_t> runs = balanced_row_runs(start, parts);
    auto by_second = [](const EdgePair& a, const EdgePair& b) { return a.second < b.second; };
    pool::run(runs.size() - 1, [&](std::size_t k) {
        for (std::size_t v = runs[k]; v < runs[k + 1]; ++v) {
            EdgePair* begin = pairs + start[v];
            EdgePair* end = pairs + lower_end[v];
            if (!std::is_sorted(begin, end, by_second)) std::sort(begin, end, by_second);
        }
    });
}

}  // namespace detail

}  // namespace genograph
