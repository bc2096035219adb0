/*
 * Sorts the values of one fast call into an array with one slot per parameter: positional values
 * first, then each keyword value at the index of its name, then a pass over the required slots. A
 * null slot means not given, and both the duplicate check and the last pass rely on that.
 */
#include "search_module/keywords.hpp"

#include <string>
#include <string_view>

namespace genograph {

bool bind_keywords(const KeywordSignature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots) {
    const auto positional = static_cast<Py_ssize_t>(signature.positional);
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
            if (std::string_view(utf8, static_cast<std::size_t>(size)) == signature.names[p]) matched = p;
        }
        if (matched == signature.count) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", signature.qualified_name, key);
            return false;
        }
        if (slots[matched] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", signature.qualified_name,
                         signature.names[matched]);
            return false;
        }
        // Keyword values follow the positional ones in `args`, in the order of `kwnames`: with
        // nargs 3, the value of the second keyword (k = 1) is args[4].
        slots[matched] = args[nargs + k];
    }

    // The missing names are gathered first so that one error lists them all: neighbors() called
    // with `data` alone reports 2 missing arguments, 'offsets', 'cutoff'.
    std::string missing;
    std::size_t missing_count = 0;
    for (std::size_t p = 0; p < signature.required; ++p) {
        if (slots[p] != nullptr) continue;
        if (missing_count > 0) missing += ", ";
        missing += "'" + std::string(signature.names[p]) + "'";
        ++missing_count;
    }
    if (missing_count > 0) {
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s", signature.qualified_name,
                     missing_count, missing_count == 1 ? "" : "s", missing.c_str());
        return false;
    }
    return true;
}

}  // namespace genograph
