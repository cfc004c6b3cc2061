// Tuple unpacking with the interpreter's errors:
//   auto [lo, hi] = pyext::unpack2(f(x));     // like `lo, hi = f(x)`
// raises "not enough values to unpack (expected 2, got 1)" or
// "too many values to unpack (expected 2)" as a ValueError.
#pragma once

#include "core.hpp"

#include <utility>

namespace pyext {

inline std::pair<py::object, py::object> unpack2(py::handle value) {
    py::object it = steal(PyObject_GetIter(value.ptr()));
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = steal(next);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1])};
}

}  // namespace pyext
