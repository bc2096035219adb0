/*
 * Finds the pairs of protein rows whose summed codon distances stay within a cutoff. The distance
 * table is derived once from the genetic code and then serves two purposes: its diagonal tells
 * codon_neighbors which bytes are letters, and its entries are what CodonWithin sums for each
 * pair. The byte check has to come before the scan, because the pair test would otherwise add the
 * 255 marker as if it were a distance.
 */
#include "codon.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "all_pairs.hpp"
#include "hamming.hpp"

namespace genograph {

// Constant-initialised, so the table build can read it even if called during another file's static
// initialisation.
const std::array<CodonRecord, 64> GENETIC_CODE = {{
    {{'T', 'T', 'T'}, 'F'}, {{'T', 'T', 'C'}, 'F'}, {{'T', 'T', 'A'}, 'L'}, {{'T', 'T', 'G'}, 'L'},
    {{'T', 'C', 'T'}, 'S'}, {{'T', 'C', 'C'}, 'S'}, {{'T', 'C', 'A'}, 'S'}, {{'T', 'C', 'G'}, 'S'},
    {{'T', 'A', 'T'}, 'Y'}, {{'T', 'A', 'C'}, 'Y'}, {{'T', 'A', 'A'}, '*'}, {{'T', 'A', 'G'}, '*'},
    {{'T', 'G', 'T'}, 'C'}, {{'T', 'G', 'C'}, 'C'}, {{'T', 'G', 'A'}, '*'}, {{'T', 'G', 'G'}, 'W'},
    {{'C', 'T', 'T'}, 'L'}, {{'C', 'T', 'C'}, 'L'}, {{'C', 'T', 'A'}, 'L'}, {{'C', 'T', 'G'}, 'L'},
    {{'C', 'C', 'T'}, 'P'}, {{'C', 'C', 'C'}, 'P'}, {{'C', 'C', 'A'}, 'P'}, {{'C', 'C', 'G'}, 'P'},
    {{'C', 'A', 'T'}, 'H'}, {{'C', 'A', 'C'}, 'H'}, {{'C', 'A', 'A'}, 'Q'}, {{'C', 'A', 'G'}, 'Q'},
    {{'C', 'G', 'T'}, 'R'}, {{'C', 'G', 'C'}, 'R'}, {{'C', 'G', 'A'}, 'R'}, {{'C', 'G', 'G'}, 'R'},
    {{'A', 'T', 'T'}, 'I'}, {{'A', 'T', 'C'}, 'I'}, {{'A', 'T', 'A'}, 'I'}, {{'A', 'T', 'G'}, 'M'},
    {{'A', 'C', 'T'}, 'T'}, {{'A', 'C', 'C'}, 'T'}, {{'A', 'C', 'A'}, 'T'}, {{'A', 'C', 'G'}, 'T'},
    {{'A', 'A', 'T'}, 'N'}, {{'A', 'A', 'C'}, 'N'}, {{'A', 'A', 'A'}, 'K'}, {{'A', 'A', 'G'}, 'K'},
    {{'A', 'G', 'T'}, 'S'}, {{'A', 'G', 'C'}, 'S'}, {{'A', 'G', 'A'}, 'R'}, {{'A', 'G', 'G'}, 'R'},
    {{'G', 'T', 'T'}, 'V'}, {{'G', 'T', 'C'}, 'V'}, {{'G', 'T', 'A'}, 'V'}, {{'G', 'T', 'G'}, 'V'},
    {{'G', 'C', 'T'}, 'A'}, {{'G', 'C', 'C'}, 'A'}, {{'G', 'C', 'A'}, 'A'}, {{'G', 'C', 'G'}, 'A'},
    {{'G', 'A', 'T'}, 'D'}, {{'G', 'A', 'C'}, 'D'}, {{'G', 'A', 'A'}, 'E'}, {{'G', 'A', 'G'}, 'E'},
    {{'G', 'G', 'T'}, 'G'}, {{'G', 'G', 'C'}, 'G'}, {{'G', 'G', 'A'}, 'G'}, {{'G', 'G', 'G'}, 'G'},
}};

namespace {

// Takes the minimum over every codon pair of two letters: M (ATG) and W (TGG) differ in the first
// two bases, giving 2, while F and L get 1 through TTT and TTA.
DistanceTable build_distance_table() {
    DistanceTable table;
    // 255 exceeds any real distance, so it marks non-letters and also loses to the first codon
    // pair compared.
    table.fill(255);
    for (std::size_t i = 0; i < GENETIC_CODE.size(); ++i) {
        const auto a = static_cast<std::uint8_t>(GENETIC_CODE[i].letter);
        table[a * 256 + a] = 0;
        for (std::size_t j = i; j < GENETIC_CODE.size(); ++j) {
            const auto b = static_cast<std::uint8_t>(GENETIC_CODE[j].letter);
            std::uint8_t d = 0;
            for (int p = 0; p < 3; ++p) d += GENETIC_CODE[i].codon[p] != GENETIC_CODE[j].codon[p];
            // Writing both orientations together keeps the table symmetric, which is why one
            // comparison is enough and j can start at i.
            if (d < table[a * 256 + b]) {
                table[a * 256 + b] = d;
                table[b * 256 + a] = d;
            }
        }
    }
    return table;
}

// Whether two protein rows are within `cutoff`: sums table entries in
// blocks and stops after the first block that passes the cutoff.
struct CodonWithin {
    const std::uint8_t* table;
    std::size_t length;
    std::uint64_t cutoff;

