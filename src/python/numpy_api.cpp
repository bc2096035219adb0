/*
 * Loads NumPy's C function table through Python imports, checks that it fits the headers used
 * here, and reads array geometry through it. The define comes before the include so that the
 * table's storage is defined here rather than declared extern. ensure_numpy_api() has to succeed
 * before ubyte_descr() is of use. Python errors met while loading are turned into InternalFault
 * and cleared.
 */
#define GENOGRAPH_DEFINE_NUMPY_API
#include "python/numpy_api.hpp"

#include <cstddef>
#include <cstdio>
#include <string>

#include "core/errors.hpp"

namespace genograph {
namespace {

constexpr const char* capsule_failure = "Failed to access NumPy array API capsule";

bool api_loaded = false;          // guarded by the interpreter lock
PyArray_Descr* ubyte = nullptr;   // process-wide, never released

// Turns the pending Python error into a fault text and clears it.
[[noreturn]] void fail_from_python_error() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching also clears the pending error; each of the three may come back null, which OwnedRef
    // accepts.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    OwnedRef owned_type = OwnedRef::steal(type);
    OwnedRef owned_value = OwnedRef::steal(value);
    OwnedRef owned_traceback = OwnedRef::steal(traceback);
    std::string reason = "unknown error";
    if (owned_value) {
        OwnedRef text = OwnedRef::steal(PyObject_Str(owned_value.get()));
        OwnedRef name = OwnedRef::steal(PyType_GetName(Py_TYPE(owned_value.get())));
        const char* text_utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
        const char* name_utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
        // The str() or type name lookup may itself have failed and set a new error. The UTF-8
        // pointers belong to `text` and `name`, which outlive the concatenation below.
        PyErr_Clear();
        reason = std::string(name_utf8 ? name_utf8 : "Exception") + ": " + (text_utf8 ? text_utf8 : "");
    }
    throw InternalFault(std::string(capsule_failure) + ": " + reason);
}

[[noreturn]] void fail(const std::string& reason) {
    throw InternalFault(std::string(capsule_failure) + ": " + reason);
}

// For calls that return a new reference, or null with a Python error set.
OwnedRef checked(PyObject* result) {
    if (result == nullptr) fail_from_python_error();
    return OwnedRef::steal(result);
}

std::string hex(unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", value);
    return buffer;
}

// The core package of the running NumPy: numpy._core from 2.0 on, numpy.core before.
const char* core_multiarray_name() {
    OwnedRef numpy = checked(PyImport_ImportModule("numpy"));
    OwnedRef version = checked(PyObject_GetAttrString(numpy.get(), "__version__"));
    OwnedRef lib = checked(PyImport_ImportModule("numpy.lib"));
    OwnedRef numpy_version = checked(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
    OwnedRef parsed = checked(PyObject_CallFunctionObjArgs(numpy_version.get(), version.get(), nullptr));
    OwnedRef major = checked(PyObject_GetAttrString(parsed.get(), "major"));
    const long major_value = PyLong_AsLong(major.get());
    // -1 is also a legal integer, so only a pending error marks a failure.
    if (major_value == -1 && PyErr_Occurred()) fail_from_python_error();
    return major_value >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

void load() {
    OwnedRef multiarray = checked(PyImport_ImportModule(core_multiarray_name()));
    OwnedRef capsule = checked(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!PyCapsule_CheckExact(capsule.get())) fail("_ARRAY_API is not a capsule");
    void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (table == nullptr) fail_from_python_error();
    // The capsule is kept alive by numpy's module for the life of the process.
    PyArray_API = static_cast<void**>(table);

    // The version functions are themselves called through the table, so it has to be installed
    // before it can be checked. Each refusal resets the pointer to null before throwing.
    const unsigned abi = PyArray_GetNDArrayCVersion();
    if (abi > NPY_ABI_VERSION) {
        PyArray_API = nullptr;
        fail("module compiled against ABI version 0x" + hex(NPY_ABI_VERSION) +
             " but this version of numpy is 0x" + hex(abi));
    }
    const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
    // A newer feature version than the one compiled for passes; an older one is refused, as it may
    // lack functions the headers expect.
    if (feature < NPY_FEATURE_VERSION) {
        PyArray_API = nullptr;
        fail("module was compiled against NumPy C-API version 0x" + hex(NPY_FEATURE_VERSION) +
             " (NumPy " NPY_FEATURE_VERSION_STRING ") but the running NumPy has C-API version 0x" +
             hex(feature));
    }
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
        PyArray_API = nullptr;
        fail("module compiled as little endian, but detected different endianness at runtime");
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(feature);

    PyArray_Descr* descr = PyArray_DescrFromType(NPY_UBYTE);
    if (descr == nullptr) fail_from_python_error();
    // Keeps the new reference that PyArray_DescrFromType returned.
    ubyte = descr;
}

}  // namespace

void ensure_numpy_api() {
    if (api_loaded) return;
    // The imports above may let another thread in; loading twice is harmless
    // (the same table, one extra descriptor reference), so no further guard.
    load();
    // Set only after load() returns, so a load that threw is tried again on the next call.
    api_loaded = true;
}

PyArray_Descr* ubyte_descr() { return ubyte; }

ArrayView::ArrayView(OwnedRef array, Borrow borrow) noexcept
    : array_(std::move(array)), borrow_(std::move(borrow)) {
    // Reads the member, as the parameter has been moved from. The array must have two dimensions:
    // both entries of dims and strides are read unchecked.
    auto* arr = reinterpret_cast<PyArrayObject*>(array_.get());
    const npy_intp* dims = PyArray_DIMS(arr);
    const npy_intp* strides = PyArray_STRIDES(arr);
    grid_.origin = static_cast<const std::uint8_t*>(PyArray_DATA(arr));
    grid_.rows = static_cast<std::size_t>(dims[0]);
    grid_.cols = static_cast<std::size_t>(dims[1]);
    // Strides are in bytes and may be negative, so origin is element [0, 0], not necessarily the
    // lowest address.
    grid_.row_stride = strides[0];
    grid_.col_stride = strides[1];
}

std::pair<std::uintptr_t, std::uintptr_t> array_data_range(PyArrayObject* array) {
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    auto start = reinterpret_cast<std::intptr_t>(PyArray_DATA(array));
    if (dims[0] == 0 || dims[1] == 0) {
        return {static_cast<std::uintptr_t>(start), static_cast<std::uintptr_t>(start)};
    }
    // Each axis moves one bound by its stride's sign. With data at 108, shape (3, 4) and strides
    // (-4, 1), the rows span -8 and the columns 3, so low is 100, high is 111 and the result is
    // [100, 112).
    std::intptr_t low = start, high = start;
    for (int axis = 0; axis < 2; ++axis) {
        const std::intptr_t span = static_cast<std::intptr_t>(dims[axis] - 1) * strides[axis];
        if (span < 0) low += span; else high += span;
    }
    // high is the address of the last element; adding 1 closes the range because elements are one
    // byte wide.
    return {static_cast<std::uintptr_t>(low), static_cast<std::uintptr_t>(high) + 1};
}

}  // namespace genograph
