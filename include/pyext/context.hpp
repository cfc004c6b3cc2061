// The `with` and `async with` statements for C++ bodies.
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
//
//   py::object text = co_await py_await(pyext::async_with(aiofiles.attr("open")(path, "r"), read));
//
// async_with(manager, body) is an awaitable that runs
// `async with manager as value: return await body(value)`: __aenter__ and
// __aexit__ are looked up on the manager's type, `body` is any callable that
// returns an awaitable (a function_object, a coroutine function), and every
// exception of the body, cancellation included, reaches __aexit__. It gives
// the body's result, or None when __aexit__ suppressed the body's error.
#pragma once

#include "args.hpp"
#include "coro.hpp"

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

namespace detail {

inline Coro async_with_body(py::handle manager, py::handle body) {
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr()));
    py::object aenter = py::getattr(type, "__aenter__", py::none());
    py::object aexit = py::getattr(type, "__aexit__", py::none());
    if (aenter.is_none() || aexit.is_none()) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object entered = co_await py_await(aenter(manager));
    py::object result, exc;
    try {
        result = co_await py_await(body(entered));
    } catch (...) {
        exc = current_exception_object();
    }
    if (!exc) {
        co_await py_await(aexit(manager, py::none(), py::none(), py::none()));
        co_return result;
    }
    PyObject *tb = PyException_GetTraceback(exc.ptr());
    py::object trace = tb ? steal(tb) : py::none();
    py::object suppressed;
    {
        handling h(exc);
        suppressed = co_await py_await(aexit(manager, py::type::handle_of(exc), exc, trace));
    }
    if (!truth(suppressed)) raise_object(exc);
    co_return py::none();
}

}  // namespace detail

inline py::object async_with(py::handle manager, py::handle body) {
    static PyObject *fn = nullptr;  // one per extension module, kept for the process
    if (!fn)
        fn = coroutine_function(py::str("pyext"), "async_with", "async_with", {Param("manager"), Param("body")},
                                detail::async_with_body)
                 .release()
                 .ptr();
    return py::handle(fn)(manager, body);
}

}  // namespace pyext
