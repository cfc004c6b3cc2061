// Core helpers shared by every extension module: interned names, the object
// protocol as Python statements use it, imports, str.format and super().
//
// Header-only; compiled into each module with hidden visibility, so any
// static state below is per module.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace pyext {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------- names

// Interned names: "min"_id is the interned str "min", created on first use
// and kept for the life of the process (one per distinct text in a module).
// Use for attribute names and dictionary keys on hot paths:
//     self.attr("min"_id)     dict["count"_id]
inline PyObject *intern(const char *s) {
    PyObject *p = PyUnicode_InternFromString(s);
    if (!p) throw py::error_already_set();
    return p;
}

namespace literals {

// The text of a literal as a template argument, so that each text has one
// interned object.
template <std::size_t N>
struct name_text {
    char text[N];
    constexpr name_text(const char (&s)[N]) { std::copy_n(s, N, text); }
};

template <name_text S>
py::handle operator""_id() {
    static PyObject *const interned = intern(S.text);
    return interned;
}

}  // namespace literals

// ---------------------------------------------------------------- objects

inline py::object steal(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

inline py::object borrow(PyObject *p) { return py::reinterpret_borrow<py::object>(p); }

// getattr / setattr / hasattr by interned name.
inline py::object get(py::handle o, py::handle name) { return steal(PyObject_GetAttr(o.ptr(), name.ptr())); }
inline void set(py::handle o, py::handle name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
}
inline bool has(py::handle o, py::handle name) {
    PyObject *v = PyObject_GetAttr(o.ptr(), name.ptr());
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// Truth value with the interpreter's rules.
inline bool truth(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Rich comparison returning a C++ bool (op: Py_LT, Py_LE, Py_EQ, ...).
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// Rich comparison returning whatever the objects return (e.g. a NumPy bool).
inline py::object richcompare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

inline py::str str(py::handle o) { return py::reinterpret_steal<py::str>(steal(PyObject_Str(o.ptr())).release()); }
inline py::str repr(py::handle o) { return py::reinterpret_steal<py::str>(steal(PyObject_Repr(o.ptr())).release()); }

inline const char *type_name(py::handle o) { return Py_TYPE(o.ptr())->tp_name; }

// `obj[key]`, `key in container`, `len(obj)` and `obj.name(*args)`.
inline py::object item(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }
inline bool contains(py::handle container, py::handle value) {
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}
template <class... A>
py::object call(py::handle obj, py::handle name, A &&...args) {
    return get(obj, name)(std::forward<A>(args)...);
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

// `for key, value in d.items(): body(key, value)` over a dict (subclasses
// included). Both objects are held for the length of the body, which may run
// any Python code. A body that changes the keys ends the loop with the
// interpreter's own RuntimeError: "dictionary changed size during iteration"
// when the size changed, else "dictionary keys changed during iteration" once
// more items turn up than the dict held at the start.
template <class F>
void for_each_item(py::handle d, F &&body) {
    if (!PyDict_Check(d.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected a dict, got %.200s", Py_TYPE(d.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object dict = py::reinterpret_borrow<py::object>(d);
    const Py_ssize_t size = PyDict_GET_SIZE(dict.ptr());
    Py_ssize_t pos = 0, left = size;
    PyObject *k, *v;
    while (PyDict_Next(dict.ptr(), &pos, &k, &v)) {
        if (left-- == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            throw py::error_already_set();
        }
        py::object key = py::reinterpret_borrow<py::object>(k), value = py::reinterpret_borrow<py::object>(v);
        body(key, value);
        if (PyDict_GET_SIZE(dict.ptr()) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw py::error_already_set();
        }
    }
}

// ---------------------------------------------------------------- text

// str.format(fmt, *args): values print exactly as Python prints them.
template <class... A>
py::str format(const char *fmt, A &&...args) {
    return py::str(fmt).format(std::forward<A>(args)...);
}

// ---------------------------------------------------------------- imports
//
// An import that a module of the same name as a package on its way defeats
// (a user's own `service.py` or `service/` beside a script, ahead of the
// installed package `service` on sys.path) fails with an ImportError whose
// text names that module and its file first, then the package it shadows and
// the interpreter's own error. Called from an operation, the ImportError has
// the interpreter's error as its __cause__. At load (`import_as`,
// `from_import`) the failure is a `shadowed_import`, which pybind11 raises as
// the import statement's ImportError with that text, where a Python error
// would come only as the cause of a bare "initialization failed".

// The failure of an import at load that a shadowing module defeated.
class shadowed_import : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace import_detail {

inline std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// Where importing `module` failed with `error` because the top-level module
// that the missing module's name starts with is another file than a package
// of that name further down sys.path which holds it: the text that names
// both. Empty otherwise (the module is missing, or what went wrong is the
// module's own), or when looking fails.
inline std::string shadowing(const char *module, py::handle error) {
    if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_ModuleNotFoundError)) return {};
    try {
        py::object missing = steal(PyObject_GetAttrString(error.ptr(), "name"));
        if (!PyUnicode_Check(missing.ptr())) return {};
        const std::string name = utf8(missing);
        const std::size_t dot = name.find('.');
        if (dot == std::string::npos || dot == 0) return {};
        const std::string top = name.substr(0, dot), below = name.substr(0, name.find('.', dot + 1));
        py::object sys = steal(PyImport_ImportModule("sys"));
        py::object modules = steal(PyObject_GetAttrString(sys.ptr(), "modules"));
        if (!PyDict_Check(modules.ptr())) return {};
        PyObject *found_ptr = PyDict_GetItemString(modules.ptr(), top.c_str());
        if (!found_ptr) return {};
        py::object found = borrow(found_ptr);
        PyObject *file_ptr = PyObject_GetAttrString(found.ptr(), "__file__");
        if (!file_ptr) {
            PyErr_Clear();
            return {};
        }
        py::object file = steal(file_ptr);
        if (!PyUnicode_Check(file.ptr())) return {};
        py::object finder = steal(PyImport_ImportModule("importlib.machinery")).attr("PathFinder");
        py::list path = steal(PySequence_List(steal(PyObject_GetAttrString(sys.ptr(), "path")).ptr()));
        for (py::handle entry : path) {
            if (!PyUnicode_Check(entry.ptr())) continue;
            py::list where;
            where.append(entry);
            py::object spec = finder.attr("find_spec")(py::str(top), where);
            if (spec.is_none()) continue;
            py::object origin = spec.attr("origin"), locations = spec.attr("submodule_search_locations");
            if (!PyUnicode_Check(origin.ptr()) || locations.is_none() ||
                PyObject_RichCompareBool(origin.ptr(), file.ptr(), Py_EQ) != 0)
                continue;
            if (finder.attr("find_spec")(py::str(below), locations).is_none()) continue;
            py::object folder = py::list(locations)[py::int_(0)];
            return "the module '" + top + "' at " + utf8(file) + " shadows the package '" + top + "' at " +
                   utf8(py::str(folder)) + ", so '" + module + "' cannot be imported (" + utf8(py::str(error)) +
                   "): rename that module, or take its folder off sys.path";
        }
    } catch (py::error_already_set &) {
    }
    return {};
}

inline py::object import(const char *module, bool at_load) {
    if (PyObject *mod = PyImport_ImportModule(module)) return steal(mod);
    py::object error = steal(PyErr_GetRaisedException());
    const std::string text = shadowing(module, error);
    if (!text.empty()) {
        if (at_load) throw shadowed_import(text);
        py::object named = py::handle(PyExc_ImportError)(py::str(text), "name"_a = module);
        PyException_SetCause(named.ptr(), error.inc_ref().ptr());
        error = named;
    }
    PyErr_SetRaisedException(error.release().ptr());
    throw py::error_already_set();
}

}  // namespace import_detail

// `import <module>` in an operation: the module (see above for the error of a
// module that shadows a package on its way).
inline py::object import(const char *module) { return import_detail::import(module, false); }

// Imports `module` and returns its attribute `name` as a strong reference the
// caller keeps for the life of the process (never wrap it in a static
// py::object: its destructor would run after the interpreter is gone).
inline PyObject *import_attr(const char *module, const char *name) {
    py::object mod = import(module);
    return py::object(mod.attr(name)).release().ptr();
}

// ---------------------------------------------------------------- super

// super(cls, self) with the defining class.
inline py::object super(py::handle cls, py::handle self) {
    return steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type), cls.ptr(),
                                              self.ptr(), nullptr));
}

}  // namespace pyext

// Visible wherever the layer is, as the names it replaces were.
using pyext::literals::operator""_id;
