#include "core/pair_components.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/concurrent_forest.hpp"
#include "core/pool.hpp"

namespace genograph {

std::int64_t RowColumn::at(std::size_t k) const noexcept {
    std::int64_t value;
    std::memcpy(&value, data + static_cast<std::ptrdiff_t>(k) * stride, sizeof value);
    return value;
}

std::optional<std::size_t> pair_component_roots(RowColumn first, RowColumn second, std::size_t edges,
                                                std::size_t rows, std::int64_t* roots) {
    ConcurrentForest forest(rows);
    // Edges in runs of 2^16 a task: a cancelled call stops between runs.
    // An edge out of range is noted and skipped, checked as it is read so
    // that arrays changed meanwhile by another thread cannot lead outside
    // the forest.
    constexpr std::size_t run = std::size_t{1} << 16;
    std::atomic<std::size_t> bad{edges};
    pool::run((edges + run - 1) / run, [&](std::size_t t) {
        const std::size_t end = std::min(edges, (t + 1) * run);
        for (std::size_t k = t * run; k < end; ++k) {
            const std::int64_t a = first.at(k), b = second.at(k);
            if (a < 0 || b < 0 || static_cast<std::uint64_t>(a) >= rows || static_cast<std::uint64_t>(b) >= rows) {
                std::size_t seen = bad.load(std::memory_order_relaxed);
                while (k < seen && !bad.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
                }
                continue;
            }
            forest.unite(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b));
        }
    });
    if (const std::size_t found = bad.load(std::memory_order_relaxed); found < edges) return found;
    forest.write_roots(roots, rows);
    return std::nullopt;
}

}  // namespace genograph
