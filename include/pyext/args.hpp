// Functions with declared parameter lists.
//
// Every function and method of the modules is a builtin function object whose
// C entry parses (self, *args, **kwargs) against a declared parameter list
// with defaults, reporting count and keyword errors in the interpreter's style
// for compiled modules:
//   "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
//   "%.200s() got an unexpected keyword argument '%U'"
//   "%.200s() got multiple values for keyword argument '%U'"
// and then calls a C++ callable taking one py::object per parameter:
//
//   pyext::function(m, "merge_ranges",
//                   {P("ranges"), P("buffer", 0.1), P("discard", false)},
//                   [](py::object ranges, py::object buffer, py::object discard) {...});
//
// Each function carries a text signature so inspect.signature works.
#pragma once

#include "core.hpp"
#include "errors.hpp"
#include "exit.hpp"

#include <structmember.h>
#include <cstddef>

#include <functional>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <vector>

namespace pyext {

// ---------------------------------------------------------------- argument checks

// Exact-type test for arguments declared as dict, list, str or int: None and
// subclasses fail, and a bool is not an int.
inline void check_exact(py::handle value, PyTypeObject *type, const char *argname, const char *expected) {
    if (Py_TYPE(value.ptr()) != type) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     argname, expected, Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
}
// The same test for a value found inside an argument (a dict's entry, a
// list's item), which has no name of its own: "Expected dict, got list".
inline void check_exact_value(py::handle value, PyTypeObject *type, const char *expected) {
    if (Py_TYPE(value.ptr()) != type) {
        PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", expected, Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
}
inline void check_dict(py::handle v, const char *argname) { check_exact(v, &PyDict_Type, argname, "dict"); }
inline void check_list(py::handle v, const char *argname) { check_exact(v, &PyList_Type, argname, "list"); }
inline void check_str(py::handle v, const char *argname) { check_exact(v, &PyUnicode_Type, argname, "str"); }
inline void check_int(py::handle v, const char *argname) { check_exact(v, &PyLong_Type, argname, "int"); }

// Real-number argument: converted as PyFloat_AsDouble does (int, bool, NumPy
// scalars, anything with __float__ or __index__); anything else raises the
// interpreter's TypeError. Continues as a Python float.
inline double to_double(py::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}
inline py::float_ as_float(py::handle value) { return py::float_(to_double(value)); }

// ---------------------------------------------------------------- parameters

struct Param {
    enum Kind { normal, var_positional, var_keyword };
    const char *name;
    PyObject *default_ = nullptr;  // strong reference kept for the process; null: required
    Kind kind = normal;
    const char *annotation = nullptr;  // declared type, as text; null: none

    Param(const char *n) : name(n) {}
    template <class T>
    Param(const char *n, T &&value) : name(n), default_(py::cast(std::forward<T>(value)).release().ptr()) {}

    // The parameter with a declared type, shown by inspect.signature as the
    // text annotation: P("debug", false).annotated("bool") reads
    // `debug: 'bool' = False`. Declaring a type tests nothing.
    Param annotated(const char *text) const {
        Param p = *this;
        p.annotation = text;
        return p;
    }
};
using P = Param;

// A parameter whose default is an existing Python object (None, or a sentinel
// the body recognises by identity); P(name, value) takes C++ values.
inline Param with_default(const char *name, py::handle value) {
    Param p(name);
    p.default_ = py::reinterpret_borrow<py::object>(value).release().ptr();
    return p;
}

// *args and **kwargs collectors; they must come last, in this order.
inline Param star(const char *name) {
    Param p(name);
    p.kind = Param::var_positional;
    return p;
}
inline Param starstar(const char *name) {
    Param p(name);
    p.kind = Param::var_keyword;
    return p;
}

namespace detail {

// The record behind one function object; lives as long as the process.
struct FunctionRecord {
    std::string name;
    std::vector<Param> params;  // including self / cls
    std::vector<PyObject *> names;
    Py_ssize_t n_positional = 0;  // params of kind normal
    Py_ssize_t n_required = 0;
    bool var_positional = false;
    bool var_keyword = false;
    std::function<PyObject *(PyObject **)> call;  // one slot per param
    std::string signature;                        // "(self, a, b=0.1)"
};

inline void raise_count(const FunctionRecord &r, Py_ssize_t found) {
    const bool exact = r.n_required == r.n_positional && !r.var_positional;
    Py_ssize_t expected;
    const char *more_or_less;
    if (found < r.n_required) {
        expected = r.n_required;
        more_or_less = "at least";
    } else {
        expected = r.n_positional;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", r.name.c_str(),
                 more_or_less, expected, expected == 1 ? "" : "s", found);
}

inline int find_param(const FunctionRecord &r, PyObject *key) {
    for (Py_ssize_t i = 0; i < r.n_positional; ++i)
        if (r.names[i] == key) return static_cast<int>(i);
    for (Py_ssize_t i = 0; i < r.n_positional; ++i) {
        int eq = PyUnicode_Compare(r.names[i], key);
        if (eq == -1 && PyErr_Occurred()) return -2;
        if (eq == 0) return static_cast<int>(i);
    }
    return -1;
}

inline PyObject *call_record(FunctionRecord *r, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const size_t n = r->params.size();
    PyObject *small[8];
    std::vector<PyObject *> big;
    PyObject **slots = small;
    if (n > 8) {
        big.resize(n);
        slots = big.data();
    }
    for (size_t i = 0; i < n; ++i) slots[i] = nullptr;

    if (nargs > r->n_positional && !r->var_positional) {
        raise_count(*r, nargs);
        return nullptr;
    }
    const Py_ssize_t npos = nargs < r->n_positional ? nargs : r->n_positional;
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];

    py::object extra_args, extra_kwargs;  // owners of the collectors
    if (r->var_positional) {
        extra_args = py::reinterpret_steal<py::object>(
            PyTuple_New(nargs > r->n_positional ? nargs - r->n_positional : 0));
        if (!extra_args) return nullptr;
        for (Py_ssize_t i = r->n_positional; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(extra_args.ptr(), i - r->n_positional, args[i]);
        }
        slots[r->n_positional] = extra_args.ptr();
    }
    if (r->var_keyword) {
        extra_kwargs = py::reinterpret_steal<py::object>(PyDict_New());
        if (!extra_kwargs) return nullptr;
        slots[n - 1] = extra_kwargs.ptr();
    }
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            PyObject *value = args[nargs + k];
            int i = find_param(*r, key);
            if (i == -2) return nullptr;
            if (i < 0) {
                if (r->var_keyword) {
                    if (PyDict_SetItem(extra_kwargs.ptr(), key, value) < 0) return nullptr;
                    continue;
                }
                PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", r->name.c_str(),
                             key);
                return nullptr;
            }
            if (slots[i]) {
                PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%U'",
                             r->name.c_str(), key);
                return nullptr;
            }
            slots[i] = value;
        }
    }
    for (Py_ssize_t i = 0; i < r->n_positional; ++i) {
        if (slots[i]) continue;
        if (r->params[i].default_) {
            slots[i] = r->params[i].default_;
            continue;
        }
        raise_count(*r, i);
        return nullptr;
    }
    try {
        Inside inside;  // exit.hpp
        return r->call(slots);
    } catch (...) {
        translate_current_exception(r->name.c_str());
        return nullptr;
    }
}

