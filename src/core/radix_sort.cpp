#include "core/radix_sort.hpp"

namespace genograph::radix_detail {
namespace {

// slot[p << digit | d]: how many keys have digit value d in pass p. The
// passes are a constant of the loop where they are few, so that their
// counts go up side by side.
template <unsigned Passes>
void count_fixed(const std::uint64_t* __restrict keys, std::size_t count, unsigned low, unsigned digit,
                 std::size_t* __restrict slot) {
    const std::uint64_t mask = (std::uint64_t{1} << digit) - 1;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t key = keys[k] >> low;
        for (unsigned p = 0; p < Passes; ++p) ++slot[(std::size_t{p} << digit) + ((key >> (p * digit)) & mask)];
    }
}

void count_digits(const std::uint64_t* __restrict keys, std::size_t count, unsigned low, unsigned digit,
                         unsigned passes, std::size_t* __restrict slot) {
    switch (passes) {
        case 1: return count_fixed<1>(keys, count, low, digit, slot);
        case 2: return count_fixed<2>(keys, count, low, digit, slot);
        case 3: return count_fixed<3>(keys, count, low, digit, slot);
        case 4: return count_fixed<4>(keys, count, low, digit, slot);
        default: break;
    }
    const std::uint64_t mask = (std::uint64_t{1} << digit) - 1;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t key = keys[k] >> low;
        for (unsigned p = 0; p < passes; ++p) ++slot[(std::size_t{p} << digit) + ((key >> (p * digit)) & mask)];
    }
}

// Moves each key to its digit's next slot. The counts are std::size_t, the
// keys std::uint64_t, one type on this platform: without the restrict, every
// store of a key would have the compiler read the counts again.
void scatter(const std::uint64_t* __restrict keys, std::uint64_t* __restrict out, std::size_t count,
                    unsigned at, std::uint64_t mask, std::size_t* __restrict next) {
    for (std::size_t k = 0; k < count; ++k) out[next[(keys[k] >> at) & mask]++] = keys[k];
}

}  // namespace


std::uint64_t* radix_sort_many(std::uint64_t* keys, std::uint64_t* spare, std::size_t count, unsigned low,
                               unsigned bits) {
    const unsigned passes = radix_passes(count, bits);
    const unsigned digit = (bits + passes - 1) / passes;
    const std::size_t slots = std::size_t{1} << digit;
    std::vector<std::size_t> slot(passes * slots, 0);
    count_digits(keys, count, low, digit, passes, slot.data());
    for (unsigned p = 0; p < passes; ++p) {
        std::size_t* mine = slot.data() + p * slots;
        std::size_t total = 0;
        for (std::size_t d = 0; d < slots; ++d) total += std::exchange(mine[d], total);
        scatter(keys, spare, count, low + p * digit, slots - 1, mine);
        std::swap(keys, spare);
    }
    return keys;
}

}  // namespace genograph::radix_detail
