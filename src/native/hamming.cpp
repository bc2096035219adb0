#include "native/hamming.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "search/hamming/hamming_search.hpp"
#include "python/output.hpp"
#include "core/pool.hpp"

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

// Copies rows [first, end) of the view into `out`, row r at offset r * L.
void copy_rows(const ArrayView& view, std::size_t first, std::size_t end, std::uint8_t* out) {
    const std::size_t cols = view.cols();
    for (std::size_t r = first; r < end; ++r) {
        const std::uint8_t* row = view.row(r);
        std::uint8_t* to = out + r * cols;
        if (view.col_stride() == 1 || cols < 2) {
            std::copy(row, row + cols, to);
        } else {
            for (std::size_t c = 0; c < cols; ++c) to[c] = row[static_cast<std::ptrdiff_t>(c) * view.col_stride()];
        }
    }
}

// One contiguous copy of the view, row r at offset r * L, in the caller's
// logical order whatever the strides.
ByteMatrix copy_matrix(const ArrayView& view) {
    ByteMatrix matrix(view.rows() * view.cols());
    read_in_row_runs(view, [&](std::size_t first, std::size_t end) { copy_rows(view, first, end, matrix.data()); });
    return matrix;
}

OwnedRef hamming_array(ByteMatrix matrix, std::size_t rows, std::size_t length,
                       std::uint64_t cutoff) {
    EdgeStorage edges;
    {
        Unlocked unlocked;
        edges = hamming_edges(std::move(matrix), rows, length, cutoff);
    }
    return edges_to_numpy(std::move(edges));
}

}  // namespace

void read_in_row_runs(const ArrayView& view, const std::function<void(std::size_t first, std::size_t end)>& read) {
    constexpr std::size_t entries_per_run = std::size_t{1} << 18;
    const std::size_t rows = view.rows();
    const std::size_t rows_per_run = std::max<std::size_t>(1, entries_per_run / std::max<std::size_t>(1, view.cols()));
    const std::size_t runs = (rows + rows_per_run - 1) / rows_per_run;
    if (runs <= 1) {
        read(0, rows);
        return;
    }
    pool::run(runs, [&](std::size_t k) { read(k * rows_per_run, std::min(rows, (k + 1) * rows_per_run)); });
}

KernelResult hamming_neighbors_packed(ArrayView view, std::uint64_t cutoff) {
    return hamming_array(copy_matrix(view), view.rows(), view.cols(), cutoff);
}

KernelResult hamming_neighbors_strings(GenotypeList genotypes, std::uint64_t cutoff) {
    const std::size_t rows = genotypes.size();
    if (rows == 0) return edges_to_numpy(EdgeStorage{});
    if (std::optional<KernelError> error = unequal_length(genotypes)) return *std::move(error);
    const std::size_t length = genotypes.length(0);
    std::vector<std::size_t>().swap(genotypes.ends);
    // All lengths agree, so the concatenated encodings are the genotype matrix.
    return hamming_array(std::move(genotypes.bytes), rows, length, cutoff);
}

}  // namespace genograph
