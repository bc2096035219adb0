// Conversion of the arguments of the `_search` functions into what the tile
// search reads. Each function returns an empty optional (or false) with a
// Python exception set when the argument is refused.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/memory.hpp"
#include "core/pair_components.hpp"
#include "python/python.hpp"
#include "search/codon/codon_table.hpp"
#include "search/tile/tile_search.hpp"

namespace genograph {

// Sequences as a 1-D C-contiguous uint8 array (kept referenced for the
// call) and a copy of their N + 1 ascending offsets into it.
struct SequenceArrays {
    OwnedRef data_array;
    const std::uint8_t* data = nullptr;
    std::size_t data_size = 0;
    LargeVector<std::int64_t> offsets;
    std::size_t count() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// `what` names the pair in error texts ("data" or "reference").
std::optional<SequenceArrays> convert_sequences(PyObject* data, PyObject* offsets, const char* what);

// The `reference` argument: None (nothing) or a (data, offsets) tuple.
// Sets `given` to whether it was a tuple.
std::optional<SequenceArrays> convert_reference(PyObject* reference, bool& given);

// None (nothing, `given` false) or a 1-D int64 array of `count` labels.
std::optional<LargeVector<std::int64_t>> convert_labels(PyObject* labels, std::size_t count, const char* name,
                                                        bool& given);

// An int >= 0 (anything with __index__, bool excepted) up to 2**64 - 1.
std::optional<std::uint64_t> convert_count(PyObject* value, const char* name);

// "hamming" or "codon".
std::optional<tile::Metric> convert_metric(PyObject* metric);

// None (all of [0, rows)) or a pair (start, stop) with 0 <= start <= stop <= rows.
std::optional<std::pair<std::size_t, std::size_t>> convert_row_range(PyObject* range, std::size_t rows);

// Any object, by its truth value.
std::optional<bool> convert_flag(PyObject* flag);

// None or a callable.
bool check_progress(PyObject* progress);

// For codon sequences: a ValueError naming the first byte of a row that is
// no amino-acid letter, in `what` ("data" or "reference"); true when all are.
bool check_letters(const SequenceArrays& sequences, const DistanceTable& table, const char* what);

// A new 1-D NumPy array of `count` elements of `type_number`, data left unset.
OwnedRef new_array(int type_number, std::size_t count);

// A 1-D int64 array of row numbers, of any stride, as the column it is
// (read in place: the caller keeps the array referenced) and its length.
std::optional<std::pair<RowColumn, std::size_t>> convert_row_column(PyObject* column, const char* name);

}  // namespace genograph
