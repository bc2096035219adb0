#include "core/radix_sort.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace genograph {

std::uint64_t* radix_sort(std::uint64_t* keys, std::uint64_t* spare, std::size_t count, unsigned low, unsigned bits) {
    if (bits == 0 || count < 2) return keys;
    constexpr unsigned widest = 12;
    unsigned passes = (bits + widest - 1) / widest;
    auto cost = [&](unsigned p) {
        const unsigned width = (bits + p - 1) / p;
        return static_cast<double>(p) * (2.0 * static_cast<double>(count) + static_cast<double>(std::size_t{1} << width));
    };
    for (unsigned p = passes + 1; p <= bits; ++p) {
        if (cost(p) < cost(passes)) passes = p;
    }
    const unsigned digit = (bits + passes - 1) / passes;
    const std::size_t slots = std::size_t{1} << digit;
    const std::uint64_t mask = slots - 1;
    // Small sorts (the placement's stretches) count on the stack.
    std::size_t on_stack[3 * (std::size_t{1} << 10)];
    std::vector<std::size_t> on_heap;
    std::size_t* slot = on_stack;
    if (passes * slots > std::size(on_stack)) {
        on_heap.assign(passes * slots, 0);
        slot = on_heap.data();
    } else {
        std::fill(slot, slot + passes * slots, std::size_t{0});
    }
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t key = keys[k] >> low;
        for (unsigned p = 0; p < passes; ++p) ++slot[p * slots + ((key >> (p * digit)) & mask)];
    }
    for (unsigned p = 0; p < passes; ++p) {
        std::size_t* mine = slot + p * slots;
        std::size_t total = 0;
        for (std::size_t d = 0; d < slots; ++d) total += std::exchange(mine[d], total);
        const unsigned at = low + p * digit;
        for (std::size_t k = 0; k < count; ++k) spare[mine[(keys[k] >> at) & mask]++] = keys[k];
        std::swap(keys, spare);
    }
    return keys;
}

}  // namespace genograph
