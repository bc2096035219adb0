#include "search/tile/tile_search.hpp"


#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/call_control.hpp"
#include "core/concurrent_forest.hpp"
#include "core/isa.hpp"
#include "core/memory.hpp"
#include "core/phase_timer.hpp"
#include "core/pool.hpp"
#include "core/radix_sort.hpp"
#include "search/bitflip/ordered_flips.hpp"
#include "search/bitflip/word_map.hpp"
#include "search/block_pairs.hpp"
#include "search/byte_bits.hpp"
#include "search/codon/codon_table.hpp"
#include "search/genotypes.hpp"
#include "search/hamming/hamming_match.hpp"
#include "search/hamming/row_sample.hpp"
#include "search/tile/codon_stripes.hpp"
#include "search/tile/label_order.hpp"

namespace genograph::tile {
namespace {

constexpr std::uint32_t no_group = std::numeric_limits<std::uint32_t>::max();

// Groups smaller than this are compared row against row: an index would
// cost more to build than it saves.
constexpr std::size_t smallest_indexed_group = 48;

// The positions of one block that lie in chunk `chunk` of 64 positions.
struct BlockPart {
    std::size_t chunk;
    std::uint64_t mask;
};

// The byte values of the rows numbered 0 to d - 1 (d <= 32), each code
// written as `planes` bits: bit k of the code of position p goes to bit
// p % 64 of word (p / 64) * planes + k. Two positions differ exactly when
// some plane differs there, so a chunk of 64 positions compares in a few
// word operations.
struct PlaneCodes {
    std::size_t planes = 0;  // 0: the rows are compared as bytes
    std::array<std::uint8_t, 256> code{};
    bool bytes_are_bits = false;  // the values are 0 and 1, coded as themselves: one plane
};

// The codon distance of two letters by their plane codes, at [a * 32 + b]:
// a pair's codon distance summed from the planes it is compared by, with no
// read of either row's letters (one at a random place for every pair).
using CodeDistances = std::array<std::uint8_t, 32 * 32>;

// The values present are coded 0, 1, ... in ascending order (plane_codes()).
CodeDistances code_distances(const std::array<bool, 256>& present, const std::uint8_t* table) {
    std::array<std::size_t, 32> letter{};
    std::size_t distinct = 0;
    for (std::size_t v = 0; v < 256 && distinct < 32; ++v) {
        if (present[v]) letter[distinct++] = v;
    }
    CodeDistances out{};
    for (std::size_t a = 0; a < distinct; ++a) {
        for (std::size_t b = 0; b < distinct; ++b) out[a * 32 + b] = table[letter[a] * 256 + letter[b]];
    }
    return out;
}

std::size_t plane_words(const PlaneCodes& codes, std::size_t length) { return (length + 63) / 64 * codes.planes; }

// Eight bytes of 0 or 1 as the eight low bits of a word, byte k as bit k.
inline std::uint64_t bits_of_bytes(const std::uint8_t* bytes) noexcept {
    std::uint64_t eight;
    std::memcpy(&eight, bytes, 8);
    return low_bits_of_bytes(eight);
}

void encode_planes(const PlaneCodes& codes, const std::uint8_t* row, std::size_t length, std::uint64_t* out) {
    const std::size_t planes = codes.planes;
    if (codes.bytes_are_bits) {
        for (std::size_t c = 0; c * 64 < length; ++c) {
            const std::size_t end = std::min(length, c * 64 + 64);
            std::uint64_t word = 0;
            std::size_t p = c * 64;
            for (; p + 8 <= end; p += 8) word |= bits_of_bytes(row + p) << (p - c * 64);
            if (p < end && end - c * 64 >= 8) {
                // The last 1-7 bytes from the eight that end the chunk: the
                // bytes before them are the top bits shifted out.
                word |= (bits_of_bytes(row + end - 8) >> (8 - (end - p))) << (p - c * 64);
                p = end;
            }
            for (; p < end; ++p) word |= static_cast<std::uint64_t>(row[p] & 1u) << (p - c * 64);
            out[c] = word;
        }
        return;
    }
    for (std::size_t c = 0; c * 64 < length; ++c) {
        const std::size_t end = std::min(length, c * 64 + 64);
        for (std::size_t k = 0; k < planes; ++k) {
            std::uint64_t word = 0;
            for (std::size_t p = c * 64; p < end; ++p) {
                word |= static_cast<std::uint64_t>((codes.code[row[p]] >> k) & 1u) << (p - c * 64);
            }
            out[c * planes + k] = word;
        }
    }
}

// Which positions of chunk c two plane rows differ at.
inline std::uint64_t chunk_difference(const std::uint64_t* a, const std::uint64_t* b, std::size_t c,
                                      std::size_t planes) noexcept {
    std::uint64_t diff = 0;
    for (std::size_t k = 0; k < planes; ++k) diff |= a[c * planes + k] ^ b[c * planes + k];
    return diff;
}

// How many words one call of near_words() scans.
constexpr std::size_t scan_chunk = 256;

#if GENOGRAPH_X86

// Writes to `near` the positions k < count with popcount(words[k] ^ row)
// <= cutoff, ascending, and returns how many; `near` has room for count + 4.
// Counts the bits of four words a step by nibble look-ups.
GENOGRAPH_AVX2 std::size_t near_words_avx2(const std::uint64_t* words, std::size_t count, std::uint64_t row,
                                           std::uint64_t cutoff, std::uint32_t* near) noexcept {
    const __m256i nibble_bits = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                                 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i mine = _mm256_set1_epi64x(static_cast<long long>(row));
    const __m256i limit = _mm256_set1_epi64x(static_cast<long long>(std::min<std::uint64_t>(cutoff, 64)));
    std::size_t found = 0, k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256i diff =
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + k)), mine);
        const __m256i bits = _mm256_add_epi8(_mm256_shuffle_epi8(nibble_bits, _mm256_and_si256(diff, low)),
                                             _mm256_shuffle_epi8(nibble_bits, _mm256_and_si256(_mm256_srli_epi16(diff, 4), low)));
        const __m256i sums = _mm256_sad_epu8(bits, _mm256_setzero_si256());
        auto within = static_cast<unsigned>(~_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(sums, limit)))) & 0xFu;
        while (within != 0) {
            near[found++] = static_cast<std::uint32_t>(k + static_cast<std::size_t>(std::countr_zero(within)));
            within &= within - 1;
        }
    }
    for (; k < count; ++k) {
        if (static_cast<std::uint64_t>(std::popcount(words[k] ^ row)) <= cutoff) near[found++] = static_cast<std::uint32_t>(k);
    }
    return found;
}

// As near_words_avx2, eight words a step, with the positions of the near
// ones packed to the front of a vector and stored whole, so that no branch
// depends on which words are near; `near` has room for count + 8.
GENOGRAPH_AVX512 std::size_t near_words_avx512(const std::uint64_t* words, std::size_t count, std::uint64_t row,
                                               std::uint64_t cutoff, std::uint32_t* near) noexcept {
    // The bits of each nibble value 0-15, in every 128-bit lane.
    const __m512i nibble_bits = _mm512_set4_epi32(0x04030302, 0x03020201, 0x03020201, 0x02010100);
    const __m512i low = _mm512_set1_epi8(0x0F);
    const __m512i mine = _mm512_set1_epi64(static_cast<long long>(row));
    const __m512i limit = _mm512_set1_epi64(static_cast<long long>(std::min<std::uint64_t>(cutoff, 64)));
    const __m256i eight = _mm256_set1_epi32(8);
    __m256i at = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    std::size_t found = 0;
    for (std::size_t k = 0; k < count; k += 8) {
        const auto inside = static_cast<__mmask8>(count - k >= 8 ? 0xFFu : (1u << (count - k)) - 1);
        const __m512i diff = _mm512_xor_si512(_mm512_maskz_loadu_epi64(inside, words + k), mine);
        const __m512i bits = _mm512_add_epi8(_mm512_shuffle_epi8(nibble_bits, _mm512_and_si512(diff, low)),
                                             _mm512_shuffle_epi8(nibble_bits, _mm512_and_si512(_mm512_srli_epi16(diff, 4), low)));
        const __mmask8 close = _mm512_mask_cmple_epu64_mask(inside, _mm512_sad_epu8(bits, _mm512_setzero_si512()), limit);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(near + found), _mm256_maskz_compress_epi32(close, at));
        found += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(close)));
        at = _mm256_add_epi32(at, eight);
    }
    return found;
}

// near_words_avx2 or near_words_avx512, as `isa` allows (not Isa::scalar);
// `near` has room for count + 8.
inline std::size_t near_words(Isa isa, const std::uint64_t* words, std::size_t count, std::uint64_t row,
                              std::uint64_t cutoff, std::uint32_t* near) noexcept {
    return isa == Isa::avx512 ? near_words_avx512(words, count, row, cutoff, near)
                              : near_words_avx2(words, count, row, cutoff, near);
}

#endif  // GENOGRAPH_X86

// The copies of the index entries' words (Group::entry_words) of rows of
// several words lie in stripes of entry_lanes entries, word by word, so
// that a vector step compares as many entries with the query row: word w
// of entry k at entry_word(k, w, words). Rows of one word lie back to back
// either way.
constexpr std::size_t entry_lanes = 8;
constexpr std::size_t max_entry_words = 6;
constexpr std::size_t entry_word(std::size_t k, std::size_t w, std::size_t words) noexcept {
    return (k / entry_lanes) * entry_lanes * words + w * entry_lanes + k % entry_lanes;
}
// Entries rounded up to whole stripes.
constexpr std::size_t entry_lanes_of(std::size_t entries) noexcept {
    return (entries + entry_lanes - 1) / entry_lanes * entry_lanes;
}

// What a scan of index entries compares: the entries' words, the query
// row's `count` planes of `chunks` words each, and the cutoff.
struct EntryScan {
    const std::uint64_t* entries;
    const std::uint64_t* planes;
    std::size_t count, chunks;
    std::uint64_t cutoff;
};

// Writes to `near` the positions k - first of the entries k in [first,
// last) within the cutoff of the query row (the sum over chunks of the
// positions where any plane differs), ascending, and returns how many.
inline std::size_t near_entries_scalar(const EntryScan& scan, std::size_t first, std::size_t last,
                                       std::uint32_t* near) noexcept {
    const std::size_t words = scan.count * scan.chunks;
    std::size_t found = 0;
    for (std::size_t k = first; k < last; ++k) {
        std::uint64_t d = 0;
        for (std::size_t c = 0; c < scan.chunks; ++c) {
            std::uint64_t diff = 0;
            for (std::size_t p = 0; p < scan.count; ++p) {
                const std::size_t w = c * scan.count + p;
                diff |= scan.planes[w] ^ scan.entries[entry_word(k, w, words)];
            }
            d += static_cast<std::uint64_t>(std::popcount(diff));
        }
        near[found] = static_cast<std::uint32_t>(k - first);
        found += d <= scan.cutoff;
    }
    return found;
}

#if GENOGRAPH_X86

// near_entries_scalar, four entries a step: the bits of each word by
// nibble look-ups, summed over the chunks. `near` has room for last - first + 8.
GENOGRAPH_AVX2 std::size_t near_entries_avx2(const EntryScan& scan, std::size_t first, std::size_t last,
                                             std::uint32_t* near) noexcept {
    const __m256i nibble_bits = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                                 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i limit = _mm256_set1_epi64x(static_cast<long long>(std::min<std::uint64_t>(scan.cutoff, 1u << 20)));
    const std::size_t words = scan.count * scan.chunks;
    __m256i mine[max_entry_words];
    for (std::size_t w = 0; w < words; ++w) mine[w] = _mm256_set1_epi64x(static_cast<long long>(scan.planes[w]));
    std::size_t found = 0;
    // Steps of four entries from the stripe that holds `first`: the
    // entries outside [first, last) are masked off.
    for (std::size_t k = first / 4 * 4; k < last; k += 4) {
        const std::uint64_t* stripe = scan.entries + (k / entry_lanes) * entry_lanes * words + k % entry_lanes;
        __m256i sums = _mm256_setzero_si256();
        for (std::size_t c = 0; c < scan.chunks; ++c) {
            __m256i diff = _mm256_setzero_si256();
            for (std::size_t p = 0; p < scan.count; ++p) {
                const std::size_t w = c * scan.count + p;
                const __m256i entry = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stripe + w * entry_lanes));
                diff = _mm256_or_si256(diff, _mm256_xor_si256(entry, mine[w]));
            }
            const __m256i bits = _mm256_add_epi8(_mm256_shuffle_epi8(nibble_bits, _mm256_and_si256(diff, low)),
                                                 _mm256_shuffle_epi8(nibble_bits, _mm256_and_si256(_mm256_srli_epi16(diff, 4), low)));
            sums = _mm256_add_epi64(sums, _mm256_sad_epu8(bits, _mm256_setzero_si256()));
        }
        auto within = static_cast<unsigned>(~_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(sums, limit)))) & 0xFu;
        if (k < first) within &= ~0u << (first - k);
        if (k + 4 > last) within &= (1u << (last - k)) - 1;
        while (within != 0) {
            near[found++] = static_cast<std::uint32_t>(k - first + static_cast<std::size_t>(std::countr_zero(within)));
            within &= within - 1;
        }
    }
    return found;
}

