// The `with` statement for C++ bodies.
//
//   pyext::with(tarfile_open("fileobj"_a = buf, "mode"_a = "w:gz"), [&](py::object tar) {
//       tar.attr("addfile")(...);
//   });
//
// Looks up __enter__ and __exit__, calls __enter__ and hands its result to the
// body. When the body raises (a C++ exception is translated first), __exit__ receives it as
// (type, value, traceback); a true result suppresses it and with() returns
// false. Otherwise __exit__(None, None, None) runs after the body and with()
// returns true.
#pragma once

#include "args.hpp"

#include <functional>

namespace pyext {

inline bool with(py::handle manager, const std::function<void(py::object)> &body) {
    py::object enter = manager.attr("__enter__");
    py::object exit = manager.attr("__exit__");
    py::object entered = enter();
    try {
        body(entered);
    } catch (...) {
        // Any error of the body, a C++ one translated first, reaches __exit__
        // as the Python exception it is.
        py::object value = current_exception_object();
        py::object type = borrow(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())));
        PyObject *tb = PyException_GetTraceback(value.ptr());
        py::object trace = tb ? steal(tb) : py::none();
        // Like the interpreter, __exit__ runs while the body's error is being
        // handled, so an error of __exit__ itself carries it as its context.
        py::object suppressed;
        {
            handling h(value);
            suppressed = exit(type, value, trace);
        }
        if (truth(suppressed)) return false;
        PyErr_SetRaisedException(value.release().ptr());
        throw py::error_already_set();
    }
    exit(py::none(), py::none(), py::none());
    return true;
}

}  // namespace pyext
