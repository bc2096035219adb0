#include "search/codon/codon_match.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/isa.hpp"
#include "core/pool.hpp"
#include "search/byte_bits.hpp"
#include "search/lanes.hpp"
#include "search/lanes_avx512.hpp"

namespace genograph {

LetterCodes letter_codes(const DistanceTable& table) {
    constexpr std::size_t letters = LetterCodes::letters;
    constexpr std::size_t shared = letters - 16;  // numbers 16 to 20 share an entry of `bound` with 0 to 4
    std::array<std::uint8_t, letters> letter{};   // the letters in byte order
    std::size_t count = 0;
    for (std::size_t x = 0; x < 256 && count < letters; ++x) {
        if (table[x * 257] != 255) letter[count++] = static_cast<std::uint8_t>(x);
    }
    auto d = [&](std::size_t a, std::size_t b) { return table[letter[a] * 256u + letter[b]]; };
    // How far apart two letters' rows of distances are: what sharing an
    // entry of `bound` gives up.
    auto unlike = [&](std::size_t x, std::size_t y) {
        unsigned sum = 0;
        for (std::size_t a = 0; a < letters; ++a) sum += d(a, x) > d(a, y) ? d(a, x) - d(a, y) : d(a, y) - d(a, x);
        return sum;
    };
    // Pairs chosen greedily, most alike first; the rest of the letters take
    // numbers 5 to 15 in byte order.
    std::array<std::uint8_t, letters> letter_of{};  // by number
    std::array<bool, letters> taken{};
    for (std::size_t k = 0; k < shared; ++k) {
        std::size_t best_x = 0, best_y = 0;
        unsigned best = ~0u;
        for (std::size_t x = 0; x < letters; ++x) {
            for (std::size_t y = x + 1; y < letters; ++y) {
                if (taken[x] || taken[y]) continue;
                const unsigned cost = unlike(x, y);
                if (cost < best) best = cost, best_x = x, best_y = y;
            }
        }
        taken[best_x] = taken[best_y] = true;
        letter_of[k] = static_cast<std::uint8_t>(best_x);
        letter_of[16 + k] = static_cast<std::uint8_t>(best_y);
    }
    std::size_t next = shared;
    for (std::size_t x = 0; x < letters; ++x) {
        if (!taken[x]) letter_of[next++] = static_cast<std::uint8_t>(x);
    }
    LetterCodes codes;
    for (std::size_t a = 0; a < letters; ++a) {
        codes.letter_of[a] = letter[letter_of[a]];
        codes.code_of[codes.letter_of[a]] = static_cast<std::uint8_t>(a);
    }
    for (std::size_t a = 0; a < letters; ++a) {
        for (std::size_t b = 0; b < letters; ++b) codes.distance[a][b] = d(letter_of[a], letter_of[b]);
        for (std::size_t b = 0; b < 16; ++b) {
            codes.bound[a][b] = b < shared ? std::min(codes.distance[a][b], codes.distance[a][b + 16]) : codes.distance[a][b];
        }
    }
    return codes;
}

namespace {

// Transposes an 8 x 8 matrix of bytes held as 8 words (word r, byte k: row
// r, column k) in place, by swapping ever smaller squares.
void transpose_bytes(std::uint64_t (&w)[8]) noexcept {
    for (std::size_t r = 0; r < 4; ++r) {
        const std::uint64_t a = w[r], c = w[r + 4];
        w[r] = (a & 0x00000000FFFFFFFFull) | (c << 32);
        w[r + 4] = (a >> 32) | (c & 0xFFFFFFFF00000000ull);
    }
    for (std::size_t r : {0, 1, 4, 5}) {
        const std::uint64_t a = w[r], c = w[r + 2];
        w[r] = (a & 0x0000FFFF0000FFFFull) | ((c & 0x0000FFFF0000FFFFull) << 16);
        w[r + 2] = ((a >> 16) & 0x0000FFFF0000FFFFull) | (c & 0xFFFF0000FFFF0000ull);
    }
    for (std::size_t r = 0; r < 8; r += 2) {
        const std::uint64_t a = w[r], c = w[r + 1];
        w[r] = (a & 0x00FF00FF00FF00FFull) | ((c & 0x00FF00FF00FF00FFull) << 8);
        w[r + 1] = ((a >> 8) & 0x00FF00FF00FF00FFull) | (c & 0xFF00FF00FF00FF00ull);
    }
}

// Bit k set when byte k of `word` is a letter number of 16 or more (bit 4,
// as numbers stay below 32).
std::uint64_t upper_bytes(std::uint64_t word) noexcept {
    return low_bits_of_bytes(word >> 4);
}

// Row after row of letter numbers, `stride` apart.
void number_rows(const std::uint8_t* matrix, std::size_t rows, std::size_t length, const LetterCodes& codes,
                 std::uint8_t* out, std::size_t stride) {
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t p = 0; p < length; ++p) out[r * stride + p] = codes.code_of[matrix[r * length + p]];
    }
}