template <class T>
struct callable_traits : callable_traits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> {
    using result = R;
    static constexpr size_t arity = sizeof...(A);
};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> {
    using result = R;
    static constexpr size_t arity = sizeof...(A);
};
template <class R, class... A>
struct callable_traits<R (*)(A...)> {
    using result = R;
    static constexpr size_t arity = sizeof...(A);
};

template <class F, size_t... I>
PyObject *invoke(F &f, PyObject **slots, std::index_sequence<I...>) {
    using R = typename callable_traits<F>::result;
    if constexpr (std::is_void_v<R>) {
        f(py::reinterpret_borrow<py::object>(slots[I])...);
        Py_RETURN_NONE;
    } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>) {
        return py::object(f(py::reinterpret_borrow<py::object>(slots[I])...)).release().ptr();
    } else {
        return py::cast(f(py::reinterpret_borrow<py::object>(slots[I])...)).release().ptr();
    }
}

inline std::string text_signature(const std::vector<Param> &params) {
    std::string s = "(";
    for (size_t i = 0; i < params.size(); ++i) {
        if (i) s += ", ";
        const Param &p = params[i];
        if (p.kind == Param::var_positional) s += "*";
        if (p.kind == Param::var_keyword) s += "**";
        s += p.name;
        if (p.default_) {
            s += '=';
            s += std::string(pyext::repr(py::handle(p.default_)));
        }
    }
    return s + ")";
}

// An inspect.Signature of the parameter list, for a function whose parameters
// declare types; None when none does (inspect then reads the text signature).
inline py::object annotated_signature(const std::vector<Param> &params) {
    bool any = false;
    for (const Param &p : params) any = any || p.annotation;
    if (!any) return py::none();
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list list;
    for (const Param &p : params) {
        const char *kind = p.kind == Param::var_positional ? "VAR_POSITIONAL"
                           : p.kind == Param::var_keyword  ? "VAR_KEYWORD"
                                                           : "POSITIONAL_OR_KEYWORD";
        py::dict options;
        if (p.default_) options["default"] = py::handle(p.default_);
        if (p.annotation) options["annotation"] = py::str(p.annotation);
        list.append(parameter(p.name, parameter.attr(kind), **options));
    }
    return inspect.attr("Signature")(list);
}

// ---------------------------------------------------------------- function objects
//
// A function of the layer behaves like a Python function where callers can
// tell: it binds as a method (`obj.meth` is a bound method; the interpreter's
// fast method calls skip even that), it carries __name__, __qualname__
// ("Cls.meth"), __module__, __doc__, a __dict__ and a __text_signature__ that
// inspect.signature reads, and it pickles by reference to its qualified name.
// A function whose parameters declare types also carries a __signature__ (in
// its __dict__, as a Python function may) that shows them as annotations.

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionRecord *record;
    PyObject *name, *qualname, *module, *doc, *dict;
};