// As near_entries_avx2, a stripe of eight entries a step, the positions of
// the near ones packed to the front of a vector and stored whole.
GENOGRAPH_AVX512 std::size_t near_entries_avx512(const EntryScan& scan, std::size_t first, std::size_t last,
                                                 std::uint32_t* near) noexcept {
    const __m512i nibble_bits = _mm512_set4_epi32(0x04030302, 0x03020201, 0x03020201, 0x02010100);
    const __m512i low = _mm512_set1_epi8(0x0F);
    const __m512i limit = _mm512_set1_epi64(static_cast<long long>(std::min<std::uint64_t>(scan.cutoff, 1u << 20)));
    const std::size_t words = scan.count * scan.chunks;
    __m512i mine[max_entry_words];
    for (std::size_t w = 0; w < words; ++w) mine[w] = _mm512_set1_epi64(static_cast<long long>(scan.planes[w]));
    const __m256i eight = _mm256_set1_epi32(8);
    const std::size_t start = first / entry_lanes * entry_lanes;
    __m256i at = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                  _mm256_set1_epi32(static_cast<int>(start) - static_cast<int>(first)));
    std::size_t found = 0;
    for (std::size_t k = start; k < last; k += entry_lanes) {
        const std::uint64_t* stripe = scan.entries + k * words;
        __m512i sums = _mm512_setzero_si512();
        for (std::size_t c = 0; c < scan.chunks; ++c) {
            __m512i diff = _mm512_setzero_si512();
            for (std::size_t p = 0; p < scan.count; ++p) {
                const std::size_t w = c * scan.count + p;
                diff = _mm512_or_si512(diff, _mm512_xor_si512(_mm512_loadu_si512(stripe + w * entry_lanes), mine[w]));
            }
            const __m512i bits = _mm512_add_epi8(_mm512_shuffle_epi8(nibble_bits, _mm512_and_si512(diff, low)),
                                                 _mm512_shuffle_epi8(nibble_bits, _mm512_and_si512(_mm512_srli_epi16(diff, 4), low)));
            sums = _mm512_add_epi64(sums, _mm512_sad_epu8(bits, _mm512_setzero_si512()));
        }
        unsigned inside = 0xFFu;
        if (k < first) inside &= 0xFFu << (first - k);
        if (k + entry_lanes > last) inside &= (1u << (last - k)) - 1;
        const __mmask8 close = _mm512_mask_cmple_epu64_mask(static_cast<__mmask8>(inside), sums, limit);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(near + found), _mm256_maskz_compress_epi32(close, at));
        found += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(close)));
        at = _mm256_add_epi32(at, eight);
    }
    return found;
}

#endif  // GENOGRAPH_X86

// The scan of entries [first, last) with the instructions of `isa`; `near`
// has room for last - first + 8.
inline std::size_t near_entries(Isa isa, const EntryScan& scan, std::size_t first, std::size_t last,
                                std::uint32_t* near) noexcept {
#if GENOGRAPH_X86
    if (isa == Isa::avx512) return near_entries_avx512(scan, first, last, near);
    if (isa != Isa::scalar) return near_entries_avx2(scan, first, last, near);
#else
    (void)isa;
#endif
    return near_entries_scalar(scan, first, last, near);
}

// One group of reference rows, all of one length. With `blocks` > 0 the
// rows are indexed by the bytes of each of `blocks` blocks of positions:
// block b covers positions [block_begin[b], block_begin[b + 1]), and
// keys/ids [b * size, (b + 1) * size) list the rows' block keys,
// ascending, with the rows' places in `rows` (ascending within a key).
struct Group {
    std::size_t length = 0;
    LargeVector<std::uint64_t> rows;  // reference row indices, ascending
    std::size_t blocks = 0;
    std::vector<std::size_t> block_begin;
    LargeVector<std::uint32_t> keys;
    LargeVector<std::uint32_t> ids;
    // Rows of one plane word cut into blocks of at most 32 positions: a
    // block's key is its bits of the word itself, not a hash of its bytes,
    // so that it costs a shift and a mask and sorts in fewer passes.
    bool word_keys = false;
    // Rows over at most 32 byte values, as bit planes (see
    // PlaneCodes): row id's words at packed[id * words, (id + 1) * words),
    // and each block as parts of words: block b is parts [part_begin[b],
    // part_begin[b + 1]). Empty for other rows.
    std::size_t words = 0;
    LargeVector<std::uint64_t> packed;
    // For short plane rows, a copy of each index entry's row words, in the
    // order of the keys, so that verifying the candidates of a look-up
    // reads memory in order: entry k's word w at entry_word(k, w, words).
    LargeVector<std::uint64_t> entry_words;
    // With entry_words, each entry's row index (rows[ids[k]]), so that a
    // candidate found is written without a read of `rows` at a random place.
    LargeVector<std::uint64_t> entry_rows;
    std::vector<BlockPart> parts;
    std::vector<std::size_t> part_begin;
    // Rows of one plane (two byte values), all different, few positions
    // and many rows, at cutoff 1 or 2 (see index_flips): flip_index[w] is
    // one more than the place of the row whose plane word is w, 0 where no
    // row has it. A query row's neighbours are then its words at most the
    // cutoff positions away, one load each, where rows sharing a block
    // would be many candidates.
    LargeVector<std::uint32_t> flip_index;
    // Hamming rows of at most 4 planes in a group searched row against row:
    // the rows interleaved by eights for the vector compares of the Hamming
    // kernel (hamming_match.hpp), which find the rows within the cutoff;
    // their distances then come from `packed`.
    PlaneMatrix lanes;
    // Codon rows scanned against all rows of the group in place of an
    // index (codon_stripes.hpp), row x of the group being row x of the
    // stripes.
    std::unique_ptr<const CodonStripes> stripes;
};

// Whether block b finds the pair of a row of `count` planes and the
// group's index entry k (the two within the cutoff): they agree there (its
// key may be a hash that met another block's) and on no earlier block.
// The positions where they differ are taken once, chunk by chunk, and
// each block's parts test them (a row of one chunk, the common case, keeps
// them in one register).
[[gnu::always_inline]] inline bool found_at(const Group& group, std::size_t count, std::size_t k, std::size_t b,
                                            const std::uint64_t* planes) noexcept {
    const std::size_t words = group.words;
    std::uint64_t differ[max_entry_words];
    for (std::size_t c = 0; c * count < words; ++c) {
        std::uint64_t d = 0;
        for (std::size_t p = 0; p < count; ++p) {
            const std::size_t w = c * count + p;
            d |= planes[w] ^ group.entry_words[entry_word(k, w, words)];
        }
        differ[c] = d;
    }
    const std::size_t* begin = group.part_begin.data();
    const BlockPart* parts = group.parts.data();
    for (std::size_t e = 0; e <= b; ++e) {
        bool agree = true;
        for (std::size_t at = begin[e]; agree && at < begin[e + 1]; ++at) {
            agree = (differ[parts[at].chunk] & parts[at].mask) == 0;
        }
        if (agree != (e == b)) return false;
    }
    return true;
}

// The Hamming distance of two rows of `count` bit planes of `chunks` words
// each: the positions where any plane differs.
[[gnu::always_inline]] inline std::uint64_t plane_distance(const std::uint64_t* x, const std::uint64_t* y,
                                                           std::size_t count, std::size_t chunks) noexcept {
    std::uint64_t d = 0;
    for (std::size_t k = 0; k < chunks; ++k) d += static_cast<std::uint64_t>(std::popcount(chunk_difference(x, y, k, count)));
    return d;
}

// The words of the group's index entry k, out of their stripes, into `out`
// (max_entry_words of room).
[[gnu::always_inline]] inline void copy_entry(const Group& group, std::size_t k, std::uint64_t* out) noexcept {
    for (std::size_t w = 0; w < group.words; ++w) out[w] = group.entry_words[entry_word(k, w, group.words)];
}

// The plane code at bit `at` of a chunk's `count` plane words.
[[gnu::always_inline]] inline std::size_t code_at(const std::uint64_t* chunk, std::size_t count, int at) noexcept {
    std::size_t code = 0;
    for (std::size_t p = 0; p < count; ++p) code |= static_cast<std::size_t>((chunk[p] >> at) & 1u) << p;
    return code;
}

// The codon distance of two rows of `count` bit planes of `chunks` words
// each: `distances` (code_distances()) summed over the positions whose
// letters differ, their codes read from the planes, chunk by chunk until it
// passes the cutoff.
[[gnu::always_inline]] inline std::uint64_t codon_sum(const std::uint64_t* x, const std::uint64_t* y, std::size_t count,
                                                      std::size_t chunks, const CodeDistances& distances,
                                                      std::uint64_t cutoff) noexcept {
    std::uint64_t d = 0;
    for (std::size_t k = 0; k < chunks; ++k) {
        for (std::uint64_t diff = chunk_difference(x, y, k, count); diff != 0; diff &= diff - 1) {
            const int at = std::countr_zero(diff);
            d += distances[code_at(x + k * count, count, at) * 32 + code_at(y + k * count, count, at)];
        }
        if (d > cutoff) return d;
    }
    return d;
}

struct Hit {
    std::uint64_t row;
    std::uint64_t distance;
};

// A hash of n bytes, eight at a time. Equal blocks hash equally; unequal
// ones almost never do, and the verification of a candidate catches those.
std::uint64_t hash_bytes(const std::uint8_t* bytes, std::size_t n) noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + k, 8);
        h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    if (k < n) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + k, n - k);
        h = (h ^ word) * 0x94D049BB133111EBull;
        h ^= h >> 29;
    }
    return h;
}

// The key of a block's bytes in an index: the high half of their hash.
// Equal blocks get equal keys; a candidate that only shares the key with
// the query row is caught by the verification, like any other collision.
std::uint32_t block_key(const std::uint8_t* bytes, std::size_t n) noexcept {
    return static_cast<std::uint32_t>(hash_bytes(bytes, n) >> 32);
}

// The width of the widest block [bounds[b], bounds[b + 1]).
std::size_t widest_block(const std::vector<std::size_t>& bounds) noexcept {
    std::size_t widest = 0;
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) widest = std::max(widest, bounds[b + 1] - bounds[b]);
    return widest;
}

// A block's bits of a plane word, as its key where the group has word keys.
std::uint32_t word_key(std::uint64_t word, std::size_t from, std::size_t width) noexcept {
    return static_cast<std::uint32_t>((word >> from) & ((std::uint64_t{1} << width) - 1));
}

// The end of the run of `key` in the ascending keys[0, size) that holds
// entry `at`: by steps that double from `at`, then halve, so that a long
// run costs a few reads near `at`, not one a key.
std::size_t run_end(const std::uint32_t* keys, std::size_t size, std::size_t at, std::uint32_t key) noexcept {
    std::size_t inside = at, step = 1;  // keys[inside] == key
    while (inside + step < size && keys[inside + step] == key) {
        inside += step;
        step *= 2;
    }
    const std::size_t past = std::min(size, inside + step);  // keys[past] != key, or past == size
    return static_cast<std::size_t>(std::upper_bound(keys + inside, keys + past, key) - keys);
}

// The beginning of that run, likewise.
std::size_t run_begin(const std::uint32_t* keys, std::size_t at, std::uint32_t key) noexcept {
    std::size_t inside = at, step = 1;
    while (inside >= step && keys[inside - step] == key) {
        inside -= step;
        step *= 2;
    }
    const std::size_t before = inside >= step ? inside - step : 0;  // keys[before] != key, or before == 0
    return static_cast<std::size_t>(std::lower_bound(keys + before, keys + inside, key) - keys);
}

// The distance of two runs of n positions, per metric. Plain loops that the
// compiler vectorises.
struct HammingDistance {
    static constexpr std::size_t chunk = 32;  // positions between early-exit checks
    std::uint64_t operator()(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) const noexcept {
        std::uint64_t s = 0;
        for (std::size_t k = 0; k < n; ++k) s += a[k] != b[k];
        return s;
    }
    std::uint64_t chunk_distance(const std::uint8_t* a, const std::uint8_t* b) const noexcept {
        unsigned s = 0;
        for (std::size_t k = 0; k < chunk; ++k) s += a[k] != b[k];
        return s;
    }
};

struct CodonDistance {
    static constexpr std::size_t chunk = 8;
    const std::uint8_t* table;
    std::uint64_t operator()(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) const noexcept {
        std::uint64_t s = 0;
        for (std::size_t k = 0; k < n; ++k) s += table[a[k] * 256u + b[k]];
        return s;
    }
    std::uint64_t chunk_distance(const std::uint8_t* a, const std::uint8_t* b) const noexcept {
        unsigned s = 0;
        for (std::size_t k = 0; k < chunk; ++k) s += table[a[k] * 256u + b[k]];
        return s;
    }
};

// The distance of two rows of `length` positions, or some value above
// `cutoff` as soon as the running sum passes it.
template <class Distance>
std::uint64_t bounded_distance(const Distance& distance, const std::uint8_t* a, const std::uint8_t* b,
                               std::size_t length, std::uint64_t cutoff) noexcept {
    constexpr std::size_t chunk = Distance::chunk;
    std::uint64_t d = 0;
    std::size_t p = 0;
    for (; p + chunk <= length; p += chunk) {
        d += distance.chunk_distance(a + p, b + p);
        if (d > cutoff) return d;
    }
    return d + distance(a + p, b + p, length - p);
}

}  // namespace

