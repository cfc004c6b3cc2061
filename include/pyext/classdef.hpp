// Python classes whose methods are written in C++.
//
// A class is a real heap type created at module init exactly as a `class`
// statement creates it: the namespace is prepared by the metaclass
// (types.prepare_class), filled with every method and attribute, and then
// `meta(name, bases, ns)` is called. Metaclasses (ABCMeta, EnumType),
// __init_subclass__ of Python bases, bases from other extension modules,
// super() chains and Python subclasses all work. Instance state lives in the
// instance __dict__; classes pickle and deep-copy with no code.
//
//   PyObject *Range_t;   // the class, kept for the process
//   ClassDef(m, "Range")
//       .def("__init__", {P("bounds"), P("count")},
//            [](py::object self, py::object bounds, py::object count) {...})
//       .def("to_json", {}, [](py::object self) {...})
//       .finish(&Range_t);
#pragma once

#include "args.hpp"

#include <cstddef>

#include <structmember.h>

namespace pyext {

namespace detail {

// A method carrying the abstract mark: what `abc.abstractmethod` does to a
// Python function (sets `__isabstractmethod__`), for a builtin function that
// cannot take attributes. It binds like a function (`obj.meth` is a bound
// method of the wrapped builtin; `Cls.meth` is the wrapper itself, callable
// with the instance first), and exposes `__isabstractmethod__` (true),
// `__func__` / `__wrapped__` (so inspect.signature finds the text signature),
// `__name__`, `__qualname__`, `__module__` and `__doc__` (read and set on the wrapped
// function). Whether the mark is enforced is the metaclass's
// business, as in Python.
struct AbstractMethodObject {
    PyObject_HEAD
    PyObject *func;
};

inline PyObject *abstract_method_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(reinterpret_cast<AbstractMethodObject *>(self)->func, obj);
}
inline PyObject *abstract_method_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyObject_Call(reinterpret_cast<AbstractMethodObject *>(self)->func, args, kwargs);
}
inline int abstract_method_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<AbstractMethodObject *>(self)->func);
    Py_VISIT(Py_TYPE(self));
    return 0;
}
// The wrapped function is kept until deallocation, so that the wrapper stays
// callable whatever the collector does; cycles through it are broken by the
// function's own clearing.
inline int abstract_method_clear(PyObject *) { return 0; }
inline void abstract_method_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<AbstractMethodObject *>(self)->func);
    tp->tp_free(self);
    Py_DECREF(tp);
}
inline PyObject *abstract_method_true(PyObject *, void *) { Py_RETURN_TRUE; }
inline PyObject *abstract_method_forward(PyObject *self, void *name) {
    return PyObject_GetAttrString(reinterpret_cast<AbstractMethodObject *>(self)->func, static_cast<const char *>(name));
}
// Setting (or deleting) __name__, __qualname__, __module__ or __doc__ sets it on the
// wrapped function, which validates it as a Python function does.
inline int abstract_method_forward_set(PyObject *self, PyObject *value, void *name) {
    return PyObject_SetAttrString(reinterpret_cast<AbstractMethodObject *>(self)->func, static_cast<const char *>(name),
                                  value);
}

