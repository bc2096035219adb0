/*
 * Compares one row of letters against 64 others at a time by summing per-position distances in
 * byte lanes. letter_codes shrinks the byte-indexed distance table to 21 small numbers, and
 * build_letter_blocks rewrites the rows in those numbers, interleaved so that one position of 64
 * rows lies in 64 adjacent bytes. The function that codon_matcher returns then turns each block
 * into a 64-bit mask of the rows within the cutoff. Blocks and query row must be numbered by the
 * same LetterCodes that the matcher is given.
 */
#include "codon_match.hpp"

#include <immintrin.h>

namespace genograph {

LetterCodes letter_codes(const DistanceTable& table) {
    LetterCodes codes;
    std::array<std::uint8_t, LetterCodes::letters> letter_of{};
    std::size_t next = 0;
    // The index x * 257 is x * 256 + x, the diagonal, where 255 marks a byte that is no letter.
    // Numbers follow byte order, so '*' (42) gets 0 and 'A' (65) gets 1. A byte that is no letter
    // keeps 0 as well, the same number as '*'.
    for (std::size_t x = 0; x < 256; ++x) {
        if (table[x * 257] != 255) {
            codes.code_of[x] = static_cast<std::uint8_t>(next);
            letter_of[next++] = static_cast<std::uint8_t>(x);
        }
    }
    for (std::size_t a = 0; a < LetterCodes::letters; ++a) {
        for (std::size_t b = 0; b < LetterCodes::letters; ++b) {
            codes.distance[a][b] = table[letter_of[a] * 256u + letter_of[b]];
        }
    }
    return codes;
}

// Undoes the interleaving for one row: row 70 is lane 6 of block 1, and its positions lie 64 bytes
// apart.
void LetterBlocks::gather_row(std::size_t r, std::uint8_t* out) const noexcept {
    const std::uint8_t* source = block(r / lanes) + r % lanes;
    for (std::size_t p = 0; p < length; ++p) out[p] = source[p * lanes];
}

LetterBlocks build_letter_blocks(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                                 const LetterCodes& codes) {
    LetterBlocks m;
    m.rows = rows;
    // Rounds up, so 65 rows take 2 blocks. The 63 spare lanes hold number 0 and are compared like
    // real rows, so mask bits past the last row mean nothing.
    m.blocks = (rows + LetterBlocks::lanes - 1) / LetterBlocks::lanes;
    m.length = length;
    m.data.assign(m.blocks * length * LetterBlocks::lanes, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        std::uint8_t* out = m.data.data() + (r / LetterBlocks::lanes) * length * LetterBlocks::lanes + r % LetterBlocks::lanes;
        const std::uint8_t* row = matrix + r * length;
        for (std::size_t p = 0; p < length; ++p) out[p * LetterBlocks::lanes] = codes.code_of[row[p]];
    }
    return m;
}

namespace {

// How many positions are summed between checks for an early exit.
constexpr std::size_t positions_per_check = 8;

#define GENOGRAPH_AVX2 __attribute__((target("avx2,popcnt")))
#define GENOGRAPH_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,popcnt")))

// A lookup of a 21-entry table by letter numbers, 16 entries per shuffle:
// the low half answers numbers 0 to 15, the high half 16 to 20.
GENOGRAPH_AVX2 void match_codons_avx2(const std::uint8_t* row, const std::uint8_t* blocks, std::size_t length,
                                      std::size_t block_count, std::uint64_t cutoff, const LetterCodes& codes,
                                      std::uint64_t* masks) {
    __m256i low[LetterCodes::letters], high[LetterCodes::letters];
    for (std::size_t a = 0; a < LetterCodes::letters; ++a) {
        // The byte shuffle looks up within each 128-bit half separately, so each half needs its
        // own copy of the 16 entries.
        low[a] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes.distance[a].data())));
        high[a] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes.distance[a].data() + 16)));
    }
    const __m256i above = _mm256_set1_epi8(static_cast<char>(cutoff + 1));  // cutoff < 255
    for (std::size_t b = 0; b < block_count; ++b) {
        const std::uint8_t* block = blocks + b * length * LetterBlocks::lanes;
        __m256i sum0 = _mm256_setzero_si256(), sum1 = _mm256_setzero_si256();
        for (std::size_t p = 0; p < length; ++p) {
            const std::uint8_t a = row[p];
            const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + p * LetterBlocks::lanes));
            const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + p * LetterBlocks::lanes + 32));
            // Bit 4 of a number (16 and up) moved to bit 7 picks the high half.
            const __m256i d0 = _mm256_blendv_epi8(_mm256_shuffle_epi8(low[a], c0), _mm256_shuffle_epi8(high[a], c0),
                                                  _mm256_slli_epi16(c0, 3));
            const __m256i d1 = _mm256_blendv_epi8(_mm256_shuffle_epi8(low[a], c1), _mm256_shuffle_epi8(high[a], c1),
                                                  _mm256_slli_epi16(c1, 3));
            // Saturation keeps a large sum large: 100 positions at distance 3 would wrap from 300
            // to 44 and look close, but here they stay at 255.
            sum0 = _mm256_adds_epu8(sum0, d0);
            sum1 = _mm256_adds_epu8(sum1, d1);
            // Sums never fall, so once all 64 lanes are past the cutoff the remaining positions
            // cannot change the mask.
            if ((p + 1) % positions_per_check == 0) {
                const __m256i out0 = _mm256_cmpeq_epi8(_mm256_max_epu8(sum0, above), sum0);
                const __m256i out1 = _mm256_cmpeq_epi8(_mm256_max_epu8(sum1, above), sum1);
                if (_mm256_movemask_epi8(_mm256_and_si256(out0, out1)) == -1) break;
            }
        }
        // AVX2 has no unsigned byte comparison, so sum >= cutoff + 1 is tested as max(sum, above)
        // == sum. The cast to 32 unsigned bits keeps a set top bit from spreading into the upper
        // half when the value is widened.
        const auto over0 = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(sum0, above), sum0)));
        const auto over1 = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(sum1, above), sum1)));
        masks[b] = ~(std::uint64_t{over0} | (std::uint64_t{over1} << 32));
    }
}

