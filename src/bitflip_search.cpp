// A look-up costs a probe and a compare of W = ceil(L / 64) words, never a
// pass over L bytes, and makes no allocation.
#include "bitflip_search.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "row_scan.hpp"

namespace genograph {
namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Open-addressing map from row bits to the last row holding them. Built once,
// on one thread, before the scan; only read during it.
class RowMap {
public:
    static constexpr std::uint64_t absent = std::numeric_limits<std::uint64_t>::max();

    explicit RowMap(const BitRows& rows) : rows_(rows) {
        std::size_t capacity = 2;
        while (capacity < 2 * rows.rows()) capacity *= 2;  // load at most one half
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        mask_ = capacity - 1;
        slots_.assign(capacity, Slot{0, absent});
        for (std::size_t r = 0; r < rows.rows(); ++r) insert(r);
    }

    // The last row whose bits are `key` (with position hash `hash`), or absent.
    std::uint64_t find(std::uint64_t hash, const std::uint64_t* key) const noexcept {
        for (std::size_t s = home(hash);; s = (s + 1) & mask_) {
            const Slot& slot = slots_[s];
            if (slot.row == absent) return absent;
            if (slot.hash == hash && same(rows_.row(slot.row), key)) return slot.row;
        }
    }

private:
    struct Slot {
        std::uint64_t hash;
        std::uint64_t row;
    };

    std::size_t home(std::uint64_t hash) const noexcept {
        // The position hash is linear in the bits; a multiply mixes it before
        // the top bits pick the slot.
        return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    bool same(const std::uint64_t* a, const std::uint64_t* b) const noexcept {
        for (std::size_t w = 0; w < rows_.words(); ++w) {
            if (a[w] != b[w]) return false;
        }
        return true;
    }

    // A later row with equal bits replaces the stored index.
    void insert(std::size_t r) {
        const std::uint64_t hash = rows_.hash(r);
        for (std::size_t s = home(hash);; s = (s + 1) & mask_) {
            Slot& slot = slots_[s];
            if (slot.row == absent || (slot.hash == hash && same(rows_.row(slot.row), rows_.row(r)))) {
                slot = Slot{hash, r};
                return;
            }
        }
    }

    const BitRows& rows_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 0;
};

template <class Index>
EdgeStorage bitflip_edges_indexed(const BitRows& rows, std::uint64_t cutoff) {
    const RowMap map(rows);
    const std::size_t length = rows.length(), words = rows.words();
    const double lookups = cutoff == 1 ? static_cast<double>(length)
                                       : static_cast<double>(length) * static_cast<double>(length + 1) / 2.0;
    auto search = [&](std::size_t i, std::vector<Index>& out) {
        // The scratch row: each variant is made in place by flips, looked up,
        // and undone by the same flips.
        std::uint64_t scratch_small[4];
        std::vector<std::uint64_t> scratch_large;
        std::uint64_t* scratch = scratch_small;
        if (words > 4) {
            scratch_large.resize(words);
            scratch = scratch_large.data();
        }
        std::memcpy(scratch, rows.row(i), words * sizeof(std::uint64_t));
        const std::uint64_t hash = rows.hash(i);
        const std::size_t before = out.size();
        auto look_up = [&](std::uint64_t variant_hash) {
            const std::uint64_t j = map.find(variant_hash, scratch);
            if (j != RowMap::absent && j > i) out.push_back(static_cast<Index>(j));
        };
        for (std::size_t p = 0; p < length; ++p) {
            const std::uint64_t bit_p = std::uint64_t{1} << (p % 64);
            const std::uint64_t hash_p = hash ^ rows.position_key(p);
            scratch[p / 64] ^= bit_p;
            look_up(hash_p);
            if (cutoff == 2) {
                for (std::size_t q = p + 1; q < length; ++q) {
                    const std::uint64_t bit_q = std::uint64_t{1} << (q % 64);
                    scratch[q / 64] ^= bit_q;
                    look_up(hash_p ^ rows.position_key(q));
                    scratch[q / 64] ^= bit_q;
                }
            }
            scratch[p / 64] ^= bit_p;
        }
        // Hits come in flip order; the placement wants each row's list ascending.
        std::sort(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    };
    NeighborLists<Index> lists = row_scan<Index>(rows.rows(), RowCost::uniform, lookups, search);
    return place_edges<Index>(std::move(lists));
}

}  // namespace

BitRows::BitRows(std::size_t rows, std::size_t length)
    : rows_(rows), length_(length), words_((length + 63) / 64), bits_(rows * words_, 0), hashes_(rows, 0),
      position_keys_(length) {
    std::uint64_t seed = 0x5EED0F6E70C0FFEEull;
    for (std::uint64_t& key : position_keys_) key = splitmix64(seed);
}

EdgeStorage bitflip_edges(const BitRows& rows, std::uint64_t cutoff) {
    // With L = 0 every row is the same and no position can flip.
    if (rows.rows() == 0 || rows.length() == 0) return EdgeStorage{};
    if (rows.rows() <= std::numeric_limits<std::uint32_t>::max()) return bitflip_edges_indexed<std::uint32_t>(rows, cutoff);
    return bitflip_edges_indexed<std::uint64_t>(rows, cutoff);
}

}  // namespace genograph
