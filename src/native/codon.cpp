/*
 * Validates a list of genotype strings, then runs the codon search through the caller's runner. An
 * empty list returns no edges; unequal lengths and then unrecognised letters return an error
 * before any search starts.
 */
#include "native/codon.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/phase_timer.hpp"
#include "native/hamming.hpp"
#include "search/codon/codon_search.hpp"
#include "search/input_errors.hpp"

namespace genograph {

Outcome<EdgeStorage> codon_neighbors(GenotypeList genotypes, std::uint64_t cutoff, RunUnlocked unlocked) {
    const std::size_t rows = genotypes.size();
    if (rows == 0) return EdgeStorage{};
    if (std::optional<InputError> error = unequal_length(genotypes)) return *std::move(error);
    const std::size_t length = genotypes.length(0);
    std::vector<std::size_t>().swap(genotypes.ends);

    const DistanceTable& table = distance_table();
    const ByteMatrix& matrix = genotypes.bytes;
    const std::size_t bad = first_non_letter(matrix.data(), matrix.size(), table);
    // An offset equal to the size means that no byte was rejected.
    if (bad != matrix.size()) return unrecognized_amino_acid_error(matrix[bad], bad);
    EdgeStorage edges;
    unlocked([&] {
        const phase_timer::Phase phase("search");
        // `matrix` refers to these bytes, so it must not be read after this move.
        edges = codon_edges(std::move(genotypes.bytes), rows, length, cutoff, table);
    });
    return edges;
}

}  // namespace genograph
