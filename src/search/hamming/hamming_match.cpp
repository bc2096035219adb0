#include "search/hamming/hamming_match.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/isa.hpp"
#include "core/pool.hpp"
#include "search/byte_bits.hpp"
#include "search/hamming/nonzero_bytes.hpp"
#include "search/lanes.hpp"
#include "search/lanes_avx512.hpp"

namespace genograph {

void PlaneMatrix::gather_row(std::size_t r, std::uint64_t* out) const noexcept {
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::uint64_t* source = data.get() + ((c * stripes + r / lanes) * planes) * lanes + r % lanes;
        for (std::size_t k = 0; k < planes; ++k) out[c * planes + k] = source[k * lanes];
    }
}

namespace {

// Fills the plane words of one row, chunk by chunk: word (c, k) of the row
// goes to out[(c * stripes * planes + k) * 8], the row's slot in its stripe.
using RowRecoder = void (*)(const std::uint8_t* row, std::size_t length, const std::array<std::uint8_t, 256>& codes,
                            const std::vector<std::uint8_t>& values, std::size_t planes, std::size_t chunk_stride,
                            std::uint64_t* out);

void recode_row_scalar(const std::uint8_t* row, std::size_t length, const std::array<std::uint8_t, 256>& codes,
                       const std::vector<std::uint8_t>&, std::size_t planes, std::size_t chunk_stride,
                       std::uint64_t* out) {
    for (std::size_t c = 0; c * 64 < length; ++c) {
        const std::size_t end = std::min(length, c * 64 + 64);
        std::uint64_t words[4] = {};
        for (std::size_t p = c * 64; p < end; ++p) {
            const unsigned code = codes[row[p]];
            for (std::size_t k = 0; k < planes; ++k) words[k] |= std::uint64_t{(code >> k) & 1u} << (p - c * 64);
        }
        for (std::size_t k = 0; k < planes; ++k) out[c * chunk_stride + k * PlaneMatrix::lanes] = words[k];
    }
}

#if GENOGRAPH_X86

// A chunk of up to 64 positions as their codes, one byte each, zero past the
// row's end (no plane bit).
using CodeChunk = std::array<std::uint8_t, 64>;

inline CodeChunk row_codes(const std::uint8_t* row, std::size_t count, const std::array<std::uint8_t, 256>& codes) {
    CodeChunk coded{};
    for (std::size_t p = 0; p < count; ++p) coded[p] = codes[row[p]];
    return coded;
}

// Whether looking each position's code up (a load and a store a position)
// costs less than a compare of the chunk with each value, which then joins
// the planes of its code (some four steps a value): for chunks of fewer
// positions than four per value, as short rows of many values have.
constexpr bool codes_first(std::size_t count, std::size_t values) noexcept { return count < 4 * values; }

// 64 positions at a time: one byte compare per distinct value gives the
// positions holding it, which join the planes its code has a bit in.
GENOGRAPH_AVX512 void recode_row_avx512(const std::uint8_t* row, std::size_t length,
                                        const std::array<std::uint8_t, 256>& codes,
                                        const std::vector<std::uint8_t>& values, std::size_t planes,
                                        std::size_t chunk_stride, std::uint64_t* out) {
    for (std::size_t c = 0; c * 64 < length; ++c) {
        const std::size_t count = std::min<std::size_t>(64, length - c * 64);
        if (codes_first(count, values.size())) {
            // Each plane is one bit of the positions' codes, tested at once.
            const CodeChunk chunk = row_codes(row + c * 64, count, codes);
            const __m512i coded = _mm512_loadu_si512(chunk.data());
            for (std::size_t k = 0; k < planes; ++k) {
                out[c * chunk_stride + k * PlaneMatrix::lanes] =
                    _mm512_test_epi8_mask(coded, _mm512_set1_epi8(static_cast<char>(1u << k)));
            }
            continue;
        }
        const __mmask64 inside = first_bytes(count);
        const __m512i bytes = _mm512_maskz_loadu_epi8(inside, row + c * 64);
        std::uint64_t words[4] = {};
        for (const std::uint8_t value : values) {
            const unsigned code = codes[value];
            if (code == 0) continue;
            const std::uint64_t at = _mm512_mask_cmpeq_epi8_mask(inside, bytes, _mm512_set1_epi8(static_cast<char>(value)));
            for (std::size_t k = 0; k < planes; ++k) {
                if ((code >> k) & 1u) words[k] |= at;
            }
        }
        for (std::size_t k = 0; k < planes; ++k) out[c * chunk_stride + k * PlaneMatrix::lanes] = words[k];
    }
}

// The same with 32 positions a compare. The chunk is copied first into a
// buffer of 64 bytes, so that no load reads past the row's last byte; the
// copy's padding is left out of every plane.
GENOGRAPH_AVX2 void recode_row_avx2(const std::uint8_t* row, std::size_t length,
                                    const std::array<std::uint8_t, 256>& codes,
                                    const std::vector<std::uint8_t>& values, std::size_t planes,
                                    std::size_t chunk_stride, std::uint64_t* out) {
    for (std::size_t c = 0; c * 64 < length; ++c) {
        const std::size_t count = std::min<std::size_t>(64, length - c * 64);
        if (codes_first(count, values.size())) {
            // Bit k of each code shifted to the top of its byte, whose top
            // bits one move takes.
            const CodeChunk coded = row_codes(row + c * 64, count, codes);
            const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coded.data()));
            const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coded.data() + 32));
            for (std::size_t k = 0; k < planes; ++k) {
                const __m128i shift = _mm_cvtsi32_si128(7 - static_cast<int>(k));
                const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_sll_epi16(low, shift)));
                const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_sll_epi16(high, shift)));
                out[c * chunk_stride + k * PlaneMatrix::lanes] = (std::uint64_t{high_bits} << 32) | low_bits;
            }
            continue;
        }
        const std::uint64_t inside = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
        alignas(32) std::uint8_t chunk[64] = {};
        std::memcpy(chunk, row + c * 64, count);
        const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(chunk));
        const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(chunk + 32));
        std::uint64_t words[4] = {};
        for (const std::uint8_t value : values) {
            const unsigned code = codes[value];
            if (code == 0) continue;
            const __m256i wanted = _mm256_set1_epi8(static_cast<char>(value));
            const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
            const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
            const std::uint64_t at = ((std::uint64_t{high_bits} << 32) | low_bits) & inside;
            for (std::size_t k = 0; k < planes; ++k) {
                if ((code >> k) & 1u) words[k] |= at;
            }
        }
        for (std::size_t k = 0; k < planes; ++k) out[c * chunk_stride + k * PlaneMatrix::lanes] = words[k];
    }
}

