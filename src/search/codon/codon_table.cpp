/*
 * Derives, from the 64 codons, the smallest number of base changes between each two letters, and
 * checks byte buffers against the resulting table. The table is built once and then shared; its
 * diagonal doubles as the letter test, since an entry there is 0 for a letter and 255 otherwise.
 * The check takes the table as an argument and either walks the bytes one at a time or, with
 * AVX-512, condenses the diagonal into a 16-byte lookup and tests 64 bytes per step. Both ways
 * return the same index.
 */
#include "search/codon/codon_table.hpp"

#include <array>

#include "core/isa.hpp"
#include "search/lanes_avx512.hpp"

namespace genograph {

// The stop '*' counts as a letter here, while lower case, '-' and 'X' appear in no record and so
// keep 255 in the table.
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
    // 255 exceeds every real distance, so the first codon pair of two letters always replaces it.
    table.fill(255);
    for (std::size_t i = 0; i < GENETIC_CODE.size(); ++i) {
        const auto a = static_cast<std::uint8_t>(GENETIC_CODE[i].letter);
        table[a * 256 + a] = 0;
        // Starting at i is enough because both orders of a pair are written. For W (TGG) and M
        // (ATG), the first two bases differ, so both entries become 2.
        for (std::size_t j = i; j < GENETIC_CODE.size(); ++j) {
            const auto b = static_cast<std::uint8_t>(GENETIC_CODE[j].letter);
            std::uint8_t d = 0;
            for (int p = 0; p < 3; ++p) d += GENETIC_CODE[i].codon[p] != GENETIC_CODE[j].codon[p];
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
    static const DistanceTable TABLE = build_distance_table();
    return TABLE;
}

namespace {

std::size_t first_non_letter_scalar(const std::uint8_t* bytes, std::size_t count, const DistanceTable& table) {
    std::size_t k = 0;
    while (k < count && table[bytes[k] * 257u] != 255) ++k;
    return k;
}

#if GENOGRAPH_X86

// Byte x is a letter when bit (x >> 4) of by_low[x & 15] is set: two
// shuffles test 64 bytes, for letters below 0x80 (`usable` is false if
// there are others).
struct NibbleSet {
    std::array<std::uint8_t, 16> by_low{};
    bool usable = true;
};

// 'A' (0x41) and 'Q' (0x51) share by_low[1], as bits 4 and 5; 'a' (0x61) would need bit 6 there,
// which stays clear.
NibbleSet nibble_set(const DistanceTable& table) {
    NibbleSet set;
    for (std::size_t x = 0; x < 256; ++x) {
        if (table[x * 257] == 255) continue;
        if (x >= 0x80) set.usable = false;
        else set.by_low[x & 15] = static_cast<std::uint8_t>(set.by_low[x & 15] | (1u << (x >> 4)));
    }
    return set;
}

GENOGRAPH_AVX512 std::size_t first_non_letter_avx512(const std::uint8_t* bytes, std::size_t count,
                                                     const DistanceTable& table) {
    const NibbleSet set = nibble_set(table);
    if (!set.usable) return first_non_letter_scalar(bytes, count, table);
    // The byte shuffle looks up within each 128-bit lane, so every lane needs its own copy of the
    // 16 entries.
    const __m512i by_low = repeat_16(set.by_low.data());
    // Bit h for high nibbles 0 to 7; none for 8 to 15 (bytes from 0x80).
    static constexpr std::uint8_t high_bits[16] = {1, 2, 4, 8, 16, 32, 64, 128};
    const __m512i bit_of_high = repeat_16(high_bits);
    const __m512i low_nibble = _mm512_set1_epi8(15);
    for (std::size_t k = 0; k < count; k += 64) {
        const __mmask64 take = first_bytes(count - k);
        // Bytes outside the mask are not read, so the last step cannot run past the buffer; they
        // come out as zero.
        const __m512i x = _mm512_maskz_loadu_epi8(take, bytes + k);
        // The shift works on 16-bit units and drags in bits of the neighbouring byte, which the
        // mask removes.
        const __m512i high = _mm512_and_si512(_mm512_srli_epi16(x, 4), low_nibble);
        const __mmask64 letters = _mm512_test_epi8_mask(_mm512_shuffle_epi8(by_low, x), _mm512_shuffle_epi8(bit_of_high, high));
        // Keeping only bytes in `take` stops the zero filling of a short last step from being
        // reported as a non-letter.
        const __mmask64 others = _kandn_mask64(letters, take);
        // The lowest set bit is the earliest offender: with k = 64 and bit 2 set, the result is
        // 66.
        if (others != 0) return k + static_cast<std::size_t>(__builtin_ctzll(others));
    }
    return count;
}

#endif  // GENOGRAPH_X86

}  // namespace

std::size_t first_non_letter(const std::uint8_t* bytes, std::size_t count, const DistanceTable& table,
                             [[maybe_unused]] Isa isa) {
#if GENOGRAPH_X86
    // Only AVX-512 has a vector path here; any other `isa` takes the scalar loop.
    if (isa == Isa::avx512) return first_non_letter_avx512(bytes, count, table);
#endif
    return first_non_letter_scalar(bytes, count, table);
}

}  // namespace genograph