struct PreparedSet {
    Request request;  // its rows, metric, cutoff and choices; the range and pairing are the searches'
    std::vector<Group> groups;
    std::vector<std::int64_t> labels;  // each group's label, ascending
    PlaneCodes codes;
    CodeDistances code_distance{};  // the codon distance by plane codes, for Metric::codon on planes
    bool popcnt = false;  // the processor counts bits in one instruction
    PlaneMatcher matcher = nullptr;  // for the groups with lanes
};

struct Prepared {
    Request request;
    PreparedSetPtr set;
    std::vector<std::uint32_t> group_of;  // for query rows [first, last): their group, or no_group
    std::vector<std::uint32_t> local_of;  // self mode, for query rows [first, last): their place in the group
    // Self mode, where an index is kept: where each query row's own entry
    // lies in block b's keys of its group, at own_entry[(q - first) *
    // entry_stride + b], so that a look-up starts there instead of
    // searching the keys (a search that misses the cache at every step).
    std::size_t entry_stride = 0;
    std::vector<std::uint32_t> own_entry;
    // Directed pairs of all rows are found as the pairs j > i and mirrored
    // when placed, which verifies each pair once instead of twice.
    bool mirrored = false;
    Pairing scan_pairing = Pairing::directed;  // the pairing the row search applies
};

void PreparedDelete::operator()(Prepared* prepared) const noexcept { delete prepared; }

namespace {

std::string length_message(std::size_t a, std::size_t la, std::size_t b, std::size_t lb) {
    return "rows " + std::to_string(a) + " and " + std::to_string(b) +
           " are in the same group but have lengths " + std::to_string(la) + " and " + std::to_string(lb);
}

// The place in `group_rows` of the first row whose length is not `length`,
// or group_rows.size() when there is none; on the pool for many rows.
std::size_t first_other_length(const Rows& rows, const LargeVector<std::uint64_t>& group_rows, std::size_t length) {
    constexpr std::size_t rows_per_task = 1 << 16;
    const std::size_t n = group_rows.size();
    std::atomic<std::size_t> first{n};
    pool::run((n + rows_per_task - 1) / rows_per_task, [&](std::size_t t) {
        for (std::size_t k = t * rows_per_task; k < std::min(n, (t + 1) * rows_per_task); ++k) {
            if (rows.length(group_rows[k]) == length) continue;
            std::size_t seen = first.load(std::memory_order_relaxed);
            while (k < seen && !first.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
            }
            return;
        }
    });
    return first.load();
}

// The reference rows grouped by label, ascending label; `labels` gets each
// group's label.
Outcome<std::vector<Group>> group_rows(const Rows& rows, std::vector<std::int64_t>& labels) {
    std::vector<Group> groups;
    const std::size_t n = rows.count;
    if (n == 0) return groups;
    // Written on the pool, so that the threads share the page faults of its
    // fresh memory.
    LargeVector<std::uint64_t> order(n);
    constexpr std::size_t rows_per_task = 1 << 16;
    pool::run((n + rows_per_task - 1) / rows_per_task, [&](std::size_t t) {
        const std::size_t first = t * rows_per_task;
        std::iota(order.begin() + static_cast<std::ptrdiff_t>(first),
                  order.begin() + static_cast<std::ptrdiff_t>(std::min(n, first + rows_per_task)), std::uint64_t{first});
    });
    if (rows.groups != nullptr) order_by_label(rows.groups, n, order);
    std::size_t begin = 0;
    while (begin < n) {
        std::size_t end = begin + 1;
        Group group;
        group.length = rows.length(order[begin]);
        if (rows.groups != nullptr) {
            const std::int64_t label = rows.groups[order[begin]];
            while (end < n && rows.groups[order[end]] == label) ++end;
            labels.push_back(label);
            group.rows.assign(order.begin() + static_cast<std::ptrdiff_t>(begin),
                              order.begin() + static_cast<std::ptrdiff_t>(end));
        } else {
            end = n;
            labels.push_back(0);
            group.rows = std::move(order);  // one group of all rows, in order
        }
        const std::size_t other = first_other_length(rows, group.rows, group.length);
        if (other != group.rows.size()) {
            const std::uint64_t r = group.rows[other];
            return value_error(length_message(group.rows[0], group.length, r, rows.length(r)));
        }
        groups.push_back(std::move(group));
        begin = end;
    }
    return groups;
}

// Rough costs of a query row against a group, in units of a byte compare,
// to choose between the index and the row-against-row compare.
double position_cost(Metric metric) { return metric == Metric::codon ? 0.5 : 1.0 / 16.0; }

struct BlockTask {
    std::size_t group, block;
    double collisions = 0;  // sum over runs of equal keys of the run length squared
    LargeVector<std::uint64_t> values;  // (key << 32) | id of every row of the group, while sorting
};

// Sorts block `task.block` of group `task.group` into its keys and ids:
// a stable radix sort of its values by key, so that the ids of one key stay
// ascending.
void sort_block(Group& group, BlockTask& task) {
    const std::size_t size = group.rows.size();
    const std::size_t b = task.block;
    LargeVector<std::uint64_t> spare(size);
    const unsigned key_bits = group.word_keys ? static_cast<unsigned>(widest_block(group.block_begin)) : 32;
    const std::uint64_t* sorted = radix_sort(task.values.data(), spare.data(), size, 32, key_bits);
    double collisions = 0;
    std::size_t run = 0;
    for (std::size_t k = 0; k < size; ++k) {
        group.keys[b * size + k] = static_cast<std::uint32_t>(sorted[k] >> 32);
        group.ids[b * size + k] = static_cast<std::uint32_t>(sorted[k]);
        run = (k > 0 && group.keys[b * size + k] == group.keys[b * size + k - 1]) ? run + 1 : 1;
        collisions += 2.0 * static_cast<double>(run) - 1.0;  // (run)^2 - (run - 1)^2
    }
    task.collisions = collisions;
    LargeVector<std::uint64_t>().swap(task.values);
}

// A group compared row against row: no blocks, keys or ids.
void drop_index(Group& group) {
    group.blocks = 0;
    std::vector<std::size_t>().swap(group.block_begin);
    LargeVector<std::uint32_t>().swap(group.keys);
    LargeVector<std::uint32_t>().swap(group.ids);
}

// Builds the block indexes of the groups where they pay, on the pool: the
// keys of every block of every row in runs of rows, then one sort a block.
// Returns each group's collisions: the sum over its blocks' runs of equal
// keys of the run length squared (0 for a group without blocks).
std::vector<double> index_groups(const Request& request, std::vector<Group>& groups, std::size_t distinct) {
    const std::uint64_t cutoff = request.cutoff;
    std::vector<BlockTask> tasks;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        Group& group = groups[g];
        const std::size_t size = group.rows.size();
        if (request.strategy == Strategy::compare_all || size >= no_group || !group.flip_index.empty()) continue;
        if (size < smallest_indexed_group && request.strategy == Strategy::automatic) continue;
        if (size == 0) continue;
        if (cutoff >= group.length) continue;  // fewer positions than blocks
        const std::size_t blocks = static_cast<std::size_t>(cutoff) + 1;
        // Even rows of uniform letters would share a block of the shortest
        // length with a fraction distinct^-length of the others: where that
        // is no filter, clustered rows are none either.
        const double shortest = static_cast<double>(group.length / blocks);
        const double shared = static_cast<double>(blocks) * std::pow(static_cast<double>(std::max<std::size_t>(distinct, 1)), -shortest);
        if (request.strategy == Strategy::automatic && shared > 0.5) continue;
        group.blocks = blocks;
        // Rows of one plane word keep blocks of at most 32 positions, whose
        // keys are their bits.
        const bool word_rows = group.words == 1 && !group.packed.empty();
        group.block_begin = block_bounds([&](std::size_t id) { return request.reference.row(group.rows[id]); }, size,
                                         group.length, blocks);
        if (word_rows && widest_block(group.block_begin) > 32) group.block_begin = even_bounds(group.length, blocks);
        group.word_keys = word_rows && widest_block(group.block_begin) <= 32;
        group.keys.resize(blocks * size);
        group.ids.resize(blocks * size);
        for (std::size_t b = 0; b < blocks; ++b) tasks.push_back(BlockTask{g, b, 0.0, LargeVector<std::uint64_t>(size)});
    }
    constexpr std::size_t rows_per_run = 1 << 15;
    struct Run {
        std::size_t task, first, last;
    };
    std::vector<Run> runs;
    for (std::size_t t = 0; t < tasks.size(); ++t) {
        const std::size_t size = groups[tasks[t].group].rows.size();
        for (std::size_t first = 0; first < size; first += rows_per_run) {
            runs.push_back(Run{t, first, std::min(size, first + rows_per_run)});
        }
    }
    pool::run(runs.size(), [&](std::size_t k) {
        BlockTask& task = tasks[runs[k].task];
        const Group& group = groups[task.group];
        const std::size_t from = group.block_begin[task.block], width = group.block_begin[task.block + 1] - from;
        for (std::size_t id = runs[k].first; id < runs[k].last; ++id) {
            const std::uint64_t key = group.word_keys ? word_key(group.packed[id], from, width)
                                                      : block_key(request.reference.row(group.rows[id]) + from, width);
            task.values[id] = key << 32 | id;
        }
    });
    pool::run(tasks.size(), [&](std::size_t t) { sort_block(groups[tasks[t].group], tasks[t]); });

    // Keep an index only where a query row's look-ups and candidates cost
    // less than comparing it with every row of the group.
    std::vector<double> collisions(groups.size(), 0.0);
    for (const BlockTask& task : tasks) collisions[task.group] += task.collisions;
    const double per_position = position_cost(request.metric);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        Group& group = groups[g];
        if (group.blocks == 0 || request.strategy == Strategy::blocks) continue;
        const double size = static_cast<double>(group.rows.size());
        const double length = static_cast<double>(group.length);
        const double candidates = collisions[g] / size;
        const double lookups = static_cast<double>(group.blocks) * (2.0 * std::log2(size) + 8.0);
        const double indexed = lookups + candidates * (length * per_position + 8.0);
        const double compared = size * (std::min(length, 32.0) * per_position + 2.0);
        if (indexed < 0.8 * compared) continue;
        drop_index(group);
    }
    return collisions;
}

// Codon groups that the codon search would scan whole rather than group
// by blocks keep their rows in stripes instead of an index (the groups
// with no index too, which would compare row by row). A query row's
// candidates in the index of its group are as many as a row of the group
// has, and its scan as long: the same choice serves query mode.
void stripe_codon_groups(const Request& request, std::vector<Group>& groups, const std::vector<double>& collisions) {
    if (request.metric != Metric::codon) return;
    if (request.strategy != Strategy::automatic || request.table != distance_table().data()) return;
    if (!codon_stripes_serve(request.cutoff, request.isa)) return;
    std::vector<std::uint8_t> matrix;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        Group& group = groups[g];
        const std::size_t size = group.rows.size(), length = group.length;
        if (size < smallest_striped_group || length == 0 || size >= no_group || !group.flip_index.empty()) continue;
        // The pairs the block index compares: those of each run of equal keys.
        const double block_pairs =
            group.blocks == 0 ? std::numeric_limits<double>::infinity()
                              : 0.5 * (collisions[g] - static_cast<double>(group.blocks) * static_cast<double>(size));
        matrix.resize(size * length);
        for (std::size_t id = 0; id < size; ++id) {
            std::memcpy(matrix.data() + id * length, request.reference.row(group.rows[id]), length);
        }
        group.stripes = codon_stripes(matrix.data(), size, length, request.cutoff, block_pairs, request.isa);
        if (!group.stripes) continue;
        // The stripes answer every search of the group's rows.
        drop_index(group);
        LargeVector<std::uint64_t>().swap(group.packed);
    }
}

// Calls visit(word, distance) for `row` itself (distance 0) and every word
// one position away among the first `length` and, at cutoff 2 or more, two.
// Flip-indexed groups (index_flips) have at most longest_flipped positions
// and cutoffs of 1 or 2: at most most_flips words.
constexpr std::size_t longest_flipped = longest_ordered_flips;
constexpr std::size_t most_flips = 1 + longest_flipped + longest_flipped * (longest_flipped - 1) / 2;
template <class Visit>
[[gnu::always_inline]] inline void for_each_flip(std::uint64_t row, std::size_t length, std::uint64_t cutoff,
                                                 const Visit& visit) {
    visit(row, 0);
    for (std::size_t p = 0; p < length; ++p) {
        const std::uint64_t once = row ^ (std::uint64_t{1} << p);
        visit(once, 1);
        if (cutoff < 2) continue;
        for (std::size_t q = p + 1; q < length; ++q) visit(once ^ (std::uint64_t{1} << q), 2);
    }
}

// The search of one query row: its neighbours in its group, ascending, with
// their distances. Rows are compared as bit planes where the group has them,
// else byte by byte with `Distance`.
template <class Distance>
class RowSearch {
public:
    RowSearch(const Prepared& prepared, const Distance& distance) : p_(prepared), distance_(distance) {}

