/*
 * Binds the arguments of a fast call to parameter slots, then turns the Python object in a slot
 * into the C++ value a kernel takes: an array view with a shared borrow, a genotype list or a
 * 64-bit cutoff. The slots hold borrowed references, so they are good only while the caller's
 * arguments live. A converter that fails leaves a Python exception pending, and add_argument_note
 * works on that exception to say which argument it came from. Looked-up names and the sequence
 * class are cached in function-local statics, which rely on the interpreter lock.
 */
#include "python/arguments.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "python/python.hpp"

namespace genograph {
namespace {

// collections.abc.Sequence, imported on first need and kept for the process.
PyTypeObject* sequence_class() {
    static PyObject* sequence = nullptr;
    if (sequence == nullptr) {
        OwnedRef abc = OwnedRef::steal(PyImport_ImportModule("collections.abc"));
        // A failed lookup is not stored, so the next call tries the import again.
        if (!abc) return nullptr;
        PyObject* found = PyObject_GetAttrString(abc.get(), "Sequence");
        if (found == nullptr) return nullptr;
        // The result is cast to PyTypeObject below, which is valid only for a class.
        if (!PyType_Check(found)) {
            Py_DECREF(found);
            PyErr_SetString(PyExc_TypeError, "collections.abc.Sequence is not a class");
            return nullptr;
        }
        // The import may have let another thread store it first; keep one.
        if (sequence == nullptr) sequence = found; else Py_DECREF(found);
    }
    return reinterpret_cast<PyTypeObject*>(sequence);
}

// The names quoted and joined as Python's own binding lists them: 'a', 'a'
// and 'b', or 'a', 'b', and 'c'.
std::string join_quoted(const std::vector<const char*>& names) {
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) text += names.size() == 2 ? " and " : (k + 1 == names.size() ? ", and " : ", ");
        text += "'";
        text += names[k];
        text += "'";
    }
    return text;
}

// Reserving is only a hint: a length that lies must not fail the call.
template <class Vector>
void reserve_hint(Vector& vector, std::size_t count) {
    // reserve throws length_error above max_size() and bad_alloc when memory runs out. Either way
    // the vector is unchanged and simply grows as items arrive.
    try {
        vector.reserve(count);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

}  // namespace

void raise_type_mismatch(PyObject* object, PyTypeObject* expected) {
    OwnedRef expected_name = OwnedRef::steal(PyType_GetQualName(expected));
    // When the name cannot be read, the exception from that lookup stays pending in place of the
    // TypeError, so the caller still finds an error set.
    if (!expected_name) return;
    if (object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%U'", expected_name.get());
        return;
    }
    OwnedRef type_name = OwnedRef::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!type_name) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%U'", type_name.get(), expected_name.get());
}

PyObject* interned(const char* text) {
    // A handful of names, each kept for the life of the process.
    static std::vector<std::pair<const char*, PyObject*>> names;
    for (const auto& [key, value] : names) {
        if (std::strcmp(key, text) == 0) return value;
    }
    PyObject* value = PyUnicode_InternFromString(text);
    // Only the pointer to the text is kept, so callers must pass text that lives as long as the
    // process, such as a string literal. The table keeps the reference to the value, and callers
    // must not release what they get.
    if (value != nullptr) names.emplace_back(text, value);
    return value;
}

bool bind_keywords(const KeywordSignature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots) {
    const auto positional = static_cast<Py_ssize_t>(signature.positional);
    // Refusing extra positional arguments first keeps the copy into the slots within its bounds.
    if (nargs > positional) {
        PyErr_Format(PyExc_TypeError, "%s takes %zd positional argument%s but %zd %s given", signature.qualified_name,
                     positional, positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    for (std::size_t p = 0; p < signature.count; ++p) slots[p] = nullptr;
    for (Py_ssize_t k = 0; k < nargs; ++k) slots[k] = args[k];

    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        if (key == nullptr) return false;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
        if (utf8 == nullptr) PyErr_Clear();  // an unreadable name names no parameter
        std::size_t matched = signature.count;
        for (std::size_t p = 0; utf8 != nullptr && p < signature.count; ++p) {
            // Comparing with the explicit size means that a keyword with an embedded null
            // character cannot match a parameter by its first part alone.
            if (std::string_view(utf8, static_cast<std::size_t>(size)) == signature.names[p]) matched = p;
        }
        if (matched == signature.count) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", signature.qualified_name, key);
            return false;
        }
        // The slot may have been filled by position, as in codon_neighbors(g, 1, cutoff=2).
        if (slots[matched] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", signature.qualified_name,
                         signature.names[matched]);
            return false;
        }
        // In a fast call the keyword values follow the positional ones, in the order of kwnames.
        // For codon_neighbors(g, cutoff=2), nargs is 1 and k is 0, so args[1] goes to slot 1.
        slots[matched] = args[nargs + k];
    }

    std::vector<const char*> missing;
    // Only the required parameters are checked; an optional one that was not given stays null for
    // the caller to handle.
    for (std::size_t p = 0; p < signature.required; ++p) {
        if (slots[p] == nullptr) missing.push_back(signature.names[p]);
    }
    if (!missing.empty()) {
        const std::string names = join_quoted(missing);
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", signature.qualified_name,
                     missing.size(), missing.size() == 1 ? "argument" : "arguments", names.c_str());
        return false;
    }
    return true;
}

