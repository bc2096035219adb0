// The bit-flip fast path: for 0/1 rows at cutoff 1 or 2, look up every one-
// and two-position flip of each row in a map of all rows instead of comparing
// all pairs. Rows are packed into 64-bit words so that a flip is one XOR, and
// hashed as the XOR of one random word per set position, so that a flip
// updates the hash with one XOR too: a look-up costs a probe and a compare of
// W = ceil(L / 64) words, never a pass over L bytes.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "hamming.hpp"
#include "output.hpp"
#include "row_scan.hpp"

namespace genograph {
namespace {

constexpr const char* cutoff_message =
    "hamming_bitflip_neighbors supports cutoff in {1, 2}; dispatch elsewhere for larger.";
constexpr const char* biallelic_message = "hamming_bitflip_neighbors requires biallelic data (0/1 entries).";

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The rows packed into bits, each with its position hash.
struct PackedRows {
    std::size_t rows = 0;
    std::size_t length = 0;
    std::size_t words = 0;                // 64-bit words per row
    std::vector<std::uint64_t> bits;      // row r at [r * words, (r + 1) * words)
    std::vector<std::uint64_t> position_keys;  // one random word per position
    std::vector<std::uint64_t> hashes;    // XOR of position_keys over the row's set positions

    const std::uint64_t* row(std::size_t r) const noexcept { return bits.data() + r * words; }
};

// Packs and validates the view in row-major order. Returns false at the
// first entry other than 0 or 1.
bool pack_rows(const ArrayView& view, PackedRows& packed) {
    packed.rows = view.rows();
    packed.length = view.cols();
    packed.words = (packed.length + 63) / 64;
    packed.bits.assign(packed.rows * packed.words, 0);
    packed.hashes.assign(packed.rows, 0);
    packed.position_keys.resize(packed.length);
    std::uint64_t seed = 0x5EED0F6E70C0FFEEull;
    for (std::uint64_t& key : packed.position_keys) key = splitmix64(seed);

    const std::ptrdiff_t stride = view.col_stride();
    for (std::size_t r = 0; r < packed.rows; ++r) {
        const std::uint8_t* entries = view.row(r);
        std::uint64_t* out = packed.bits.data() + r * packed.words;
        std::uint64_t hash = 0;
        for (std::size_t c = 0; c < packed.length; ++c) {
            const std::uint8_t value = entries[static_cast<std::ptrdiff_t>(c) * stride];
            if (value > 1) return false;
            if (value) {
                out[c / 64] |= std::uint64_t{1} << (c % 64);
                hash ^= packed.position_keys[c];
            }
        }
        packed.hashes[r] = hash;
    }
    return true;
}

// Open-addressing map from row content to the last row holding it. Built
// once, on one thread, before the scan; only read during it.
class RowMap {
public:
    static constexpr std::uint64_t absent = std::numeric_limits<std::uint64_t>::max();

    explicit RowMap(const PackedRows& packed) : packed_(packed) {
        std::size_t capacity = 2;
        while (capacity < 2 * packed.rows) capacity *= 2;  // load at most one half
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        mask_ = capacity - 1;
        slots_.assign(capacity, Slot{0, absent});
        for (std::size_t r = 0; r < packed.rows; ++r) insert(r);
    }

    // The last row whose bits are `key` (with position hash `hash`), or absent.
    std::uint64_t find(std::uint64_t hash, const std::uint64_t* key) const noexcept {
        for (std::size_t s = home(hash);; s = (s + 1) & mask_) {
            const Slot& slot = slots_[s];
            if (slot.row == absent) return absent;
            if (slot.hash == hash && same(packed_.row(slot.row), key)) return slot.row;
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
        for (std::size_t w = 0; w < packed_.words; ++w) {
            if (a[w] != b[w]) return false;
        }
        return true;
    }

    // A later row with equal bits replaces the stored index.
    void insert(std::size_t r) {
        const std::uint64_t hash = packed_.hashes[r];
        for (std::size_t s = home(hash);; s = (s + 1) & mask_) {
            Slot& slot = slots_[s];
            if (slot.row == absent || (slot.hash == hash && same(packed_.row(slot.row), packed_.row(r)))) {
                slot = Slot{hash, r};
                return;
            }
        }
    }

    const PackedRows& packed_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 0;
};

template <class Index>
EdgeStorage bitflip_edges(PackedRows& packed, std::uint64_t cutoff) {
    const RowMap map(packed);
    const std::size_t length = packed.length, words = packed.words;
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
        std::memcpy(scratch, packed.row(i), words * sizeof(std::uint64_t));
        const std::uint64_t hash = packed.hashes[i];
        const std::uint64_t* keys = packed.position_keys.data();
        const std::size_t before = out.size();
        auto look_up = [&](std::uint64_t variant_hash) {
            const std::uint64_t j = map.find(variant_hash, scratch);
            if (j != RowMap::absent && j > i) out.push_back(static_cast<Index>(j));
        };
        for (std::size_t p = 0; p < length; ++p) {
            const std::uint64_t bit_p = std::uint64_t{1} << (p % 64);
            scratch[p / 64] ^= bit_p;
            look_up(hash ^ keys[p]);
            if (cutoff == 2) {
                for (std::size_t q = p + 1; q < length; ++q) {
                    const std::uint64_t bit_q = std::uint64_t{1} << (q % 64);
                    scratch[q / 64] ^= bit_q;
                    look_up(hash ^ keys[p] ^ keys[q]);
                    scratch[q / 64] ^= bit_q;
                }
            }
            scratch[p / 64] ^= bit_p;
        }
        // Hits come in flip order; the output wants each row's list ascending.
        std::sort(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    };
    NeighborLists<Index> lists = row_scan<Index>(packed.rows, RowCost::uniform, lookups, search);
    return place_edges<Index>(std::move(lists));
}

}  // namespace

KernelResult hamming_bitflip_neighbors(ArrayView view, std::uint64_t cutoff) {
    // The cutoff decides first, before any entry is read.
    if (cutoff == 0) return edges_to_numpy(EdgeStorage{});
    if (cutoff > 2) return value_error(cutoff_message);
    PackedRows packed;
    if (!pack_rows(view, packed)) return value_error(biallelic_message);
    // With L = 0 every row is the same and no position can flip.
    if (packed.rows == 0 || packed.length == 0) return edges_to_numpy(EdgeStorage{});
    EdgeStorage edges;
    {
        Unlocked unlocked;
        if (packed.rows <= std::numeric_limits<std::uint32_t>::max()) {
            edges = bitflip_edges<std::uint32_t>(packed, cutoff);
        } else {
            edges = bitflip_edges<std::uint64_t>(packed, cutoff);
        }
    }
    return edges_to_numpy(std::move(edges));
}

}  // namespace genograph
