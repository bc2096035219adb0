// The bit-flip search: for 0/1 rows at cutoff 1 or 2, every one- and
// two-position flip of each row is looked up in a map of all rows instead of
// comparing all pairs. Pure C++.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/cpu.hpp"
#include "core/memory.hpp"
#include "core/placement.hpp"

namespace genograph {

// 0/1 rows packed into 64-bit words, so that a flip is one XOR. Rows longer
// than one word each have a position hash too (the XOR of one random word
// per set position), so that a flip updates the hash with one XOR; one-word
// rows are their own key and need none.
class BitRows {
public:
    // Every position 0.
    BitRows(std::size_t rows, std::size_t length);
    // Storage left unset, for a caller that clears each row (clear_row)
    // before it sets any of its positions: then the pages of the rows are
    // written first, and faulted in, by the threads that pack them.
    struct Unset {};
    BitRows(std::size_t rows, std::size_t length, Unset);

    // Sets every position of row r to 0.
    void clear_row(std::size_t r) noexcept {
        std::fill_n(bits_.data() + r * words_, words_, std::uint64_t{0});
        if (words_ > 1) hashes_[r] = 0;
    }

    // Sets position c of row r to 1 (each position at most once).
    void set(std::size_t r, std::size_t c) noexcept {
        bits_[r * words_ + c / 64] |= std::uint64_t{1} << (c % 64);
        if (words_ > 1) hashes_[r] ^= position_keys_[c];
    }

    // Sets the positions 64 * w + b of row r for the bits b of `bits` (none
    // of them set before, none at or past the row length).
    void set_word(std::size_t r, std::size_t w, std::uint64_t bits) noexcept {
        bits_[r * words_ + w] |= bits;
        if (words_ > 1) {
            for (; bits != 0; bits &= bits - 1) hashes_[r] ^= position_keys_[64 * w + static_cast<std::size_t>(std::countr_zero(bits))];
        }
    }

    // The rows' words where each row is one word (words() == 1), for a
    // caller that writes each row whole instead of clearing and setting it.
    std::uint64_t* one_word_rows() noexcept { return bits_.data(); }

    std::size_t rows() const noexcept { return rows_; }
    std::size_t length() const noexcept { return length_; }
    std::size_t words() const noexcept { return words_; }
    const std::uint64_t* row(std::size_t r) const noexcept { return bits_.data() + r * words_; }
    std::uint64_t hash(std::size_t r) const noexcept { return hashes_[r]; }  // rows of more than one word
    std::uint64_t position_key(std::size_t c) const noexcept { return position_keys_[c]; }

private:
    std::size_t rows_;
    std::size_t length_;
    std::size_t words_;
    LargeVector<std::uint64_t> bits_;
    LargeVector<std::uint64_t> hashes_;
    std::vector<std::uint64_t> position_keys_;
};

// How rows of at most 64 positions are searched. Every way gives the same
// edges; `automatic` picks the one expected to be fastest for the rows, and
// the others are there to be checked against each other.
enum class FlipSearch {
    automatic,
    word_table,  // every flip looked up in a hash table of the row words
    word_index,  // every flip looked up in a table indexed by the word (rows of at most 24 positions),
                 // each pair found from both rows and written in place where the rows are distinct
    blocks,      // rows compared within groups that agree on a block of positions
};

// The sorted directed edges for cutoff 1 or 2: (i, j) and (j, i) for every
// i < j with 1 <= d(i, j) <= cutoff where no row after j has row j's bits.
// Rows of at most 64 positions are searched by `method` (where it applies;
// else by the word table) with the inner loops of `isa` (which the processor
// must support). Longer rows are compared as by the Hamming kernel
// (long_rows.hpp) under `automatic` (where that is expected to cost less
// than looking up every flip) and `blocks` (by blocks wherever a block fits
// a word), else every flip is looked up by a position hash.
EdgeStorage bitflip_edges(const BitRows& rows, std::uint64_t cutoff, Isa isa = best_isa(),
                          FlipSearch method = FlipSearch::automatic);

// The edges of bitflip_edges() for distinct one-word rows of at most 24
// positions (WordIndex::fits), by a table indexed by the word: each row's
// flips are looked up (one XOR and one load each) once to count its
// neighbours and again to write them, sorted on the stack, straight to the
// row's stretch of the result, with no lists in between and no placement.
// Each pair is found from both of its rows, which costs less than finding
// it once and mirroring it. Where the words ascend with the positions in
// reverse order but not as they are, the rows are searched with their
// positions reversed (the same distances). Nothing when two rows are equal:
// the table holds only one of them. The table has 2^L entries: for dense
// sets.
std::optional<EdgeStorage> distinct_word_edges(const BitRows& rows, std::uint64_t cutoff);

// distinct_word_edges() where it is expected to be the fastest search of
// these rows, else nothing: rows of one word that WordIndex::suits, at
// cutoff 2 only where their words ascend (a hypercube built in order, rows
// sorted by genotype), which leaves each row's 2^L-table look-ups in order
// and its neighbours found sorted. Rows in another order need each row's
// few hundred neighbours sorted, where the block searches cost less (a
// shuffled 2^20 cube: 0.76x, a shuffled quarter of it 0.71x for the Hamming
// search's). Nothing too when two rows are equal.
std::optional<EdgeStorage> dense_word_edges(const BitRows& rows, std::uint64_t cutoff);

}  // namespace genograph
