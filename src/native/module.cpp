// The module `_native`: its definition and exec step, and the four entry
// routines, which bind and convert the arguments, call the kernel and are
// the one place where failures become Python exceptions.
#include <Python.h>
#include <cxxabi.h>

#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <variant>

#include "python/arguments.hpp"
#include "python/call_session.hpp"
#include "native/codon.hpp"
#include "native/hamming.hpp"
#include "python/numpy_api.hpp"
#include "python/python.hpp"
#include "python/setting_warnings.hpp"

namespace genograph {
namespace {

constexpr const char* version = "1.1.2";

// The internal-fault exception: derived from BaseException so that handlers
// for Exception do not swallow it. Created on first need, never added to
// the module, kept for the life of the process.
PyObject* internal_fault_class() {
    static PyObject* fault = nullptr;
    if (fault == nullptr) {
        fault = PyErr_NewExceptionWithDoc(
            "genograph._native.InternalFault",
            "A fault inside genograph's native core that is not the caller's doing. Please report it.",
            PyExc_BaseException, nullptr);
    }
    return fault;
}

void raise_internal_fault(const char* message) {
    PyObject* fault = internal_fault_class();
    if (fault == nullptr) return;  // its creation failed and set that error
    PyErr_SetString(fault, message != nullptr && *message != '\0' ? message : "internal fault in genograph");
}

// Runs one call and turns every C++ failure into the Python exception it
// stands for. The interpreter lock is held here on every way out: the
// unlocked sections inside take it back before anything unwinds past them.
// The one exception is a daemon thread ended at interpreter exit, whose
// forced unwind must pass (swallowing it aborts the process): hence no
// noexcept here.
template <class Call>
PyObject* guarded(const Call& call) {
    try {
        return call();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const InternalFault& fault) {
        raise_internal_fault(fault.what());
    } catch (const std::exception& error) {
        raise_internal_fault(error.what());
    } catch (...) {
        raise_internal_fault(nullptr);
    }
    return nullptr;
}

PyObject* raise_or_return(KernelResult result) {
    if (auto* error = std::get_if<KernelError>(&result)) {
        switch (error->kind) {
            case ErrorKind::value_error:
                PyErr_SetString(PyExc_ValueError, error->message.c_str());
                break;
        }
        return nullptr;
    }
    return std::get<OwnedRef>(result).release();
}

// The shared body of the entry routines. `convert_first` turns the first
// argument into what `kernel` takes; the checks run in the order binding,
// first argument, cutoff, kernel, and the first failure ends the call.
template <const FunctionSignature& signature, auto convert_first, auto kernel>
PyObject* entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> slots;
        if (!bind_arguments(signature, args, nargs, kwnames, slots)) return nullptr;
        auto first = convert_first(slots[0]);
        if (!first) {
            add_argument_note(signature.parameters[0]);
            return nullptr;
        }
        const std::optional<std::uint64_t> cutoff = convert_cutoff(slots[1]);
        if (!cutoff) {
            first.reset();  // give up the first argument before the error leaves
            add_argument_note(signature.parameters[1]);
            return nullptr;
        }
        // Every kernel ends in a NumPy array: fail before any work if NumPy
        // cannot be used.
        ensure_numpy_api();
        if (!warn_about_settings()) return nullptr;
        // Ctrl-C stops the kernel within a poll or two (see CallSession).
        CallSession session;
        return session.run([&] { return raise_or_return(kernel(std::move(*first), *cutoff)); });
    });
}

constexpr FunctionSignature packed_signature{"hamming_neighbors_packed()", {"binary_packed", "cutoff"}};
constexpr FunctionSignature bitflip_signature{"hamming_bitflip_neighbors()", {"binary_packed", "cutoff"}};
constexpr FunctionSignature strings_signature{"hamming_neighbors_strings()", {"genotypes", "cutoff"}};
constexpr FunctionSignature codon_signature{"codon_neighbors()", {"genotypes", "cutoff"}};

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
        raise_internal_fault("could not append __name__ to __all__");
        return false;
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
    PyObject* result = guarded([&]() -> PyObject* {
        for (PyMethodDef* def : {&packed_def, &bitflip_def, &strings_def, &codon_def}) {
            if (!add_function(module, def)) return nullptr;
        }
        OwnedRef name = OwnedRef::steal(PyUnicode_FromString("__version__"));
        OwnedRef value = OwnedRef::steal(PyUnicode_FromString(version));
        if (!name || !value || !add_value(module, name.get(), value.get())) return nullptr;
        Py_RETURN_NONE;
    });
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    // Multi-phase initialisation: the host creates the module object and
    // then runs the exec step on it.
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",  // the module's __doc__ is the empty string
    0,   // no per-module state: everything per call lives in the call
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace genograph

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&genograph::module_def); }
