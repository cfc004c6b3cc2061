// The unpacking assignment `a, b, ... = obj`, with the interpreter's errors:
//
//   std::vector<py::object> v = pyext::unpack(obj, 3);   // a, b, c = obj
//   auto [lo, hi] = pyext::unpack2(f(x));                // lo, hi = f(x)
//
// Failures are those of the statement: TypeError "cannot unpack non-iterable
// %s object", ValueError "not enough values to unpack (expected %d, got %d)"
// or "too many values to unpack (expected %d)".
#pragma once

#include "core.hpp"

#include <utility>
#include <vector>

namespace pyext {

inline std::vector<py::object> unpack(py::handle obj, size_t n) {
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyIter_Check(obj.ptr()) &&
            !PySequence_Check(obj.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = steal(it);
    std::vector<py::object> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
            throw py::error_already_set();
        }
        out.push_back(steal(item));
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

inline std::pair<py::object, py::object> unpack2(py::handle value) {
    std::vector<py::object> v = unpack(value, 2);
    return {std::move(v[0]), std::move(v[1])};
}

}  // namespace pyext
