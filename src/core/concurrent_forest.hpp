// The connected components of a graph whose edges come from many threads
// at once, as a search finds them. Pure C++.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/pool.hpp"

namespace genograph {

// A union-find forest whose roots are the smallest index of their tree:
// a root is only ever linked below a smaller one, so parent[x] <= x always.
// Lock-free: links are compare-and-swap on roots, paths are halved with
// plain stores of ancestors (any ancestor keeps the forest valid).
class ConcurrentForest {
public:
    explicit ConcurrentForest(std::size_t n) : parent_(new std::atomic<std::uint64_t>[n]) {
        for (std::size_t i = 0; i < n; ++i) parent_[i].store(i, std::memory_order_relaxed);
    }

    std::uint64_t find(std::uint64_t x) const noexcept {
        for (;;) {
            const std::uint64_t p = parent_[x].load(std::memory_order_relaxed);
            if (p == x) return x;
            const std::uint64_t grand = parent_[p].load(std::memory_order_relaxed);
            if (grand != p) parent_[x].store(grand, std::memory_order_relaxed);
            x = grand;
        }
    }

    void unite(std::uint64_t a, std::uint64_t b) noexcept {
        for (;;) {
            a = find(a);
            b = find(b);
            if (a == b) return;
            if (a < b) std::swap(a, b);  // link the larger root below the smaller
            std::uint64_t expected = a;
            if (parent_[a].compare_exchange_weak(expected, b, std::memory_order_acq_rel)) return;
        }
    }

    // labels[i] = the root of row i's tree, the smallest row of its
    // component, for the forest's n rows; on the pool for many rows.
    void write_roots(std::int64_t* labels, std::size_t n) const {
        const std::size_t parts = n < 65536 ? 1 : pool::thread_count();
        pool::run(parts, [&](std::size_t t) {
            for (std::size_t i = n * t / parts; i < n * (t + 1) / parts; ++i) labels[i] = static_cast<std::int64_t>(find(i));
        });
    }

private:
    std::unique_ptr<std::atomic<std::uint64_t>[]> parent_;
};

}  // namespace genograph