// The wrapper type, created once per module on first use (module init).
inline PyObject *abstract_method_type() {
    static PyObject *type = nullptr;
    if (type) return type;
    static PyMemberDef members[] = {
        {"__func__", T_OBJECT_EX, offsetof(AbstractMethodObject, func), READONLY, nullptr},
        {"__wrapped__", T_OBJECT_EX, offsetof(AbstractMethodObject, func), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__isabstractmethod__", abstract_method_true, nullptr, nullptr, nullptr},
        {"__name__", abstract_method_forward, abstract_method_forward_set, nullptr, const_cast<char *>("__name__")},
        {"__qualname__", abstract_method_forward, abstract_method_forward_set, nullptr,
         const_cast<char *>("__qualname__")},
        {"__doc__", abstract_method_forward, abstract_method_forward_set, nullptr, const_cast<char *>("__doc__")},
        {"__module__", abstract_method_forward, abstract_method_forward_set, nullptr,
         const_cast<char *>("__module__")},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(abstract_method_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(abstract_method_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(abstract_method_clear)},
        {Py_tp_descr_get, reinterpret_cast<void *>(abstract_method_get)},
        {Py_tp_call, reinterpret_cast<void *>(abstract_method_call)},
        {Py_tp_members, members},
        {Py_tp_getset, getset},
        {0, nullptr}};
    static PyType_Spec spec = {"pyext.abstractmethod", sizeof(AbstractMethodObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    type = PyType_FromSpec(&spec);
    if (!type) throw py::error_already_set();
    return type;
}

inline py::object abstract_method(py::handle func) {
    auto *tp = reinterpret_cast<PyTypeObject *>(abstract_method_type());
    auto *self = PyObject_GC_New(AbstractMethodObject, tp);
    if (!self) throw py::error_already_set();
    self->func = Py_NewRef(func.ptr());
    PyObject_GC_Track(self);
    return steal(reinterpret_cast<PyObject *>(self));
}

}  // namespace detail

class ClassDef {
public:
    ClassDef(py::module_ &m, const char *name, py::tuple bases = py::tuple(), const char *doc = nullptr)
        : module_(m), name_(name), bases_(std::move(bases)) {
        py::object prepared = import("types").attr("prepare_class")(name_, bases_);
        meta_ = prepared[py::int_(0)];
        ns_ = prepared[py::int_(1)];
        module_name_ = m.attr("__name__");
        put("__module__", module_name_);
        put("__qualname__", py::str(name_));
        if (doc) put("__doc__", py::str(doc));
    }

    // Instance method: the callable receives self first; `params` excludes self.
    template <class F>
    ClassDef &def(const char *name, std::vector<Param> params, F f, const char *doc = nullptr) {
        params.insert(params.begin(), Param("self"));
        py::object fn = detail::make_function(name, std::move(params), std::move(f), doc, module_name_, qualify(name));
        put(mangle(name).c_str(), fn);
        return *this;
    }

    // Instance method with the abstract mark (see detail::AbstractMethodObject).
    // The body is the base implementation that subclasses replace or call.
    template <class F>
    ClassDef &def_abstract(const char *name, std::vector<Param> params, F f, const char *doc = nullptr) {
        params.insert(params.begin(), Param("self"));
        py::object fn = detail::make_function(name, std::move(params), std::move(f), doc, module_name_, qualify(name));
        put(mangle(name).c_str(), detail::abstract_method(fn));
        return *this;
    }

    template <class F>
    ClassDef &def_static(const char *name, std::vector<Param> params, F f, const char *doc = nullptr) {
        py::object fn = detail::make_function(name, std::move(params), std::move(f), doc, module_name_, qualify(name));
        put(mangle(name).c_str(), steal(PyStaticMethod_New(fn.ptr())));
        return *this;
    }

    // Class method: the callable receives cls first; `params` excludes cls.
    template <class F>
    ClassDef &def_classmethod(const char *name, std::vector<Param> params, F f, const char *doc = nullptr) {
        params.insert(params.begin(), Param("cls"));
        py::object fn = detail::make_function(name, std::move(params), std::move(f), doc, module_name_, qualify(name));
        put(mangle(name).c_str(), steal(PyClassMethod_New(fn.ptr())));
        return *this;
    }

    // Read-only property: getter(self).
    template <class G>
    ClassDef &def_property(const char *name, G getter, const char *doc = nullptr) {
        py::object fget = detail::make_function(name, {Param("self")}, std::move(getter), doc, module_name_);
        put(name, py::module_::import("builtins").attr("property")(fget));
        return *this;
    }

    // Read-write property: getter(self), setter(self, value).
    template <class G, class S>
    ClassDef &def_property(const char *name, G getter, S setter, const char *doc = nullptr) {
        py::object fget = detail::make_function(name, {Param("self")}, std::move(getter), doc, module_name_);
        py::object fset =
            detail::make_function(name, {Param("self"), Param("value")}, std::move(setter), nullptr, module_name_);
        put(name, py::module_::import("builtins").attr("property")(fget, fset));
        return *this;
    }

    // Class attribute (enumeration members go here too).
    ClassDef &attr(const char *name, py::handle value) {
        put(name, value);
        return *this;
    }

    // Creates the class, binds it as module.<Name> and returns it. When `out`
    // is given it receives a strong reference kept for the process.
    py::object finish(PyObject **out = nullptr) {
        py::object cls = meta_(py::str(name_), bases_, ns_);
        module_.attr(name_.c_str()) = cls;
        if (out) *out = py::object(cls).release().ptr();
        return cls;
    }

    // "Cls.name", the qualified name of a function defined in the class body.
    std::string qualify(const char *name) const { return name_ + "." + name; }

    // `__x` inside class `Foo` is stored as `_Foo__x`, as Python does.
    std::string mangle(const std::string &name) const {
        if (name.size() < 3 || name.compare(0, 2, "__") != 0 || name.compare(name.size() - 2, 2, "__") == 0)
            return name;
        size_t start = name_.find_first_not_of('_');
        if (start == std::string::npos) return name;
        return "_" + name_.substr(start) + name;
    }

private:
    void put(const char *key, py::handle value) {
        if (PyObject_SetItem(ns_.ptr(), py::str(key).ptr(), value.ptr()) < 0) throw py::error_already_set();
    }

    py::module_ &module_;
    std::string name_;
    py::tuple bases_;
    py::object meta_, ns_, module_name_;
};

// Looks up a name-mangled private attribute: private_attr(obj, "Foo", "__x")
// reads obj._Foo__x.
inline py::object private_attr(py::handle obj, const char *cls, const char *name) {
    std::string n = std::string("_") + cls + name;
    return obj.attr(n.c_str());
}

}  // namespace pyext
