// The session a Spark operation runs on. A Spark Connect client keeps its
// active session per thread, and Spark ML's client asks for that active
// session (and asserts it has one) where it calls a fitted model: a model's
// coefficients, its evaluation, its summary. Called from a thread other than
// the one that made the session (a service's worker, a job runner, a timeout
// wrapper), it has none, or another session's. An operation that takes a
// DataFrame therefore makes the frame's session the thread's active one for
// the duration of the call, and gives the thread its previous state back.
//
// A classic session keeps one active session for the process and reaches the
// JVM through the frame itself, so it is left as it is; so is anything that
// is not a DataFrame (the operation's own checks report it).
#pragma once

#include <pyext/pyext.hpp>

#include <utility>

namespace rules {

class ActiveSparkSession {
public:
    explicit ActiveSparkSession(pybind11::handle frame) {
        namespace py = pybind11;
        PyObject *session = PyObject_GetAttrString(frame.ptr(), "sparkSession");
        if (!session) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        py::object owned = pyext::steal(session);
        // Connect's session class holds the active session of each thread in
        // a threading.local under this name; a classic session's class has no
        // such attribute.
        PyObject *local = PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(session)), "_active_session");
        if (!local) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        py::object holder = pyext::steal(local);
        int per_thread = PyObject_IsInstance(local, pyext::import("threading").attr("local").ptr());
        if (per_thread < 0) throw py::error_already_set();
        if (!per_thread) return;
        PyObject *previous = PyObject_GetAttrString(local, "session");
        if (previous)
            previous_ = pyext::steal(previous);
        else if (PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_Clear();
        else
            throw py::error_already_set();
        if (PyObject_SetAttrString(local, "session", session) < 0) throw py::error_already_set();
        local_ = std::move(holder);
    }
    ActiveSparkSession(const ActiveSparkSession &) = delete;
    ActiveSparkSession &operator=(const ActiveSparkSession &) = delete;

    // Runs while an error unwinds too: the error waits, and a failure to
    // restore is reported as unraisable rather than replacing it.
    ~ActiveSparkSession() {
        if (!local_) return;
        pyext::ErrorKept keep;
        int status = previous_ ? PyObject_SetAttrString(local_.ptr(), "session", previous_.ptr())
                               : PyObject_DelAttrString(local_.ptr(), "session");
        if (status < 0) {
            if (!previous_ && PyErr_ExceptionMatches(PyExc_AttributeError))
                PyErr_Clear();
            else
                PyErr_WriteUnraisable(local_.ptr());
        }
    }

private:
    pybind11::object local_;     // the thread-local holder, null when nothing was changed
    pybind11::object previous_;  // the thread's active session before, null when it had none
};

}  // namespace rules
