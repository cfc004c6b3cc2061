// Module-level names: bound at load as module attributes, read at each use.
//
// A module binds the names it imports as attributes of itself, in the order
// its load imports them, as a Python module's import statements would. Its
// operations then read each name from the module whenever they use it, as a
// Python function reads its globals: a caller may rebind a name (a test
// patching `module.np`, say), and a name that was never bound (an optional
// import that failed) fails the operation with the interpreter's NameError at
// that point. A name that the module lacks is looked up in the builtins, as
// the interpreter does.
//
//   pyext::Globals G;                                  // one per module
//   G.init(m);                                         // first thing at module init
//   pyext::import_as(m, "numpy", "np");                // import numpy as np
//   pyext::from_import(m, "pyspark.ml", "Pipeline");   // from pyspark.ml import Pipeline
//   pyext::optional_imports([&] { ...imports... });
//   G("np"_id).attr("ceil"_id)(x)                    // reads m.np, or raises NameError
//
// Reads are cached per name the way the interpreter caches globals: the
// module's namespace is watched (a dictionary watcher), and any change to a
// name drops that name's cached value, so the next read sees the new one.
// All modules of the process share one watcher (the interpreter has only a
// handful); it is kept in the interpreter's state dictionary.
//
// `optional_imports` runs a group of imports and stops the group quietly at
// the first ImportError (ModuleNotFoundError included, and a module that
// shadows a package on the way: core.hpp, imports): the names of the failed
// import and of every later one stay unbound. Any other exception
// propagates.
//
// An import at load that a module of the same name as a package on its way
// defeats (a user's own `service.py` ahead of the package `service`) ends the
// load with an ImportError whose text names that module and its file.
#pragma once

#include <iterator>
#include <string>
#include <unordered_map>

#include "args.hpp"
#include "core.hpp"
#include "errors.hpp"

namespace pyext {

namespace globals_detail {

// One watched namespace: the dictionary and who to tell when it changes.
struct Watched {
    PyObject *dict;
    void *owner;
    void (*notify)(void *owner, PyDict_WatchEvent event, PyObject *key);
};

// The process's one watcher and the namespaces it watches. Every module
// reaches the same hub through the interpreter's state dictionary, so its
// layout is versioned by the capsule's name.
struct Hub {
    int watcher = -1;
    int count = 0;
    Watched watched[64];
};

inline constexpr const char *HUB_NAME = "pyext.globals.hub.1";

// The hub, when some module has made it (borrowed from the capsule).
inline Hub *find_hub(PyObject *state) {
    PyObject *capsule = PyDict_GetItemString(state, HUB_NAME);
    return capsule ? static_cast<Hub *>(PyCapsule_GetPointer(capsule, HUB_NAME)) : nullptr;
}

// Called by the interpreter before a watched dictionary changes; must not
// raise, and leaves any exception being handled as it found it.
inline int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *) {
    ErrorKept pending;
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (Hub *hub = state ? find_hub(state) : nullptr)
        for (int i = 0; i < hub->count; ++i)
            if (hub->watched[i].dict == dict) hub->watched[i].notify(hub->watched[i].owner, event, key);
    PyErr_Clear();  // then `pending` is put back
    return 0;
}

// The hub, made by the first module that asks.
inline Hub *hub_of_interpreter() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no interpreter state dictionary");
        throw py::error_already_set();
    }
    if (Hub *hub = find_hub(state)) return hub;
    if (PyErr_Occurred()) throw py::error_already_set();
    Hub *hub = new Hub;  // kept for the life of the interpreter
    hub->watcher = PyDict_AddWatcher(on_dict_event);
    if (hub->watcher < 0) PyErr_Clear();  // every watcher is taken: namespaces go unwatched
    PyObject *made = PyCapsule_New(hub, HUB_NAME, nullptr);
    if (!made) {
        delete hub;
        throw py::error_already_set();
    }
    int rc = PyDict_SetItemString(state, HUB_NAME, made);
    Py_DECREF(made);
    if (rc < 0) throw py::error_already_set();
    return hub;
}

