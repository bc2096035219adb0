// The module `_native`: its definition and exec step, and the four entry
// routines, which bind and convert the arguments, call the kernel and build
// the result array; each runs through `guarded` (python/errors.hpp), where
// failures become Python exceptions.
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/errors.hpp"
#include "python/call_session.hpp"
#include "native/codon.hpp"
#include "native/hamming.hpp"
#include "python/arguments.hpp"
#include "python/errors.hpp"
#include "python/module_slots.hpp"
#include "python/numpy_api.hpp"
#include "python/output.hpp"
#include "python/python.hpp"
#include "python/run_unlocked.hpp"
#include "python/setting_warnings.hpp"

namespace genograph {
namespace {

constexpr const char* version = "1.1.2";

// What a kernel reads of its converted first argument: the grid of an
// array view (the view itself, with the array reference and the borrow,
// stays with the entry routine until the result array is built), or the
// genotype list, which the kernel takes over.
const ByteGrid& kernel_input(const ArrayView& view) { return view.grid(); }
GenotypeList kernel_input(GenotypeList& genotypes) { return std::move(genotypes); }

PyObject* edges_to_array(EdgeStorage edges) { return edges_to_numpy(std::move(edges)).release(); }

// The shared body of the entry routines. `convert_first` turns the first
// argument into what `kernel` takes; the checks run in the order binding,
// first argument, cutoff, kernel, and the first failure ends the call.
template <const KeywordSignature& signature, auto convert_first, auto kernel>
PyObject* entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static_assert(signature.count == 2 && signature.required == 2);
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> slots;
        if (!bind_keywords(signature, args, nargs, kwnames, slots.data())) return nullptr;
        auto first = convert_first(slots[0]);
        if (!first) {
            add_argument_note(signature.names[0]);
            return nullptr;
        }
        const std::optional<std::uint64_t> cutoff = convert_cutoff(slots[1]);
        if (!cutoff) {
            first.reset();  // give up the first argument before the error leaves
            add_argument_note(signature.names[1]);
            return nullptr;
        }
        // Every kernel ends in a NumPy array: fail before any work if NumPy
        // cannot be used.
        ensure_numpy_api();
        if (!warn_about_settings()) return nullptr;
        // Ctrl-C stops the kernel within a poll or two (see CallSession).
        CallSession session;
        return result_or_raise(kernel(kernel_input(*first), *cutoff, run_unlocked), edges_to_array);
    });
}

// Two required parameters each, given by position or keyword.
constexpr const char* matrix_parameters[] = {"binary_packed", "cutoff"};
constexpr const char* list_parameters[] = {"genotypes", "cutoff"};
constexpr KeywordSignature packed_signature{"hamming_neighbors_packed()", matrix_parameters, 2, 2, 2};
constexpr KeywordSignature bitflip_signature{"hamming_bitflip_neighbors()", matrix_parameters, 2, 2, 2};
constexpr KeywordSignature strings_signature{"hamming_neighbors_strings()", list_parameters, 2, 2, 2};
constexpr KeywordSignature codon_signature{"codon_neighbors()", list_parameters, 2, 2, 2};

// The fast-call-with-keywords signature, cast to the generic one for the
// method table as CPython expects.
using FastCallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template <FastCallWithKeywords function>
PyCFunction as_method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef packed_def = {
    "hamming_neighbors_packed",
    as_method<entry<packed_signature, convert_array, hamming_neighbors_packed>>(),
    METH_FASTCALL | METH_KEYWORDS,
    "hamming_neighbors_packed(binary_packed, cutoff)\n--\n\n"
    "Pairwise Hamming neighbors over a packed uint8 genotype matrix.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "binary_packed : np.ndarray[uint8] shape (N, L)\n"
    "    Per-row genotype encoded as L bytes (0/1 for biallelic, 0..k for k-ary).\n"
    "cutoff : int\n"
    "    Max Hamming distance. Pairs with distance <= cutoff are neighbors.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "np.ndarray[int64] shape (E, 2)\n"
    "    Directed edge list. Each undirected neighbor pair (i, j) appears twice:\n"
    "    once as (i, j) and once as (j, i).",
};