    // `words` is the calling thread's scratch for a query row's planes.
    void operator()(std::size_t q, std::vector<Hit>& hits, std::vector<std::uint64_t>& words) const {
        if (p_.set->popcnt) {
            search_with_popcnt(q, hits, words);
        } else {
            search(q, hits, words);
        }
    }

private:
    // The same search compiled for processors with a population-count
    // instruction, which the plane compares lean on: everything below is
    // inlined into it.
    GENOGRAPH_POPCNT void search_with_popcnt(std::size_t q, std::vector<Hit>& hits,
                                                               std::vector<std::uint64_t>& words) const {
        search(q, hits, words);
    }

    [[gnu::always_inline]] inline void search(std::size_t q, std::vector<Hit>& hits,
                                              std::vector<std::uint64_t>& words) const {
        hits.clear();
        const Request& rq = p_.request;
        const std::uint32_t g = p_.group_of[q - rq.first];
        if (g == no_group) return;
        const Group& group = p_.set->groups[g];
        const bool self = rq.pairing != Pairing::query;
        const std::size_t local = self ? p_.local_of[q - rq.first] : 0;
        const std::uint32_t* own =
            self && group.blocks != 0 ? p_.own_entry.data() + (q - rq.first) * p_.entry_stride : nullptr;
        const std::uint8_t* a = rq.query.row(q);
        const std::uint64_t cutoff = rq.cutoff;
        if (group.stripes) {
            compare_stripes(a, local, group, hits, words);
            return;  // hits in order
        }
        if (!group.packed.empty()) {
            const std::uint64_t* planes = nullptr;
            if (self) {
                planes = group.packed.data() + local * group.words;
            } else {
                words.resize(group.words);
                encode_planes(p_.set->codes, a, group.length, words.data());
                planes = words.data();
            }
            const std::size_t count = p_.set->codes.planes;
            const std::size_t chunks = group.words / count;
            // The letters' Hamming distance bounds the codon distance from
            // below; where it is within the cutoff, the codon distance sums
            // the table over the positions whose letters differ, the others
            // adding nothing.
            const bool codon = rq.metric == Metric::codon;
            auto codon_distance = [&](const std::uint64_t* x, const std::uint64_t* y) __attribute__((always_inline)) {
                return codon_sum(x, y, count, chunks, p_.set->code_distance, cutoff);
            };
            if (!group.flip_index.empty()) {
                look_up_flips(planes[0], local, group, hits);
            } else if (group.blocks == 0 && group.lanes.data) {
                compare_lanes(local, group, planes, hits);
            } else if (group.blocks == 0) {
                compare_all(local, group, hits, [&](std::size_t id) __attribute__((always_inline)) {
                    const std::uint64_t* c = group.packed.data() + id * group.words;
                    std::uint64_t d = 0;
                    for (std::size_t k = 0; k < chunks; ++k) {
                        d += static_cast<std::uint64_t>(std::popcount(chunk_difference(planes, c, k, count)));
                        if (d > cutoff) return d;
                    }
                    return codon ? codon_distance(planes, c) : d;
                });
            } else if (group.words == 1 && !group.entry_words.empty() && !codon) {
                look_up_word(a, planes[0], local, own, group, hits);
            } else if (!group.entry_words.empty()) {
                look_up_entries(a, q, planes, own, group, hits, [&](const std::uint64_t* c, std::uint64_t d)
                                                                    __attribute__((always_inline)) {
                    return codon ? codon_distance(planes, c) : d;
                });
                return;  // hits in order
            } else {
                look_up(a, planes, local, own, group, hits, [&](std::size_t id, std::size_t found, std::size_t)
                                                   __attribute__((always_inline)) {
                    const std::uint64_t* c = group.packed.data() + id * group.words;
                    for (std::size_t b = 0; b <= found; ++b) {
                        bool agree = true;
                        for (std::size_t k = group.part_begin[b]; agree && k < group.part_begin[b + 1]; ++k) {
                            const BlockPart& part = group.parts[k];
                            agree = (chunk_difference(planes, c, part.chunk, count) & part.mask) == 0;
                        }
                        if (agree != (b == found)) return cutoff + 1;
                    }
                    std::uint64_t d = 0;
                    for (std::size_t k = 0; k < chunks; ++k) {
                        d += static_cast<std::uint64_t>(std::popcount(chunk_difference(planes, c, k, count)));
                    }
                    if (!codon || d > cutoff) return d;
                    return codon_distance(planes, c);
                });
            }
        } else if (group.blocks == 0) {
            compare_all(local, group, hits, [&](std::size_t id) __attribute__((always_inline)) {
                return bounded_distance(distance_, a, rq.reference.row(group.rows[id]), group.length, cutoff);
            });
        } else {
            look_up(a, nullptr, local, own, group, hits, [&](std::size_t id, std::size_t found, std::size_t)
                                               __attribute__((always_inline)) {
                return verify(group, a, rq.reference.row(group.rows[id]), found);
            });
        }
        if (group.blocks != 0 || !group.flip_index.empty()) {
            std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) { return x.row < y.row; });
        }
    }

    // Whether the group's row `id` is paired with the query row, whose place
    // in the group (self mode) is `local`.
    bool paired(std::size_t local, std::size_t id) const noexcept {
        switch (p_.scan_pairing) {
            case Pairing::directed: return id != local;
            case Pairing::upper: return id > local;
            case Pairing::query: return true;
        }
        return true;
    }

    template <class Measure>
    [[gnu::always_inline]] inline void compare_all(std::size_t local, const Group& group, std::vector<Hit>& hits, const Measure& measure) const {
        const Pairing pairing = p_.scan_pairing;
        const std::uint64_t cutoff = p_.request.cutoff;
        for (std::size_t id = pairing == Pairing::upper ? local + 1 : 0; id < group.rows.size(); ++id) {
            if (pairing == Pairing::directed && id == local) continue;
            const std::uint64_t d = measure(id);
            if (d <= cutoff) hits.push_back(Hit{group.rows[id], d});
        }
    }

    // compare_all() by the codon search's vector scan of the group's
    // stripes, for the query row `a` (in self mode the group's row
    // `local`); the distances of the rows within the cutoff summed again
    // from their letters (the scan keeps none). `scratch` holds a query
    // row's letter numbers.
    void compare_stripes(const std::uint8_t* a, std::size_t local, const Group& group, std::vector<Hit>& hits,
                         std::vector<std::uint64_t>& scratch) const {
        const Request& rq = p_.request;
        const CodonStripes& stripes = *group.stripes;
        const bool self = p_.scan_pairing != Pairing::query;
        const std::uint8_t* numbers = stripes.stripes.row(local);
        if (!self) {
            // The matchers load the row a cache line at a time, aligned.
            scratch.resize(stripes.stripes.stride / 8 + 8);
            const auto at = reinterpret_cast<std::uintptr_t>(scratch.data());
            auto* mine = reinterpret_cast<std::uint8_t*>((at + 63) & ~std::uintptr_t{63});
            if (!letter_numbers(stripes, a, mine)) return;
            numbers = mine;
        }
        const std::size_t from = p_.scan_pairing == Pairing::upper ? local + 1 : 0;
        scan_stripes(stripes, numbers, from, group.rows.size(), rq.cutoff, [&](std::size_t id) {
            if (self && id == local) return;
            const std::uint64_t row = group.rows[id];
            hits.push_back(Hit{row, bounded_distance(CodonDistance{rq.table}, a, rq.reference.row(row), group.length,
                                                     rq.cutoff)});
        });
    }

    // compare_all() by the vector compares of the Hamming kernel over the
    // group's lanes, eight rows a step; the distances of the rows within
    // the cutoff from their planes. Inlined into the search, so that its
    // population counts are built for the search's target.
    [[gnu::always_inline]] inline void compare_lanes(std::size_t local, const Group& group, const std::uint64_t* planes,
                       std::vector<Hit>& hits) const {
        constexpr std::size_t stripes_per_call = 512;
        std::uint64_t near[stripes_per_call * PlaneMatrix::lanes];
        const Pairing pairing = p_.scan_pairing;
        const std::size_t size = group.rows.size();
        const std::size_t count = p_.set->codes.planes, chunks = group.words / count;
        const std::size_t start = pairing == Pairing::upper ? (local + 1) / PlaneMatrix::lanes : 0;
        for (std::size_t first = start; first < group.lanes.stripes; first += stripes_per_call) {
            const std::size_t last = std::min(first + stripes_per_call, group.lanes.stripes);
            const std::size_t found = p_.set->matcher(group.lanes, planes, first, last, p_.request.cutoff, near);
            for (std::size_t h = 0; h < found; ++h) {
                const std::size_t id = near[h];
                if (id >= size || !paired(local, id)) continue;
                const std::uint64_t* c = group.packed.data() + id * group.words;
                std::uint64_t d = 0;
                for (std::size_t k = 0; k < chunks; ++k) {
                    d += static_cast<std::uint64_t>(std::popcount(chunk_difference(planes, c, k, count)));
                }
                hits.push_back(Hit{group.rows[id], d});
            }
        }
    }

    // The entries [begin, end) of block b of the group's index that hold
    // the query row's key and may be paired with it. In self mode they are
    // found from the row's own entry `own[b]`: the entries of one key list
    // their rows ascending, so the rows after the query row's (all that
    // Pairing::upper takes) follow its entry. Else by searching the keys.
    std::pair<std::size_t, std::size_t> candidates(const std::uint8_t* a, const std::uint64_t* planes,
                                                   const std::uint32_t* own, const Group& group,
                                                   std::size_t b) const noexcept {
        const std::size_t size = group.rows.size();
        const std::uint32_t* keys = group.keys.data() + b * size;
        if (own != nullptr) {
            const std::size_t at = own[b];
            const std::uint32_t key = keys[at];
            const std::size_t end = run_end(keys, size, at, key);
            const std::size_t begin = p_.scan_pairing == Pairing::upper ? at + 1 : run_begin(keys, at, key);
            return {begin, end};
        }
        const std::size_t from = group.block_begin[b];
        const std::size_t width = group.block_begin[b + 1] - from;
        const std::uint32_t key = group.word_keys ? word_key(planes[0], from, width) : block_key(a + from, width);
        const std::uint32_t* low = std::lower_bound(keys, keys + size, key);
        const std::uint32_t* high = std::upper_bound(low, keys + size, key);
        return {static_cast<std::size_t>(low - keys), static_cast<std::size_t>(high - keys)};
    }

    // Candidates from each block's look-up, each verified at the first block
    // on which it agrees with the query row: verify(id, b) is the distance,
    // or a value above the cutoff when it is larger, when the rows agree on
    // a block before b (that block found the pair) or differ on block b (a
    // hash collision).
    template <class Verify>
    [[gnu::always_inline]] inline void look_up(const std::uint8_t* a, const std::uint64_t* planes, std::size_t local,
                                               const std::uint32_t* own, const Group& group, std::vector<Hit>& hits,
                                               const Verify& verify) const {
        const std::size_t size = group.rows.size();
        const std::uint64_t cutoff = p_.request.cutoff;
        for (std::size_t b = 0; b < group.blocks; ++b) {
            const auto [begin, end] = candidates(a, planes, own, group, b);
            const std::uint32_t* ids = group.ids.data() + b * size;
            for (std::size_t k = begin; k < end; ++k) {
                const std::size_t id = ids[k];
                if (!paired(local, id)) continue;
                const std::uint64_t d = verify(id, b, b * size + k);
                if (d <= cutoff) hits.push_back(Hit{group.rows[id], d});
            }
        }
    }

    // look_up() for plane rows whose entries keep a copy of their words
    // (entry_words): each candidate's Hamming distance over the planes
    // first, read in the entries' order, which fails most candidates of
    // clustered rows (in a cloud of mutants a row shares a block with
    // many rows that differ elsewhere); only the few within the cutoff are
    // checked for the block that finds the pair, and finish(words, d)
    // gives the distance kept (the codon sum, for the codon distance).
    template <class Finish>
    [[gnu::always_inline]] inline void look_up_entries(const std::uint8_t* a, std::size_t q, const std::uint64_t* planes,
                                                       const std::uint32_t* own, const Group& group,
                                                       std::vector<Hit>& hits, const Finish& finish) const {
        const std::size_t size = group.rows.size();
        const EntryScan scan{group.entry_words.data(), planes, p_.set->codes.planes, group.words / p_.set->codes.planes,
                             p_.request.cutoff};
        for (std::size_t b = 0; b < group.blocks; ++b) {
            const auto [begin, end] = candidates(a, planes, own, group, b);
            const std::size_t before = hits.size();
            for (std::size_t first = b * size + begin, stop = b * size + end; first < stop; first += scan_chunk) {
                std::uint32_t near[scan_chunk + 8];
                const std::size_t last = std::min(stop, first + scan_chunk);
                const std::size_t found = near_entries(p_.request.isa, scan, first, last, near);
                // Most entries within the cutoff agree on an earlier block,
                // where the pair is kept: those go first, from the words
                // just read; the rows of the others are read apart, so
                // their loads are started together.
                std::size_t kept = 0;
                for (std::size_t h = 0; h < found; ++h) {
                    near[kept] = near[h];
                    kept += found_at(group, p_.set->codes.planes, first + near[h], b, planes);
                }
                for (std::size_t h = 0; h < kept; ++h) __builtin_prefetch(group.entry_rows.data() + first + near[h]);
                for (std::size_t h = 0; h < kept; ++h) keep_entry(first + near[h], planes, q, group, hits, finish);
            }
            // A run lists its rows ascending: each block's hits are merged
            // into those of the blocks before it.
            std::inplace_merge(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(before), hits.end(),
                               [](const Hit& x, const Hit& y) { return x.row < y.row; });
        }
    }

    // Keeps entry k, within the cutoff of the query row and found by its
    // block, when the query row is paired with its row.
    template <class Finish>
    [[gnu::always_inline]] inline void keep_entry(std::size_t k, const std::uint64_t* planes, std::size_t q,
                                                  const Group& group, std::vector<Hit>& hits,
                                                  const Finish& finish) const {
        const std::uint64_t row = group.entry_rows[k];
        // A group lists its rows ascending, so that the query row's place
        // against the entry's row is their indices' order (self mode).
        if (!paired(q, row)) return;
        const std::size_t count = p_.set->codes.planes, words = group.words;
        std::uint64_t c[max_entry_words];
        copy_entry(group, k, c);
        const std::uint64_t d = finish(c, plane_distance(planes, c, count, words / count));
        if (d <= p_.request.cutoff) hits.push_back(Hit{row, d});
    }

    // look_up() for rows of one word (0/1 rows of up to 64 positions), whose
    // blocks are masks of that word: the distance, the cheapest test and
    // the one that fails most candidates, comes first.
    [[gnu::always_inline]] inline void look_up_word(const std::uint8_t* a, std::uint64_t row, std::size_t local,
                                                    const std::uint32_t* own, const Group& group,
                                                    std::vector<Hit>& hits) const {
        const std::size_t size = group.rows.size();
        const std::uint64_t cutoff = p_.request.cutoff;
        for (std::size_t b = 0; b < group.blocks; ++b) {
            const std::uint32_t* ids = group.ids.data() + b * size;
            const std::uint64_t* words = group.entry_words.data() + b * size;
            const std::uint64_t* rows = group.entry_rows.data() + b * size;
            const auto [begin, end] = candidates(a, &row, own, group, b);
            auto keep = [&](std::size_t k) __attribute__((always_inline)) {
                const std::uint64_t diff = row ^ words[k];
                if ((diff & group.parts[b].mask) != 0) return;
                const std::size_t id = ids[k];
                if (!paired(local, id)) return;
                for (std::size_t e = 0; e < b; ++e) {
                    if ((diff & group.parts[e].mask) == 0) return;
                }
                hits.push_back(Hit{rows[k], static_cast<std::uint64_t>(std::popcount(diff))});
            };
#if GENOGRAPH_X86
            if (p_.request.isa != Isa::scalar) {
                // The distance test, which fails most candidates, four
                // words a vector step (eight with AVX-512).
                std::uint32_t near[scan_chunk + 8];
                for (std::size_t first = begin; first < end; first += scan_chunk) {
                    const std::size_t count = std::min(scan_chunk, end - first);
                    const std::size_t found = near_words(p_.request.isa, words + first, count, row, cutoff, near);
                    for (std::size_t h = 0; h < found; ++h) keep(first + near[h]);
                }
                continue;
            }
#endif
            for (std::size_t k = begin; k < end; ++k) {
                if (static_cast<std::uint64_t>(std::popcount(row ^ words[k])) <= cutoff) keep(k);
            }
        }
    }

    // The rows of a flip-indexed group within the cutoff of the query row,
    // whose plane word is `row`: the row of that word itself (an equal row;
    // in self mode the query row, which paired() leaves out), then every
    // word one position away and, at cutoff 2, two.
    [[gnu::always_inline]] inline void look_up_flips(std::uint64_t row, std::size_t local, const Group& group,
                                                     std::vector<Hit>& hits) const {
        const std::uint32_t* entries = group.flip_index.data();
        for_each_flip(row, group.length, p_.request.cutoff, [&](std::uint64_t word, std::uint64_t distance)
                                                                __attribute__((always_inline)) {
            const std::uint32_t entry = entries[word];
            if (entry != 0 && paired(local, entry - 1)) hits.push_back(Hit{group.rows[entry - 1], distance});
        });
    }

    // verify() of rows compared as bytes.
    std::uint64_t verify(const Group& group, const std::uint8_t* a, const std::uint8_t* c, std::size_t found) const {
        const std::uint64_t cutoff = p_.request.cutoff;
        std::uint64_t d = 0;
        for (std::size_t b = 0; b < group.blocks; ++b) {
            const std::size_t from = group.block_begin[b];
            const std::uint64_t in_block = distance_(a + from, c + from, group.block_begin[b + 1] - from);
            if (b < found && in_block == 0) return cutoff + 1;
            if (b == found && in_block != 0) return cutoff + 1;
            d += in_block;
            if (d > cutoff) return d;
        }
        return d;
    }

    const Prepared& p_;
    Distance distance_;
};