std::optional<ArrayView> convert_array(PyObject* object) {
    // PyArray_Type and the other PyArray names are reached through NumPy's C API table, so it has
    // to be loaded before the first type check.
    ensure_numpy_api();
    if (!PyObject_TypeCheck(object, &PyArray_Type)) {
        raise_type_mismatch(object, &PyArray_Type);
        return std::nullopt;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != 2 || !PyArray_EquivTypes(PyArray_DESCR(array), ubyte_descr())) {
        raise_type_mismatch(object, &PyArray_Type);
        return std::nullopt;
    }
    const auto [begin, end] = array_data_range(array);
    Borrow borrow;
    try {
        borrow = Borrow::shared(begin, end);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return std::nullopt;
    }
    // An empty borrow means a conflict with another holder. It is thrown, not raised as a Python
    // error, and so passes by the argument note.
    if (!borrow) throw InternalFault("the array is already borrowed exclusively by another holder");
    return ArrayView(OwnedRef::borrow(object), std::move(borrow));
}

std::optional<GenotypeList> convert_genotypes(PyObject* object) {
    // A str is itself a sequence of str: without this check "ACGT" would be taken as four
    // genotypes of one letter.
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "genotypes must be a sequence of str, not a single str");
        return std::nullopt;
    }
    if (!PySequence_Check(object)) {
        // The class only supplies the name for the error text; the protocol check above has
        // already decided.
        PyTypeObject* sequence = sequence_class();
        if (sequence != nullptr) raise_type_mismatch(object, sequence);
        return std::nullopt;
    }
    const Py_ssize_t expected = PyObject_Size(object);
    // The length is used only for reserving, so an object that cannot tell its length is still
    // iterated.
    if (expected < 0) PyErr_Clear();

    try {
        GenotypeList list;
        if (expected > 0) reserve_hint(list.ends, static_cast<std::size_t>(expected));
        OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(object));
        if (!iterator) return std::nullopt;
        // Each item's reference is dropped at the end of its turn, so memory use does not grow
        // with the items a generator-like iterator creates.
        while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) {
            if (!PyUnicode_Check(item.get())) {
                raise_type_mismatch(item.get(), &PyUnicode_Type);
                return std::nullopt;
            }
            Py_ssize_t size = 0;
            // The UTF-8 buffer belongs to the str object, so the bytes must be copied while `item`
            // still holds it.
            const char* utf8 = PyUnicode_AsUTF8AndSize(item.get(), &size);
            if (utf8 == nullptr) return std::nullopt;
            if (list.ends.empty() && expected > 0) {
                // All genotypes should have the first one's length.
                reserve_hint(list.bytes, static_cast<std::size_t>(size) * static_cast<std::size_t>(expected));
            }
            list.bytes.insert(list.bytes.end(), utf8, utf8 + size);
            // Each end is the running total of bytes: "AC" and "GT" are stored as ACGT with ends 2
            // and 4.
            list.ends.push_back(list.bytes.size());
        }
        // PyIter_Next returns null both at the end and on an error; only the pending exception
        // tells a finished list from a broken one.
        if (PyErr_Occurred()) return std::nullopt;
        return list;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return std::nullopt;
    }
}

std::optional<std::uint64_t> convert_cutoff(PyObject* object) {
    unsigned long long value;
    if (PyLong_Check(object)) {
        value = PyLong_AsUnsignedLongLong(object);
    } else {
        // NumPy integer scalars get through by way of __index__, while a float has none and raises
        // a TypeError.
        OwnedRef index = OwnedRef::steal(PyNumber_Index(object));
        if (!index) return std::nullopt;
        value = PyLong_AsUnsignedLongLong(index.get());
    }
    // The error value is also the result for 2**64 - 1, so the pending exception decides. A
    // negative number or one from 2**64 up has set an OverflowError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

void add_argument_note(const char* name) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching clears the pending exception, so the calls below run with none set. Normalizing
    // then makes `value` an exception instance, on which a method can be called.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        OwnedRef note = OwnedRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
        PyObject* method = interned("add_note");
        // Exceptions have add_note from Python 3.11 on; on an older one the call fails and the
        // note is left out.
        OwnedRef added = note && method ? OwnedRef::steal(PyObject_CallMethodObjArgs(value, method, note.get(), nullptr))
                                        : OwnedRef();
        if (!added) PyErr_Clear();  // the conversion error is raised all the same
    }
    // Restoring hands over the three references that the fetch gave out, so none of them is
    // released here.
    PyErr_Restore(type, value, traceback);
}

}  // namespace genograph