PyMethodDef bitflip_def = {
    "hamming_bitflip_neighbors",
    as_method<entry<bitflip_signature, convert_array, hamming_bitflip_neighbors>>(),
    METH_FASTCALL | METH_KEYWORDS,
    "hamming_bitflip_neighbors(binary_packed, cutoff)\n--\n\n"
    "Bit-flip fast path for cutoff 1 or 2 on biallelic packed data.\n"
    "\n"
    "For biallelic alphabets the neighbors of a genotype at cutoff k are the\n"
    "k-bit flips of its packed representation. Complexity drops from O(N^2 * L)\n"
    "to O(N * C(L, k)).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "binary_packed : np.ndarray[uint8] shape (N, L)\n"
    "    All entries must be 0 or 1.\n"
    "cutoff : int\n"
    "    Must be 1 or 2.",
};

PyMethodDef strings_def = {
    "hamming_neighbors_strings",
    as_method<entry<strings_signature, convert_genotypes, hamming_neighbors_strings>>(),
    METH_FASTCALL | METH_KEYWORDS,
    "hamming_neighbors_strings(genotypes, cutoff)\n--\n\n"
    "Pairwise Hamming neighbors over arbitrary-alphabet string genotypes.",
};

PyMethodDef codon_def = {
    "codon_neighbors",
    as_method<entry<codon_signature, convert_genotypes, codon_neighbors>>(),
    METH_FASTCALL | METH_KEYWORDS,
    "codon_neighbors(genotypes, cutoff)\n--\n\n"
    "Pairwise codon neighbors over protein sequences.\n"
    "\n"
    "Uses the amino-acid minimum-base-pair distance induced by the standard\n"
    "genetic code. Two sequences are neighbors if the sum of per-position\n"
    "min-bp-distances is <= cutoff.",
};

// Sets module.<name> = value and lists the name in __all__, creating
// __all__ on first use.
bool add_value(PyObject* module, PyObject* name, PyObject* value) {
    PyObject* all_name = interned("__all__");
    if (all_name == nullptr) return false;
    OwnedRef all = OwnedRef::steal(PyObject_GetAttr(module, all_name));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = OwnedRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttr(module, all_name, all.get()) < 0) return false;
    }
    if (!PyList_Check(all.get())) {
        OwnedRef type_name = OwnedRef::steal(PyType_GetQualName(Py_TYPE(all.get())));
        if (type_name) {
            PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'list'", type_name.get());
        }
        return false;
    }
    if (PyList_Append(all.get(), name) < 0) {
        PyErr_Clear();
        throw InternalFault("could not append __name__ to __all__");
    }
    return PyObject_SetAttr(module, name, value) == 0;
}

bool add_function(PyObject* module, PyMethodDef* def) {
    OwnedRef module_name = OwnedRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    OwnedRef function = OwnedRef::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
    if (!function) return false;
    PyObject* name_attr = interned("__name__");
    if (name_attr == nullptr) return false;
    OwnedRef name = OwnedRef::steal(PyObject_GetAttr(function.get(), name_attr));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
        OwnedRef type_name = OwnedRef::steal(PyType_GetQualName(Py_TYPE(name.get())));
        if (type_name) PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'str'", type_name.get());
        return false;
    }
    return add_value(module, name.get(), function.get());
}

// The exec step: the four functions, then __version__, in that order.
int exec_module(PyObject* module) {
    return guarded([&]() -> int {
        for (PyMethodDef* def : {&packed_def, &bitflip_def, &strings_def, &codon_def}) {
            if (!add_function(module, def)) return -1;
        }
        OwnedRef name = OwnedRef::steal(PyUnicode_FromString("__version__"));
        OwnedRef value = OwnedRef::steal(PyUnicode_FromString(version));
        if (!name || !value || !add_value(module, name.get(), value.get())) return -1;
        return 0;
    });
}

// Filled in by PyInit__native, for the CPython that imports the module.
ModuleSlots module_slot_storage;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",  // the module's __doc__ is the empty string
    0,   // no per-module state: everything per call lives in the call
    nullptr,
    nullptr,  // the slots, set by PyInit__native
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace genograph

PyMODINIT_FUNC PyInit__native(void) {
    genograph::module_def.m_slots = genograph::module_slots(genograph::module_slot_storage, genograph::exec_module);
    return PyModuleDef_Init(&genograph::module_def);
}
