// What the two block searches over rows of several words share: the bit
// planes of plane_blocks.cpp and the bytes of byte_blocks.cpp. Both compare
// a row-major copy of the rows, a row being `chunks` chunks of `planes`
// words, and count per chunk the bits that mark a differing position: the
// OR over planes of the XOR of the two rows, or for bytes (one plane) the
// high bit of each byte of the XOR that is not zero. What they keep of a
// pair within the cutoff depends on how their blocks lie in the words, and
// stays with each. Pure C++.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/cpu.hpp"
#include "core/isa.hpp"
#include "core/memory.hpp"
#include "core/placement.hpp"
#include "core/pool.hpp"
#include "search/block_pairs.hpp"
#include "search/hamming/byte_candidates.hpp"

namespace genograph {

// Rows of up to this many chunks have a pair's differing positions kept on
// the stack by the compares; longer ones in the thread's scratch.
constexpr std::size_t stack_span_chunks = 64;

// The rows in row-major order: word (c, k) of row r at
// words[r * stride + c * planes + k], stride = chunks * planes. On the heap,
// not on pages mapped for it: a copy of a few MiB then reuses the heap's
// pages from call to call instead of faulting in fresh ones (20,000 rows
// of 50 letters: 0.5 -> 0.1 ms at one thread, the whole call 0.85x at 15).
struct RowWords {
    std::size_t planes = 0;
    std::size_t chunks = 0;
    std::size_t stride = 0;
    std::vector<std::uint64_t, UnsetAllocator<std::uint64_t>> words;
    const std::uint64_t* row(std::size_t r) const noexcept { return words.data() + r * stride; }
};

// Fills the copy of the rows, copy_row(r) writing row r's words, in runs of
// rows on the pool when `shared`: the pages of the fresh copy are faulted
// in by all threads.
template <class CopyRow>
void copy_rows(std::size_t rows, bool shared, const CopyRow& copy_row) {
    const std::size_t runs = shared ? 4 * pool::thread_count() : 1;
    pool::run(runs, [&](std::size_t k) {
        for (std::size_t r = rows * k / runs; r < rows * (k + 1) / runs; ++r) copy_row(r);
    });
}

// Buffers of one thread's compares, kept from span to span: the span's rows
// copied together, and the candidates of one row.
struct SpanScratch {
    std::vector<std::uint64_t> rows;
    std::vector<std::uint32_t> hits;
    std::vector<std::uint64_t> marks;   // of each hit, where a scanner gives them
    std::vector<std::uint64_t> differ;  // a pair's marks, for rows past stack_span_chunks
};

// Copies the rows of the span's group `g` (rows of `stride` words in `w`)
// together into the scratch, from the span's first row to the group's end,
// and sizes its hits (and marks) for a row's candidates; returns where the
// span's first row begins.
inline const std::uint64_t* gather_span_rows(const RowWords& w, const KeyGroups& g, const GroupSpan& span,
                                             std::size_t stride, SpanScratch& scratch, bool marks = false) {
    std::vector<std::uint64_t>& local = scratch.rows;
    local.resize(std::max(local.size(), (span.end - span.first) * stride));
    scratch.hits.resize(std::max(scratch.hits.size(), std::size_t{span.end} - span.first));
    if (marks) scratch.marks.resize(std::max(scratch.marks.size(), std::size_t{span.end} - span.first));
    for (std::size_t x = span.first; x < span.end; ++x) {
        std::copy_n(w.row(g.rows[x]), stride, local.data() + (x - span.first) * stride);
    }
    return local.data();
}

// The layout of a row, fixed at compile time for the common shapes (the
// compare loops then unroll), else read at run time.
template <std::size_t Planes, std::size_t Chunks>
struct FixedShape {
    static constexpr std::size_t planes() { return Planes; }
    static constexpr std::size_t chunks() { return Chunks; }
};

struct AnyShape {
    std::size_t plane_count, chunk_count;
    std::size_t planes() const { return plane_count; }
    std::size_t chunks() const { return chunk_count; }
};

// Calls compare(shape) for rows of `Planes` planes and `chunks` chunks if
// that shape is one of the fixed ones; returns whether it was.
template <std::size_t Planes, class Compare>
__attribute__((always_inline)) inline bool with_fixed_chunks(std::size_t chunks, const Compare& compare) {
    switch (chunks) {
        case 1: compare(FixedShape<Planes, 1>{}); return true;
        case 2: compare(FixedShape<Planes, 2>{}); return true;
        case 3: compare(FixedShape<Planes, 3>{}); return true;
        case 4: compare(FixedShape<Planes, 4>{}); return true;
        default: return false;
    }
}

// Calls compare(shape) with the shape of rows of `planes` planes (at most
// MaxPlanes) of `chunks` chunks: fixed for one or two planes of up to four
// chunks, as in most calls, else read at run time.
template <std::size_t MaxPlanes, class Compare>
__attribute__((always_inline)) inline void with_row_shape(std::size_t planes, std::size_t chunks,
                                                          const Compare& compare) {
    if (planes == 1 && with_fixed_chunks<1>(chunks, compare)) return;
    if constexpr (MaxPlanes >= 2) {
        if (planes == 2 && with_fixed_chunks<2>(chunks, compare)) return;
    }
    compare(AnyShape{planes, chunks});
}

// The marks of the positions where rows a and b differ, chunk by chunk,
// into `differ` (mark(z) of the OR over planes z of the XOR); returns their
// count. Popcnt: the POPCNT instruction is there (the caller is built for
// it), else the portable count.
template <bool Popcnt, class Shape, class Mark>
__attribute__((always_inline)) inline std::uint64_t differing(const Shape& shape, const std::uint64_t* a,
                                                              const std::uint64_t* b, std::uint64_t* differ,
                                                              const Mark& mark) {
    std::uint64_t d = 0;
    for (std::size_t c = 0; c < shape.chunks(); ++c) {
        std::uint64_t z = 0;
        for (std::size_t k = 0; k < shape.planes(); ++k) z |= a[c * shape.planes() + k] ^ b[c * shape.planes() + k];
        const std::uint64_t m = mark(z);
        differ[c] = m;
        if constexpr (Popcnt) {
            d += static_cast<std::uint64_t>(__builtin_popcountll(m));
        } else {
            d += static_cast<std::uint64_t>(std::popcount(m));
        }
    }
    return d;
}

// Compares the rows of the span's group `g` (rows of `shape` in `w`), each
// row x of [first, last) with the rows after it up to the group's end, and
// calls keep(row x, row y, d, differ) for every pair within the cutoff,
// with d its distance and differ[0, chunks) its marks (differ[chunks] is 0,
// for a block that ends at the last chunk). The span's rows are first
// copied together, so that the scans read one stretch of memory. Rows of a
// group are often close, so whether a pair is within the cutoff is as
// likely as not: the candidates are listed without a branch on it (every y
// written, the count moved on only for a hit), and the marks taken again
// for the hits alone. Rows of bytes (one plane, marked by their nonzero
// bytes) may have the candidates listed by a vector scanner instead.
template <bool Popcnt, class Shape, class Mark, class Keep>
__attribute__((always_inline)) inline void compare_span(const Shape& shape, const RowWords& w, const KeyGroups& g,
                                                        const GroupSpan& span, std::uint64_t cutoff,
                                                        SpanScratch& scratch, const Mark& mark, const Keep& keep,
                                                        ByteCandidates candidates = nullptr) {
    const std::size_t stride = shape.planes() * shape.chunks();
    const std::uint64_t* const local = gather_span_rows(w, g, span, stride, scratch);
    std::vector<std::uint32_t>& hits = scratch.hits;
    auto row = [&](std::size_t x) { return local + (x - span.first) * stride; };
    std::uint64_t on_stack[stack_span_chunks + 1];
    std::uint64_t* differ = on_stack;
    if (shape.chunks() > stack_span_chunks) {
        scratch.differ.resize(shape.chunks() + 1);
        differ = scratch.differ.data();
    }
    differ[shape.chunks()] = 0;
    // Query rows (a span before `from`) are compared with the reference
    // rows from `from` on, other rows with the rows after them: a loop of
    // each, so that the second keeps its own code.
    auto compare_rows = [&](auto cross) __attribute__((always_inline)) {
        for (std::size_t x = span.first; x < span.last; ++x) {
            const std::uint64_t* a = row(x);
            const std::size_t start = decltype(cross)::value ? std::size_t{span.from} : x + 1;
            std::size_t found = 0;
            if (candidates != nullptr) {
                found = start < span.end ? candidates(a, row(start), span.end - start, stride, cutoff,
                                                      static_cast<std::uint32_t>(start), hits.data())
                                         : 0;
            } else {
                for (std::size_t y = start; y < span.end; ++y) {
                    hits[found] = static_cast<std::uint32_t>(y);
                    found += differing<Popcnt>(shape, a, row(y), differ, mark) <= cutoff;
                }
            }
            for (std::size_t h = 0; h < found; ++h) {
                const std::size_t y = hits[h];
                const std::uint64_t d = differing<Popcnt>(shape, a, row(y), differ, mark);
                keep(g.rows[x], g.rows[y], d, differ);
            }
        }
    };
    if (span.from > span.first) {
        compare_rows(std::true_type{});
    } else {
        compare_rows(std::false_type{});
    }
}

// The compare of one span as each instruction set runs it: the search's
// compare<Popcnt> inlined into a function built with the POPCNT instruction
// (both vector sets have it) and into one built without. Everything that
// compare<true> calls must be inlined into it, the lambdas it hands to
// with_row_shape() and compare_span() included (so they are always_inline
// too): a function left out of line is built for the baseline, and counts
// bits by a library call instead of the instruction.
template <class Search>
void compare_span_portable(const Search& search, const GroupSpan& span, SpanScratch& scratch, KeptPairs& out) {
    search.template compare<false>(span, scratch, out);
}

template <class Search>
GENOGRAPH_POPCNT void compare_span_popcnt(const Search& search, const GroupSpan& span, SpanScratch& scratch,
                                          KeptPairs& out) {
    search.template compare<true>(span, scratch, out);
}

// compare_in_groups() over the spans of `groupings` (those of the search),
// search.compare<Popcnt>(span, scratch, out) keeping a span's pairs, with
// the POPCNT instruction unless `isa` is the scalar one, placed as `output`
// asks.
template <class Search, class Done>
EdgeStorage compare_spans(const Search& search, std::size_t rows, std::vector<KeyGroups>& groupings, bool shared,
                          Isa isa, const Done& done, const std::uint8_t* dropped = nullptr,
                          const PairOutput& output = {}) {
    const auto compare = isa == Isa::scalar ? compare_span_portable<Search> : compare_span_popcnt<Search>;
    return compare_in_groups<SpanScratch>(
        rows, groupings, shared,
        [&](const GroupSpan& span, SpanScratch& scratch, KeptPairs& out) { compare(search, span, scratch, out); }, done,
        dropped, output);
}

}  // namespace genograph
