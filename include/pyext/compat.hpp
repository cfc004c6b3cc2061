// The one place that reaches below the interpreter's public C API or asks
// which interpreter version it runs on. Everything here is checked against
// each supported version (3.12 and 3.13); the rest of the layer uses only
// these functions.
#pragma once

#include <pybind11/pybind11.h>

namespace pyext::compat {

namespace py = pybind11;

// ---------------------------------------------------------------- exit

// Whether the interpreter is finalizing; read with or without the GIL.
inline bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Whether a thread the interpreter abandons at exit and that asks for it back
// once it finalizes is ended by unwinding its stack (3.12, 3.13); from 3.14
// on it is blocked for good instead, and nothing of the exit rule is needed.
// The day 3.13 leaves requires-python (CPython 3.13's end of life, October
// 2029, at the latest), this switch and exit.hpp are deleted.
inline constexpr bool ABANDONED_THREADS_UNWIND = PY_VERSION_HEX < 0x030E0000;

// The thread state attached to this thread, or null when it has none (the
// interpreter given up, or the thread being unwound by it); read without the GIL.
inline PyThreadState *attached_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// ---------------------------------------------------------------- exception being handled

// The running thread's innermost "exception being handled" slot: what an
// `except` block sets, what sys.exception() finds first and what a new
// exception takes as __context__. The slot may hold null (nothing handled).
inline PyObject **handled_exception_slot() { return &PyThreadState_Get()->exc_info->exc_value; }

// A coroutine's own record of the exception handled inside its body. While
// the body runs it is pushed onto the thread's chain of such records, as the
// interpreter does for its own coroutines and generators, so that the body's
// `except` state survives its suspensions and stays out of the caller's.
// Lives inside an object allocated by the interpreter: reset() it before use.
struct HandledState {
    _PyErr_StackItem item;

    void reset() {
        item.exc_value = nullptr;
        item.previous_item = nullptr;
    }
    void enter() {
        PyThreadState *ts = PyThreadState_Get();
        item.previous_item = ts->exc_info;
        ts->exc_info = &item;
    }
    void leave() {
        PyThreadState_Get()->exc_info = item.previous_item;
        item.previous_item = nullptr;
    }
    PyObject *&value() { return item.exc_value; }
};

// ---------------------------------------------------------------- containers

// A new dict with room for `size` entries, so that filling it never resizes
// (for the many small records a hot loop builds).
inline py::dict new_dict(Py_ssize_t size) {
    PyObject *d = _PyDict_NewPresized(size);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

// ---------------------------------------------------------------- coroutines

// Whether a generator object was made from a generator function decorated with
// types.coroutine (an "iterable coroutine"), which `await` accepts as is.
inline bool is_iterable_coroutine(PyObject *generator) {
    PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(generator));
    const bool iterable = code->co_flags & CO_ITERABLE_COROUTINE;
    Py_DECREF(code);
    return iterable;
}

// Marks `fn` as a coroutine function for asyncio (its `_is_coroutine` marker,
// present up to 3.13) and for inspect (markcoroutinefunction, 3.12 on).
inline void mark_coroutine_function(py::handle fn) {
    py::module_ coroutines = py::module_::import("asyncio.coroutines");
    if (py::hasattr(coroutines, "_is_coroutine")) fn.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
    py::module_ inspect = py::module_::import("inspect");
    if (py::hasattr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(fn);
}

}  // namespace pyext::compat
