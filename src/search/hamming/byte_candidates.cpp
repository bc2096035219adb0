/*
 * Compares one row of 8-byte words with `count` rows stored back to back and lists those that
 * differ from it in at most `cutoff` bytes. The two selectors at the end pick a scanner by word
 * count and instruction set, or return null, on which the block search takes another path. Long
 * rows yield only row numbers; short rows also yield a 64-bit mark of the differing bytes, from
 * which the block search checks its blocks and sums codon distances without comparing the rows
 * again. The scanners share no state: results go into the caller's arrays, and the return value
 * says how many entries count.
 */
#include "search/hamming/byte_candidates.hpp"

#include "core/isa.hpp"

namespace genograph {
namespace {

#if GENOGRAPH_X86

// Eight words a register; the words past the row masked off in both rows
// (loaded as zero), so that they compare equal.
GENOGRAPH_AVX512 std::size_t byte_candidates_avx512(const std::uint64_t* a, const std::uint64_t* rows,
                                                    std::size_t count, std::size_t chunks, std::uint64_t cutoff,
                                                    std::uint32_t first, std::uint32_t* hits) {
    std::size_t found = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t* b = rows + k * chunks;
        std::uint64_t d = 0;
        for (std::size_t c = 0; c < chunks; c += 8) {
            const std::size_t left = chunks - c;
            // With 11 words, the first step takes all eight lanes and the second has 3 left,
            // giving mask 0b111. The full case is split off because `left` may be far larger than
            // the width of the shift.
            const __mmask8 words = left >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << left) - 1);
            const __m512i va = _mm512_maskz_loadu_epi64(words, a + c);
            const __m512i vb = _mm512_maskz_loadu_epi64(words, b + c);
            d += static_cast<std::uint64_t>(_mm_popcnt_u64(_mm512_cmpneq_epi8_mask(va, vb)));
        }
        // Written for each row, kept only if `found` then advances; otherwise the next row
        // overwrites it. This avoids a hard-to-predict branch. As `found` never exceeds `k`,
        // `hits` needs room for `count` entries even when few rows pass.
        hits[found] = first + static_cast<std::uint32_t>(k);
        found += d <= cutoff;
    }
    return found;
}

// Four words a register, the last ones loaded under a mask of words.
GENOGRAPH_AVX2 std::size_t byte_candidates_avx2(const std::uint64_t* a, const std::uint64_t* rows,
                                                std::size_t count, std::size_t chunks, std::uint64_t cutoff,
                                                std::uint32_t first, std::uint32_t* hits) {
    const std::size_t whole = chunks / 4 * 4;
    const std::size_t left = chunks - whole;
    // Lane w of the mask is set (its top bit) for the words below `left`.
    const __m256i tail = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(left)),
                                            _mm256_setr_epi64x(0, 1, 2, 3));
    const auto* ta = reinterpret_cast<const long long*>(a + whole);
    // The tail of `a` is the same for all rows, so it is loaded once. When `left` is 0 the mask is
    // empty and the load reads no memory, though the pointer is already past the row.
    const __m256i va_tail = _mm256_maskload_epi64(ta, tail);
    std::size_t found = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t* b = rows + k * chunks;
        std::uint64_t same = 0;
        for (std::size_t c = 0; c < whole; c += 4) {
            const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + c));
            const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + c));
            same += static_cast<std::uint64_t>(
                _mm_popcnt_u32(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(va, vb)))));
        }
        if (left != 0) {
            const __m256i vb = _mm256_maskload_epi64(reinterpret_cast<const long long*>(b + whole), tail);
            same += static_cast<std::uint64_t>(
                _mm_popcnt_u32(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(va_tail, vb)))));
        }
        // The masked-off words of the last register load as zero in both
        // rows and count as equal: 32 bytes a register in all.
        const std::uint64_t bytes = 32 * ((chunks + 3) / 4);
        // For 11 words `bytes` is 96, of which the 8 bytes of the masked-off word are always in
        // `same`, so the difference counts row bytes only and cannot wrap below zero.
        hits[found] = first + static_cast<std::uint32_t>(k);
        found += bytes - same <= cutoff;
    }
    return found;
}

