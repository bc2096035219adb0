// The slots of an extension module's definition (multi-phase
// initialisation), built when the module is first imported, for the
// CPython that imports it.
#pragma once

#include <Python.h>

#include <array>

namespace genograph {

using ModuleExec = int (*)(PyObject* module);

// Room for the slots: the exec step, the sub-interpreter declaration, the end.
using ModuleSlots = std::array<PyModuleDef_Slot, 3>;

// Fills `slots` and returns them, for PyModuleDef.m_slots: the exec step
// and, on CPython 3.12 and later, the declaration that the module cannot be
// loaded in sub-interpreters. Its process-wide objects (NumPy's API table
// and type objects, the exception and owner classes, collections.abc's
// Sequence) belong to the interpreter that first made them, so an import in
// a sub-interpreter that checks its extension modules raises ImportError
// instead of handing out another interpreter's objects.
PyModuleDef_Slot* module_slots(ModuleSlots& slots, ModuleExec exec) noexcept;

}  // namespace genograph
