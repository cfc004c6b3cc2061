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

namespace pyext {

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
        py::object fn = detail::make_function(name, std::move(params), std::move(f), doc, module_name_);
        put(mangle(name).c_str(), steal(PyInstanceMethod_New(fn.ptr())));
        return *this;
    }

    template <class F>
    ClassDef &def_static(const char *name, std::vector<Param> params, F f, const char *doc = nullptr) {
        py::object fn = detail::make_function(name, std::move(params), std::move(f), doc, module_name_);
        put(mangle(name).c_str(), steal(PyStaticMethod_New(fn.ptr())));
        return *this;
    }

    // Class method: the callable receives cls first; `params` excludes cls.
    template <class F>
    ClassDef &def_classmethod(const char *name, std::vector<Param> params, F f, const char *doc = nullptr) {
        params.insert(params.begin(), Param("cls"));
        py::object fn = detail::make_function(name, std::move(params), std::move(f), doc, module_name_);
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
