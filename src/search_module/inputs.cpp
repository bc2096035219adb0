/*
 * Turns the Python arguments of a call into checked C++ values and makes the NumPy arrays for
 * results. Failure is reported through the return value (an empty optional, null or false) with a
 * Python error already set, so the caller must stop and hold the interpreter lock throughout.
 * Offsets and labels are copied, while sequence bytes and row columns are read in place from the
 * caller's arrays. Arrays go through one type and shape check first, and the letter check relies
 * on offsets that the sequence conversion has already bounded.
 */
#include "search_module/inputs.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "python/numpy_api.hpp"

namespace genograph {
namespace {

// A 1-D NumPy array whose dtype is equivalent to `type_number`, or a
// TypeError naming the argument.
PyArrayObject* one_dimensional(PyObject* object, int type_number, const char* name, const char* dtype) {
    // The NumPy API must be loaded before PyArray_Type or any PyArray_ call is used, so this comes
    // first.
    ensure_numpy_api();
    bool fits = PyObject_TypeCheck(object, &PyArray_Type);
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (fits) {
        PyArray_Descr* wanted = PyArray_DescrFromType(type_number);
        if (wanted == nullptr) return nullptr;
        // Equivalence rather than equal type numbers: two C integer types of the same width both
        // pass, but a byte-swapped array does not.
        fits = PyArray_NDIM(array) == 1 && PyArray_EquivTypes(PyArray_DESCR(array), wanted);
        Py_DECREF(wanted);
    }
    if (!fits) {
        PyErr_Format(PyExc_TypeError, "%s must be a 1-D numpy.ndarray of dtype %s", name, dtype);
        return nullptr;
    }
    // Borrowed: no reference is added, so the pointer is good only while the caller's object
    // lives.
    return array;
}

// The int64 elements of a 1-D array, whatever its stride. Large copies
// (the offsets of millions of rows) are mapped pages, huge where they can
// be, rather than heap pages faulted and zeroed one by one before the copy.
LargeVector<std::int64_t> copy_int64(PyArrayObject* array) {
    const auto count = static_cast<std::size_t>(PyArray_DIMS(array)[0]);
    const npy_intp stride = PyArray_STRIDES(array)[0];
    const char* at = static_cast<const char*>(PyArray_DATA(array));
    LargeVector<std::int64_t> values(count);
    // Contiguous (the usual case): one copy, which may be unaligned.
    if (stride == 8) {
        // An empty array is skipped because memcpy must not be given a null pointer, even for zero
        // bytes.
        if (count != 0) std::memcpy(values.data(), at, count * 8);
        return values;
    }
    // The index is made signed before multiplying because a reversed view has a negative stride.
    // With stride 16 (every second element), element 3 is read at byte 48. memcpy also copes with
    // unaligned elements.
    for (std::size_t k = 0; k < count; ++k) std::memcpy(&values[k], at + static_cast<npy_intp>(k) * stride, 8);
    return values;
}

}  // namespace

// Accepts the arrays only if each row lies inside the data: the first offset is not negative, none
// decreases, and the last is at most the data size. For 10 bytes, offsets 0, 4, 4, 10 pass and
// give rows of 4, 0 and 6 bytes. Bytes before the first offset or after the last belong to no row.
std::optional<SequenceArrays> convert_sequences(PyObject* data, PyObject* offsets, const char* what) {
    const std::string data_name = std::string(what) + " data";
    const std::string offsets_name = std::string(what) + " offsets";
    PyArrayObject* bytes = one_dimensional(data, NPY_UBYTE, data_name.c_str(), "uint8");
    if (bytes == nullptr) return std::nullopt;
    const auto size = static_cast<std::size_t>(PyArray_DIMS(bytes)[0]);
    // With at most one element the stride is never used to step, so its value does not matter.
    if (size > 1 && PyArray_STRIDES(bytes)[0] != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", data_name.c_str());
        return std::nullopt;
    }
    PyArrayObject* bounds = one_dimensional(offsets, NPY_INT64, offsets_name.c_str(), "int64");
    if (bounds == nullptr) return std::nullopt;
    SequenceArrays sequences;
    // A C++ exception must not cross into the interpreter, so a failed allocation becomes a
    // MemoryError here.
    try {
        sequences.offsets = copy_int64(bounds);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return std::nullopt;
    }
    // The checks read the copy, so the offsets checked are the ones used later, even if the caller
    // changes the array.
    const LargeVector<std::int64_t>& at = sequences.offsets;
    if (at.empty()) {
        PyErr_Format(PyExc_ValueError, "%s must hold N + 1 offsets, at least one", offsets_name.c_str());
        return std::nullopt;
    }
    if (at[0] < 0) {
        PyErr_Format(PyExc_ValueError, "%s must not be negative (offset 0 is %lld)", offsets_name.c_str(),
                     static_cast<long long>(at[0]));
        return std::nullopt;
    }
    for (std::size_t k = 1; k < at.size(); ++k) {
        if (at[k] < at[k - 1]) {
            PyErr_Format(PyExc_ValueError, "%s must be ascending (offset %zu is %lld, offset %zu is %lld)",
                         offsets_name.c_str(), k - 1, static_cast<long long>(at[k - 1]), k,
                         static_cast<long long>(at[k]));
            return std::nullopt;
        }
    }
    // The cast is lossless: the offsets start at zero or more and never decrease.
    if (static_cast<std::uint64_t>(at.back()) > size) {
        PyErr_Format(PyExc_ValueError, "%s end at %lld, past the %zu bytes of %s", offsets_name.c_str(),
                     static_cast<long long>(at.back()), size, data_name.c_str());
        return std::nullopt;
    }
    // The bytes are not copied; this reference keeps the array alive for as long as the data
    // pointer is used.
    sequences.data_array = OwnedRef::borrow(data);
    sequences.data = static_cast<const std::uint8_t*>(PyArray_DATA(bytes));
    sequences.data_size = size;
    return sequences;
}

// `given` tells an absent reference from one with no rows. It is set before the conversion, so it
// can be true on failure too: test the result first.
std::optional<SequenceArrays> convert_reference(PyObject* reference, bool& given) {
    given = false;
    if (reference == nullptr || reference == Py_None) return SequenceArrays{};
    if (!PyTuple_Check(reference) || PyTuple_Size(reference) != 2) {
        PyErr_SetString(PyExc_TypeError, "reference must be None or a (data, offsets) tuple");
        return std::nullopt;
    }
    given = true;
    return convert_sequences(PyTuple_GetItem(reference, 0), PyTuple_GetItem(reference, 1), "reference");
}

// With no labels the result is an empty vector and `given` is false, which differs from a failure,
// an empty optional.
std::optional<LargeVector<std::int64_t>> convert_labels(PyObject* labels, std::size_t count, const char* name,
                                                        bool& given) {
    given = false;
    if (labels == nullptr || labels == Py_None) return LargeVector<std::int64_t>{};
    PyArrayObject* array = one_dimensional(labels, NPY_INT64, name, "int64");
    if (array == nullptr) return std::nullopt;
    if (static_cast<std::size_t>(PyArray_DIMS(array)[0]) != count) {
        PyErr_Format(PyExc_ValueError, "%s must hold one label per sequence: %zu expected, %zd given", name, count,
                     static_cast<Py_ssize_t>(PyArray_DIMS(array)[0]));
        return std::nullopt;
    }
    given = true;
    try {
        return copy_int64(array);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return std::nullopt;
    }
}

std::optional<std::uint64_t> convert_count(PyObject* value, const char* name) {
    // bool is a subclass of int and would pass PyNumber_Index, so it is refused by name.
    if (PyBool_Check(value) || PyFloat_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int", name);
        return std::nullopt;
    }
    OwnedRef index = OwnedRef::steal(PyNumber_Index(value));
    if (!index) {
        // Only a TypeError is reworded; another exception raised by the object's own __index__
        // reaches the caller unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be an int", name);
        }
        return std::nullopt;
    }
    OwnedRef zero = OwnedRef::steal(PyLong_FromLong(0));
    if (!zero) return std::nullopt;
    // Tested before the conversion, which raises the same OverflowError for negative and too large
    // values, so that each gets its own message.
    const int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
    if (negative < 0) return std::nullopt;
    if (negative) {
        PyErr_Format(PyExc_ValueError, "%s must be >= 0", name);
        return std::nullopt;
    }
    const unsigned long long read = PyLong_AsUnsignedLongLong(index.get());
    // The error return equals the valid value 2**64 - 1, so only a pending error marks a failure.
    if (read == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must be below 2**64", name);
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(read);
}

std::optional<tile::Metric> convert_metric(PyObject* metric) {
    if (metric == nullptr) return tile::Metric::hamming;
    if (!PyUnicode_Check(metric)) {
        PyErr_SetString(PyExc_TypeError, "metric must be a str: 'hamming' or 'codon'");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(metric, &size);
    if (text == nullptr) return std::nullopt;
    // Built with the length, so a name with an embedded null character does not match by its
    // prefix.
    const std::string name(text, static_cast<std::size_t>(size));
    if (name == "hamming") return tile::Metric::hamming;
    if (name == "codon") return tile::Metric::codon;
    PyErr_Format(PyExc_ValueError, "unknown metric %R: expected 'hamming' or 'codon'", metric);
    return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> convert_row_range(PyObject* range, std::size_t rows) {
    if (range == nullptr || range == Py_None) return std::pair<std::size_t, std::size_t>{0, rows};
    // A two-character str is also a sequence of size 2, hence the separate test.
    if (PyUnicode_Check(range) || !PySequence_Check(range) || PySequence_Size(range) != 2) {
        // PySequence_Size may have failed and left its own error, which is dropped for this one.
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "row_range must be None or a pair (start, stop)");
        return std::nullopt;
    }
    std::uint64_t bounds[2];
    for (Py_ssize_t k = 0; k < 2; ++k) {
        OwnedRef item = OwnedRef::steal(PySequence_GetItem(range, k));
        if (!item) return std::nullopt;
        std::optional<std::uint64_t> value = convert_count(item.get(), k == 0 ? "row_range start" : "row_range stop");
        if (!value) return std::nullopt;
        bounds[k] = *value;
    }
    // start == stop is allowed and gives an empty range, even at the end: (3, 3) of 3 rows passes.
    if (bounds[0] > bounds[1] || bounds[1] > rows) {
        PyErr_Format(PyExc_ValueError, "row_range (%llu, %llu) is not within [0, %zu] with start <= stop",
                     static_cast<unsigned long long>(bounds[0]), static_cast<unsigned long long>(bounds[1]), rows);
        return std::nullopt;
    }
    return std::pair<std::size_t, std::size_t>{bounds[0], bounds[1]};
}

// Takes any object by its truth value; a failure means that its truth test raised.
std::optional<bool> convert_flag(PyObject* flag) {
    const int truth = PyObject_IsTrue(flag);
    if (truth < 0) return std::nullopt;
    return truth != 0;
}

bool check_progress(PyObject* progress) {
    if (progress == nullptr || progress == Py_None || PyCallable_Check(progress)) return true;
    PyErr_SetString(PyExc_TypeError, "progress must be None or a callable progress(done, total)");
    return false;
}

bool check_letters(const SequenceArrays& sequences, const DistanceTable& table, const char* what) {
    // Must come first: an absent reference has no offsets, and front() and back() need at least
    // one.
    if (sequences.count() == 0) return true;
    const std::size_t begin = static_cast<std::size_t>(sequences.offsets.front());
    const std::size_t end = static_cast<std::size_t>(sequences.offsets.back());
    const std::size_t bad = begin + first_non_letter(sequences.data + begin, end - begin, table);
    if (bad == end) return true;
    // The row holding it: the last row starting at or before it.
    const auto& at = sequences.offsets;
    // With offsets 0, 4, 4, 10 and the bad byte at 4, the first start past 4 is none of the three,
    // so the result is row 2, position 0; the empty row 1 is passed over.
    const auto row = static_cast<std::size_t>(
        std::upper_bound(at.begin(), at.end() - 1, static_cast<std::int64_t>(bad)) - at.begin() - 1);
    const unsigned value = sequences.data[bad];
    char shown[8];
    // Only visible ASCII is also shown as a character: 42 reads "42 '*'", while a space or a byte
    // above 126 appears as its number alone.
    if (value >= 0x21 && value < 0x7F) {
        std::snprintf(shown, sizeof shown, " '%c'", static_cast<char>(value));
    } else {
        shown[0] = '\0';
    }
    PyErr_Format(PyExc_ValueError,
                 "%s sequence %zu holds the byte %u%s at position %zu, which is no amino-acid letter", what, row,
                 value, shown, bad - static_cast<std::size_t>(at[row]));
    return false;
}

// Nothing is copied and no reference is taken: the result points into the caller's array, which
// must outlive it, and its elements are a stride in bytes apart.
std::optional<std::pair<RowColumn, std::size_t>> convert_row_column(PyObject* column, const char* name) {
    PyArrayObject* array = one_dimensional(column, NPY_INT64, name, "int64");
    if (array == nullptr) return std::nullopt;
    RowColumn rows{static_cast<const char*>(PyArray_DATA(array)), PyArray_STRIDES(array)[0]};
    return std::pair{rows, static_cast<std::size_t>(PyArray_DIMS(array)[0])};
}

// The elements are uninitialized, so the caller must write all of them before handing the array
// out. An empty result means that a Python error is set.
OwnedRef new_array(int type_number, std::size_t count) {
    ensure_numpy_api();
    PyArray_Descr* descr = PyArray_DescrFromType(type_number);
    if (descr == nullptr) return OwnedRef();
    npy_intp dims[1] = {static_cast<npy_intp>(count)};
    // Takes over the descriptor reference, also on failure.
    return OwnedRef::steal(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, nullptr, 0, nullptr));
}

}  // namespace genograph