    // Dividing the cutoff avoids the overflow that 3 * length could meet. Rows of length 0 always
    // match.
    bool operator()(const std::uint8_t* a, const std::uint8_t* b) const noexcept {
        // Each position adds at most 3: a cutoff of 3 L or more takes every pair.
        if (cutoff / 3 >= length) return true;
        constexpr std::size_t block = 16;
        std::uint64_t s = 0;
        std::size_t p = 0;
        for (; p + block <= length; p += block) {
            // At most 16 * 3 = 48 for checked letters; testing the cutoff once per block keeps the
            // inner loop free of branches.
            unsigned sum = 0;
            for (std::size_t k = 0; k < block; ++k) sum += table[a[p + k] * 256u + b[p + k]];
            s += sum;
            if (s > cutoff) return false;
        }
        // The last length % 16 positions: for length 20, one block and then four single steps.
        for (; p < length; ++p) s += table[a[p] * 256u + b[p]];
        return s <= cutoff;
    }
};

// The index counts through the rows laid end to end: with length 4, index 9 is row 2, position 1.
KernelError unrecognized_byte(std::uint8_t byte, std::size_t flat_index) {
    return value_error("unrecognized amino-acid byte " + byte_literal(byte) + " at flat index " +
                       std::to_string(flat_index));
}

}  // namespace

const DistanceTable& distance_table() {
    static const DistanceTable TABLE = build_distance_table();
    return TABLE;
}

// Treats the byte as a code point. Control characters, the no-break space and the soft hyphen are
// escaped since they would not show in a message.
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
                // For 0xC3 the two bytes are 0xC3 and 0x83.
                text += static_cast<char>(0x80 | (byte & 0x3F));
            }
    }
    text += "'";
    return text;
}

KernelResult codon_neighbors(GenotypeList genotypes, std::uint64_t cutoff) {
    const std::size_t rows = genotypes.size();
    if (rows == 0) return edges_to_numpy(EdgeStorage{});
    const std::size_t length = genotypes.length(0);
    const std::size_t mismatch = first_length_mismatch(genotypes);
    // A result equal to the row count means that all lengths agree.
    if (mismatch != rows) return length_mismatch(mismatch, genotypes.length(mismatch), length);
    // Swapping with an empty vector releases the memory before the scan, which needs only the
    // bytes and the common length.
    std::vector<std::size_t>().swap(genotypes.ends);

    const DistanceTable& table = distance_table();
    const std::vector<std::uint8_t>& matrix = genotypes.bytes;
    for (std::size_t k = 0; k < matrix.size(); ++k) {
        // x * 257 equals x * 256 + x, the diagonal entry: 'A' (65) reads entry 16705.
        if (table[matrix[k] * 257u] == 255) return unrecognized_byte(matrix[k], k);
    }
    const CodonWithin within{table.data(), length, cutoff};
    // `matrix` refers to the vector moved from here, so it must not be read afterwards.
    return all_pairs_array(std::move(genotypes.bytes), rows, length, static_cast<double>(length) / 4.0 + 1.0,
                           within);
}

}  // namespace genograph