#endif  // GENOGRAPH_X86

RowRecoder row_recoder([[maybe_unused]] Isa isa) noexcept {
#if GENOGRAPH_X86
    if (isa == Isa::avx512) return recode_row_avx512;
    if (isa == Isa::avx2) return recode_row_avx2;
#endif
    return recode_row_scalar;
}

}  // namespace

namespace {

// Marks in `seen` the values of the bytes [from, to).
void mark_values_scalar(const std::uint8_t* from, const std::uint8_t* to, std::array<bool, 256>& seen) {
    for (; from != to; ++from) seen[*from] = true;
}

// The same, a vector of bytes at a time for as long as the values met so
// far are few: a vector whose every byte is one of them (nearly all, in a
// matrix of a few values) takes one compare per value; any other is marked
// byte by byte. Past 16 values, the rest goes byte by byte.
constexpr std::size_t vector_values = 16;

#if GENOGRAPH_X86

GENOGRAPH_AVX512 void mark_values_avx512(const std::uint8_t* from, const std::uint8_t* to,
                                         std::array<bool, 256>& seen) {
    __m512i known[vector_values];
    std::size_t count = 0;
    for (; to - from >= 64 && count <= vector_values; from += 64) {
        const __m512i bytes = _mm512_loadu_si512(from);
        __mmask64 covered = 0;
        for (std::size_t k = 0; k < count; ++k) covered |= _mm512_cmpeq_epi8_mask(bytes, known[k]);
        if (covered == ~__mmask64{0}) continue;
        for (std::size_t b = 0; b < 64; ++b) {
            if (seen[from[b]]) continue;
            seen[from[b]] = true;
            if (count < vector_values) known[count] = _mm512_set1_epi8(static_cast<char>(from[b]));
            ++count;
        }
    }
    mark_values_scalar(from, to, seen);
}

GENOGRAPH_AVX2 void mark_values_avx2(const std::uint8_t* from, const std::uint8_t* to, std::array<bool, 256>& seen) {
    __m256i known[vector_values];
    std::size_t count = 0;
    for (; to - from >= 32 && count <= vector_values; from += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
        __m256i covered = _mm256_setzero_si256();
        for (std::size_t k = 0; k < count; ++k) covered = _mm256_or_si256(covered, _mm256_cmpeq_epi8(bytes, known[k]));
        if (_mm256_movemask_epi8(covered) == -1) continue;
        for (std::size_t b = 0; b < 32; ++b) {
            if (seen[from[b]]) continue;
            seen[from[b]] = true;
            if (count < vector_values) known[count] = _mm256_set1_epi8(static_cast<char>(from[b]));
            ++count;
        }
    }
    mark_values_scalar(from, to, seen);
}

#endif  // GENOGRAPH_X86

// The marking loop for `isa`.
auto value_marker([[maybe_unused]] Isa isa) noexcept {
#if GENOGRAPH_X86
    if (isa == Isa::avx512) return mark_values_avx512;
    if (isa == Isa::avx2) return mark_values_avx2;
#endif
    return mark_values_scalar;
}

}  // namespace

