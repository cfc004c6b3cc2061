// Python exceptions from C++: raising, catching as objects, chaining, and
// translating C++ failures at the boundary.
//
// A Python error travels through C++ as py::error_already_set (the error
// indicator holds it). These helpers build on that:
//
//   pyext::raise(PyExc_ValueError, "bad value");          raise ValueError("bad value")
//   py::object e = pyext::fetch_exception();              take the raised exception as an object
//   pyext::raise_object(e);                               `raise e`, chaining left as it is
//   pyext::raise_in_handler(cls, "text", caught);         `raise cls("text")` inside `except`
//   pyext::handling h(e);                                 the scope of an `except`/`finally` block
//   pyext::ErrorKept keep;                                the raised error waits while cleanup runs
#pragma once

#include "compat.hpp"
#include "core.hpp"

#include <exception>
#include <new>
#include <string>

namespace pyext {

// ---------------------------------------------------------------- raising

// Raises `exc_type` (any exception class, including ones defined in Python)
// with `message`; a `message` that is already an instance of `exc_type` is
// raised itself. Either way the exception being handled becomes its
// __context__, as with a `raise` statement.
[[noreturn]] inline void raise(py::handle exc_type, const std::string &message) {
    PyErr_SetString(exc_type.ptr(), message.c_str());
    throw py::error_already_set();
}
[[noreturn]] inline void raise(py::handle exc_type, py::handle message) {
    PyErr_SetObject(exc_type.ptr(), message.ptr());
    throw py::error_already_set();
}
[[noreturn]] inline void raise(PyObject *exc_type, const std::string &message) {
    raise(py::handle(exc_type), message);
}

// ---------------------------------------------------------------- exceptions as objects

// Takes the current error indicator (which must be set) as a normalised
// exception instance, leaving no error set.
inline py::object fetch_exception() { return steal(PyErr_GetRaisedException()); }

// Sets the error indicator to the exception instance `exc`.
inline void restore_exception(py::handle exc) { PyErr_SetRaisedException(Py_NewRef(exc.ptr())); }

// Raises the exception instance `exc` as it is (a bare `raise` of a caught
// exception: its __context__ and __cause__ stay as they are).
[[noreturn]] inline void raise_object(py::handle exc) {
    restore_exception(exc);
    throw py::error_already_set();
}

// isinstance(exc, cls) for an exception instance and a class or tuple of classes.
inline bool exception_matches(py::handle exc, py::handle cls) {
    return PyErr_GivenExceptionMatches(exc.ptr(), cls.ptr()) != 0;
}

// A new instance `cls(message)` whose __context__ is `context` (when given):
// what `raise cls(message)` inside `except ... as context:` produces.
inline py::object new_exception(py::handle cls, py::handle message, py::handle context = py::handle()) {
    py::object exc = steal(PyObject_CallOneArg(cls.ptr(), message.ptr()));
    if (context) PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
    return exc;
}
inline py::object new_exception(py::handle cls, const std::string &message, py::handle context = py::handle()) {
    return new_exception(cls, py::str(message), context);
}

// While alive, keeps the raised error (if any) aside and puts it back when the
// scope ends, as a `finally` clause does for the exception in flight: cleanup
// code may call into Python in between. Errors of that cleanup are the
// cleanup's to handle.
class ErrorKept {
public:
    ErrorKept() : saved_(PyErr_GetRaisedException()) {}
    ErrorKept(const ErrorKept &) = delete;
    ErrorKept &operator=(const ErrorKept &) = delete;
    ~ErrorKept() {
        PyErr_SetRaisedException(saved_);
    }

private:
    PyObject *saved_;
};

// ---------------------------------------------------------------- the exception being handled

// For the life of the scope, `exc` is the exception being handled, as inside
// an `except` or `finally` block: any exception raised meanwhile, by Python
// code or through PyErr_SetObject, gets it as __context__, and
// sys.exception() returns it. Inside a coroutine body the mark belongs to the
// coroutine and survives its suspensions. A null `exc` changes nothing, so
// `handling h(maybe_in_flight);` fits a `finally` block.
class handling {
public:
    explicit handling(py::handle exc) {
        if (!exc) return;
        slot_ = compat::handled_exception_slot();
        saved_ = *slot_;
        *slot_ = Py_NewRef(exc.ptr());
    }
    explicit handling(const py::error_already_set &e) : handling(e.value()) {}
    handling(const handling &) = delete;
    handling &operator=(const handling &) = delete;
    ~handling() {
        if (!slot_) return;
        PyObject *current = *slot_;
        *slot_ = saved_;
        Py_XDECREF(current);
    }

private:
    PyObject **slot_ = nullptr;
    PyObject *saved_ = nullptr;
};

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
    // The interpreter chains the handled exception as __context__, with its
    // own cycle checks.
    handling h(caught);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------- C++ failures

namespace detail {

// Sets `type` with "<operation>() <text>", or the text alone. A Python error
// that was pending when the C++ failure happened explains it, so it becomes
// the new error's __cause__ instead of being lost.
inline void set_operation_error(PyObject *type, const char *operation, const char *text, PyObject *pending) {
    if (operation)
        PyErr_Format(type, "%.200s() %s", operation, text);
    else
        PyErr_SetString(type, text);
    if (!pending) return;
    PyObject *raised = PyErr_GetRaisedException();
    PyException_SetContext(raised, Py_NewRef(pending));
    PyException_SetCause(raised, pending);  // steals `pending`
    PyErr_SetRaisedException(raised);
}

// Translates a C++ exception escaping a function body into a Python one. The
// binding library's and the C++ library's own texts never reach the caller:
// a failed conversion is a TypeError, and any other C++ failure keeps its
// Python type (RuntimeError for plain C++ ones) with a text naming
// `operation` (the function's name, when known). Errors raised on purpose
// travel as Python errors (py::error_already_set) and keep their text.
inline void translate_current_exception(const char *operation = nullptr) {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::cast_error &) {
        set_operation_error(PyExc_TypeError, operation, "got a value of a type it cannot use",
                            PyErr_GetRaisedException());
    } catch (py::builtin_exception &e) {
        PyObject *pending = PyErr_GetRaisedException();
        e.set_error();
        py::object raised = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
        set_operation_error(reinterpret_cast<PyObject *>(Py_TYPE(raised.ptr())), operation, "got an invalid value",
                            pending);
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &) {
        set_operation_error(PyExc_RuntimeError, operation, "failed with an internal error", PyErr_GetRaisedException());
    } catch (...) {
        set_operation_error(PyExc_RuntimeError, operation, "failed with an internal error", PyErr_GetRaisedException());
    }
}

}  // namespace detail

// Inside a catch block: the exception being caught as a Python exception
// instance; C++ exceptions are translated as at the module boundary.
inline py::object current_exception_object() {
    detail::translate_current_exception();
    return fetch_exception();
}

inline py::object exception_object(const std::exception_ptr &p) {
    try {
        std::rethrow_exception(p);
    } catch (...) {
        return current_exception_object();
    }
}

}  // namespace pyext
