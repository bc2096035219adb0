// An extension module's definition, made the same way for both modules:
// the method definitions of its entry routines, and the module definition
// with its slots (multi-phase initialisation), built when the module is
// first imported, for the CPython that imports it.
#pragma once

#include <Python.h>

#include <array>

namespace genograph {

// The signature of an entry routine: the fast-call-with-keywords convention
// (METH_FASTCALL | METH_KEYWORDS).
using FastCallWithKeywords = PyObject* (*)(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames);

// An entry routine cast to the generic signature, as CPython's method table
// takes it.
template <FastCallWithKeywords function>
PyCFunction as_method() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The method definition of an entry routine named `name`, documented by
// `doc` (the signature line, "--", an empty line, then the description).
template <FastCallWithKeywords function>
PyMethodDef keyword_method(const char* name, const char* doc) noexcept {
    return {name, as_method<function>(), METH_FASTCALL | METH_KEYWORDS, doc};
}

using ModuleExec = int (*)(PyObject* module);

// A module's definition: its name, documentation, method table (may be
// null) and exec step, and no per-module state, as everything a call needs
// lives in the call. Kept for the life of the process, as CPython requires.
class ModuleDefinition {
public:
    ModuleDefinition(const char* name, const char* doc, PyMethodDef* methods, ModuleExec exec) noexcept;
    ModuleDefinition(const ModuleDefinition&) = delete;
    ModuleDefinition& operator=(const ModuleDefinition&) = delete;

    // What the module's PyInit_ function returns. The slots are filled here,
    // on import, for the running CPython: the exec step and, on CPython 3.12
    // and later, the declaration that the module cannot be loaded in
    // sub-interpreters. Its process-wide objects (NumPy's API table and type
    // objects, the exception and owner classes, collections.abc's Sequence)
    // belong to the interpreter that first made them, so an import in a
    // sub-interpreter that checks its extension modules raises ImportError
    // instead of handing out another interpreter's objects.
    PyObject* init() noexcept;

private:
    PyModuleDef def_;
    ModuleExec exec_;
    // Room for the slots: the exec step, the sub-interpreter declaration, the end.
    std::array<PyModuleDef_Slot, 3> slots_{};
};

}  // namespace genograph