inline PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return call_record(reinterpret_cast<FunctionObject *>(self)->record, args, PyVectorcall_NARGS(nargsf), kwnames);
}
inline PyObject *function_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}
inline int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}
// Name and qualified name stay texts even after the collector clears the
// object (a str is never part of a cycle), as the interpreter keeps them.
inline int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    return 0;
}
inline void function_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(reinterpret_cast<FunctionObject *>(self)->name);
    Py_CLEAR(reinterpret_cast<FunctionObject *>(self)->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}
// __name__ and __qualname__ take only a str, as on the interpreter's own
// functions: repr() and pickling read them as text.
inline int function_set_text(PyObject **slot, PyObject *value, const char *attribute) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}
inline PyObject *function_get_name(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->name);
}
inline int function_set_name(PyObject *self, PyObject *value, void *) {
    return function_set_text(&reinterpret_cast<FunctionObject *>(self)->name, value, "__name__");
}
inline PyObject *function_get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}
inline int function_set_qualname(PyObject *self, PyObject *value, void *) {
    return function_set_text(&reinterpret_cast<FunctionObject *>(self)->qualname, value, "__qualname__");
}
inline PyObject *function_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}
inline PyObject *function_text_signature(PyObject *self, void *) {
    return PyUnicode_FromString(reinterpret_cast<FunctionObject *>(self)->record->signature.c_str());
}
// Pickled by reference: module and qualified name, as pickle does for functions.
inline PyObject *function_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}

inline PyObject *function_type() {
    static PyObject *type = nullptr;  // one per module, created at module init
    if (type) return type;
    static PyMemberDef members[] = {
        // Any value, and deletion (read back as None), as on Python functions.
        {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
        {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
        {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__name__", function_get_name, function_set_name, nullptr, nullptr},
        {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
        {"__text_signature__", function_text_signature, nullptr, nullptr, nullptr},
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMethodDef methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
                                  {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
                                  {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
                                  {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
                                  {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
                                  {Py_tp_members, members},
                                  {Py_tp_getset, getset},
                                  {Py_tp_methods, methods},
                                  {0, nullptr}};
    static PyType_Spec spec = {"pyext.function", sizeof(FunctionObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_METHOD_DESCRIPTOR,
                               slots};
    type = PyType_FromSpec(&spec);
    if (!type) throw py::error_already_set();
    return type;
}

// Creates the function object. `params` includes self/cls when the function
// is to become a method; `qualname` defaults to `name`.
template <class F>
py::object make_function(const std::string &name, std::vector<Param> params, F f, const char *doc,
                         py::handle module_name, const std::string &qualname = std::string()) {
    constexpr size_t arity = callable_traits<F>::arity;
    if (arity != params.size()) throw std::logic_error("parameter list does not match callable: " + name);
    auto *r = new FunctionRecord();  // intentionally kept for the process lifetime
    r->name = name;
    r->params = std::move(params);
    for (const Param &p : r->params) {
        r->names.push_back(intern(p.name));
        if (p.kind == Param::normal) {
            ++r->n_positional;
            if (!p.default_) r->n_required = r->n_positional;
        } else if (p.kind == Param::var_positional) {
            r->var_positional = true;
        } else {
            r->var_keyword = true;
        }
    }
    r->call = [f](PyObject **slots) mutable { return invoke(f, slots, std::make_index_sequence<arity>{}); };
    r->signature = text_signature(r->params);

    auto *fn = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject *>(function_type()));
    if (!fn) throw py::error_already_set();
    fn->vectorcall = function_vectorcall;
    fn->record = r;
    fn->name = py::str(name).release().ptr();
    fn->qualname = py::str(qualname.empty() ? name : qualname).release().ptr();
    fn->module = py::object(py::reinterpret_borrow<py::object>(module_name)).release().ptr();
    fn->doc = doc ? py::str(doc).release().ptr() : Py_NewRef(Py_None);
    fn->dict = nullptr;
    PyObject_GC_Track(fn);
    py::object function = steal(reinterpret_cast<PyObject *>(fn));
    py::object signature = annotated_signature(r->params);
    if (!signature.is_none()) set(function, "__signature__"_id, signature);
    return function;
}

}  // namespace detail

// A function object bound nowhere (a callback handed to Python code, a method
// attached at run time); `module_name` is its __module__.
//   py::object read = pyext::function_object(m.attr("__name__"), "_read", {P("file")},
//                                            [](py::object f) { return f.attr("read")(); });
template <class F>
py::object function_object(py::handle module_name, const char *name, std::vector<Param> params, F f,
                           const char *doc = nullptr) {
    return detail::make_function(name, std::move(params), std::move(f), doc, module_name);
}

// A module-level function bound as module.<name>.
template <class F>
py::object function(py::module_ &m, const char *name, std::vector<Param> params, F f, const char *doc = nullptr) {
    py::object fn = detail::make_function(name, std::move(params), std::move(f), doc, m.attr("__name__"));
    m.attr(name) = fn;
    return fn;
}

}  // namespace pyext