// Calls visit(search) with the row search of the request's metric.
template <class Visit>
void with_row_search(const Prepared& prepared, const Visit& visit) {
    if (prepared.request.metric == Metric::codon) {
        visit(RowSearch<CodonDistance>(prepared, CodonDistance{prepared.request.table}));
    } else {
        visit(RowSearch<HammingDistance>(prepared, HammingDistance{}));
    }
}

// Cuts the query rows [first, last) into runs for the pool: enough for the
// threads to even out rows of unequal cost, one when the rows are few.
std::vector<std::size_t> row_runs(std::size_t first, std::size_t last) {
    const std::size_t rows = last - first;
    const std::size_t runs = rows < 64 ? 1 : std::min(rows / 8 + 1, pool::thread_count() * 32);
    std::vector<std::size_t> bounds;
    for (std::size_t k = 0; k <= runs; ++k) bounds.push_back(first + rows * k / runs);
    return bounds;
}

// Runs the query rows on the pool, run by run, with progress and
// cancellation of the current call: visit_run(k) makes run k's visitor
// (with its own scratch), called with each row q of the run in turn.
template <class VisitRun>
void run_rows(const Prepared& prepared, const std::vector<std::size_t>& runs, const VisitRun& visit_run) {
    CallControl* control = current_call();
    const std::size_t first = prepared.request.first, last = prepared.request.last;
    if (control != nullptr && prepared.request.whole_call) control->total.store(last - first, std::memory_order_relaxed);
    pool::run(runs.size() - 1, [&](std::size_t k) {
        auto visit = visit_run(k);
        for (std::size_t q = runs[k]; q < runs[k + 1]; ++q) {
            if (control != nullptr && control->cancelled.load(std::memory_order_relaxed)) return;
            visit(q);
        }
        if (control != nullptr) control->done.fetch_add(runs[k + 1] - runs[k], std::memory_order_relaxed);
    });
    if (control != nullptr && control->cancelled.load(std::memory_order_relaxed)) throw Cancelled();
}

// Runs visit_row(k, q, hits) for every query row, with the row's hits from
// the row search.
template <class VisitRow>
void scan_rows(const Prepared& prepared, const std::vector<std::size_t>& runs, const VisitRow& visit_row) {
    with_row_search(prepared, [&](const auto& search) {
        run_rows(prepared, runs, [&](std::size_t k) {
            return [&, k, hits = std::vector<Hit>(), words = std::vector<std::uint64_t>()](std::size_t q) mutable {
                search(q, hits, words);
                visit_row(k, q, hits);
            };
        });
    });
}

// Which byte values the query and reference rows hold.
std::array<bool, 256> present_in(const Request& request) {
    std::array<bool, 256> present{};
    for (const Rows* rows : {&request.query, &request.reference}) {
        if (rows->count == 0) continue;
        const std::size_t begin = static_cast<std::size_t>(rows->offsets[0]);
        const std::size_t end = static_cast<std::size_t>(rows->offsets[rows->count]);
        const std::array<bool, 256> seen = present_values(rows->data + begin, end - begin, request.isa);
        for (std::size_t v = 0; v < 256; ++v) present[v] = present[v] || seen[v];
    }
    return present;
}

// Codes for the byte values of the query and reference rows, when there
// are at most 32 of them (else planes = 0): amino-acid letters fit, as do
// small alphabets.
PlaneCodes plane_codes(const Request& request, const std::array<bool, 256>& present) {
    if (!request.allow_planes) return PlaneCodes{};
    PlaneCodes codes;
    std::size_t distinct = 0;
    for (std::size_t v = 0; v < 256; ++v) {
        if (present[v]) codes.code[v] = static_cast<std::uint8_t>(distinct++);
    }
    if (distinct > 32) return PlaneCodes{};
    codes.planes = std::max<std::size_t>(1, static_cast<std::size_t>(std::bit_width(distinct == 0 ? 0 : distinct - 1)));
    // Values among 0 and 1, 0 present where 1 is: each coded as itself.
    codes.bytes_are_bits = distinct == static_cast<std::size_t>(present[0]) + static_cast<std::size_t>(present[1]) &&
                           (present[0] || !present[1]);
    return codes;
}

// Flip indexes (Group::flip_index) for the groups where looking up every
// word within the cutoff costs less than any block filter can: Hamming
// rows of one plane at cutoff 1 or 2, of at most 24 positions (2^24 entries
// are 64 MiB) and at most four entries a row, so that a block of the L / 2
// or L / 3 positions is shared by hundreds of rows at least while a row
// has L or L (L + 1) / 2 words to look up. Built on the pool; a group with
// two equal rows gets none (a word holds one row).
void index_flips(const Request& request, const PlaneCodes& codes, std::vector<Group>& groups) {
    // The rows' words are their planes (encode_groups), one word a row.
    if (request.strategy != Strategy::automatic || request.metric != Metric::hamming || codes.planes != 1) return;
    if (request.cutoff != 1 && request.cutoff != 2) return;
    for (Group& group : groups) {
        const std::size_t size = group.rows.size();
        if (group.length <= request.cutoff || group.length > longest_flipped) continue;
        if (size < smallest_indexed_group || size >= no_group || (std::size_t{1} << group.length) > 4 * size) continue;
        group.flip_index.resize(std::size_t{1} << group.length);
        if (!fill_word_table(group.flip_index.data(), group.length, size,
                             [&](std::size_t id) { return group.packed[id]; }, false)) {
            LargeVector<std::uint32_t>().swap(group.flip_index);
        }
    }
}

// The groups' rows as bit planes; on the pool, in runs of rows.
void encode_groups(const Request& request, const PlaneCodes& codes, std::vector<Group>& groups) {
    constexpr std::size_t rows_per_task = 2048;
    struct Task {
        std::size_t group, first, last;
    };
    std::vector<Task> tasks;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        Group& group = groups[g];
        group.words = plane_words(codes, group.length);
        group.packed.resize(group.rows.size() * group.words);
        for (std::size_t first = 0; first < group.rows.size(); first += rows_per_task) {
            tasks.push_back(Task{g, first, std::min(group.rows.size(), first + rows_per_task)});
        }
    }
    pool::run(tasks.size(), [&](std::size_t t) {
        Group& group = groups[tasks[t].group];
        for (std::size_t id = tasks[t].first; id < tasks[t].last; ++id) {
            encode_planes(codes, request.reference.row(group.rows[id]), group.length,
                          group.packed.data() + id * group.words);
        }
    });
}

// The blocks of the indexed groups as parts of plane words, and copies of
// their rows' words in entry order; on the pool.
void lay_out_blocks(std::vector<Group>& groups) {
    struct Task {
        std::size_t group, first, last;
    };
    for (Group& group : groups) {
        group.part_begin.assign(1, 0);
        for (std::size_t b = 0; b < group.blocks; ++b) {
            const std::size_t from = group.block_begin[b], to = group.block_begin[b + 1];
            for (std::size_t c = from / 64; c * 64 < to; ++c) {
                const std::size_t low = std::max(from, c * 64) - c * 64, high = std::min(to, c * 64 + 64) - c * 64;
                const std::uint64_t below_high = high == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << high) - 1;
                group.parts.push_back(BlockPart{c, below_high & ~((std::uint64_t{1} << low) - 1)});
            }
            group.part_begin.push_back(group.parts.size());
        }
    }
    // Copies of up to six words a row in every block's entry order: the
    // look-ups then read their candidates' rows in order instead of all
    // over the group.
    constexpr std::size_t inline_words = max_entry_words;
    constexpr std::size_t largest_copy = std::size_t{1} << 25;  // words: 256 MiB
    // In runs of entries: a large group's copy is most of the work.
    constexpr std::size_t entries_per_run = 1 << 16;
    std::vector<Task> copies;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        Group& group = groups[g];
        if (group.blocks == 0 || group.words > inline_words) continue;
        if (group.blocks * group.rows.size() * group.words > largest_copy) continue;  // memory before locality
        const std::size_t entries = group.blocks * group.rows.size();
        group.entry_words.resize(entry_lanes_of(entries) * group.words);
        // The last stripe's unused lanes, which the vector scans read and mask off.
        for (std::size_t k = entries; k < entry_lanes_of(entries); ++k) {
            for (std::size_t w = 0; w < group.words; ++w) group.entry_words[entry_word(k, w, group.words)] = 0;
        }
        group.entry_rows.resize(entries);
        for (std::size_t first = 0; first < entries; first += entries_per_run) {
            copies.push_back(Task{g, first, std::min(entries, first + entries_per_run)});
        }
    }
    pool::run(copies.size(), [&](std::size_t t) {
        Group& group = groups[copies[t].group];
        const std::size_t words = group.words;
        for (std::size_t k = copies[t].first; k < copies[t].last; ++k) group.entry_rows[k] = group.rows[group.ids[k]];
        if (words == 1) {
            // One load and store an entry: a copy of unknown length would
            // be a library call for each of 8 bytes.
            for (std::size_t k = copies[t].first; k < copies[t].last; ++k) group.entry_words[k] = group.packed[group.ids[k]];
            return;
        }
        for (std::size_t k = copies[t].first; k < copies[t].last; ++k) {
            const std::uint64_t* from = group.packed.data() + group.ids[k] * words;
            for (std::size_t w = 0; w < words; ++w) group.entry_words[entry_word(k, w, words)] = from[w];
        }
    });
}