// Watches `dict` for `owner`; false (no exception) when it cannot be watched.
inline bool watch(PyObject *dict, void *owner, void (*notify)(void *, PyDict_WatchEvent, PyObject *)) {
    Hub *hub = hub_of_interpreter();
    if (hub->watcher < 0 || hub->count == static_cast<int>(std::size(hub->watched))) return false;
    if (PyDict_Watch(hub->watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    hub->watched[hub->count++] = Watched{dict, owner, notify};
    return true;
}

}  // namespace globals_detail

class Globals {
public:
    // Takes `m`'s namespace; call before the module binds any name. The
    // module's state is one per process, so it loads in the main interpreter
    // only: elsewhere the import fails with ImportError before anything the
    // main interpreter's copy uses is touched.
    void init(py::module_ &m) {
        if (PyInterpreterState_Get() != PyInterpreterState_Main())
            throw py::import_error("module " + std::string(PyModule_GetName(m.ptr())) +
                                   " can only be imported in the main interpreter, not in a subinterpreter");
        dict_ = Py_NewRef(PyModule_GetDict(m.ptr()));
        builtins_ = Py_NewRef(PyModule_GetDict(import("builtins").ptr()));
        cached_ = globals_detail::watch(dict_, this, &Globals::notify);
    }

    // The value of `name` in the module, else in the builtins, else the
    // interpreter's NameError "name '<name>' is not defined".
    py::object operator()(py::handle name) const {
        if (cached_) {
            auto hit = cache_.find(name.ptr());
            if (hit != cache_.end()) return borrow(hit->second);
        }
        PyObject *v = PyDict_GetItemWithError(dict_, name.ptr());
        if (v) {
            if (cached_ && PyUnicode_CheckExact(name.ptr())) {
                // Keyed by the interned text, so the cache holds one entry per name.
                PyObject *key = Py_NewRef(name.ptr());
                PyUnicode_InternInPlace(&key);
                if (!cache_.emplace(key, v).second) {
                    Py_DECREF(key);
                } else {
                    Py_INCREF(v);
                }
            }
            return borrow(v);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        v = PyDict_GetItemWithError(builtins_, name.ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        py::str msg = format("name '{}' is not defined", name);
        raise(PyExc_NameError, py::handle(PyExc_NameError)(msg, py::arg("name") = name));
    }

private:
    // Runs before the namespace changes: drops the cached value of the name
    // that changes, or every cached value when the whole namespace changes or
    // the key is not an exact str (a dict matches keys by hash and __eq__, so
    // a str subclass or any other key may stand for a cached name). The
    // namespace still holds each dropped value, so releasing it runs no
    // Python code; even so the values are released only once the cache is
    // consistent again, never while it is being walked.
    static void notify(void *owner, PyDict_WatchEvent event, PyObject *key) {
        auto &cache = static_cast<Globals *>(owner)->cache_;
        bool one_key = event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED || event == PyDict_EVENT_DELETED;
        bool by_text = one_key && key && PyUnicode_CheckExact(key);
        if (!by_text) {
            std::unordered_map<PyObject *, PyObject *> dropped;  // swapping allocates nothing
            dropped.swap(cache);
            for (auto &[name, value] : dropped) {
                Py_DECREF(name);
                Py_DECREF(value);
            }
            return;
        }
        for (auto it = cache.begin(); it != cache.end(); ++it) {
            if (it->first != key && PyUnicode_Compare(it->first, key) != 0) continue;
            PyObject *name = it->first, *value = it->second;
            cache.erase(it);  // one entry per name
            Py_DECREF(name);
            Py_DECREF(value);
            return;
        }
    }

    PyObject *dict_ = nullptr;      // kept for the process
    PyObject *builtins_ = nullptr;  // kept for the process
    bool cached_ = false;           // whether the namespace is watched
    // name -> value, both held: only names found in the namespace
    mutable std::unordered_map<PyObject *, PyObject *> cache_;
};

// `import <module>` or `import <module> as <as>`: binds the module in `m`
// under `as`, or under `module` itself (which must then be a top-level name).
inline py::object import_as(py::module_ &m, const char *module, const char *as = nullptr) {
    py::object mod = import_detail::import(module, true);
    m.attr(as ? as : module) = mod;
    return mod;
}

// `from <module> import <name> [as <as>]`: binds module.<name> in `m` and
// returns it. A name that the module lacks is tried as a submodule, and
// failing that raises ImportError "cannot import name '<name>' from
// '<module>'", as the statement does.
inline py::object from_import(py::module_ &m, const char *module, const char *name, const char *as = nullptr) {
    py::object mod = import_detail::import(module, true);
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
            raise(PyExc_ImportError, py::handle(PyExc_ImportError)(msg, py::arg("name") = module));
        }
    }
    py::object v = steal(value);
    m.attr(as ? as : name) = v;
    return v;
}

// `from <module> import <name>, <name>, ...`: binds each name in `m`.
inline void from_import(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names) from_import(m, module, name);
}

// Runs `group`, a sequence of imports; an ImportError ends the group quietly.
template <class F>
void optional_imports(F &&group) {
    try {
        group();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    } catch (const shadowed_import &) {
    }
}

}  // namespace pyext
