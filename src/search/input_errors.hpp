// The input errors of the searches, one helper per text, so that each text
// is written once. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errors.hpp"

namespace genograph {

// "genotype at index {index} has length {length}, expected {expected}"
InputError unequal_length_error(std::size_t index, std::size_t length, std::size_t expected);

// The bit-flip path takes only cutoffs 1 and 2 (0 yields no edge).
InputError bitflip_cutoff_error();

// The bit-flip path takes only 0/1 entries.
InputError not_biallelic_error();

// "unrecognized amino-acid byte {literal} at flat index {flat_index}"
InputError unrecognized_amino_acid_error(std::uint8_t byte, std::size_t flat_index);

// The byte as a character literal for error texts: 'x', '\t', '\u{1b}', 'Ã'.
std::string byte_literal(std::uint8_t byte);

}  // namespace genograph