// The lanes of the groups searched row against row whose cutoff is below
// their length (at or past it every pair is within), and the matcher that
// compares with them; null when no group has lanes.
PlaneMatcher interleave_groups(const Request& request, const PlaneCodes& codes, const std::array<bool, 256>& present,
                               std::vector<Group>& groups) {
    // The present values, ascending: those that `codes` numbers.
    std::vector<std::uint8_t> values;
    for (std::size_t v = 0; v < 256; ++v) {
        if (present[v]) values.push_back(static_cast<std::uint8_t>(v));
    }
    bool any = false;
    for (Group& group : groups) {
        if (group.blocks != 0 || !group.flip_index.empty() || group.rows.size() < 2 || request.cutoff >= group.length) {
            continue;
        }
        ByteMatrix matrix(group.rows.size() * group.length);
        for (std::size_t id = 0; id < group.rows.size(); ++id) {
            const std::uint8_t* row = request.reference.row(group.rows[id]);
            std::copy(row, row + group.length, matrix.begin() + static_cast<std::ptrdiff_t>(id * group.length));
        }
        group.lanes = build_planes(matrix.data(), group.rows.size(), group.length, codes.code, values, codes.planes,
                                   request.isa);
        any = true;
    }
    return any ? plane_matcher(request.isa, codes.planes, request.cutoff) : nullptr;
}

// The places [low, high) in `group` of its rows in [first, last): rows
// ascend within a group, so they are consecutive.
std::pair<std::size_t, std::size_t> ids_within(const Group& group, std::size_t first, std::size_t last) {
    const auto low = std::lower_bound(group.rows.begin(), group.rows.end(), std::uint64_t{first});
    const auto high = std::lower_bound(low, group.rows.end(), std::uint64_t{last});
    return {static_cast<std::size_t>(low - group.rows.begin()), static_cast<std::size_t>(high - group.rows.begin())};
}

// Self mode: each query row's own entry in every block of its group's
// index (Prepared::own_entry), on the pool in runs of entries.
void find_own_entries(Prepared& prepared) {
    const std::size_t first = prepared.request.first, last = prepared.request.last;
    std::size_t stride = 0;
    for (const Group& group : prepared.set->groups) stride = std::max(stride, group.blocks);
    if (stride == 0) return;
    prepared.entry_stride = stride;
    prepared.own_entry.resize((last - first) * stride);
    constexpr std::size_t entries_per_run = 1 << 16;
    struct Run {
        std::size_t group, block, first, last;
    };
    std::vector<Run> runs;
    for (std::size_t g = 0; g < prepared.set->groups.size(); ++g) {
        const Group& group = prepared.set->groups[g];
        const std::size_t size = group.rows.size();
        for (std::size_t b = 0; b < group.blocks; ++b) {
            for (std::size_t k = 0; k < size; k += entries_per_run) runs.push_back(Run{g, b, k, std::min(size, k + entries_per_run)});
        }
    }
    pool::run(runs.size(), [&](std::size_t t) {
        const Run& run = runs[t];
        const Group& group = prepared.set->groups[run.group];
        const auto [low, high] = ids_within(group, first, last);
        const std::uint32_t* ids = group.ids.data() + run.block * group.rows.size();
        for (std::size_t k = run.first; k < run.last; ++k) {
            const std::size_t id = ids[k];
            if (id < low || id >= high) continue;
            prepared.own_entry[(group.rows[id] - first) * stride + run.block] = static_cast<std::uint32_t>(k);
        }
    });
}

}  // namespace

Outcome<PreparedSetPtr> prepare_set(const Request& request) {
    auto set = std::make_shared<PreparedSet>();
    set->request = request;
    std::optional<phase_timer::Phase> step(std::in_place, "group rows");
    auto grouped = group_rows(request.reference, set->labels);
    if (auto* error = std::get_if<InputError>(&grouped)) return std::move(*error);
    set->groups = std::move(std::get<std::vector<Group>>(grouped));
    std::vector<Group>& groups = set->groups;
    step.emplace("values");
    const std::array<bool, 256> present = present_in(request);
    std::size_t distinct = 0;
    for (const bool here : present) distinct += here;
    set->codes = plane_codes(request, present);
    if (request.metric == Metric::codon && set->codes.planes != 0) {
        set->code_distance = code_distances(present, request.table);
    }
    step.emplace("encode");
    if (set->codes.planes != 0) encode_groups(request, set->codes, groups);
    step.emplace("flip index");
    index_flips(request, set->codes, groups);
    step.emplace("index");
    const std::vector<double> collisions = index_groups(request, groups, distinct);
    step.emplace("stripes");
    stripe_codon_groups(request, groups, collisions);
    step.emplace("lay out blocks");
    if (set->codes.planes != 0) lay_out_blocks(groups);
    step.reset();
    set->popcnt = request.isa != Isa::scalar;
    if (request.metric == Metric::hamming && set->codes.planes != 0 && set->codes.planes <= 4) {
        set->matcher = interleave_groups(request, set->codes, present, groups);
    }
    return PreparedSetPtr(std::move(set));
}

Outcome<PreparedPtr> prepare(PreparedSetPtr set, const Request& request) {
    PreparedPtr prepared(new Prepared);
    prepared->request = request;
    prepared->set = std::move(set);
    const std::vector<Group>& groups = prepared->set->groups;
    const std::vector<std::int64_t>& labels = prepared->set->labels;
    const bool self = request.pairing != Pairing::query;
    const std::size_t first = request.first, last = request.last;
    prepared->mirrored = request.pairing == Pairing::directed && first == 0 && last == request.query.count;
    prepared->scan_pairing = prepared->mirrored ? Pairing::upper : request.pairing;
    prepared->group_of.assign(last - first, no_group);
    for (std::size_t q = first; q < last; ++q) {
        std::uint32_t g = no_group;
        if (groups.empty()) {
            // No reference rows: no group.
        } else if (request.query.groups == nullptr) {
            g = 0;
        } else {
            const auto at = std::lower_bound(labels.begin(), labels.end(), request.query.groups[q]);
            if (at != labels.end() && *at == request.query.groups[q]) g = static_cast<std::uint32_t>(at - labels.begin());
        }
        // In self mode the rows of a group were checked when grouped.
        if (!self && g != no_group && request.query.length(q) != groups[g].length) {
            return value_error("query row " + std::to_string(q) + " has length " + std::to_string(request.query.length(q)) +
                   ", but the reference rows of its group have length " + std::to_string(groups[g].length));
        }
        prepared->group_of[q - first] = g;
    }
    if (self) {
        prepared->local_of.assign(last - first, 0);
        for (const Group& group : groups) {
            const auto [low, high] = ids_within(group, first, last);
            for (std::size_t id = low; id < high; ++id) {
                prepared->local_of[group.rows[id] - first] = static_cast<std::uint32_t>(id);
            }
        }
        find_own_entries(*prepared);
    }
    return prepared;
}

Outcome<PreparedPtr> prepare(const Request& request) {
    Outcome<PreparedSetPtr> set = prepare_set(request);
    if (auto* error = std::get_if<InputError>(&set)) return std::move(*error);
    return prepare(std::move(std::get<PreparedSetPtr>(set)), request);
}

namespace {

// For a search of the pairs j > i of all rows: each row's count of pairs
// with earlier rows (`earlier`), and the directed counts and total.
void mirror_counts(Found& found) {
    const std::size_t rows = found.counts.size();
    found.earlier.assign(rows, 0);
    pool::run(found.ids.size(), [&](std::size_t k) {
        found.ids[k].for_each_chunk([&](const std::uint64_t* ids, std::size_t count) {
            for (std::size_t m = 0; m < count; ++m) {
                std::atomic_ref<std::uint64_t>(found.earlier[ids[m]]).fetch_add(1, std::memory_order_relaxed);
            }
        });
    });
    for (std::size_t v = 0; v < rows; ++v) found.counts[v] += found.earlier[v];
    found.total *= 2;
    found.mirrored = true;
}

// Sorts the pairs [from, to) by second member, their distances (unsigned
// integers of type D, or none) alongside. The runs are short: insertion.
template <class D>
void sort_by_second(EdgePair* pairs, D* distances, std::size_t from, std::size_t to) {
    for (std::size_t k = from + 1; k < to; ++k) {
        const EdgePair pair = pairs[k];
        const D distance = distances != nullptr ? distances[k] : D{};
        std::size_t at = k;
        for (; at > from && pairs[at - 1].second > pair.second; --at) {
            pairs[at] = pairs[at - 1];
            if (distances != nullptr) distances[at] = distances[at - 1];
        }
        pairs[at] = pair;
        if (distances != nullptr) distances[at] = distance;
    }
}

template <class D>
void store_distance(void* distances, std::uint64_t at, std::uint32_t d) {
    static_cast<D*>(distances)[at] = static_cast<D>(d);
}

void store(void* distances, std::size_t bytes, std::uint64_t at, std::uint32_t d) {
    if (distances == nullptr) return;
    switch (bytes) {
        case 1: store_distance<std::uint8_t>(distances, at, d); break;
        case 2: store_distance<std::uint16_t>(distances, at, d); break;
        default: store_distance<std::uint32_t>(distances, at, d); break;
    }
}

// write_found() of a mirrored search: row v's pairs (v, u) with u < v come
// from the lists of earlier rows, placed by a cursor per row and then put in
// order; its own pairs (v, j), j > v, follow them.
void write_mirrored(Found& found, EdgePair* pairs, void* distances, std::size_t distance_bytes) {
    const std::size_t rows = found.counts.size();
    std::vector<std::uint64_t> start(rows + 1, 0);
    for (std::size_t v = 0; v < rows; ++v) start[v + 1] = start[v] + found.counts[v];
    std::vector<std::uint64_t> cursor(start.begin(), start.end() - 1);
    const bool with_distances = distances != nullptr && !found.distances.empty();
    pool::run(found.ids.size(), [&](std::size_t k) {
        ChunkList<std::uint64_t>::Reader ids(found.ids[k]);
        const ChunkList<std::uint32_t> none;
        ChunkList<std::uint32_t>::Reader d(with_distances ? found.distances[k] : none);
        for (std::size_t q = found.row_begin[k]; q < found.row_begin[k + 1]; ++q) {
            const std::uint64_t own = found.counts[q] - found.earlier[q];
            std::uint64_t at = start[q] + found.earlier[q];
            for (std::uint64_t m = 0; m < own; ++m, ++at) {
                const std::uint64_t j = ids.next();
                pairs[at] = EdgePair{static_cast<std::int64_t>(q), static_cast<std::int64_t>(j)};
                const std::uint64_t back = std::atomic_ref<std::uint64_t>(cursor[j]).fetch_add(1, std::memory_order_relaxed);
                pairs[back] = EdgePair{static_cast<std::int64_t>(j), static_cast<std::int64_t>(q)};
                if (with_distances) {
                    const std::uint32_t distance = d.next();
                    store(distances, distance_bytes, at, distance);
                    store(distances, distance_bytes, back, distance);
                }
            }
        }
        found.ids[k].clear();
        if (!found.distances.empty()) found.distances[k].clear();
    });
    const std::size_t parts = rows < 4096 ? 1 : pool::thread_count() * 4;
    pool::run(parts, [&](std::size_t t) {
        for (std::size_t v = rows * t / parts; v < rows * (t + 1) / parts; ++v) {
            const std::uint64_t from = start[v], to = start[v] + found.earlier[v];
            switch (with_distances ? distance_bytes : 0) {
                case 0: sort_by_second<std::uint8_t>(pairs, nullptr, from, to); break;
                case 1: sort_by_second(pairs, static_cast<std::uint8_t*>(distances), from, to); break;
                case 2: sort_by_second(pairs, static_cast<std::uint16_t*>(distances), from, to); break;
                default: sort_by_second(pairs, static_cast<std::uint32_t*>(distances), from, to); break;
            }
        }
    });
}

}  // namespace

