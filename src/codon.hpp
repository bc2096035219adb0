// The codon distance model: the standard genetic code, the 256 x 256 table of
// least base changes between amino-acid letters, and the codon kernel.
#pragma once

#include <array>
#include <cstdint>

#include "genotypes.hpp"
#include "python.hpp"

namespace genograph {

struct CodonRecord {
    char codon[3];  // over T, C, A, G
    char letter;    // one-letter amino-acid code, '*' for a stop
};

// The 64 codons in TCAG order (first base slowest), NCBI translation table 1.
extern const std::array<CodonRecord, 64> GENETIC_CODE;

// Entry [a * 256 + b]: for two amino-acid letters, the fewest positions at
// which a codon of a differs from a codon of b (0 to 3); 255 wherever a or b
// is no amino-acid letter. A byte x is a letter exactly when [x * 256 + x]
// is not 255.
using DistanceTable = std::array<std::uint8_t, 256 * 256>;

// The process-wide table, built on the first call (once, whichever thread
// asks first; the others wait), then only read.
const DistanceTable& distance_table();

KernelResult codon_neighbors(GenotypeList genotypes, std::uint64_t cutoff);

// The byte as a character literal for error texts: 'x', '\t', '\u{1b}', 'Ã'.
std::string byte_literal(std::uint8_t byte);

}  // namespace genograph