// One register a row of up to eight words: row a's stays in it.
GENOGRAPH_AVX512 std::size_t short_byte_candidates_avx512(const std::uint64_t* a, const std::uint64_t* rows,
                                                          std::size_t count, std::size_t chunks,
                                                          std::uint64_t cutoff, std::uint32_t first,
                                                          std::uint32_t* hits, std::uint64_t* marks) {
    // Eight words give 256 - 1, all eight lanes; more would not fit the mask or the 64 bits of a
    // mark.
    const __mmask8 words = static_cast<__mmask8>((1u << chunks) - 1);
    const __m512i va = _mm512_maskz_loadu_epi64(words, a);
    std::size_t found = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const __m512i vb = _mm512_maskz_loadu_epi64(words, rows + k * chunks);
        // Bit p stands for byte p of the row, the same numbering as the caller's `block_bits`, so
        // the two can be ANDed directly.
        const std::uint64_t differ = _mm512_cmpneq_epi8_mask(va, vb);
        hits[found] = first + static_cast<std::uint32_t>(k);
        // Mark and row number share the index `found`, so they stay paired, and a rejected row's
        // entries are both overwritten.
        marks[found] = differ;
        found += static_cast<std::uint64_t>(_mm_popcnt_u64(differ)) <= cutoff;
    }
    return found;
}

// Two registers a row (the upper one all masked off for rows of up to
// four words); the words past the row are loaded as zero in both rows.
GENOGRAPH_AVX2 std::size_t short_byte_candidates_avx2(const std::uint64_t* a, const std::uint64_t* rows,
                                                      std::size_t count, std::size_t chunks, std::uint64_t cutoff,
                                                      std::uint32_t first, std::uint32_t* hits,
                                                      std::uint64_t* marks) {
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m256i low_words = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(chunks)), lane);
    // The subtraction is signed: 3 words give -1, which exceeds no lane number, so the upper
    // register stays empty; 6 words give 2, which selects lanes 0 and 1.
    const __m256i high_words =
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(chunks) - 4), lane);
    const auto* la = reinterpret_cast<const long long*>(a);
    const __m256i a_low = _mm256_maskload_epi64(la, low_words);
    const __m256i a_high = _mm256_maskload_epi64(la + 4, high_words);
    std::size_t found = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const auto* lb = reinterpret_cast<const long long*>(rows + k * chunks);
        const __m256i b_low = _mm256_maskload_epi64(lb, low_words);
        const __m256i b_high = _mm256_maskload_epi64(lb + 4, high_words);
        // The cast to 32 unsigned bits matters: 32 equal bytes make the mask -1, which would
        // sign-extend over the upper half when the two are joined.
        const auto same_low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a_low, b_low)));
        const auto same_high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a_high, b_high)));
        // Inverting turns equal into differing; words past the row compared equal, so their bits
        // end up 0.
        const std::uint64_t differ = ~((std::uint64_t{same_high} << 32) | same_low);
        hits[found] = first + static_cast<std::uint32_t>(k);
        marks[found] = differ;
        found += static_cast<std::uint64_t>(_mm_popcnt_u64(differ)) <= cutoff;
    }
    return found;
}

#endif

}  // namespace

// Declines the lengths left to the short scanners, so at most one of the two selectors returns a
// scanner for a given row length.
ByteCandidates byte_candidates([[maybe_unused]] Isa isa, std::size_t chunks) noexcept {
    if (chunks <= short_byte_chunks) return nullptr;
#if GENOGRAPH_X86
    if (isa == Isa::avx512) return byte_candidates_avx512;
    if (isa == Isa::avx2) return byte_candidates_avx2;
#endif
    return nullptr;
}

// The cost estimates also call this to choose their price per compare, so a change to the accepted
// lengths shifts the budgets as well.
ShortByteCandidates short_byte_candidates([[maybe_unused]] Isa isa, std::size_t chunks) noexcept {
    if (chunks < 2 || chunks > short_byte_chunks) return nullptr;
#if GENOGRAPH_X86
    if (isa == Isa::avx512) return short_byte_candidates_avx512;
    if (isa == Isa::avx2) return short_byte_candidates_avx2;
#endif
    return nullptr;
}

}  // namespace genograph