std::array<bool, 256> present_values(const std::uint8_t* matrix, std::size_t bytes, Isa isa) {
    constexpr std::size_t slice = std::size_t{1} << 18;
    const std::size_t slices = bytes < shared_setup_bytes ? 1 : (bytes + slice - 1) / slice;
    const auto mark = value_marker(isa);
    std::vector<std::array<bool, 256>> seen(slices);
    pool::run(slices, [&](std::size_t k) {
        seen[k].fill(false);
        mark(matrix + bytes * k / slices, matrix + bytes * (k + 1) / slices, seen[k]);
    });
    std::array<bool, 256> present{};
    for (const std::array<bool, 256>& part : seen) {
        for (std::size_t v = 0; v < 256; ++v) present[v] = present[v] || part[v];
    }
    return present;
}

namespace {

// The words of rows [first, end) of at most 64 positions over two values:
// bit p of words[r] is set where row r holds `one`. The portable path takes
// eight bytes a step: a byte is nonzero after the XOR with `zero` exactly
// where it holds `one` (nonzero_bytes() marks those by their top bits), and
// low_bits_of_bytes() gathers the eight marks into a byte.
void pack_two_values_scalar(const std::uint8_t* matrix, std::size_t, std::size_t first, std::size_t end,
                            std::size_t length, std::uint8_t zero, std::uint8_t, std::uint64_t* words) {
    const std::uint64_t zeros = 0x0101010101010101ull * zero;
    auto flags = [&](const std::uint8_t* at) {
        std::uint64_t eight;
        std::memcpy(&eight, at, 8);
        return low_bits_of_bytes(nonzero_bytes(eight ^ zeros) >> 7);
    };
    for (std::size_t r = first; r < end; ++r) {
        const std::uint8_t* row = matrix + r * length;
        std::uint64_t word = 0;
        std::size_t p = 0;
        for (; p + 8 <= length; p += 8) word |= flags(row + p) << p;
        if (p < length && length >= 8) {
            // The row's last eight bytes, overlapping some already taken.
            word |= flags(row + length - 8) << (length - 8);
        } else {
            for (; p < length; ++p) word |= std::uint64_t{row[p] != zero} << p;
        }
        words[r] = word;
    }
}

#if GENOGRAPH_X86

// The rows whose `span` bytes from their start lie inside the matrix of
// `rows` rows: those before the returned row (at most `end`).
std::size_t rows_with_room(std::size_t rows, std::size_t length, std::size_t span, std::size_t end) noexcept {
    const std::size_t bytes = rows * length;
    return bytes < span ? 0 : std::min(end, (bytes - span) / length + 1);
}

// Two 32-byte loads and compares a row (one for rows of at most 32
// positions), where they stay inside the matrix; the last rows through the
// portable path.
GENOGRAPH_AVX2 void pack_two_values_avx2(const std::uint8_t* matrix, std::size_t rows, std::size_t first,
                                         std::size_t end, std::size_t length, std::uint8_t zero, std::uint8_t one,
                                         std::uint64_t* words) {
    const std::size_t span = length <= 32 ? 32 : 64;
    const std::size_t whole = rows_with_room(rows, length, span, end);
    const std::uint64_t inside = length == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
    const __m256i wanted = _mm256_set1_epi8(static_cast<char>(one));
    std::size_t r = first;
    for (; r < whole; ++r) {
        const std::uint8_t* row = matrix + r * length;
        std::uint64_t word = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)), wanted)));
        if (span == 64) {
            const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(
                _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32)), wanted)));
            word |= std::uint64_t{high} << 32;
        }
        words[r] = word & inside;
    }
    pack_two_values_scalar(matrix, rows, r, end, length, zero, one, words);
}

