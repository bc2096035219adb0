/*
 * Compares one row with many others and reports which lie within the cutoff, either on bit planes
 * or on raw bytes. build_planes recodes and interleaves the rows, gather_row pulls one back out as
 * the query, and the matchers handed out by plane_matcher and byte_matcher scan the rest. For a
 * cutoff below the row length the scalar, AVX2 and AVX-512 variants give the same answers.
 * Distances only grow as a scan proceeds, which lets a variant stop early and still decide
 * correctly.
 */
#include "hamming_match.hpp"

#include <immintrin.h>

#include <bit>

namespace genograph {

// Undoes the interleaving for one row: its consecutive words lie `lanes` apart, so row 10 is read
// from lane 2 of block 1 in steps of 8.
void PlaneMatrix::gather_row(std::size_t r, std::uint64_t* out) const noexcept {
    const std::uint64_t* source = block(r / lanes) + r % lanes;
    for (std::size_t w = 0; w < words; ++w) out[w] = source[w * lanes];
}

PlaneMatrix build_planes(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                         const std::array<std::uint8_t, 256>& codes, std::size_t planes) {
    PlaneMatrix m;
    m.rows = rows;
    // Rounds up, so 10 rows take 2 blocks and the last has 6 unused lanes. Those stay zero and may
    // still match a query, so callers must discard row numbers past the end.
    m.blocks = (rows + PlaneMatrix::lanes - 1) / PlaneMatrix::lanes;
    m.planes = planes;
    const std::size_t chunks = (length + 63) / 64;
    m.words = chunks * planes;
    m.data.assign(m.blocks * m.words * PlaneMatrix::lanes, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = matrix + r * length;
        std::uint64_t* out = m.data.data() + (r / PlaneMatrix::lanes) * m.words * PlaneMatrix::lanes + r % PlaneMatrix::lanes;
        for (std::size_t c = 0; c < chunks; ++c) {
            // The last chunk may be short: with length 70, chunk 1 covers positions 64 to 69, and
            // its upper 58 bits stay zero in every row and so never count as differences.
            const std::size_t end = std::min(length, c * 64 + 64);
            for (std::size_t k = 0; k < planes; ++k) {
                std::uint64_t word = 0;
                // Collects bit k of each position's code: code 2 at position 65 leaves plane 0
                // clear and sets bit 1 of plane 1's word in chunk 1.
                for (std::size_t p = c * 64; p < end; ++p) word |= std::uint64_t{(codes[row[p]] >> k) & 1u} << (p - c * 64);
                out[(c * planes + k) * PlaneMatrix::lanes] = word;
            }
        }
    }
    return m;
}

namespace {

// How many 64-position chunks are compared between checks for an early exit.
constexpr std::size_t chunks_per_check = 4;

// Keeps one running distance per lane and adds to it chunk by chunk. `planes` must not be zero and
// must divide `words`.
void match_planes_scalar(const std::uint64_t* row, const std::uint64_t* blocks, std::size_t words, std::size_t planes,
                         std::size_t block_count, std::uint64_t cutoff, std::uint8_t* masks) {
    constexpr std::size_t lanes = PlaneMatrix::lanes;
    const std::size_t chunks = words / planes;
    for (std::size_t b = 0; b < block_count; ++b) {
        const std::uint64_t* block = blocks + b * words * lanes;
        std::uint64_t d[lanes] = {};
        for (std::size_t c = 0; c < chunks; ++c) {
            for (std::size_t l = 0; l < lanes; ++l) {
                std::uint64_t differing = 0;
                for (std::size_t k = 0; k < planes; ++k) {
                    const std::size_t w = c * planes + k;
                    // OR-ing the planes before the popcount makes a position count once however
                    // many code bits differ: codes 1 and 2 differ in both planes yet add 1.
                    differing |= block[w * lanes + l] ^ row[w];
                }
                d[l] += static_cast<std::uint64_t>(std::popcount(differing));
            }
            // A lane past the cutoff cannot come back, so partial sums are enough to give a zero
            // mask. One lane still within the cutoff keeps the whole block going.
            if ((c + 1) % chunks_per_check == 0) {
                bool all_out = true;
                for (std::size_t l = 0; l < lanes; ++l) all_out &= d[l] > cutoff;
                if (all_out) break;
            }
        }
        std::uint8_t mask = 0;
        for (std::size_t l = 0; l < lanes; ++l) mask |= static_cast<std::uint8_t>((d[l] <= cutoff) << l);
        masks[b] = mask;
    }
}

void match_bytes_scalar(const std::uint8_t* row, const std::uint8_t* rows, std::size_t length, std::size_t count,
                        std::uint64_t cutoff, std::uint8_t* hits) {
    constexpr std::size_t block = 32;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t* other = rows + k * length;
        std::uint64_t d = 0;
        std::size_t p = 0;
        for (; p + block <= length && d <= cutoff; p += block) {
            unsigned differing = 0;
            for (std::size_t q = 0; q < block; ++q) differing += row[p + q] != other[p + q];
            d += differing;
        }
        // A row already past the cutoff skips its tail; the others add their last length % 32
        // bytes one at a time.
        if (d <= cutoff) {
            for (; p < length; ++p) d += row[p] != other[p];
        }
        hits[k] = d <= cutoff;
    }
}

// The target attributes allow wider instructions in single functions without building the whole
// file for them. Such a function may run only on a processor that has those instructions.
#define GENOGRAPH_AVX2 __attribute__((target("avx2,popcnt")))
#define GENOGRAPH_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,popcnt")))

// Popcount of each 64-bit lane from a nibble lookup summed per lane.
GENOGRAPH_AVX2 inline __m256i popcount_lanes_avx2(__m256i x) {
    // Entry n is the number of set bits in n. The table appears twice because the shuffle looks up
    // within each 128-bit half separately.
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                           0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low_nibble = _mm256_set1_epi8(0x0f);
    const __m256i lo = _mm256_and_si256(x, low_nibble);
    // The shift works on 64-bit lanes and drags in bits from the neighbouring byte, which the mask
    // removes.
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), low_nibble);
    const __m256i counts = _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
    // Each byte holds at most 8, so the addition above cannot overflow; the absolute differences
    // from zero then sum the eight bytes of each lane, giving at most 64.
    return _mm256_sad_epu8(counts, _mm256_setzero_si256());
}

