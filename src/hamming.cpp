/*
 * Adapts Python inputs to the Hamming search. Both entry points reduce their input to one owned
 * row-major byte matrix and pass it to hamming_array, which searches without the interpreter lock
 * and then builds the NumPy result. Strings must first prove equal in length, since only then is
 * their concatenation a matrix.
 */
#include "hamming.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hamming_search.hpp"
#include "output.hpp"

namespace genograph {

std::optional<KernelError> unequal_length(const GenotypeList& genotypes) {
    const std::size_t expected = genotypes.length(0);
    for (std::size_t i = 1; i < genotypes.size(); ++i) {
        if (genotypes.length(i) != expected) {
            return value_error("genotype at index " + std::to_string(i) + " has length " +
                               std::to_string(genotypes.length(i)) + ", expected " + std::to_string(expected));
        }
    }
    return std::nullopt;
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
        // With fewer than two columns no step to a second entry is taken, so the stride does not
        // matter.
        if (view.col_stride() == 1 || cols < 2) {
            std::copy(row, row + cols, out);
        } else {
            // The signed index lets a negative stride walk backwards from the first logical entry.
            for (std::size_t c = 0; c < cols; ++c) out[c] = row[static_cast<std::ptrdiff_t>(c) * view.col_stride()];
        }
    }
    return matrix;
}

OwnedRef hamming_array(std::vector<std::uint8_t> matrix, std::size_t rows, std::size_t length,
                       std::uint64_t cutoff) {
    EdgeStorage edges;
    {
        // This scope ends before edges_to_numpy runs, so the lock is held again when Python
        // objects are made.
        Unlocked unlocked;
        edges = hamming_edges(std::move(matrix), rows, length, cutoff);
    }
    return edges_to_numpy(std::move(edges));
}

}  // namespace

KernelResult hamming_neighbors_packed(ArrayView view, std::uint64_t cutoff) {
    return hamming_array(copy_matrix(view), view.rows(), view.cols(), cutoff);
}

KernelResult hamming_neighbors_strings(GenotypeList genotypes, std::uint64_t cutoff) {
    const std::size_t rows = genotypes.size();
    // Must precede unequal_length, which reads the length of genotype 0.
    if (rows == 0) return edges_to_numpy(EdgeStorage{});
    if (std::optional<KernelError> error = unequal_length(genotypes)) return *std::move(error);
    const std::size_t length = genotypes.length(0);
    std::vector<std::size_t>().swap(genotypes.ends);
    // All lengths agree, so the concatenated encodings are the genotype matrix.
    return hamming_array(std::move(genotypes.bytes), rows, length, cutoff);
}

}  // namespace genograph