#endif  // GENOGRAPH_X86

}  // namespace

void pack_two_value_rows(const std::uint8_t* matrix, std::size_t rows, std::size_t length, std::uint8_t zero,
                         std::uint8_t one, [[maybe_unused]] Isa isa, std::uint64_t* words) {
    auto pack = pack_two_values_scalar;
#if GENOGRAPH_X86
    // The AVX2 loads serve AVX-512 too: a 64-byte load and compare a row,
    // masked or not, took twice their time on the AMD EPYC (2^20 rows of 20
    // bytes: 3.0-3.5 ms against 1.2-1.7 ms on one thread).
    if (isa == Isa::avx2 || isa == Isa::avx512) pack = pack_two_values_avx2;
#endif
    constexpr std::size_t rows_per_task = std::size_t{1} << 14;
    const std::size_t tasks = rows * length < shared_setup_bytes ? 1 : (rows + rows_per_task - 1) / rows_per_task;
    pool::run(tasks, [&](std::size_t t) {
        pack(matrix, rows, rows * t / tasks, rows * (t + 1) / tasks, length, zero, one, words);
    });
}

PlaneMatrix build_planes(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                         const std::array<std::uint8_t, 256>& codes, const std::vector<std::uint8_t>& values,
                         std::size_t planes, Isa isa) {
    constexpr std::size_t lanes = PlaneMatrix::lanes;
    PlaneMatrix m;
    m.rows = rows;
    m.stripes = (rows + lanes - 1) / lanes;
    m.planes = planes;
    m.chunks = (length + 63) / 64;
    const std::size_t stripe_words = planes * lanes;
    const std::size_t chunk_stride = m.stripes * stripe_words;
    m.data.reset(new std::uint64_t[m.chunks * chunk_stride]);
    const RowRecoder recode = row_recoder(isa);
    // Runs of whole stripes per task, so that no two tasks write one word;
    // the tasks also clear the padding rows of their stripes, and touch the
    // fresh pages of the matrix in parallel.
    constexpr std::size_t stripes_per_task = 128;
    const std::size_t tasks = rows * length < shared_setup_bytes ? 1 : (m.stripes + stripes_per_task - 1) / stripes_per_task;
    std::uint64_t* const data = m.data.get();
    pool::run(tasks, [&](std::size_t task) {
        const std::size_t first_stripe = m.stripes * task / tasks, end_stripe = m.stripes * (task + 1) / tasks;
        for (std::size_t r = first_stripe * lanes; r < end_stripe * lanes; ++r) {
            std::uint64_t* out = data + (r / lanes) * stripe_words + r % lanes;
            if (r < rows) {
                recode(matrix + r * length, length, codes, values, planes, chunk_stride, out);
                continue;
            }
            for (std::size_t c = 0; c < m.chunks; ++c) {
                for (std::size_t k = 0; k < planes; ++k) out[c * chunk_stride + k * lanes] = 0;
            }
        }
    });
    return m;
}