namespace {

// Where a grouped tile's slices lie: block `block` of group `group`, or
// the whole of a small group without an index (whole_group).
struct SliceBlock {
    std::size_t group, block;
};
constexpr std::size_t whole_group = static_cast<std::size_t>(-1);

// The largest group without an index that a grouped tile compares whole,
// row against row: larger ones take the row search.
constexpr std::size_t largest_whole_group = std::size_t{1} << 16;

// The slices of a tile: for each block of each indexed group, the tile's
// rows in each run of equal keys (and the tile's rows of each group
// without an index, against the whole group), as spans (GroupSpan: entries
// [first, last) of the slice, `end` the end of its run; `block` numbers the
// SliceBlock). Rows ascend within a run of keys, so the rows of the range
// [first, last) of the tile in one run are consecutive entries.
struct TileSlices {
    std::vector<SliceBlock> where;
    std::vector<KeyGroups> spans;  // one a SliceBlock: only its spans and tasks are used
    double compares = 0;
};

// Whether every group with rows in the tile is a group of plane rows with
// a block index whose entries hold the rows' words in key order (one word
// back to back, or several in stripes).
bool grouped_tile_applies(const Prepared& prepared) {
    const Request& rq = prepared.request;
    if (rq.pairing == Pairing::query || prepared.mirrored) return false;
    if (rq.cutoff > 255) return false;  // the pairs keep their distances as bytes
    const bool codon = rq.metric == Metric::codon;
    if (rq.reference.count >= no_group || rq.last <= rq.first) return false;
    // Small tiles of many rows: the placement's counts over all rows
    // would cost more than the search; the row search then runs.
    if ((rq.last - rq.first) * 64 < rq.reference.count) return false;
    for (const Group& group : prepared.set->groups) {
        const auto [low, high] = ids_within(group, rq.first, rq.last);
        if (low == high) continue;
        if (group.blocks == 0 && (group.rows.size() <= largest_whole_group || group.stripes) &&
            group.flip_index.empty()) {
            continue;
        }
        if (group.blocks == 0 || group.entry_words.empty() || !group.flip_index.empty()) return false;
        if (codon && group.words == 1) return false;  // the one-word slices count bits alone
    }
    return true;
}

TileSlices tile_slices(const Prepared& prepared, std::size_t threads) {
    const Request& rq = prepared.request;
    TileSlices slices;
    // Each slice found (entries [first, last) of the run [begin, end)).
    struct Slice {
        std::size_t first, last, begin, end;
    };
    // One pass over each block's entries in order, in stretches of entries
    // on the pool: a range of a sixty-fourth of the rows or more touches
    // most runs, and reading them in order costs less than finding each
    // row's own entry. A stretch takes the runs that begin in it.
    constexpr std::size_t stretch_entries = 1 << 16;
    struct Stretch {
        std::size_t block, group, b, first, last;  // `block` numbers the SliceBlock
        std::vector<Slice> found;
        double compares = 0;
    };
    std::vector<Stretch> stretches;
    std::vector<Slice> whole;  // of the groups compared whole, in the order of their SliceBlocks
    for (std::size_t g = 0; g < prepared.set->groups.size(); ++g) {
        const Group& group = prepared.set->groups[g];
        const auto [low, high] = ids_within(group, rq.first, rq.last);
        if (low == high) continue;
        const std::size_t size = group.rows.size();
        if (group.blocks == 0) {
            // The tile's rows of the group against all of it: one run.
            whole.push_back(Slice{low, high, 0, size});
            slices.compares += static_cast<double>(high - low) * static_cast<double>(size);
            slices.where.push_back(SliceBlock{g, whole_group});
            continue;
        }
        for (std::size_t b = 0; b < group.blocks; ++b) {
            for (std::size_t k = 0; k < size; k += stretch_entries) {
                stretches.push_back(Stretch{slices.where.size(), g, b, k, std::min(size, k + stretch_entries), {}, 0});
            }
            slices.where.push_back(SliceBlock{g, b});
        }
    }
    run_tasks(threads > 1 && stretches.size() > 1, stretches.size(), [&](std::size_t t) {
        Stretch& stretch = stretches[t];
        const Group& group = prepared.set->groups[stretch.group];
        const auto [low, high] = ids_within(group, rq.first, rq.last);
        const std::size_t size = group.rows.size();
        const std::uint32_t* keys = group.keys.data() + stretch.b * size;
        const std::uint32_t* ids = group.ids.data() + stretch.b * size;
        std::size_t begin = stretch.first;
        while (begin > 0 && begin < stretch.last && keys[begin] == keys[begin - 1]) ++begin;
        for (std::size_t end; begin < stretch.last; begin = end) {
            end = begin + 1;
            while (end < size && keys[end] == keys[begin]) ++end;
            if (end - begin < 2) continue;
            std::size_t first = begin;
            while (first < end && ids[first] < low) ++first;
            std::size_t last = first;
            while (last < end && ids[last] < high) ++last;
            if (first == last) continue;
            stretch.found.push_back(Slice{first, last, begin, end});
            stretch.compares += static_cast<double>(last - first) * static_cast<double>(end - begin);
        }
    });
    std::vector<std::vector<Slice>> found(slices.where.size());
    for (std::size_t s = 0, w = 0; s < slices.where.size(); ++s) {
        if (slices.where[s].block == whole_group) found[s].push_back(whole[w++]);
    }
    for (Stretch& stretch : stretches) {
        std::vector<Slice>& mine = found[stretch.block];
        mine.insert(mine.end(), stretch.found.begin(), stretch.found.end());
        slices.compares += stretch.compares;
        std::vector<Slice>().swap(stretch.found);
    }
    std::vector<Stretch>().swap(stretches);
    // Tasks of about as many compares each, some 32 a thread, at most some
    // 2^22 compares (a few milliseconds) so that a cancelled call stops
    // soon; a slice of more is cut into slices of fewer rows.
    const double target =
        std::clamp(slices.compares / static_cast<double>(32 * threads), 4096.0, 4194304.0);
    slices.spans.resize(found.size());
    for (std::size_t s = 0; s < found.size(); ++s) {
        KeyGroups& block = slices.spans[s];
        block.task_begin.assign(1, 0);
        double work = 0;
        for (const Slice& slice : found[s]) {
            const std::size_t run = slice.end - slice.begin;
            const std::size_t rows = std::max<std::size_t>(1, static_cast<std::size_t>(target / static_cast<double>(run)));
            for (std::size_t first = slice.first; first < slice.last; first += rows) {
                const std::size_t last = std::min(slice.last, first + rows);
                block.spans.push_back(GroupSpan::of(s, first, last, slice.end));
                work += static_cast<double>(last - first) * static_cast<double>(run);
                if (work >= target) {
                    block.task_begin.push_back(block.spans.size());
                    work = 0;
                }
            }
        }
        if (block.task_begin.back() != block.spans.size()) block.task_begin.push_back(block.spans.size());
        std::vector<Slice>().swap(found[s]);
    }
    return slices;
}

// The pairs within the cutoff of a grouped tile's rows [span.first,
// span.last) of a group without an index, against all the group's rows
// (those after them when `upper`): as bit planes of `count` planes where
// the group has them, else byte by byte.
template <bool Distances>
[[gnu::always_inline]] inline void compare_whole_rows(const Group& group, const Request& rq, std::size_t count,
                                                      const CodeDistances& code_distance, const GroupSpan& span,
                                                      bool upper, KeptPairs& out) {
    const std::uint64_t cutoff = rq.cutoff;
    const std::size_t words = group.words;
    const bool codon = rq.metric == Metric::codon;
    auto distance = [&](std::size_t x, std::size_t y) __attribute__((always_inline)) {
        if (group.packed.empty()) {
            const std::uint8_t* bytes_x = rq.reference.row(group.rows[x]);
            const std::uint8_t* bytes_y = rq.reference.row(group.rows[y]);
            return codon ? bounded_distance(CodonDistance{rq.table}, bytes_x, bytes_y, group.length, cutoff)
                         : bounded_distance(HammingDistance{}, bytes_x, bytes_y, group.length, cutoff);
        }
        const std::uint64_t* a = group.packed.data() + x * words;
        const std::uint64_t* c = group.packed.data() + y * words;
        std::uint64_t d = plane_distance(a, c, count, words / count);
        // The letters' distance bounds the codon distance from below.
        if (codon && d <= cutoff) d = codon_sum(a, c, count, words / count, code_distance, cutoff);
        return d;
    };
    for (std::size_t x = span.first; x < span.last; ++x) {
        const auto source = static_cast<std::uint32_t>(group.rows[x]);
        for (std::size_t y = upper ? x + 1 : 0; y < span.end; ++y) {
            if (y == x) continue;
            const std::uint64_t d = distance(x, y);
            if (d > cutoff) continue;
            if constexpr (Distances) {
                out.push(source, static_cast<std::uint32_t>(group.rows[y]), static_cast<std::uint8_t>(d));
            } else {
                out.push(source, static_cast<std::uint32_t>(group.rows[y]));
            }
        }
    }
}

// compare_whole_rows() for a group in codon stripes: each row scanned
// against the stripes, the distances of the pairs kept summed again from
// their letters.
template <bool Distances>
void compare_whole_stripes(const Group& group, const Request& rq, const GroupSpan& span, bool upper, KeptPairs& out) {
    for (std::size_t x = span.first; x < span.last; ++x) {
        const auto source = static_cast<std::uint32_t>(group.rows[x]);
        const std::uint8_t* a = rq.reference.row(group.rows[x]);
        scan_stripes(*group.stripes, group.stripes->stripes.row(x), upper ? x + 1 : 0, span.end, rq.cutoff,
                     [&](std::size_t y) {
            if (y == x) return;
            const auto target = static_cast<std::uint32_t>(group.rows[y]);
            if constexpr (Distances) {
                const std::uint64_t d = bounded_distance(CodonDistance{rq.table}, a, rq.reference.row(group.rows[y]),
                                                         group.length, rq.cutoff);
                out.push(source, target, static_cast<std::uint8_t>(d));
            } else {
                out.push(source, target);
            }
        });
    }
}

// compare_whole_rows() built for processors with a population-count instruction.
template <bool Distances>
GENOGRAPH_POPCNT void compare_whole_with_popcnt(const Group& group, const Request& rq, std::size_t count,
                                                const CodeDistances& code_distance, const GroupSpan& span, bool upper,
                                                KeptPairs& out) {
    compare_whole_rows<Distances>(group, rq, count, code_distance, span, upper, out);
}

std::optional<RoutedEdges> grouped_tile_edges(const Prepared& prepared, bool keep_distances) {
    if (!grouped_tile_applies(prepared)) return std::nullopt;
    const Request& rq = prepared.request;
    const std::size_t n = rq.reference.count;
    const bool shared = rq.last - rq.first >= 4096 && pool::thread_count() > 1;
    std::optional<phase_timer::Phase> slicing(std::in_place, "slices");
    TileSlices slices = tile_slices(prepared, shared ? pool::thread_count() : 1);
    slicing.reset();
    expect_work(rq.last - rq.first);
    const std::uint64_t cutoff = rq.cutoff;
    const bool upper = rq.pairing == Pairing::upper;
    const bool codon = rq.metric == Metric::codon;
    [[maybe_unused]] const bool vectors = rq.isa != Isa::scalar;
    // Each slice row against every row of its run: the rows within the
    // cutoff that agree first on this block (not merely share its key) are
    // its neighbours, each found once.
    // Rows of several words: each slice row's planes against the entries
    // of its run, a vector step of several entries at a time, and the few
    // within the cutoff checked for the block that finds the pair.
    auto compare_words = [&](auto keep_distance, const GroupSpan& span, std::vector<std::uint32_t>& near,
                             KeptPairs& out) {
        const SliceBlock& where = slices.where[span.block];
        const Group& group = prepared.set->groups[where.group];
        const std::size_t size = group.rows.size(), b = where.block, words = group.words;
        const std::size_t count = prepared.set->codes.planes, chunks = words / count;
        const std::uint32_t* keys = group.keys.data() + b * size;
        const std::uint32_t* ids = group.ids.data() + b * size;
        const std::uint64_t* rows = group.entry_rows.data() + b * size;
        const std::size_t begin = run_begin(keys, span.first, keys[span.first]);
        std::uint64_t planes[max_entry_words];
        const EntryScan scan{group.entry_words.data(), planes, count, chunks, cutoff};
        near.resize(scan_chunk + 8);
        for (std::size_t x = span.first; x < span.last; ++x) {
            copy_entry(group, b * size + x, planes);
            const std::size_t local = ids[x];
            const auto source = static_cast<std::uint32_t>(rows[x]);
            for (std::size_t first = begin; first < span.end; first += scan_chunk) {
                const std::size_t last = std::min<std::size_t>(span.end, first + scan_chunk);
                const std::size_t found = near_entries(rq.isa, scan, b * size + first, b * size + last, near.data());
                for (std::size_t h = 0; h < found; ++h) {
                    const std::size_t k = first + near[h];
                    if (k == x || (upper && ids[k] < local) || !found_at(group, count, b * size + k, b, planes)) continue;
                    std::uint64_t d = 0;
                    if (codon || decltype(keep_distance)::value) {
                        std::uint64_t c[max_entry_words];
                        copy_entry(group, b * size + k, c);
                        if (codon) {
                            // The letters' distance, within the cutoff, bounds the codon distance from below.
                            d = codon_sum(planes, c, count, chunks, prepared.set->code_distance, cutoff);
                            if (d > cutoff) continue;
                        } else {
                            d = plane_distance(planes, c, count, chunks);
                        }
                    }
                    if constexpr (decltype(keep_distance)::value) {
                        out.push(source, static_cast<std::uint32_t>(rows[k]), static_cast<std::uint8_t>(d));
                    } else {
                        out.push(source, static_cast<std::uint32_t>(rows[k]));
                    }
                }
            }
        }
    };
    // A group without an index: its tile rows against all its rows.
    auto compare_whole = [&](auto keep_distance, const GroupSpan& span, KeptPairs& out) {
        const Group& group = prepared.set->groups[slices.where[span.block].group];
        constexpr bool distances = decltype(keep_distance)::value;
        if (group.stripes) {
            compare_whole_stripes<distances>(group, rq, span, upper, out);
        } else if (prepared.set->popcnt) {
            compare_whole_with_popcnt<distances>(group, rq, prepared.set->codes.planes, prepared.set->code_distance,
                                                 span, upper, out);
        } else {
            compare_whole_rows<distances>(group, rq, prepared.set->codes.planes, prepared.set->code_distance, span,
                                          upper, out);
        }
    };
    auto compare_keeping = [&](auto keep_distance) {
        return [&, keep_distance](const GroupSpan& span, std::vector<std::uint32_t>& near, KeptPairs& out) {
            const SliceBlock& where = slices.where[span.block];
            const Group& group = prepared.set->groups[where.group];
            if (where.block == whole_group) return compare_whole(keep_distance, span, out);
            if (group.words > 1) return compare_words(keep_distance, span, near, out);
            const std::size_t size = group.rows.size(), b = where.block;
            const std::uint32_t* keys = group.keys.data() + b * size;
            const std::uint32_t* ids = group.ids.data() + b * size;
            const std::uint64_t* words = group.entry_words.data() + b * size;
            // A group of all rows lists them in order: a row's place is its
            // index, with no look-up (at a random place) for each pair.
            const bool all_rows = size == n;
            const std::size_t begin = run_begin(keys, span.first, keys[span.first]);
            near.resize(scan_chunk + 8);
            for (std::size_t x = span.first; x < span.last; ++x) {
                const std::uint64_t row = words[x];
                const std::size_t local = ids[x];
                const auto source = static_cast<std::uint32_t>(all_rows ? local : group.rows[local]);
                auto keep = [&](std::size_t k) __attribute__((always_inline)) {
                    const std::uint64_t diff = row ^ words[k];
                    if (k == x || (diff & group.parts[b].mask) != 0) return;
                    const std::size_t id = ids[k];
                    if (upper && id < local) return;
                    for (std::size_t e = 0; e < b; ++e) {
                        if ((diff & group.parts[e].mask) == 0) return;
                    }
                    const auto target = static_cast<std::uint32_t>(all_rows ? id : group.rows[id]);
                    if constexpr (decltype(keep_distance)::value) {
                        out.push(source, target, static_cast<std::uint8_t>(std::popcount(diff)));
                    } else {
                        out.push(source, target);
                    }
                };
                for (std::size_t first = begin; first < span.end; first += scan_chunk) {
                    const std::size_t count = std::min(scan_chunk, span.end - first);
#if GENOGRAPH_X86
                    if (vectors) {
                        const std::size_t found = near_words(rq.isa, words + first, count, row, cutoff, near.data());
                        for (std::size_t h = 0; h < found; ++h) keep(first + near[h]);
                        continue;
                    }
#endif
                    for (std::size_t k = first; k < first + count; ++k) {
                        if (static_cast<std::uint64_t>(std::popcount(row ^ words[k])) <= cutoff) keep(k);
                    }
                }
            }
        };
    };
    std::optional<RoutedEdges> found(std::in_place);
    PairOutput output;
    output.upper = true;  // each pair (source, target) is an edge of its own
    output.distances = keep_distances ? &found->distances : nullptr;
    if (keep_distances) {
        found->edges = compare_in_groups<std::vector<std::uint32_t>>(n, slices.spans, shared,
                                                                     compare_keeping(std::true_type{}), [] {},
                                                                     nullptr, output);
    } else {
        found->edges = compare_in_groups<std::vector<std::uint32_t>>(n, slices.spans, shared,
                                                                     compare_keeping(std::false_type{}), [] {},
                                                                     nullptr, output);
    }
    finish_work(rq.last - rq.first);
    return found;
}

// Whether every group with rows in the self-mode row range has a flip index.
bool flip_tile_applies(const Prepared& prepared) {
    const Request& rq = prepared.request;
    if (rq.pairing == Pairing::query || prepared.mirrored || rq.last <= rq.first) return false;
    for (const Group& group : prepared.set->groups) {
        const auto [low, high] = ids_within(group, rq.first, rq.last);
        if (low != high && group.flip_index.empty()) return false;
    }
    return true;
}

// The pairs of a self-mode row range over flip-indexed groups, written in
// place: a first pass counts each row's neighbours (its look-ups alone,
// nothing stored), then each row's neighbours are looked up again, sorted
// in a buffer on the stack and written to the row's stretch of the result,
// with no list in between to fault in and copy.
RoutedEdges flip_tile_edges(const Prepared& prepared, bool keep_distances) {
    const Request& rq = prepared.request;
    const std::size_t first = rq.first, rows = rq.last - rq.first;
    const bool upper = rq.pairing == Pairing::upper;
    const std::vector<std::size_t> runs = row_runs(first, rq.last);
    std::vector<std::uint64_t> start(rows + 1, 0);
    pool::run(runs.size() - 1, [&](std::size_t k) {
        for (std::size_t q = runs[k]; q < runs[k + 1]; ++q) {
            const Group& group = prepared.set->groups[prepared.group_of[q - first]];
            const std::size_t local = prepared.local_of[q - first];
            const std::uint32_t* entries = group.flip_index.data();
            std::uint64_t count = 0;
            for_each_flip(group.packed[local], group.length, rq.cutoff, [&](std::uint64_t word, std::uint64_t) {
                const std::uint32_t entry = entries[word];
                count += entry != 0 && entry - 1 != local && (!upper || entry - 1 > local);
            });
            start[q - first + 1] = count;
        }
    });
    for (std::size_t v = 0; v < rows; ++v) start[v + 1] += start[v];
    RoutedEdges found;
    found.edges.count = static_cast<std::size_t>(start[rows]);
    if (found.edges.count == 0) return found;
    found.edges.pairs.reset(allocate_edge_pairs(found.edges.count));
    if (keep_distances) found.distances.resize(found.edges.count);
    EdgePair* pairs = found.edges.pairs.get();
    std::uint8_t* distances = keep_distances ? found.distances.data() : nullptr;
    run_rows(prepared, runs, [&](std::size_t) {
        return [&](std::size_t q) {
            const Group& group = prepared.set->groups[prepared.group_of[q - first]];
            const std::size_t local = prepared.local_of[q - first];
            const std::uint32_t* entries = group.flip_index.data();
            // Each neighbour as its row above its distance (1 or 2, in the
            // low byte), so that one sort of words orders both.
            std::array<std::uint64_t, most_flips> near;
            std::size_t count = 0;
            const std::uint64_t row = group.packed[local];
            // The flips in ascending order of their words, as the bit-flip
            // search's in-place writer takes them: a group's row ids follow
            // its rows' order, so rows numbered in the order of their words
            // come sorted and the sort only checks them.
            auto look_up = [&](std::uint64_t variant) __attribute__((always_inline)) {
                const std::uint32_t entry = entries[variant];
                const bool hit = entry != 0 && (!upper || entry - 1 > local);
                const auto distance = static_cast<std::uint64_t>(std::popcount(variant ^ row));
                return std::pair<bool, std::uint64_t>(
                    hit, static_cast<std::uint64_t>(group.rows[hit ? entry - 1 : 0]) << 8 | distance);
            };
            if (rq.cutoff == 1) {
                count = flips_in_word_order<std::uint64_t>(row, group.length, look_up, near.data());
                insertion_sort(near.data(), count);
            } else {
                count = pairs_in_word_order<std::uint64_t>(row, group.length, look_up, near.data());
                sort_unless_sorted(near.data(), count);
            }
            const std::uint64_t at = start[q - first];
            for (std::size_t k = 0; k < count; ++k) {
                pairs[at + k] = EdgePair{static_cast<std::int64_t>(q), static_cast<std::int64_t>(near[k] >> 8)};
            }
            if (distances != nullptr) {
                for (std::size_t k = 0; k < count; ++k) distances[at + k] = static_cast<std::uint8_t>(near[k]);
            }
        };
    });
    return found;
}

}  // namespace

