// The standard genetic code and the 256 x 256 table of least base changes
// between amino-acid letters that the codon distance reads. Pure C++.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/cpu.hpp"

namespace genograph {

struct CodonRecord {
    char codon[3];  // over T, C, A, G
    char letter;    // one-letter amino-acid code, '*' for a stop
};

// The 64 codons in TCAG order (first base slowest), NCBI translation table 1.
extern const std::array<CodonRecord, 64> GENETIC_CODE;

// Entry [a * 256 + b]: for two amino-acid letters, the fewest positions at
// which a codon of a differs from a codon of b (0 to 3); 255 wherever a or b
// is no amino-acid letter. A byte x is a letter exactly when [x * 257] is
// not 255.
using DistanceTable = std::array<std::uint8_t, 256 * 256>;

// The process-wide table, built on the first call (once, whichever thread
// asks first; the others wait), then only read.
const DistanceTable& distance_table();

// The index of the first of `count` bytes that is no amino-acid letter of
// `table`, or `count` when all are, found with the instructions of `isa`
// (which the processor must support).
std::size_t first_non_letter(const std::uint8_t* bytes, std::size_t count, const DistanceTable& table,
                             Isa isa = best_isa());

}  // namespace genograph
