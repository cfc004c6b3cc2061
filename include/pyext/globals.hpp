// Module-level names read at each use, and `from module import name`.
//
// Some operations read a module-level name every time they run, as a Python
// function reads its globals: a name bound at load may be rebound later, or
// may never have been bound (an optional import that failed), in which case
// the operation fails with the interpreter's NameError at that point.
//
//   pyext::Globals G;                       // one per module
//   G.init(m);                              // at module init
//   G(ID("BINS_COUNT"))                     // module.BINS_COUNT, or NameError
//
//   pyext::from_import(m, "pyspark.ml", "Pipeline");   // binds m.Pipeline
//   pyext::optional_imports([&] { ...from_import calls... });
//
// `optional_imports` runs a group of imports and stops the group quietly at
// the first ImportError (ModuleNotFoundError included): the names of the
// failed import and of every later one stay unbound. Any other exception
// propagates.
#pragma once

#include "core.hpp"

namespace pyext {

class Globals {
public:
    void init(py::module_ &m) { dict_ = Py_NewRef(PyModule_GetDict(m.ptr())); }

    // The value bound to `name` in the module, or the interpreter's NameError
    // "name '<name>' is not defined".
    py::object operator()(py::handle name) const {
        PyObject *v = PyDict_GetItemWithError(dict_, name.ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        py::str msg = format("name '{}' is not defined", name);
        py::object exc = py::handle(PyExc_NameError)(msg, py::arg("name") = name);
        PyErr_SetObject(PyExc_NameError, exc.ptr());
        throw py::error_already_set();
    }

private:
    PyObject *dict_ = nullptr;  // kept for the process
};

// `from <module> import <name>`: binds module.<name> in `m` and returns it. A
// name that the module lacks is tried as a submodule, and failing that raises
// ImportError "cannot import name '<name>' from '<module>'", as the statement
// does.
inline py::object from_import(py::module_ &m, const char *module, const char *name, const char *as = nullptr) {
    py::object mod = import(module);
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        std::string full = std::string(module) + "." + name;
        value = PyImport_ImportModule(full.c_str());
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw py::error_already_set();
            PyErr_Clear();
            py::str msg = format("cannot import name '{}' from '{}'", name, module);
            py::object exc = py::handle(PyExc_ImportError)(msg, py::arg("name") = module);
            PyErr_SetObject(PyExc_ImportError, exc.ptr());
            throw py::error_already_set();
        }
    }
    py::object v = steal(value);
    m.attr(as ? as : name) = v;
    return v;
}

// `import <module> as <as>`: binds the module itself in `m`.
inline py::object import_as(py::module_ &m, const char *module, const char *as) {
    py::object mod = import(module);
    m.attr(as) = mod;
    return mod;
}

// Runs `group`, a sequence of imports; an ImportError ends the group quietly.
template <class F>
void optional_imports(F &&group) {
    try {
        group();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
}

}  // namespace pyext
