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
#include "core/phase_timer.hpp"
#include "python/call_session.hpp"
#include "native/codon.hpp"
#include "native/hamming.hpp"
#include "python/arguments.hpp"
#include "python/errors.hpp"
#include "python/module_definition.hpp"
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
    static_assert(signature.count == 2 && signature.positional == 2 && signature.required == 2);
    return guarded([&]() -> PyObject* {
        const phase_timer::Phase phase("call");
        std::array<PyObject*, 2> slots;
        if (!bind_keywords(signature, args, nargs, kwnames, slots.data())) return nullptr;
        std::optional<phase_timer::Phase> converting(std::in_place, "convert");
        auto first = convert_first(slots[0]);
        converting.reset();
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

PyMethodDef packed_def = keyword_method<entry<packed_signature, convert_array, hamming_neighbors_packed>>(
    "hamming_neighbors_packed",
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
    "    once as (i, j) and once as (j, i).");

PyMethodDef bitflip_def = keyword_method<entry<bitflip_signature, convert_array, hamming_bitflip_neighbors>>(
    "hamming_bitflip_neighbors",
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
    "    Must be 1 or 2.");

PyMethodDef strings_def = keyword_method<entry<strings_signature, convert_genotypes, hamming_neighbors_strings>>(
    "hamming_neighbors_strings",
    "hamming_neighbors_strings(genotypes, cutoff)\n--\n\n"
    "Pairwise Hamming neighbors over arbitrary-alphabet string genotypes.");

PyMethodDef codon_def = keyword_method<entry<codon_signature, convert_genotypes, codon_neighbors>>(
    "codon_neighbors",
    "codon_neighbors(genotypes, cutoff)\n--\n\n"
    "Pairwise codon neighbors over protein sequences.\n"
    "\n"
    "Uses the amino-acid minimum-base-pair distance induced by the standard\n"
    "genetic code. Two sequences are neighbors if the sum of per-position\n"
    "min-bp-distances is <= cutoff.");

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
        raise_type_mismatch(all.get(), &PyList_Type);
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
        raise_type_mismatch(name.get(), &PyUnicode_Type);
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

// The module's __doc__ is the empty string; its functions are added by the
// exec step, in order, with __all__.
ModuleDefinition module_definition{"_native", "", nullptr, exec_module};

}  // namespace
}  // namespace genograph

PyMODINIT_FUNC PyInit__native(void) { return genograph::module_definition.init(); }
