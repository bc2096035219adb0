/*
 * Holds the 64 codons with their letters and derives from them a distance between letters: the
 * fewest bases in which a codon of one differs from a codon of the other. The table is indexed by
 * two raw letter bytes as a * 256 + b, and is built once and then shared.
 */
#include "codon_table.hpp"

namespace genograph {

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

DistanceTable build_distance_table() {
    DistanceTable table;
    // 255 is above the largest real distance, 3, so it serves both as the starting minimum and as
    // the mark of a pair that involves a non-letter byte.
    table.fill(255);
    for (std::size_t i = 0; i < GENETIC_CODE.size(); ++i) {
        const auto a = static_cast<std::uint8_t>(GENETIC_CODE[i].letter);
        table[a * 256 + a] = 0;
        // Starting at i visits each pair of codons once; the mirrored write below keeps the table
        // symmetric.
        for (std::size_t j = i; j < GENETIC_CODE.size(); ++j) {
            const auto b = static_cast<std::uint8_t>(GENETIC_CODE[j].letter);
            std::uint8_t d = 0;
            for (int p = 0; p < 3; ++p) d += GENETIC_CODE[i].codon[p] != GENETIC_CODE[j].codon[p];
            // Keeps the minimum over synonymous codons: F and L differ by 2 for TTT and CTA, but
            // by 1 for TTT and TTA, so their distance is 1.
            if (d < table[a * 256 + b]) {
                table[a * 256 + b] = d;
                table[b * 256 + a] = d;
            }
        }
    }
    return table;
}

}  // namespace

const DistanceTable& distance_table() {
    // A local static is built on the first call, and C++ makes other threads that arrive meanwhile
    // wait for it.
    static const DistanceTable TABLE = build_distance_table();
    return TABLE;
}

}  // namespace genograph