#if GENOGRAPH_X86

// The same, 64 bytes at a time: for each high nibble that some letter has,
// a shuffle by the low nibble numbers the bytes with that high nibble. Falls
// back to the loop above for letters from 0x80.
GENOGRAPH_AVX512 void number_rows_avx512(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                                         const LetterCodes& codes, std::uint8_t* out, std::size_t stride) {
    alignas(16) std::uint8_t numbers[16][16] = {};
    bool present[16] = {};
    for (std::size_t a = 0; a < LetterCodes::letters; ++a) {
        const std::uint8_t x = codes.letter_of[a];
        numbers[x >> 4][x & 15] = static_cast<std::uint8_t>(a);
        present[x >> 4] = true;
    }
    __m512i by_low[8];
    std::size_t highs[8];
    std::size_t high_count = 0;
    for (std::size_t high = 0; high < 16; ++high) {
        if (!present[high]) continue;
        if (high >= 8) return number_rows(matrix, rows, length, codes, out, stride);
        by_low[high_count] = repeat_16(numbers[high]);
        highs[high_count++] = high;
    }
    const __m512i low_nibble = _mm512_set1_epi8(15);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t p = 0; p < length; p += 64) {
            const __mmask64 take = first_bytes(length - p);
            const __m512i x = _mm512_maskz_loadu_epi8(take, matrix + r * length + p);
            const __m512i high = _mm512_and_si512(_mm512_srli_epi16(x, 4), low_nibble);
            __m512i numbers = _mm512_setzero_si512();
            for (std::size_t h = 0; h < high_count; ++h) {
                const __mmask64 here = _mm512_cmpeq_epi8_mask(high, _mm512_set1_epi8(static_cast<char>(highs[h])));
                numbers = _mm512_mask_shuffle_epi8(numbers, here, by_low[h], x);
            }
            _mm512_mask_storeu_epi8(out + r * stride + p, take, numbers);
        }
    }
}

#endif  // GENOGRAPH_X86

// The numbering loop for `isa`.
auto row_numbering([[maybe_unused]] Isa isa) noexcept {
#if GENOGRAPH_X86
    if (isa == Isa::avx512) return number_rows_avx512;
#endif
    return number_rows;
}

// Stripe b of the interleaved layout from the row-major one, eight rows by
// eight positions at a time (rows run on to a whole line, so eight bytes can
// always be read).
void interleave_stripe(LetterStripes& m, std::size_t b) {
    constexpr std::size_t lanes = LetterStripes::lanes;
    const std::size_t length = m.length;
    const std::size_t rest = length - m.head;
    for (std::size_t p = 0; p < length; p += 8) {
        const std::size_t count = std::min<std::size_t>(8, length - p);
        std::uint64_t upper[8] = {};
        for (std::size_t r = 0; r < lanes; r += 8) {
            std::uint64_t w[8];
            for (std::size_t k = 0; k < 8; ++k) std::memcpy(&w[k], m.row(b * lanes + r + k) + p, 8);
            transpose_bytes(w);
            for (std::size_t k = 0; k < count; ++k) {
                std::memcpy(const_cast<std::uint8_t*>(m.lanes_at(b, p + k)) + r, &w[k], 8);
                upper[k] |= upper_bytes(w[k]) << r;
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t q = p + k;
            (q < m.head ? m.head_upper.data()[b * m.head + q] : m.rest_upper.data()[b * rest + (q - m.head)]) = upper[k];
        }
    }
}

}  // namespace