namespace {

// How the vector paths settle a stripe on its first 64 positions before
// counting exactly: most pairs are far apart, and a cheaper test than the
// popcount (seven instructions) finds that out. A lane is out of reach when
// its first chunk alone has more than `cutoff` differing positions.
//   clear1..clear3  cutoff 1 to 3: clearing the lowest set bit cutoff times
//                   leaves a nonzero word
//   nonzero_bytes   cutoff 4 to 7: more than cutoff of its 8 bytes are
//                   nonzero (a lower bound of the popcount)
//   popcount        otherwise: the popcount itself
enum class FirstTest { clear1, clear2, clear3, nonzero_bytes, popcount };

constexpr unsigned clears_of(FirstTest test) {
    return test == FirstTest::clear1 ? 1 : test == FirstTest::clear2 ? 2 : 3;
}

FirstTest first_test(std::uint64_t cutoff) {
    if (cutoff == 1) return FirstTest::clear1;
    if (cutoff == 2) return FirstTest::clear2;
    if (cutoff == 3) return FirstTest::clear3;
    if (cutoff < 8) return FirstTest::nonzero_bytes;
    return FirstTest::popcount;
}

template <std::size_t Planes>
std::size_t match_planes_scalar(const PlaneMatrix& m, const std::uint64_t* row, std::size_t first, std::size_t last,
                                std::uint64_t cutoff, std::uint64_t* hits) {
    constexpr std::size_t lanes = PlaneMatrix::lanes;
    const std::size_t chunk_stride = m.stripes * Planes * lanes;
    std::size_t found = 0;
    for (std::size_t b = first; b < last; ++b) {
        const std::uint64_t* stripe = m.data.get() + b * Planes * lanes;
        std::uint64_t d[lanes] = {};
        unsigned over = 0;
        for (std::size_t c = 0; c < m.chunks && over != 0xFF; ++c) {
            const std::uint64_t* words = stripe + c * chunk_stride;
            for (std::size_t l = 0; l < lanes; ++l) {
                std::uint64_t differing = 0;
                for (std::size_t k = 0; k < Planes; ++k) differing |= words[k * lanes + l] ^ row[c * Planes + k];
                d[l] += static_cast<std::uint64_t>(std::popcount(differing));
                over |= static_cast<unsigned>(d[l] > cutoff) << l;
            }
        }
        found = append_lanes<PlaneMatrix::lanes>(~over & 0xFFu, b, hits, found);
    }
    return found;
}

#if GENOGRAPH_X86

// The vector paths of the plane matcher, one per instruction set: AVX2 takes
// a stripe in two vectors of 4 lanes, AVX-512 in one of 8, with its mask
// registers in place of the AVX2 path's compares and moved masks.

// Popcount of each 64-bit lane from a nibble lookup summed per lane.
GENOGRAPH_AVX2 inline __m256i popcount_lanes_avx2(__m256i x) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                           0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low_nibble = _mm256_set1_epi8(0x0f);
    const __m256i lo = _mm256_and_si256(x, low_nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), low_nibble);
    const __m256i counts = _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
    return _mm256_sad_epu8(counts, _mm256_setzero_si256());
}

// OR over planes of the XOR of 4 rows' words (at `words`, one plane per 8
// lanes) with row i's words.
template <std::size_t Planes>
GENOGRAPH_AVX2 inline __m256i differing_avx2(const std::uint64_t* words, const __m256i* mine) {
    __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words)), mine[0]);
    for (std::size_t k = 1; k < Planes; ++k) {
        const __m256i theirs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + k * PlaneMatrix::lanes));
        x = _mm256_or_si256(x, _mm256_xor_si256(theirs, mine[k]));
    }
    return x;
}

GENOGRAPH_AVX2 inline unsigned over_avx2(__m256i d0, __m256i d1, __m256i limit) {
    const int over0 = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(d0, limit)));
    const int over1 = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(d1, limit)));
    return static_cast<unsigned>(over0 | (over1 << 4));
}

// Lanes of x with at most `Clears` bits set: clearing the lowest set bit
// that many times leaves zero.
template <unsigned Clears>
GENOGRAPH_AVX2 inline unsigned few_bits_avx2(__m256i x0, __m256i x1) {
    const __m256i all = _mm256_set1_epi64x(-1);
    for (unsigned n = 0; n < Clears; ++n) {
        x0 = _mm256_and_si256(x0, _mm256_add_epi64(x0, all));
        x1 = _mm256_and_si256(x1, _mm256_add_epi64(x1, all));
    }
    const __m256i zero = _mm256_setzero_si256();
    const int zero0 = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(x0, zero)));
    const int zero1 = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(x1, zero)));
    return static_cast<unsigned>(zero0 | (zero1 << 4));
}

// The number of nonzero bytes of each lane: a lower bound of its popcount.
GENOGRAPH_AVX2 inline __m256i nonzero_bytes_avx2(__m256i x) {
    return _mm256_sad_epu8(_mm256_min_epu8(x, _mm256_set1_epi8(1)), _mm256_setzero_si256());
}

