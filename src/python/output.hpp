// The edge array output: sorted directed edges become the (E, 2) int64
// NumPy array that every function returns.
#pragma once

#include <Python.h>

#include "core/placement.hpp"
#include "python/python.hpp"

namespace genograph {

// Wraps the storage, without a copy, as a writeable (E, 2) int64
// numpy.ndarray whose base is an owner object that frees it. Interpreter
// lock held. Throws std::bad_alloc or InternalFault on failure; the storage
// is freed on every path.
OwnedRef edges_to_numpy(EdgeStorage edges);

}  // namespace genograph
