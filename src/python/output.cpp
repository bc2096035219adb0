#include "python/output.hpp"

#include <new>
#include <string>

#include "core/errors.hpp"
#include "python/numpy_api.hpp"

namespace genograph {
namespace {

// The owner of an edge array's storage: the array's base, freeing the
// storage when NumPy lets go of it.
struct EdgeBufferObject {
    PyObject_HEAD
    EdgePair* pairs;
    std::size_t count;
};

void edge_buffer_dealloc(PyObject* self) {
    auto* owner = reinterpret_cast<EdgeBufferObject*>(self);
    EdgePairsFree()(owner->pairs);
    PyTypeObject* type = Py_TYPE(self);
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyType_Slot edge_buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(edge_buffer_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owns the storage of an edge array returned by genograph; "
                                   "the storage is freed when the last array using it is gone.")},
    {0, nullptr},
};

PyType_Spec edge_buffer_spec = {
    "genograph._native.EdgeBuffer",
    sizeof(EdgeBufferObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    edge_buffer_slots,
};

// Process-wide, created once under the interpreter lock, never released.
PyTypeObject* edge_buffer_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyType_FromSpec(&edge_buffer_spec);
        if (type == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
                PyErr_Clear();
                throw std::bad_alloc();
            }
            PyErr_Clear();
            throw InternalFault("could not create the edge buffer type");
        }
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

// Stands in as the data pointer of empty arrays, so that NumPy never
// allocates storage of its own for them.
EdgePair empty_storage[1];

}  // namespace

OwnedRef edges_to_numpy(EdgeStorage edges) {
    ensure_numpy_api();
    PyTypeObject* type = edge_buffer_type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    OwnedRef owner = OwnedRef::steal(alloc(type, 0));
    if (!owner) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    const std::size_t count = edges.count;
    auto* buffer = reinterpret_cast<EdgeBufferObject*>(owner.get());
    buffer->pairs = edges.pairs.release();  // from here on the owner alone frees it
    buffer->count = count;

    PyArray_Descr* descr = PyArray_DescrFromType(NPY_LONG);
    static_assert(sizeof(long) == 8, "NumPy's int64 is C long on the platforms genograph supports");
    if (descr == nullptr) {
        PyErr_Clear();
        throw InternalFault("NumPy has no int64 descriptor");
    }
    npy_intp dims[2] = {static_cast<npy_intp>(count), 2};
    npy_intp strides[2] = {count ? 16 : 0, count ? 8 : 0};
    void* data = count ? static_cast<void*>(buffer->pairs) : static_cast<void*>(empty_storage);
    // PyArray_NewFromDescr takes over the descriptor reference, also on failure.
    OwnedRef array = OwnedRef::steal(PyArray_NewFromDescr(&PyArray_Type, descr, 2, dims, strides, data,
                                                          NPY_ARRAY_WRITEABLE, nullptr));
    if (!array) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Clear();
            throw std::bad_alloc();
        }
        PyErr_WriteUnraisable(nullptr);
        throw InternalFault("NumPy could not create the edge array");
    }
    // SetBaseObject takes over the owner's reference, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
        PyErr_Clear();
        throw InternalFault("could not attach the edge buffer to its array");
    }
    return array;
}

}  // namespace genograph