std::optional<RoutedEdges> range_route_edges(const Prepared& prepared, bool keep_distances) {
    if (flip_tile_applies(prepared)) return flip_tile_edges(prepared, keep_distances);
    return grouped_tile_edges(prepared, keep_distances);
}

Found find_neighbors(const Prepared& prepared, bool keep_distances) {
    Found found;
    const std::size_t first = prepared.request.first;
    found.row_begin = row_runs(first, prepared.request.last);
    const std::size_t runs = found.row_begin.size() - 1;
    found.ids.resize(runs);
    if (keep_distances) found.distances.resize(runs);
    found.counts.assign(prepared.request.last - first, 0);
    scan_rows(prepared, found.row_begin, [&](std::size_t k, std::size_t q, const std::vector<Hit>& hits) {
        ChunkList<std::uint64_t>& ids = found.ids[k];
        for (const Hit& hit : hits) ids.push(hit.row);
        if (keep_distances) {
            ChunkList<std::uint32_t>& distances = found.distances[k];
            for (const Hit& hit : hits) distances.push(static_cast<std::uint32_t>(hit.distance));
        }
        found.counts[q - first] = hits.size();
    });
    for (const ChunkList<std::uint64_t>& ids : found.ids) found.total += ids.size();
    if (prepared.mirrored) mirror_counts(found);
    return found;
}

void write_found(Found& found, EdgePair* pairs, void* distances, std::size_t distance_bytes) {
    if (found.mirrored) {
        write_mirrored(found, pairs, distances, distance_bytes);
        return;
    }
    const std::size_t runs = found.ids.size();
    std::vector<std::uint64_t> start(runs + 1, 0);
    for (std::size_t k = 0; k < runs; ++k) start[k + 1] = start[k] + found.ids[k].size();
    const std::size_t first = found.row_begin.empty() ? 0 : found.row_begin[0];
    pool::run(runs, [&](std::size_t k) {
        std::uint64_t at = start[k];
        ChunkList<std::uint64_t>::Reader ids(found.ids[k]);
        for (std::size_t q = found.row_begin[k]; q < found.row_begin[k + 1]; ++q) {
            const std::uint64_t count = found.counts[q - first];
            for (std::uint64_t m = 0; m < count; ++m) {
                pairs[at + m] = EdgePair{static_cast<std::int64_t>(q), static_cast<std::int64_t>(ids.next())};
            }
            at += count;
        }
        found.ids[k].clear();
        if (distances == nullptr) return;
        at = start[k];
        found.distances[k].for_each_chunk([&](const std::uint32_t* d, std::size_t n) {
            switch (distance_bytes) {
                case 1: {
                    auto* out = static_cast<std::uint8_t*>(distances) + at;
                    for (std::size_t m = 0; m < n; ++m) out[m] = static_cast<std::uint8_t>(d[m]);
                    break;
                }
                case 2: {
                    auto* out = static_cast<std::uint16_t*>(distances) + at;
                    for (std::size_t m = 0; m < n; ++m) out[m] = static_cast<std::uint16_t>(d[m]);
                    break;
                }
                default: std::memcpy(static_cast<std::uint32_t*>(distances) + at, d, n * 4); break;
            }
            at += n;
        });
        found.distances[k].clear();
    });
}

void count_neighbors(const Prepared& prepared, std::int64_t* counts) {
    const std::size_t first = prepared.request.first, last = prepared.request.last;
    if (prepared.mirrored) {
        // Each pair j > i found counts for both rows.
        std::fill(counts, counts + (last - first), std::int64_t{0});
        scan_rows(prepared, row_runs(first, last), [&](std::size_t, std::size_t q, const std::vector<Hit>& hits) {
            std::atomic_ref<std::int64_t>(counts[q]).fetch_add(static_cast<std::int64_t>(hits.size()),
                                                               std::memory_order_relaxed);
            for (const Hit& hit : hits) {
                std::atomic_ref<std::int64_t>(counts[hit.row]).fetch_add(1, std::memory_order_relaxed);
            }
        });
        return;
    }
    scan_rows(prepared, row_runs(first, last), [&](std::size_t, std::size_t q, const std::vector<Hit>& hits) {
        counts[q - first] = static_cast<std::int64_t>(hits.size());
    });
}

void component_labels(const Prepared& prepared, std::int64_t* labels) {
    const std::size_t n = prepared.request.reference.count;
    ConcurrentForest forest(n);
    scan_rows(prepared, row_runs(prepared.request.first, prepared.request.last),
              [&](std::size_t, std::size_t q, const std::vector<Hit>& hits) {
                  for (const Hit& hit : hits) forest.unite(q, hit.row);
              });
    forest.write_roots(labels, n);
}

}  // namespace genograph::tile