template <std::size_t Planes, FirstTest Test>
GENOGRAPH_AVX2 std::size_t match_planes_avx2(const PlaneMatrix& m, const std::uint64_t* row, std::size_t first,
                                             std::size_t last, std::uint64_t cutoff, std::uint64_t* hits) {
    constexpr std::size_t lanes = PlaneMatrix::lanes;
    const std::size_t chunks = m.chunks;
    const std::size_t chunk_stride = m.stripes * Planes * lanes;
    // The cutoff is below the row length, so the signed compare is exact.
    const __m256i limit = _mm256_set1_epi64x(static_cast<long long>(cutoff));
    __m256i mine[Planes];
    for (std::size_t k = 0; k < Planes; ++k) mine[k] = _mm256_set1_epi64x(static_cast<long long>(row[k]));
    std::size_t found = 0;
    const std::uint64_t* stripe = m.data.get() + first * Planes * lanes;
    for (std::size_t b = first; b < last; ++b, stripe += Planes * lanes) {
        const __m256i x0 = differing_avx2<Planes>(stripe, mine);
        const __m256i x1 = differing_avx2<Planes>(stripe + 4, mine);
        if constexpr (Test == FirstTest::nonzero_bytes) {
            if (over_avx2(nonzero_bytes_avx2(x0), nonzero_bytes_avx2(x1), limit) == 0xFF) continue;
        } else if constexpr (Test != FirstTest::popcount) {
            if (few_bits_avx2<clears_of(Test)>(x0, x1) == 0) continue;
        }
        __m256i d0 = popcount_lanes_avx2(x0), d1 = popcount_lanes_avx2(x1);
        unsigned over = over_avx2(d0, d1, limit);
        for (std::size_t c = 1; c < chunks && over != 0xFF; ++c) {
            __m256i theirs[Planes];
            for (std::size_t k = 0; k < Planes; ++k) theirs[k] = _mm256_set1_epi64x(static_cast<long long>(row[c * Planes + k]));
            const std::uint64_t* words = stripe + c * chunk_stride;
            d0 = _mm256_add_epi64(d0, popcount_lanes_avx2(differing_avx2<Planes>(words, theirs)));
            d1 = _mm256_add_epi64(d1, popcount_lanes_avx2(differing_avx2<Planes>(words + 4, theirs)));
            over = over_avx2(d0, d1, limit);
        }
        found = append_lanes<PlaneMatrix::lanes>(~over & 0xFFu, b, hits, found);
    }
    return found;
}

// Popcount of each 64-bit lane, as in the AVX2 path: the same steps in the
// other instruction set's vectors and intrinsics, which no template over
// the two would share without hiding what each instruction does. The high
// nibbles are shifted down in 16-bit lanes: once masked, any lane width gives the same
// nibbles, and GCC 12 builds the 64-bit shift on an undefined vector that it
// then reports, in every caller, as maybe used uninitialised.
GENOGRAPH_AVX512 inline __m512i popcount_lanes_avx512(__m512i x) {
    const __m512i table = _mm512_set4_epi32(0x04030302, 0x03020201, 0x03020201, 0x02010100);
    const __m512i low_nibble = _mm512_set1_epi8(0x0f);
    const __m512i lo = _mm512_and_si512(x, low_nibble);
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(x, 4), low_nibble);
    const __m512i counts = _mm512_add_epi8(_mm512_shuffle_epi8(table, lo), _mm512_shuffle_epi8(table, hi));
    return _mm512_sad_epu8(counts, _mm512_setzero_si512());
}

// differing_avx2 for 8 rows a vector.
template <std::size_t Planes>
GENOGRAPH_AVX512 inline __m512i differing_avx512(const std::uint64_t* words, const __m512i* mine) {
    __m512i x = _mm512_xor_si512(_mm512_loadu_si512(words), mine[0]);
    for (std::size_t k = 1; k < Planes; ++k) {
        // x | (theirs ^ mine): one ternary-logic instruction.
        x = _mm512_ternarylogic_epi64(x, _mm512_loadu_si512(words + k * PlaneMatrix::lanes), mine[k], 0xF6);
    }
    return x;
}

