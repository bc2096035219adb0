// AVX-512 lane tests shared by the searches' AVX-512 paths.
#pragma once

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

}  // namespace genograph

#endif