LetterStripes build_letter_stripes(const std::uint8_t* matrix, std::size_t rows, std::size_t length,
                                 const LetterCodes& codes, Isa isa) {
    constexpr std::size_t lanes = LetterStripes::lanes;
    LetterStripes m;
    m.rows = rows;
    m.stripes = (rows + lanes - 1) / lanes;
    m.length = length;
    m.head = length >= LetterStripes::head_positions ? LetterStripes::head_positions : 0;
    m.stride = (length + lanes - 1) / lanes * lanes;
    const std::size_t rest = length - m.head;
    m.by_row = LineAligned<std::uint8_t>(m.stripes * lanes * m.stride);
    m.head_lanes = LineAligned<std::uint8_t>(m.stripes * m.head * lanes);
    m.rest_lanes = LineAligned<std::uint8_t>(m.stripes * rest * lanes);
    m.head_upper = LineAligned<std::uint64_t>(m.stripes * m.head);
    m.rest_upper = LineAligned<std::uint64_t>(m.stripes * rest);
    const auto number = row_numbering(isa);
    // Runs of whole stripes on the pool: no two share a byte of any layout.
    constexpr std::size_t stripes_per_task = 16;
    const std::size_t tasks = (m.stripes + stripes_per_task - 1) / stripes_per_task;
    pool::run(tasks, [&](std::size_t task) {
        const std::size_t first = task * stripes_per_task;
        const std::size_t end = std::min(m.stripes, first + stripes_per_task);
        const std::size_t first_row = first * lanes;
        const std::size_t row_count = std::min(rows, end * lanes) - std::min(rows, first_row);
        std::uint8_t* by_row = m.by_row.data() + first_row * m.stride;
        number(matrix + first_row * length, row_count, length, codes, by_row, m.stride);
        for (std::size_t b = first; b < end; ++b) interleave_stripe(m, b);
    });
    return m;
}

namespace {

#if GENOGRAPH_X86

// How many positions the AVX2 loop sums between checks for an early exit.
constexpr std::size_t positions_per_check = 8;

// A lookup of a 21-entry table by letter numbers, 16 entries per shuffle:
// the low half answers numbers 0 to 15, the high half 16 to 20.
GENOGRAPH_AVX2 std::size_t match_codons_avx2(const std::uint8_t* mine, const LetterStripes& m, std::size_t first,
                                             std::size_t stripe_count, std::uint64_t cutoff, const LetterCodes& codes,
                                             std::uint16_t* found) {
    const std::size_t length = m.length;
    __m256i low[LetterCodes::letters], high[LetterCodes::letters];
    for (std::size_t a = 0; a < LetterCodes::letters; ++a) {
        low[a] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes.distance[a].data())));
        high[a] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes.distance[a].data() + 16)));
    }
    const __m256i above = _mm256_set1_epi8(static_cast<char>(cutoff + 1));  // cutoff < 255
    std::size_t n = 0;
    for (std::size_t b = 0; b < stripe_count; ++b) {
        __m256i sum0 = _mm256_setzero_si256(), sum1 = _mm256_setzero_si256();
        for (std::size_t p = 0; p < length; ++p) {
            const std::uint8_t a = mine[p];
            const std::uint8_t* lanes = m.lanes_at(first + b, p);
            const __m256i c0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
            const __m256i c1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes + 32));
            // Bit 4 of a number (16 and up) moved to bit 7 picks the high half.
            const __m256i d0 = _mm256_blendv_epi8(_mm256_shuffle_epi8(low[a], c0), _mm256_shuffle_epi8(high[a], c0),
                                                  _mm256_slli_epi16(c0, 3));
            const __m256i d1 = _mm256_blendv_epi8(_mm256_shuffle_epi8(low[a], c1), _mm256_shuffle_epi8(high[a], c1),
                                                  _mm256_slli_epi16(c1, 3));
            sum0 = _mm256_adds_epu8(sum0, d0);
            sum1 = _mm256_adds_epu8(sum1, d1);
            if ((p + 1) % positions_per_check == 0) {
                const __m256i out0 = _mm256_cmpeq_epi8(_mm256_max_epu8(sum0, above), sum0);
                const __m256i out1 = _mm256_cmpeq_epi8(_mm256_max_epu8(sum1, above), sum1);
                if (_mm256_movemask_epi8(_mm256_and_si256(out0, out1)) == -1) break;
            }
        }
        const auto over0 = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(sum0, above), sum0)));
        const auto over1 = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(sum1, above), sum1)));
        n = append_lanes<LetterStripes::lanes>(~(std::uint64_t{over0} | (std::uint64_t{over1} << 32)), b, found, n);
    }
    return n;
}

