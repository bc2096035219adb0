// The bit-flip kernel as its entry routine calls it: the cutoff rules, the
// validating copy of a 0/1 matrix, then the search without the interpreter lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "bitflip_search.hpp"
#include "hamming.hpp"
#include "output.hpp"

namespace genograph {
namespace {

constexpr const char* cutoff_message =
    "hamming_bitflip_neighbors supports cutoff in {1, 2}; dispatch elsewhere for larger.";
constexpr const char* biallelic_message = "hamming_bitflip_neighbors requires biallelic data (0/1 entries).";

// Packs the view in row-major order; nothing at the first entry other than 0 or 1.
std::optional<BitRows> pack_view(const ArrayView& view) {
    BitRows rows(view.rows(), view.cols());
    const std::ptrdiff_t stride = view.col_stride();
    for (std::size_t r = 0; r < view.rows(); ++r) {
        const std::uint8_t* entries = view.row(r);
        for (std::size_t c = 0; c < view.cols(); ++c) {
            const std::uint8_t value = entries[static_cast<std::ptrdiff_t>(c) * stride];
            if (value > 1) return std::nullopt;
            if (value) rows.set(r, c);
        }
    }
    return rows;
}

}  // namespace

KernelResult hamming_bitflip_neighbors(ArrayView view, std::uint64_t cutoff) {
    // The cutoff decides first, before any entry is read.
    if (cutoff == 0) return edges_to_numpy(EdgeStorage{});
    if (cutoff > 2) return value_error(cutoff_message);
    std::optional<BitRows> rows = pack_view(view);
    if (!rows) return value_error(biallelic_message);
    EdgeStorage edges;
    {
        Unlocked unlocked;
        edges = bitflip_edges(*rows, cutoff);
    }
    return edges_to_numpy(std::move(edges));
}

}  // namespace genograph
