#include "python/module_definition.hpp"

#include <cstddef>

namespace genograph {
namespace {

// From CPython 3.12's moduleobject.h; the 3.11 headers that the modules are
// built with do not have them.
constexpr int multiple_interpreters_slot = 3;                 // Py_mod_multiple_interpreters
void* const multiple_interpreters_not_supported = nullptr;     // Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED
constexpr unsigned long first_version_with_the_slot = 0x030C0000;  // 3.12.0

}  // namespace

ModuleDefinition::ModuleDefinition(const char* name, const char* doc, PyMethodDef* methods, ModuleExec exec) noexcept
    : def_{PyModuleDef_HEAD_INIT, name, doc, 0, methods, nullptr, nullptr, nullptr, nullptr}, exec_(exec) {}

PyObject* ModuleDefinition::init() noexcept {
    std::size_t count = 0;
    // Multi-phase initialisation: the host creates the module object and
    // then runs the exec step on it.
    slots_[count++] = {Py_mod_exec, reinterpret_cast<void*>(exec_)};
    // 3.11 refuses slot ids it does not know, so the declaration is made
    // only where the running CPython has it.
    if (Py_Version >= first_version_with_the_slot) {
        slots_[count++] = {multiple_interpreters_slot, multiple_interpreters_not_supported};
    }
    slots_[count] = {0, nullptr};
    def_.m_slots = slots_.data();
    return PyModuleDef_Init(&def_);
}

}  // namespace genograph