GENOGRAPH_AVX2 void match_planes_avx2(const std::uint64_t* row, const std::uint64_t* blocks, std::size_t words,
                                      std::size_t planes, std::size_t block_count, std::uint64_t cutoff,
                                      std::uint8_t* masks) {
    constexpr std::size_t lanes = PlaneMatrix::lanes;
    const std::size_t chunks = words / planes;
    // The cutoff is below the row length, so the signed compare is exact.
    const __m256i limit = _mm256_set1_epi64x(static_cast<long long>(cutoff));
    for (std::size_t b = 0; b < block_count; ++b) {
        const std::uint64_t* block = blocks + b * words * lanes;
        // A 256-bit register takes half a block: d0 holds the distances of lanes 0 to 3, d1 those
        // of lanes 4 to 7.
        __m256i d0 = _mm256_setzero_si256(), d1 = _mm256_setzero_si256();
        for (std::size_t c = 0; c < chunks; ++c) {
            __m256i x0 = _mm256_setzero_si256(), x1 = _mm256_setzero_si256();
            for (std::size_t k = 0; k < planes; ++k) {
                const std::size_t w = c * planes + k;
                const __m256i mine = _mm256_set1_epi64x(static_cast<long long>(row[w]));
                const auto* source = reinterpret_cast<const __m256i*>(block + w * lanes);
                x0 = _mm256_or_si256(x0, _mm256_xor_si256(_mm256_loadu_si256(source), mine));
                x1 = _mm256_or_si256(x1, _mm256_xor_si256(_mm256_loadu_si256(source + 1), mine));
            }
            d0 = _mm256_add_epi64(d0, popcount_lanes_avx2(x0));
            d1 = _mm256_add_epi64(d1, popcount_lanes_avx2(x1));
            if ((c + 1) % chunks_per_check == 0) {
                const __m256i out = _mm256_and_si256(_mm256_cmpgt_epi64(d0, limit), _mm256_cmpgt_epi64(d1, limit));
                // A compare leaves a lane all ones or all zeros, so its sign bit speaks for it;
                // 0xF means that all four lanes are out in both halves.
                if (_mm256_movemask_pd(_mm256_castsi256_pd(out)) == 0xF) break;
            }
        }
        const int over0 = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(d0, limit)));
        const int over1 = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(d1, limit)));
        // The compares flag lanes over the cutoff, hence the inversion: over0 = 0b1110 and over1 =
        // 0b1111 combine to 0xFE, whose low byte inverts to 0x01, so only lane 0 matches.
        masks[b] = static_cast<std::uint8_t>(~(over0 | (over1 << 4)));
    }
}

GENOGRAPH_AVX2 void match_bytes_avx2(const std::uint8_t* row, const std::uint8_t* rows, std::size_t length,
                                     std::size_t count, std::uint64_t cutoff, std::uint8_t* hits) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t* other = rows + k * length;
        std::uint64_t d = 0;
        std::size_t p = 0;
        for (; p + 32 <= length && d <= cutoff; p += 32) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + p));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(other + p));
            const auto equal = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
            // The mask has one bit per equal byte, so 30 equal bytes add 2 to the distance.
            d += static_cast<std::uint64_t>(32 - _mm_popcnt_u32(equal));
        }
        if (d <= cutoff) {
            for (; p < length; ++p) d += row[p] != other[p];
        }
        hits[k] = d <= cutoff;
    }
}

