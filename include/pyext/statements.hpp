// Helpers that behave like two Python statements:
//
//   unpack(obj, n)                     a, b = obj
//   raise_in_handler(cls, msg, caught) raise cls(msg)   inside `except ... :`
//   set_item(obj, key, value)          obj[key] = value
//
// Header-only, self-contained; include it next to pyext.hpp.
#pragma once

#include "core.hpp"

#include <string>
#include <vector>

namespace pyext {

// `a, b, ... = obj` with exactly `n` targets: iterates `obj` and fails as the
// interpreter does, "cannot unpack non-iterable %s object",
// "not enough values to unpack (expected %d, got %d)" and
// "too many values to unpack (expected %d)".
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

// Raises `exc_type(message)` with the caught exception as its __context__,
// exactly what a `raise` inside an `except` block gives (no __cause__ is set):
//
//   try { ... } catch (py::error_already_set &e) {
//       if (e.matches(PyExc_OSError)) pyext::raise_in_handler(PyExc_Exception, "Failed.", e);
//       throw;
//   }
[[noreturn]] inline void raise_in_handler(py::handle exc_type, const std::string &message,
                                          const py::error_already_set &caught) {
    py::object exc = steal(PyObject_CallOneArg(exc_type.ptr(), py::str(message).ptr()));
    // Make `caught` the exception being handled while raising, so the
    // interpreter chains it as __context__ (with its own cycle checks), then
    // put back whatever the caller was handling.
    PyObject *previous = PyErr_GetHandledException();
    PyErr_SetHandledException(caught.value().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    throw py::error_already_set();
}

// `obj[key] = value` as the statement runs it. The interpreter holds one more
// reference to `obj` on its stack while it assigns; pandas counts references
// to tell `df[col] = v` from chained assignment (`df[a][b] = v`) and would
// otherwise warn "ChainedAssignmentError" for a plain assignment made from
// C++. Use it for every item assignment into a DataFrame or Series (also
// `frame.loc[...] = v`: pass the frame as `owner` so it gets the reference).
inline void set_item(py::handle obj, py::handle key, py::handle value, py::handle owner = py::handle()) {
    py::object stack_reference = py::reinterpret_borrow<py::object>(owner ? owner : obj);
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace pyext