// Row `a`'s tables for one letter number.
GENOGRAPH_AVX512 inline __m512i table_low(const LetterCodes& codes, std::uint8_t a) {
    return repeat_16(codes.distance[a].data());
}
GENOGRAPH_AVX512 inline __m512i table_high(const LetterCodes& codes, std::uint8_t a) {
    return repeat_16(codes.distance[a].data() + 16);
}
GENOGRAPH_AVX512 inline __m512i table_bound(const LetterCodes& codes, std::uint8_t a) {
    return repeat_16(codes.bound[a].data());
}

// The distances at one position for 64 lanes: the low half's answer, with
// the lanes of letter numbers 16 and up (`upper`) taken from the high half.
GENOGRAPH_AVX512 inline __m512i look_up(__m512i low, __m512i high, const std::uint8_t* lanes, std::uint64_t upper) {
    const __m512i c = _mm512_load_si512(lanes);
    return _mm512_mask_shuffle_epi8(_mm512_shuffle_epi8(low, c), upper, high, c);
}

// Whether two rows (letter numbers, `stride` bytes each, zero past the
// length) are within `budget`. Only differing positions add, at least 1
// each: their count bounds the pair at once, and the table is read only
// there.
GENOGRAPH_AVX512 bool pair_within(const std::uint8_t* a, const std::uint8_t* b, std::size_t stride,
                                  std::uint64_t budget, const LetterCodes& codes) {
    for (std::size_t q = 0; q < stride; q += 64) {
        std::uint64_t differ = _mm512_cmpneq_epi8_mask(_mm512_load_si512(a + q), _mm512_load_si512(b + q));
        if (static_cast<std::uint64_t>(std::popcount(differ)) > budget) return false;
        for (; differ != 0; differ &= differ - 1) {
            const std::size_t p = q + static_cast<std::size_t>(std::countr_zero(differ));
            const std::uint64_t d = codes.distance[a[p]][b[p]];
            if (d > budget) return false;
            budget -= d;
        }
    }
    return true;
}

// Lanes still within the cutoff. Sums are bytes that saturate at 255. Below
// a cutoff of 128 every sum starts at 127 - cutoff, so that a lane has
// passed the cutoff exactly when its top bit is set: one mask move, off the
// shuffle port; larger cutoffs compare.
template <bool small_cutoff>
GENOGRAPH_AVX512 inline std::uint64_t lanes_within(__m512i sum, __m512i limit) {
    if constexpr (small_cutoff) {
        return ~static_cast<std::uint64_t>(_mm512_movepi8_mask(sum));
    } else {
        return _mm512_cmple_epu8_mask(sum, limit);
    }
}
template <bool small_cutoff>
std::uint64_t start_of_sums(std::uint64_t cutoff) {
    return small_cutoff ? 127 - cutoff : 0;
}

