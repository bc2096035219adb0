/*
 * Builds the texts of the searches' input errors and hands each to value_error(), whose result
 * goes back to the caller. Only the amino-acid text needs more than joining numbers to words: it
 * passes its byte through byte_literal(), so that a control or invisible byte still shows in the
 * message.
 */
#include "search/input_errors.hpp"

#include <cstdio>

namespace genograph {

InputError unequal_length_error(std::size_t index, std::size_t length, std::size_t expected) {
    return value_error("genotype at index " + std::to_string(index) + " has length " + std::to_string(length) +
                       ", expected " + std::to_string(expected));
}

InputError bitflip_cutoff_error() {
    return value_error("hamming_bitflip_neighbors supports cutoff in {1, 2}; dispatch elsewhere for larger.");
}

InputError not_biallelic_error() {
    return value_error("hamming_bitflip_neighbors requires biallelic data (0/1 entries).");
}

InputError unrecognized_amino_acid_error(std::uint8_t byte, std::size_t flat_index) {
    return value_error("unrecognized amino-acid byte " + byte_literal(byte) + " at flat index " +
                       std::to_string(flat_index));
}

std::string byte_literal(std::uint8_t byte) {
    std::string text = "'";
    switch (byte) {
        case 0: text += "\\0"; break;
        case '\t': text += "\\t"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\'': text += "\\'"; break;
        case '\\': text += "\\\\"; break;
        default:
            if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F) || byte == 0xA0 || byte == 0xAD) {
                char escape[16];
                std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(byte));
                text += escape;
            } else if (byte < 0x80) {
                text += static_cast<char>(byte);
            } else {
                // The code point equal to the byte, encoded as UTF-8.
                text += static_cast<char>(0xC0 | (byte >> 6));
                // Bytes from 0x80 up need two UTF-8 bytes: 0xC3 gives 0xC0 | 3 = 0xC3, then 0x80 |
                // 0x03 = 0x83.
                text += static_cast<char>(0x80 | (byte & 0x3F));
            }
    }
    text += "'";
    return text;
}

}  // namespace genograph
