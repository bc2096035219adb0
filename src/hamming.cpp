#include "hamming.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "all_pairs.hpp"

namespace genograph {

bool HammingWithin::operator()(const std::uint8_t* a, const std::uint8_t* b) const noexcept {
    // Every pair is within a cutoff of L or more: no position need be read.
    if (cutoff >= length) return true;
    constexpr std::size_t block = 32;
    std::uint64_t d = 0;
    std::size_t p = 0;
    for (; p + block <= length; p += block) {
        unsigned differing = 0;
        for (std::size_t k = 0; k < block; ++k) differing += a[p + k] != b[p + k];
        d += differing;
        if (d > cutoff) return false;
    }
    for (; p < length; ++p) d += a[p] != b[p];
    return d <= cutoff;
}

KernelError length_mismatch(std::size_t index, std::size_t length, std::size_t expected) {
    return value_error("genotype at index " + std::to_string(index) + " has length " + std::to_string(length) +
                       ", expected " + std::to_string(expected));
}

std::size_t first_length_mismatch(const GenotypeList& genotypes) {
    const std::size_t expected = genotypes.length(0);
    for (std::size_t i = 1; i < genotypes.size(); ++i) {
        if (genotypes.length(i) != expected) return i;
    }
    return genotypes.size();
}

namespace {

// One contiguous copy of the view, row r at offset r * L, in the caller's
// logical order whatever the strides.
std::vector<std::uint8_t> copy_matrix(const ArrayView& view) {
    const std::size_t rows = view.rows(), cols = view.cols();
    std::vector<std::uint8_t> matrix(rows * cols);
    std::uint8_t* out = matrix.data();
    for (std::size_t r = 0; r < rows; ++r, out += cols) {
        const std::uint8_t* row = view.row(r);
        if (view.col_stride() == 1 || cols < 2) {
            std::copy(row, row + cols, out);
        } else {
            for (std::size_t c = 0; c < cols; ++c) out[c] = row[static_cast<std::ptrdiff_t>(c) * view.col_stride()];
        }
    }
    return matrix;
}

}  // namespace

KernelResult hamming_neighbors_packed(ArrayView view, std::uint64_t cutoff) {
    const std::size_t rows = view.rows(), length = view.cols();
    std::vector<std::uint8_t> matrix = copy_matrix(view);
    const HammingWithin within{length, cutoff};
    return all_pairs_array(std::move(matrix), rows, length, static_cast<double>(length) / 16.0 + 1.0, within);
}

KernelResult hamming_neighbors_strings(GenotypeList genotypes, std::uint64_t cutoff) {
    const std::size_t rows = genotypes.size();
    if (rows == 0) return edges_to_numpy(EdgeStorage{});
    const std::size_t length = genotypes.length(0);
    const std::size_t mismatch = first_length_mismatch(genotypes);
    if (mismatch != rows) return length_mismatch(mismatch, genotypes.length(mismatch), length);
    std::vector<std::size_t>().swap(genotypes.ends);
    // All lengths agree, so the concatenated encodings are the genotype matrix.
    const HammingWithin within{length, cutoff};
    return all_pairs_array(std::move(genotypes.bytes), rows, length, static_cast<double>(length) / 16.0 + 1.0,
                           within);
}

}  // namespace genograph