// Whether two rows of one line each (stride 64) are within a `cutoff` below
// 18, with no branch on the data where at most four positions differ: the
// sum over the first four differing positions is taken whether or not there
// are that many, each term kept only if its position exists.
GENOGRAPH_AVX512 inline bool line_pair_within(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t cutoff,
                                              const LetterCodes& codes) {
    std::uint64_t differ = _mm512_cmpneq_epi8_mask(_mm512_load_si512(a), _mm512_load_si512(b));
    const auto count = static_cast<unsigned>(std::popcount(differ));
    if (count > 4 && count <= cutoff) return pair_within(a, b, 64, cutoff, codes);
    unsigned sum = 0;
    for (unsigned k = 0; k < 4; ++k) {
        const std::size_t p = static_cast<std::size_t>(std::countr_zero(differ)) & 63;
        const unsigned d = codes.distance[a[p]][b[p]];
        sum += k < count ? d : 0;
        differ &= differ - 1;
    }
    return count <= cutoff && sum <= cutoff;
}

// Low cutoffs: most stripes are out of reach after a few positions. The
// sums over the head (one shuffle a position, by the bound) sort them out;
// a stripe with more than a few lanes left walks on, still by the bound,
// until only a few are; those few are then checked pair by pair, exactly,
// with their rows fetched while the other stripes run.
constexpr int lanes_to_check_alone = 4;

GENOGRAPH_AVX512 std::size_t match_few(const std::uint8_t* mine, const LetterStripes& m, std::size_t first, std::size_t stripe_count,
                                       std::uint64_t cutoff, const LetterCodes& codes, std::uint16_t* found) {
    constexpr std::size_t head = LetterStripes::head_positions;
    constexpr std::size_t lanes = LetterStripes::lanes;
    const std::size_t length = m.length;
    const std::size_t rest = length - head;
    const std::size_t stride = m.stride;
    const std::uint8_t* rows = m.row(first * lanes);
    const std::uint8_t* head_lanes = m.head_lanes.data() + first * head * lanes;
    const __m512i start = _mm512_set1_epi8(static_cast<char>(start_of_sums<true>(cutoff)));
    __m512i bound[head];
    for (std::size_t p = 0; p < head; ++p) bound[p] = table_bound(codes, mine[p]);
    auto head_sums = [&](std::size_t b) GENOGRAPH_AVX512 {
        const std::uint8_t* at = head_lanes + b * head * lanes;
        __m512i sum = start;
        for (std::size_t p = 0; p < head; ++p) {
            sum = _mm512_adds_epu8(sum, _mm512_shuffle_epi8(bound[p], _mm512_load_si512(at + p * lanes)));
        }
        return sum;
    };
    // The stripes with lanes left, and which lanes. Written whether or not
    // any lane is left: no branch to mispredict.
    std::uint64_t open[max_stripes_per_match];
    std::uint8_t open_stripe[max_stripes_per_match];
    std::size_t opened = 0;
    for (std::size_t b = 0; b < stripe_count; ++b) {
        const std::uint64_t alive = lanes_within<true>(head_sums(b), start);
        open[opened] = alive;
        open_stripe[opened] = static_cast<std::uint8_t>(b);
        opened += alive != 0;
    }
    // The lanes left, one list.
    std::uint16_t* left = found;
    std::size_t left_count = 0;
    for (std::size_t k = 0; k < opened; ++k) {
        std::uint64_t alive = open[k];
        const std::size_t b = open_stripe[k];
        if (std::popcount(alive) > lanes_to_check_alone && rest != 0) {
            const std::uint8_t* at = m.rest_lanes.data() + (first + b) * rest * lanes;
            __m512i sum = head_sums(b);
            for (std::size_t p = 0; p < rest && std::popcount(alive) > lanes_to_check_alone; ++p) {
                sum = _mm512_adds_epu8(sum, _mm512_shuffle_epi8(table_bound(codes, mine[head + p]), _mm512_load_si512(at + p * lanes)));
                alive = lanes_within<true>(sum, start);
            }
        }
        for (; alive != 0; alive &= alive - 1) {
            const std::size_t lane = b * lanes + static_cast<std::size_t>(std::countr_zero(alive));
            _mm_prefetch(reinterpret_cast<const char*>(rows + lane * stride), _MM_HINT_T0);
            left[left_count++] = static_cast<std::uint16_t>(lane);
        }
    }
    // Checked in place: `found` keeps the lanes that pass, in order.
    std::size_t n = 0;
    if (stride == 64) {
        for (std::size_t k = 0; k < left_count; ++k) {
            const std::uint16_t lane = left[k];
            found[n] = lane;
            n += line_pair_within(mine, rows + lane * stride, cutoff, codes);
        }
    } else {
        for (std::size_t k = 0; k < left_count; ++k) {
            const std::uint16_t lane = left[k];
            found[n] = lane;
            n += pair_within(mine, rows + lane * stride, stride, cutoff, codes);
        }
    }
    return n;
}