// Stripe b (its chunk-0 words at `stripe`) against the row: appends the lanes
// within the cutoff to hits.
template <std::size_t Planes, FirstTest Test>
GENOGRAPH_AVX512 inline std::size_t settle_stripe_avx512(const std::uint64_t* stripe, std::size_t b,
                                                        const std::uint64_t* row, const __m512i* mine,
                                                        std::size_t chunks, std::size_t chunk_stride, __m512i limit,
                                                        std::uint64_t* hits, std::size_t found) {
    const __m512i x = differing_avx512<Planes>(stripe, mine);
    if constexpr (Test == FirstTest::nonzero_bytes) {
        const __m512i nonzero = _mm512_sad_epu8(_mm512_min_epu8(x, _mm512_set1_epi8(1)), _mm512_setzero_si512());
        if (_mm512_cmpgt_epu64_mask(nonzero, limit) == 0xFF) return found;
    } else if constexpr (Test != FirstTest::popcount) {
        if (few_bits_avx512<clears_of(Test)>(x) == 0) return found;
    }
    __m512i d = popcount_lanes_avx512(x);
    __mmask8 over = _mm512_cmpgt_epu64_mask(d, limit);
    for (std::size_t c = 1; c < chunks && over != 0xFF; ++c) {
        __m512i theirs[Planes];
        for (std::size_t k = 0; k < Planes; ++k) theirs[k] = _mm512_set1_epi64(static_cast<long long>(row[c * Planes + k]));
        d = _mm512_add_epi64(d, popcount_lanes_avx512(differing_avx512<Planes>(stripe + c * chunk_stride, theirs)));
        over = _mm512_cmpgt_epu64_mask(d, limit);
    }
    return append_lanes<PlaneMatrix::lanes>(~static_cast<unsigned>(over) & 0xFFu, b, hits, found);
}

template <std::size_t Planes, FirstTest Test>
GENOGRAPH_AVX512 std::size_t match_planes_avx512(const PlaneMatrix& m, const std::uint64_t* row, std::size_t first,
                                                 std::size_t last, std::uint64_t cutoff, std::uint64_t* hits) {
    constexpr std::size_t step = Planes * PlaneMatrix::lanes;
    const std::size_t chunks = m.chunks;
    const std::size_t chunk_stride = m.stripes * step;
    const __m512i limit = _mm512_set1_epi64(static_cast<long long>(cutoff));
    __m512i mine[Planes];
    for (std::size_t k = 0; k < Planes; ++k) mine[k] = _mm512_set1_epi64(static_cast<long long>(row[k]));
    std::size_t found = 0;
    const std::uint64_t* stripe = m.data.get() + first * step;
    std::size_t b = first;
    if constexpr (Test != FirstTest::popcount && Test != FirstTest::nonzero_bytes) {
        // Four stripes per branch: most runs of four hold no pair in reach,
        // and one well-predicted branch costs less than four.
        for (; b + 4 <= last; b += 4, stripe += 4 * step) {
            __mmask8 any = 0;
            for (std::size_t u = 0; u < 4; ++u) any |= few_bits_avx512<clears_of(Test)>(differing_avx512<Planes>(stripe + u * step, mine));
            if (any == 0) continue;
            for (std::size_t u = 0; u < 4; ++u) {
                found = settle_stripe_avx512<Planes, Test>(stripe + u * step, b + u, row, mine, chunks, chunk_stride,
                                                          limit, hits, found);
            }
        }
    }
    for (; b < last; ++b, stripe += step) {
        found = settle_stripe_avx512<Planes, Test>(stripe, b, row, mine, chunks, chunk_stride, limit, hits, found);
    }
    return found;
}

#endif  // GENOGRAPH_X86

void match_bytes_scalar(const std::uint8_t* row, const std::uint8_t* rows, std::size_t length, std::size_t count,
                        std::uint64_t cutoff, std::uint8_t* hits) {
    constexpr std::size_t step = 32;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t* other = rows + k * length;
        std::uint64_t d = 0;
        std::size_t p = 0;
        for (; p + step <= length && d <= cutoff; p += step) {
            unsigned differing = 0;
            for (std::size_t q = 0; q < step; ++q) differing += row[p + q] != other[p + q];
            d += differing;
        }
        if (d <= cutoff) {
            for (; p < length; ++p) d += row[p] != other[p];
        }
        hits[k] = d <= cutoff;
    }
}

#if GENOGRAPH_X86

// The bytes of a and b that differ among the last `count` (1 to 16) of the
// 16 at `a` and `b`.
GENOGRAPH_AVX2 inline unsigned differing_last_16(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const auto equal = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) | ((1u << (16 - count)) - 1);
    return 16 - static_cast<unsigned>(_mm_popcnt_u32(equal));
}

// The bytes of a and b that differ among the last `count` (1 to 8) of the 8
// at `a` and `b`.
inline unsigned differing_last_8(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    const std::uint64_t differ = nonzero_bytes(x ^ y) >> (8 * (8 - count));
    return static_cast<unsigned>(std::popcount(differ));
}

