// The codon kernel as its entry routine calls it: the length and letter
// checks, then the search without the interpreter lock.
#pragma once

#include <cstdint>
#include <string>

#include "search/genotypes.hpp"
#include "python/python.hpp"

namespace genograph {

KernelResult codon_neighbors(GenotypeList genotypes, std::uint64_t cutoff);

// The byte as a character literal for error texts: 'x', '\t', '\u{1b}', 'Ã'.
std::string byte_literal(std::uint8_t byte);

}  // namespace genograph
