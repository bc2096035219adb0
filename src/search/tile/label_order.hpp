// The rows of a search in order of their group labels. Pure C++.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace genograph::tile {

// Writes to `order` (n entries) the rows 0 to n - 1 by ascending label,
// ascending within a label: by counting where the labels lie in a range of
// at most 2n + 1024 values (the Python layer's are the codes 0 to G - 1),
// else by a stable sort.
template <class Index, class Allocator>
void order_by_label(const std::int64_t* label, std::size_t n, std::vector<Index, Allocator>& order) {
    if (n == 0) return;
    const auto [low, high] = std::minmax_element(label, label + n);
    const auto range = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
    if (range < 2 * std::uint64_t{n} + 1024) {
        const std::int64_t base = *low;
        std::vector<std::size_t> next(static_cast<std::size_t>(range) + 2, 0);
        for (std::size_t i = 0; i < n; ++i) ++next[static_cast<std::size_t>(label[i] - base) + 1];
        std::partial_sum(next.begin(), next.end(), next.begin());
        for (std::size_t i = 0; i < n; ++i) order[next[static_cast<std::size_t>(label[i] - base)]++] = static_cast<Index>(i);
        return;
    }
    std::iota(order.begin(), order.end(), Index{0});
    std::stable_sort(order.begin(), order.end(), [label](Index a, Index b) { return label[a] < label[b]; });
}

}  // namespace genograph::tile
