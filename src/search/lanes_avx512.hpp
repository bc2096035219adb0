// Lane tests and tables shared by the searches' AVX-512 paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/isa.hpp"

#if GENOGRAPH_X86

namespace genograph {

// The lanes of x with at most `Clears` (1 or more) bits set: clearing the
// lowest set bit that many times leaves zero. Cheaper than a popcount for
// the small cutoffs; the last clearing is folded into the test
// x & (x - 1) == 0.
template <unsigned Clears>
GENOGRAPH_AVX512 inline __mmask8 few_bits_avx512(__m512i x) {
    static_assert(Clears >= 1);
    const __m512i all = _mm512_set1_epi64(-1);
    for (unsigned n = 1; n < Clears; ++n) x = _mm512_and_si512(x, _mm512_add_epi64(x, all));
    return _mm512_testn_epi64_mask(x, _mm512_add_epi64(x, all));
}

// The first `count` byte lanes of a vector (all 64 from 64 on): the mask
// of a load or store that stops at the end of a row.
inline __mmask64 first_bytes(std::size_t count) noexcept {
    return count >= 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
}

// 16 bytes repeated in the four 128-bit lanes, as the byte shuffle reads a
// table. (The masked broadcast, all lanes taken: GCC warns about the
// undefined source of the plain one.)
GENOGRAPH_AVX512 inline __m512i repeat_16(const std::uint8_t* bytes) {
    return _mm512_mask_broadcast_i32x4(_mm512_setzero_si512(), 0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}

}  // namespace genograph

#endif
