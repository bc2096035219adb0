#include "core/placement.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "core/memory.hpp"
#include "core/radix_sort.hpp"

namespace genograph {

void EdgePairsFree::operator()(EdgePair* pairs) const noexcept { memory::free_huge_aligned(pairs); }

EdgePair* allocate_edge_pairs(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(EdgePair) - memory::huge_page) throw std::bad_alloc();
    return static_cast<EdgePair*>(memory::allocate_huge_aligned(count * sizeof(EdgePair)));
}

void run_tasks(bool shared, std::size_t tasks, const std::function<void(std::size_t)>& task) {
    if (shared) {
        pool::run(tasks, task);
    } else {
        for (std::size_t k = 0; k < tasks; ++k) task(k);
    }
}

namespace placement {

unsigned range_shift(std::size_t rows, double edges, unsigned least, unsigned key_bits) {
    const double per_row = edges / static_cast<double>(std::max<std::size_t>(rows, 1));
    // A key holds the first row within its range and the second row.
    const unsigned second_bits = static_cast<unsigned>(std::bit_width(std::max<std::size_t>(rows, 1) - 1));
    unsigned shift = least;
    while (shift + 1 + second_bits <= key_bits && (std::size_t{2} << shift) <= rows &&
           static_cast<double>(std::size_t{2} << shift) * per_row <= 2048.0) {
        ++shift;
    }
    return shift;
}

Layout lay_out(std::size_t rows, const std::vector<const EdgeCounts*>& counts, unsigned count_shift,
               unsigned key_bits, bool shared) {
    const std::size_t parts = counts.size();
    // A large call has a count for every few rows in each of its parts:
    // every pass over them below runs on the pool, a part or a block of
    // ranges a task. Below some 2^17 counts a pass takes less than handing
    // it to the pool would.
    shared = shared && parts * counts[0]->per_range().size() >= (std::size_t{1} << 17);
    std::vector<std::uint64_t> part_edges(parts, 0);
    run_tasks(shared, parts, [&](std::size_t s) {
        std::uint64_t sum = 0;
        for (const std::uint64_t count : counts[s]->per_range()) sum += count;
        part_edges[s] = sum;
    });
    double listed = 0;
    for (const std::uint64_t edges : part_edges) listed += static_cast<double>(edges);
    Layout layout;
    layout.shift = range_shift(rows, listed, count_shift, key_bits);
    layout.second_bits = static_cast<unsigned>(std::bit_width(rows - 1));
    const std::size_t ranges = layout.ranges = ((rows - 1) >> layout.shift) + 1;
    // share[s * ranges + r]: how many edges part s gives range r; then where
    // within the range's stretch they go.
    layout.share.resize(parts * ranges);
    layout.start.assign(ranges + 1, 0);
    const unsigned coarser = layout.shift - count_shift;
    run_tasks(shared, parts, [&](std::size_t s) {
        std::uint64_t* const share = layout.share.data() + s * ranges;
        std::fill(share, share + ranges, std::uint64_t{0});
        const std::vector<std::uint64_t>& mine = counts[s]->per_range();
        for (std::size_t g = 0; g < mine.size(); ++g) share[g >> coarser] += mine[g];
    });
    // Within each range, the parts' shares one after the other in part
    // order, while start[r + 1] gathers range r's edges; each task reads
    // the parts' rows of shares along its own block of ranges.
    constexpr std::size_t ranges_per_task = 4096;
    const std::size_t tasks = (ranges + ranges_per_task - 1) / ranges_per_task;
    run_tasks(shared && tasks > 1, tasks, [&](std::size_t t) {
        const std::size_t first = t * ranges_per_task, end = std::min(ranges, first + ranges_per_task);
        for (std::size_t s = 0; s < parts; ++s) {
            std::uint64_t* const share = layout.share.data() + s * ranges;
            for (std::size_t r = first; r < end; ++r) layout.start[r + 1] += std::exchange(share[r], layout.start[r + 1]);
        }
    });
    for (std::size_t r = 0; r < ranges; ++r) layout.start[r + 1] += layout.start[r];
    return layout;
}

void allocate(const Layout& layout, EdgeStorage& edges, bool shared) {
    edges.count = static_cast<std::size_t>(layout.start.back());
    edges.pairs.reset(allocate_edge_pairs(edges.count));
    if (shared) memory::prefault_pages(edges.pairs.get(), edges.count * sizeof(EdgePair));
}

void sort_stretches(const Layout& layout, EdgeStorage& edges, bool ordered, bool shared, std::uint8_t* distances) {
    auto* const all = reinterpret_cast<std::uint64_t*>(edges.pairs.get());
    const unsigned shift = layout.shift, second_bits = layout.second_bits;
    // Ordered parts leave only the rows of a range to be put in order.
    const unsigned low = ordered ? second_bits : 0;
    const unsigned bits = ordered ? shift : second_bits + shift;
    run_tasks(shared, layout.ranges, [&](std::size_t r) {
        const std::size_t m = static_cast<std::size_t>(layout.start[r + 1] - layout.start[r]);
        std::uint64_t* const words = all + 2 * layout.start[r];
        const std::uint64_t* keys = radix_sort(words, words + m, m, low, bits);
        const std::uint64_t base = std::uint64_t{r} << shift;
        const std::uint64_t second = second_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << second_bits) - 1;
        // From the back when the keys ended in the first half, from the
        // front when in the second, so that no key is overwritten before it
        // is read.
        auto widen = [&](std::size_t k) {
            const std::uint64_t key = keys[k];
            words[2 * k] = base + (second_bits == 64 ? 0 : key >> second_bits);
            words[2 * k + 1] = key & second;
        };
        // Keys with a distance byte: the sort left it above the rows, and
        // the distance goes to the slot's place in the distances.
        std::uint8_t* const mine = distances == nullptr ? nullptr : distances + layout.start[r];
        constexpr std::uint64_t rows_part = (std::uint64_t{1} << distance_shift) - 1;
        auto widen_with_distance = [&](std::size_t k) {
            const std::uint64_t key = keys[k];
            mine[k] = static_cast<std::uint8_t>(key >> distance_shift);
            words[2 * k] = base + ((key & rows_part) >> second_bits);
            words[2 * k + 1] = key & second;
        };
        if (mine != nullptr && keys == words) {
            for (std::size_t k = m; k-- > 0;) widen_with_distance(k);
        } else if (mine != nullptr) {
            for (std::size_t k = 0; k < m; ++k) widen_with_distance(k);
        } else if (keys == words) {
            for (std::size_t k = m; k-- > 0;) widen(k);
        } else {
            for (std::size_t k = 0; k < m; ++k) widen(k);
        }
    });
}

std::vector<std::size_t> balanced_groups(const std::vector<std::size_t>& sizes, std::size_t parts) {
    const std::size_t items = sizes.size();
    parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(items, 1));
    std::uint64_t total = 0;
    for (const std::size_t size : sizes) total += size;
    std::vector<std::size_t> bounds{0};
    std::uint64_t done = 0;
    for (std::size_t k = 0; k < items && bounds.size() < parts; ++k) {
        done += sizes[k];
        // Cut after item k once its running total reaches the next share,
        // leaving at least one item for every group still to come.
        const std::size_t g = bounds.size();
        if (done * parts >= total * g && items - (k + 1) >= parts - g) bounds.push_back(k + 1);
    }
    bounds.push_back(items);
    return bounds;
}

}  // namespace placement
}  // namespace genograph