GENOGRAPH_AVX512 void match_codons_avx512(const std::uint8_t* row, const std::uint8_t* blocks, std::size_t length,
                                          std::size_t block_count, std::uint64_t cutoff, const LetterCodes& codes,
                                          std::uint64_t* masks) {
    __m512i low[LetterCodes::letters], high[LetterCodes::letters];
    for (std::size_t a = 0; a < LetterCodes::letters; ++a) {
        low[a] = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes.distance[a].data())));
        high[a] = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes.distance[a].data() + 16)));
    }
    const __m512i limit = _mm512_set1_epi8(static_cast<char>(cutoff));  // cutoff < 255
    const __m512i sixteen = _mm512_set1_epi8(16);
    for (std::size_t b = 0; b < block_count; ++b) {
        const std::uint8_t* block = blocks + b * length * LetterBlocks::lanes;
        __m512i sum = _mm512_setzero_si512();
        for (std::size_t p = 0; p < length; ++p) {
            const std::uint8_t a = row[p];
            const __m512i c = _mm512_loadu_si512(block + p * LetterBlocks::lanes);
            const __mmask64 upper = _mm512_test_epi8_mask(c, sixteen);
            // The shuffle uses the low four bits: number 18 picks entry 2 of the high half, which
            // is distance[a][18], and its set bit 4 makes the blend take that result.
            const __m512i d = _mm512_mask_blend_epi8(upper, _mm512_shuffle_epi8(low[a], c), _mm512_shuffle_epi8(high[a], c));
            sum = _mm512_adds_epu8(sum, d);
            if ((p + 1) % positions_per_check == 0 && _mm512_cmpgt_epu8_mask(sum, limit) == ~__mmask64{0}) break;
        }
        masks[b] = _mm512_cmple_epu8_mask(sum, limit);
    }
}

}  // namespace

// Does not check the processor: the caller must pass an instruction set that isa_supported
// accepts.
CodonMatcher codon_matcher(Isa isa) noexcept {
    switch (isa) {
        case Isa::avx512: return match_codons_avx512;
        case Isa::avx2: return match_codons_avx2;
        case Isa::scalar: break;
    }
    return nullptr;
}

}  // namespace genograph
