#include "native/codon.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search/codon/codon_search.hpp"
#include "native/hamming.hpp"
#include "python/output.hpp"

namespace genograph {
namespace {

KernelError unrecognized_byte(std::uint8_t byte, std::size_t flat_index) {
    return value_error("unrecognized amino-acid byte " + byte_literal(byte) + " at flat index " +
                       std::to_string(flat_index));
}

}  // namespace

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
                text += static_cast<char>(0x80 | (byte & 0x3F));
            }
    }
    text += "'";
    return text;
}

KernelResult codon_neighbors(GenotypeList genotypes, std::uint64_t cutoff) {
    const std::size_t rows = genotypes.size();
    if (rows == 0) return edges_to_numpy(EdgeStorage{});
    if (std::optional<KernelError> error = unequal_length(genotypes)) return *std::move(error);
    const std::size_t length = genotypes.length(0);
    std::vector<std::size_t>().swap(genotypes.ends);

    const DistanceTable& table = distance_table();
    const ByteMatrix& matrix = genotypes.bytes;
    const std::size_t bad = first_non_letter(matrix.data(), matrix.size(), table);
    if (bad != matrix.size()) return unrecognized_byte(matrix[bad], bad);
    EdgeStorage edges;
    {
        Unlocked unlocked;
        edges = codon_edges(std::move(genotypes.bytes), rows, length, cutoff, table);
    }
    return edges_to_numpy(std::move(edges));
}

}  // namespace genograph
