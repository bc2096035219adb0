#include "python/setting_warnings.hpp"

#include <Python.h>

#include <string>

#include "core/settings.hpp"

namespace genograph {

bool warn_about_settings() {
    // Guarded by the interpreter lock, which every caller holds.
    static bool shown = false;
    if (shown) return true;
    shown = true;
    for (const std::string& text : settings().warnings) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) return false;
    }
    return true;
}

}  // namespace genograph