// The bytes of rows a and b of `length` bytes that differ from position p
// on, where fewer than 32 are left: loads that end with the row and
// overlap what was counted, so that no byte past the row is read and no
// byte is taken one at a time (rows of CDR3s are 10 to 25 letters).
GENOGRAPH_AVX2 inline unsigned differing_rest(const std::uint8_t* a, const std::uint8_t* b, std::size_t p,
                                              std::size_t length) {
    const std::size_t rest = length - p;
    if (rest == 0) return 0;
    if (length >= 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + length - 32));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + length - 32));
        const auto equal = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y))) |
                           static_cast<std::uint32_t>((std::uint64_t{1} << (32 - rest)) - 1);
        return 32 - static_cast<unsigned>(_mm_popcnt_u32(equal));
    }
    if (length >= 16) {  // p == 0: the first 16, then the last (length - 16) of the 16 ending the row
        return differing_last_16(a, b, 16) + (length > 16 ? differing_last_16(a + length - 16, b + length - 16, length - 16) : 0);
    }
    if (length >= 8) {
        return differing_last_8(a, b, 8) + (length > 8 ? differing_last_8(a + length - 8, b + length - 8, length - 8) : 0);
    }
    unsigned d = 0;
    for (std::size_t q = 0; q < length; ++q) d += a[q] != b[q];
    return d;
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
            d += static_cast<std::uint64_t>(32 - _mm_popcnt_u32(equal));
        }
        if (d <= cutoff) d += differing_rest(row, other, p, length);
        hits[k] = d <= cutoff;
    }
}

GENOGRAPH_AVX512 void match_bytes_avx512(const std::uint8_t* row, const std::uint8_t* rows, std::size_t length,
                                         std::size_t count, std::uint64_t cutoff, std::uint8_t* hits) {
    const std::size_t full = length / 64 * 64;
    const __mmask64 tail = first_bytes(length % 64);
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
            const __m512i a = _mm512_maskz_loadu_epi8(tail, row + full);
            const __m512i b = _mm512_maskz_loadu_epi8(tail, other + full);
            d += static_cast<std::uint64_t>(_mm_popcnt_u64(_mm512_cmpneq_epu8_mask(a, b)));
        }
        hits[k] = d <= cutoff;
    }
}

#endif  // GENOGRAPH_X86

template <std::size_t Planes, FirstTest Test>
PlaneMatcher plane_matcher_for([[maybe_unused]] Isa isa) noexcept {
#if GENOGRAPH_X86
    switch (isa) {
        case Isa::avx512: return match_planes_avx512<Planes, Test>;
        case Isa::avx2: return match_planes_avx2<Planes, Test>;
        case Isa::scalar: break;
    }
#endif
    return match_planes_scalar<Planes>;
}

template <std::size_t Planes>
PlaneMatcher plane_matcher_for(Isa isa, FirstTest test) noexcept {
    switch (test) {
        case FirstTest::clear1: return plane_matcher_for<Planes, FirstTest::clear1>(isa);
        case FirstTest::clear2: return plane_matcher_for<Planes, FirstTest::clear2>(isa);
        case FirstTest::clear3: return plane_matcher_for<Planes, FirstTest::clear3>(isa);
        case FirstTest::nonzero_bytes: return plane_matcher_for<Planes, FirstTest::nonzero_bytes>(isa);
        case FirstTest::popcount: break;
    }
    return plane_matcher_for<Planes, FirstTest::popcount>(isa);
}

}  // namespace

PlaneMatcher plane_matcher(Isa isa, std::size_t planes, std::uint64_t cutoff) noexcept {
    const FirstTest test = first_test(cutoff);
    switch (planes) {
        case 1: return plane_matcher_for<1>(isa, test);
        case 2: return plane_matcher_for<2>(isa, test);
        case 3: return plane_matcher_for<3>(isa, test);
        default: return plane_matcher_for<4>(isa, test);
    }
}

ByteMatcher byte_matcher([[maybe_unused]] Isa isa) noexcept {
#if GENOGRAPH_X86
    switch (isa) {
        case Isa::avx512: return match_bytes_avx512;
        case Isa::avx2: return match_bytes_avx2;
        case Isa::scalar: break;
    }
#endif
    return match_bytes_scalar;
}

}  // namespace genograph
