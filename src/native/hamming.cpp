/*
 * Turns a byte grid or a list of strings into one contiguous row-major byte matrix and passes it
 * to the Hamming search. Copying and the length check finish before `unlocked` is called, so the
 * search works on memory it has been given and not on the caller's array. Both kernels meet in
 * unlocked_hamming_edges, which moves the matrix into the search and brings the edges back through
 * a captured local.
 */
#include "native/hamming.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/phase_timer.hpp"
#include "core/pool.hpp"
#include "search/hamming/hamming_search.hpp"
#include "search/input_errors.hpp"

namespace genograph {

std::optional<InputError> unequal_length(const GenotypeList& genotypes) {
    const std::size_t expected = genotypes.length(0);
    for (std::size_t i = 1; i < genotypes.size(); ++i) {
        if (genotypes.length(i) != expected) return unequal_length_error(i, genotypes.length(i), expected);
    }
    return std::nullopt;
}

namespace {

// Copies rows [first, end) of the grid into `out`, row r at offset r * L.
void copy_rows(const ByteGrid& grid, std::size_t first, std::size_t end, std::uint8_t* out) {
    const std::size_t cols = grid.cols;
    for (std::size_t r = first; r < end; ++r) {
        const std::uint8_t* row = grid.row(r);
        std::uint8_t* to = out + r * cols;
        // A row of at most one entry never steps by the column stride, so whatever that stride is,
        // the row can be copied as a block.
        if (grid.col_stride == 1 || cols < 2) {
            std::copy(row, row + cols, to);
        } else {
            // The index is made signed before the multiplication so that a negative stride steps
            // back from the row's first entry.
            for (std::size_t c = 0; c < cols; ++c) to[c] = row[static_cast<std::ptrdiff_t>(c) * grid.col_stride];
        }
    }
}

// One contiguous copy of the grid, row r at offset r * L, in the caller's
// logical order whatever the strides.
ByteMatrix copy_matrix(const ByteGrid& grid) {
    const phase_timer::Phase phase("copy in");
    ByteMatrix matrix(grid.rows * grid.cols);
    // Runs cover disjoint rows and each row has a fixed offset, so pool threads can write into the
    // one matrix without locking.
    read_in_row_runs(grid, [&](std::size_t first, std::size_t end) { copy_rows(grid, first, end, matrix.data()); });
    return matrix;
}

EdgeStorage unlocked_hamming_edges(ByteMatrix matrix, std::size_t rows, std::size_t length, std::uint64_t cutoff,
                                   RunUnlocked unlocked) {
    EdgeStorage edges;
    unlocked([&] {
        const phase_timer::Phase phase("search");
        edges = hamming_edges(std::move(matrix), rows, length, cutoff);
    });
    return edges;
}

}  // namespace

void read_in_row_runs(const ByteGrid& grid, const std::function<void(std::size_t first, std::size_t end)>& read) {
    constexpr std::size_t entries_per_run = std::size_t{1} << 18;
    const std::size_t rows = grid.rows;
    // The inner max avoids dividing by zero for a grid without columns, the outer one gives a row
    // wider than a run a run of its own. With 100 columns, 262144 / 100 gives 2621 rows per run,
    // so 10000 rows make 4 runs.
    const std::size_t rows_per_run = std::max<std::size_t>(1, entries_per_run / std::max<std::size_t>(1, grid.cols));
    const std::size_t runs = (rows + rows_per_run - 1) / rows_per_run;
    // An empty grid has 0 runs and still gets one call, read(0, 0).
    if (runs <= 1) {
        read(0, rows);
        return;
    }
    // The last run is usually short, so its end is cut to the row count.
    pool::run(runs, [&](std::size_t k) { read(k * rows_per_run, std::min(rows, (k + 1) * rows_per_run)); });
}

Outcome<EdgeStorage> hamming_neighbors_packed(const ByteGrid& grid, std::uint64_t cutoff, RunUnlocked unlocked) {
    return unlocked_hamming_edges(copy_matrix(grid), grid.rows, grid.cols, cutoff, unlocked);
}

Outcome<EdgeStorage> hamming_neighbors_strings(GenotypeList genotypes, std::uint64_t cutoff, RunUnlocked unlocked) {
    const std::size_t rows = genotypes.size();
    // Returning here keeps the length(0) calls below, and the one in unequal_length, off an empty
    // list.
    if (rows == 0) return EdgeStorage{};
    if (std::optional<InputError> error = unequal_length(genotypes)) return *std::move(error);
    const std::size_t length = genotypes.length(0);
    // Swapping with an empty vector gives the offsets' memory back before the search, which
    // clear() would not do; the row count and length have been read by now.
    std::vector<std::size_t>().swap(genotypes.ends);
    // All lengths agree, so the concatenated encodings are the genotype matrix.
    return unlocked_hamming_edges(std::move(genotypes.bytes), rows, length, cutoff, unlocked);
}

}  // namespace genograph