// Other cutoffs: the exact sums over every position, with an exit once no
// lane of a stripe can still be within.
template <bool small_cutoff>
GENOGRAPH_AVX512 std::size_t match_all(const std::uint8_t* mine, const LetterStripes& m, std::size_t first, std::size_t stripe_count,
                                       std::uint64_t cutoff, const LetterCodes& codes, std::uint16_t* found) {
    const std::size_t length = m.length;
    const __m512i start = _mm512_set1_epi8(static_cast<char>(start_of_sums<small_cutoff>(cutoff)));
    const __m512i limit = _mm512_set1_epi8(static_cast<char>(cutoff));  // cutoff < 255
    // Each position adds at most 3: no lane can be out before this many.
    const std::size_t first_exit = static_cast<std::size_t>(std::min<std::uint64_t>(cutoff / 3 + 1, length));
    std::size_t n = 0;
    for (std::size_t b = 0; b < stripe_count; ++b) {
        const std::size_t stripe = first + b;
        __m512i sum = start;
        std::size_t p = 0;
        for (; p < first_exit; ++p) {
            const std::uint8_t a = mine[p];
            sum = _mm512_adds_epu8(sum, look_up(table_low(codes, a), table_high(codes, a), m.lanes_at(stripe, p), m.upper_at(stripe, p)));
        }
        std::uint64_t alive = lanes_within<small_cutoff>(sum, limit);
        for (; p < length && alive != 0; ++p) {
            const std::uint8_t a = mine[p];
            sum = _mm512_adds_epu8(sum, look_up(table_low(codes, a), table_high(codes, a), m.lanes_at(stripe, p), m.upper_at(stripe, p)));
            alive = lanes_within<small_cutoff>(sum, limit);
        }
        n = append_lanes<LetterStripes::lanes>(alive, b, found, n);
    }
    return n;
}

GENOGRAPH_AVX512 std::size_t match_codons_avx512(const std::uint8_t* mine, const LetterStripes& m, std::size_t first,
                                                 std::size_t stripe_count, std::uint64_t cutoff,
                                                 const LetterCodes& codes, std::uint16_t* found) {
    if (m.head != 0 && cutoff < 3 * LetterStripes::head_positions) return match_few(mine, m, first, stripe_count, cutoff, codes, found);
    if (cutoff < 128) return match_all<true>(mine, m, first, stripe_count, cutoff, codes, found);
    return match_all<false>(mine, m, first, stripe_count, cutoff, codes, found);
}

#endif  // GENOGRAPH_X86

}  // namespace

CodonMatcher codon_matcher([[maybe_unused]] Isa isa) noexcept {
#if GENOGRAPH_X86
    switch (isa) {
        case Isa::avx512: return match_codons_avx512;
        case Isa::avx2: return match_codons_avx2;
        case Isa::scalar: break;
    }
#endif
    return nullptr;
}

}  // namespace genograph
