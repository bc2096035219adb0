#include "core/row_scan.hpp"

#include <algorithm>

namespace genograph {

std::size_t range_count(std::size_t rows, RowCost cost, double cost_per_unit) {
    if (rows < 2) return 1;
    const double units = cost == RowCost::falling ? 0.5 * static_cast<double>(rows) * static_cast<double>(rows - 1)
                                                  : static_cast<double>(rows);
    // Below about a hundred microseconds of work, waking other threads costs
    // more than it saves.
    if (units * std::max(cost_per_unit, 1.0) < 2.0e5) return 1;
    const std::size_t threads = pool::thread_count();
    if (threads <= 1) return 1;
    return std::min(rows, threads * 32);
}

std::vector<std::size_t> range_bounds(std::size_t rows, RowCost cost, std::size_t ranges) {
    std::vector<std::size_t> bounds{0};
    if (rows == 0) {
        bounds.push_back(0);
        return bounds;
    }
    ranges = std::clamp<std::size_t>(ranges, 1, rows);
    if (cost == RowCost::uniform) {
        for (std::size_t k = 1; k <= ranges; ++k) bounds.push_back(rows * k / ranges);
        return bounds;
    }
    // Row i costs rows - 1 - i pairs; cut where the running total passes
    // each k / ranges of the whole.
    const double total = 0.5 * static_cast<double>(rows) * static_cast<double>(rows - 1);
    double done = 0.0;
    std::size_t k = 1;
    for (std::size_t i = 0; i < rows && k < ranges; ++i) {
        done += static_cast<double>(rows - 1 - i);
        if (done >= total * static_cast<double>(k) / static_cast<double>(ranges)) {
            bounds.push_back(i + 1);
            ++k;
        }
    }
    if (bounds.back() != rows) bounds.push_back(rows);
    return bounds;
}

}  // namespace genograph