GENOGRAPH_AVX512 inline __m512i popcount_lanes_avx512(__m512i x) {
    // The same nibble counts as in the AVX2 table, lowest entries in the last argument, repeated
    // for each 128-bit part.
    const __m512i table = _mm512_set4_epi32(0x04030302, 0x03020201, 0x03020201, 0x02010100);
    const __m512i low_nibble = _mm512_set1_epi8(0x0f);
    const __m512i lo = _mm512_and_si512(x, low_nibble);
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi64(x, 4), low_nibble);
    const __m512i counts = _mm512_add_epi8(_mm512_shuffle_epi8(table, lo), _mm512_shuffle_epi8(table, hi));
    return _mm512_sad_epu8(counts, _mm512_setzero_si512());
}

GENOGRAPH_AVX512 void match_planes_avx512(const std::uint64_t* row, const std::uint64_t* blocks, std::size_t words,
                                          std::size_t planes, std::size_t block_count, std::uint64_t cutoff,
                                          std::uint8_t* masks) {
    constexpr std::size_t lanes = PlaneMatrix::lanes;
    const std::size_t chunks = words / planes;
    const __m512i limit = _mm512_set1_epi64(static_cast<long long>(cutoff));
    for (std::size_t b = 0; b < block_count; ++b) {
        const std::uint64_t* block = blocks + b * words * lanes;
        __m512i d = _mm512_setzero_si512();
        for (std::size_t c = 0; c < chunks; ++c) {
            __m512i x = _mm512_setzero_si512();
            for (std::size_t k = 0; k < planes; ++k) {
                const std::size_t w = c * planes + k;
                const __m512i theirs = _mm512_loadu_si512(block + w * lanes);
                x = _mm512_or_si512(x, _mm512_xor_si512(theirs, _mm512_set1_epi64(static_cast<long long>(row[w]))));
            }
            d = _mm512_add_epi64(d, popcount_lanes_avx512(x));
            if ((c + 1) % chunks_per_check == 0 && _mm512_cmpgt_epu64_mask(d, limit) == 0xFF) break;
        }
        // The compare yields the mask directly, lane l in bit l, so no inversion is needed.
        masks[b] = static_cast<std::uint8_t>(_mm512_cmple_epu64_mask(d, limit));
    }
}

GENOGRAPH_AVX512 void match_bytes_avx512(const std::uint8_t* row, const std::uint8_t* rows, std::size_t length,
                                         std::size_t count, std::uint64_t cutoff, std::uint8_t* hits) {
    const std::size_t full = length / 64 * 64;
    // One bit per leftover byte: length 70 leaves 6, and the shift by 58 gives 0x3F. Multiples of
    // 64 are handled apart because shifting a 64-bit value by 64 is undefined.
    const __mmask64 tail = length % 64 ? (~__mmask64{0} >> (64 - length % 64)) : 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t* other = rows + k * length;
        std::uint64_t d = 0;
        std::size_t p = 0;
        for (; p < full && d <= cutoff; p += 64) {
            const __m512i a = _mm512_loadu_si512(row + p);
            const __m512i b = _mm512_loadu_si512(other + p);
            d += static_cast<std::uint64_t>(_mm_popcnt_u64(_mm512_cmpneq_epu8_mask(a, b)));
        }
        if (d <= cutoff && tail) {
            // The masked loads read just the tail bytes, so nothing past the end of the last row
            // is touched, and the zeroed remainder compares equal on both sides.
            const __m512i a = _mm512_maskz_loadu_epi8(tail, row + full);
            const __m512i b = _mm512_maskz_loadu_epi8(tail, other + full);
            d += static_cast<std::uint64_t>(_mm_popcnt_u64(_mm512_cmpneq_epu8_mask(a, b)));
        }
        hits[k] = d <= cutoff;
    }
}

}  // namespace

// The caller must pass an instruction set that the processor supports, as the choice is made from
// `isa` alone.
PlaneMatcher plane_matcher(Isa isa) noexcept {
    switch (isa) {
        case Isa::avx512: return match_planes_avx512;
        case Isa::avx2: return match_planes_avx2;
        case Isa::scalar: break;
    }
    return match_planes_scalar;
}

ByteMatcher byte_matcher(Isa isa) noexcept {
    switch (isa) {
        case Isa::avx512: return match_bytes_avx512;
        case Isa::avx2: return match_bytes_avx2;
        case Isa::scalar: break;
    }
    return match_bytes_scalar;
}

}  // namespace genograph
