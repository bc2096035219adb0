#include "placement.hpp"

#include <algorithm>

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

std::size_t placement_parts(std::uint64_t edges) {
    return edges < (1u << 16) ? 1 : pool::thread_count();
}

}  // namespace detail
}  // namespace genograph
