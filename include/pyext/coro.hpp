// Coroutine functions written in C++.
//
// An asynchronous operation is a C++20 coroutine returning pyext::Coro. It
// awaits Python awaitables with `co_await pyext::py_await(x)` (exactly what
// `await x` / `yield from` does: the awaitable's iterator is taken up front
// and every send, throw and close is delegated to it) and ends with
// `co_return value`:
//
//   pyext::Coro fetch(py::handle self, py::handle url) {
//       py::object response = co_await pyext::py_await(self.attr("client").attr("get")(url));
//       co_return co_await pyext::py_await(response.attr("json")());
//   }
//   pyext::async_function(m, "fetch", {P("self"), P("url")}, fetch);
//   // or, for a method of a ClassDef:  .attr("fetch", pyext::async_method(m, "Client", "fetch", {P("url")}, fetch))
//
// Calling the function object parses the arguments, does no work and returns
// a coroutine object (send / throw / close / __await__, so a
// collections.abc.Coroutine that `await`, asyncio.run and tasks accept). The
// function object carries asyncio's `_is_coroutine` and inspect's coroutine
// mark, binds as a method through __get__, and exposes __wrapped__,
// so asyncio.iscoroutinefunction, inspect.iscoroutinefunction,
// inspect.signature and async-lru's alru_cache accept it.
//
// Rules for bodies:
//   - parameters are py::handle, borrowed from the argument tuple that the
//     coroutine object owns (and shows to the garbage collector); no reference
//     parameters and no lambda captures: the body runs after the call returns;
//   - a Python exception reaching a co_await is thrown there as
//     py::error_already_set; cancellation arrives as CancelledError and close()
//     as GeneratorExit, so a catch (...) must let those go on;
//   - co_await is not allowed inside a C++ handler: catch, keep the exception
//     (pyext::current_exception_object()), leave the handler, then await.
//     pyext::handling marks an exception as "being handled" for a scope, as an
//     `except`/`finally` block does, so exceptions raised meanwhile (also
//     across a co_await) get it as __context__;
//   - a StopIteration escaping the body becomes RuntimeError, as in an
//     `async def`; never release the GIL across a co_await.
#pragma once

#include "args.hpp"

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include <structmember.h>

namespace pyext {

// ---------------------------------------------------------------- the C++ coroutine

class Coro {
public:
    struct promise_type {
        PyObject *result = nullptr;    // co_return value (owned)
        std::exception_ptr error;      // exception that left the body
        PyObject *delegate = nullptr;  // iterator the body just started awaiting (owned, taken by the driver)
        PyObject *sent = nullptr;      // value that the awaited iterator returned (owned)
        PyObject *thrown = nullptr;    // exception that the awaited iterator raised (owned)

        Coro get_return_object() { return Coro(handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        template <class T>
        void return_value(T &&value) {
            PyObject *v;
            if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
                v = py::reinterpret_borrow<py::object>(value).release().ptr();
            else
                v = py::cast(std::forward<T>(value)).release().ptr();
            Py_XSETREF(result, v);
        }
        void unhandled_exception() { error = std::current_exception(); }
        ~promise_type() {
            Py_XDECREF(result);
            Py_XDECREF(delegate);
            Py_XDECREF(sent);
            Py_XDECREF(thrown);
        }
    };
    using handle = std::coroutine_handle<promise_type>;

    Coro(Coro &&other) noexcept : h_(std::exchange(other.h_, {})) {}
    Coro(const Coro &) = delete;
    ~Coro() {
        if (h_) h_.destroy();
    }
    handle release() { return std::exchange(h_, {}); }

private:
    explicit Coro(handle h) : h_(h) {}
    handle h_;
};

namespace detail {

// The iterator that `await x` drives, found as the interpreter finds it.
inline py::object awaitable_iter(py::handle x) {
    PyObject *o = x.ptr();
    if (PyCoro_CheckExact(o)) return borrow(o);
    if (PyGen_CheckExact(o) && compat::is_iterable_coroutine(o)) return borrow(o);
    PyTypeObject *tp = Py_TYPE(o);
    unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
        throw py::error_already_set();
    }
    py::object it = steal(getter(o));
    if (PyCoro_CheckExact(it.ptr())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw py::error_already_set();
    }
    if (!PyIter_Check(it.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.ptr())->tp_name);
        throw py::error_already_set();
    }
    return it;
}

}  // namespace detail

// `co_await py_await(x)` in a Coro body: awaits the Python awaitable `x` and
// gives its result as a py::object, or throws py::error_already_set.
class Await {
public:
    explicit Await(py::handle awaitable) : iter_(detail::awaitable_iter(awaitable)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(Coro::handle h) {
        promise_ = &h.promise();
        promise_->delegate = iter_.release().ptr();
    }
    py::object await_resume() {
        if (promise_->thrown) {
            py::object exc = steal(std::exchange(promise_->thrown, nullptr));
            raise_object(exc);
        }
        return steal(std::exchange(promise_->sent, nullptr));
    }

private:
    py::object iter_;
    Coro::promise_type *promise_ = nullptr;
};

inline Await py_await(py::handle awaitable) { return Await(awaitable); }

// ---------------------------------------------------------------- the coroutine object

namespace detail {

struct CoroutineObject {
    PyObject_HEAD
    Coro::handle frame;  // null once finished or closed
    PyObject *args;      // the call's arguments; the body borrows them
    PyObject *delegate;  // the iterator the body awaits while suspended
    PyObject *name;
    PyObject *qualname;
    compat::HandledState exc_state;  // the exception handled inside the body
    int state;
};

enum CoroState { CORO_CREATED, CORO_SUSPENDED, CORO_RUNNING, CORO_FINISHED };

inline void coro_destroy_frame(CoroutineObject *c) {
    Inside inside;  // the frame's cleanups release objects (exit.hpp)
    if (c->frame) std::exchange(c->frame, {}).destroy();
}

// Value of a StopIteration that is the current error (cleared), or null when
// the current error is something else (left set).
inline PyObject *take_stop_iteration_value() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
    py::object exc = fetch_exception();
    PyObject *value = PyObject_GetAttrString(exc.ptr(), "value");
    if (!value) PyErr_Clear();
    return value ? value : Py_NewRef(Py_None);
}

// getattr(o, name, None) without the AttributeError: 0 and *out null when
// absent, -1 on another error.
inline int optional_attr(PyObject *o, const char *name, PyObject **out) {
    *out = PyObject_GetAttrString(o, name);
    if (*out) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// Throws `exc` into the delegate iterator as `yield from` does. Returns
// PYGEN_NEXT (value in *out), PYGEN_RETURN (value in *out), PYGEN_ERROR (error
// set), or THROW_INTO_BODY when the exception is to be thrown into the body
// itself.
constexpr int THROW_INTO_BODY = 2;  // distinct from every PySendResult
inline int delegate_throw(PyObject *delegate, PyObject *exc, PyObject **out) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        PyObject *close = nullptr;
        if (optional_attr(delegate, "close", &close) < 0) return PYGEN_ERROR;
        if (close) {
            PyObject *r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) return PYGEN_ERROR;
            Py_DECREF(r);
        }
        return THROW_INTO_BODY;
    }
    PyObject *meth = nullptr;
    if (optional_attr(delegate, "throw", &meth) < 0) return PYGEN_ERROR;
    if (!meth) return THROW_INTO_BODY;
    PyObject *r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    if (PyObject *v = take_stop_iteration_value()) {
        *out = v;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// One step of the coroutine: sends `value` (or throws `exc`, when not null)
// into it, and runs until it yields, returns or raises.
inline PySendResult coro_step(CoroutineObject *c, PyObject *value, PyObject *exc, PyObject **out) {
    Inside inside;  // exit.hpp
    *out = nullptr;
    if (c->state == CORO_RUNNING) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->state == CORO_FINISHED) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (c->state == CORO_CREATED) {
        if (exc) {  // thrown before it started: the body never runs
            c->state = CORO_FINISHED;
            coro_destroy_frame(c);
            restore_exception(exc);
            return PYGEN_ERROR;
        }
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
    }

    c->exc_state.enter();
    c->state = CORO_RUNNING;
    auto leave = [&](int state) {
        c->exc_state.leave();
        c->state = state;
    };

    Coro::promise_type &p = c->frame.promise();
    for (;;) {
        if (c->delegate) {
            PyObject *r = nullptr;
            int status;
            if (exc) {
                status = delegate_throw(c->delegate, exc, &r);
                if (status == THROW_INTO_BODY) {
                    Py_CLEAR(c->delegate);
                    p.thrown = Py_NewRef(exc);
                    exc = nullptr;
                    goto resume;
                }
            } else {
                status = PyIter_Send(c->delegate, value, &r);
            }
            exc = nullptr;
            value = Py_None;
            if (status == PYGEN_NEXT) {
                leave(CORO_SUSPENDED);
                *out = r;
                return PYGEN_NEXT;
            }
            Py_CLEAR(c->delegate);
            if (status == PYGEN_RETURN)
                p.sent = r;
            else
                p.thrown = fetch_exception().release().ptr();
        }
    resume:
        c->frame.resume();
        if (c->frame.done()) {
            PySendResult result;
            if (p.error) {
                py::object err = exception_object(p.error);
                p.error = nullptr;
                if (exception_matches(err, PyExc_StopIteration)) {
                    py::object rt = new_exception(PyExc_RuntimeError, "coroutine raised StopIteration", err);
                    PyException_SetCause(rt.ptr(), Py_NewRef(err.ptr()));
                    err = rt;
                }
                restore_exception(err);
                result = PYGEN_ERROR;
            } else {
                *out = p.result ? std::exchange(p.result, nullptr) : Py_NewRef(Py_None);
                result = PYGEN_RETURN;
            }
            coro_destroy_frame(c);
            leave(CORO_FINISHED);
            return result;
        }
        c->delegate = std::exchange(p.delegate, nullptr);  // suspended on a new await
    }
}

// Raises StopIteration with `value` as its value (a tuple stays one value).
inline void set_stop_iteration(PyObject *value) {
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
}

inline PyObject *coro_send_impl(CoroutineObject *c, PyObject *value, PyObject *exc) {
    PyObject *out;
    PySendResult r = coro_step(c, value, exc, &out);
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        if (out == Py_None)
            PyErr_SetNone(PyExc_StopIteration);
        else
            set_stop_iteration(out);
        Py_DECREF(out);
    }
    return nullptr;
}

inline PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **result) {
    return coro_step(reinterpret_cast<CoroutineObject *>(self), arg, nullptr, result);
}

inline PyObject *coro_iternext(PyObject *self) {
    PyObject *out;
    PySendResult r = coro_step(reinterpret_cast<CoroutineObject *>(self), Py_None, nullptr, &out);
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        if (out != Py_None) set_stop_iteration(out);  // None: plain exhaustion
        Py_DECREF(out);
    }
    return nullptr;
}

inline PyObject *coro_send(PyObject *self, PyObject *value) {
    return coro_send_impl(reinterpret_cast<CoroutineObject *>(self), value, nullptr);
}

// throw(exc) or throw(type[, value[, traceback]])
inline PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at %s %s argument%s, got %zd", nargs < 1 ? "least" : "most",
                     nargs < 1 ? "1" : "3", nargs < 1 ? "" : "s", nargs);
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    PyObject *tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    py::object exc;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = borrow(typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyObject *made;
        if (val == Py_None)
            made = PyObject_CallNoArgs(typ);
        else if (PyObject_IsInstance(val, typ) == 1)
            made = Py_NewRef(val);
        else if (PyTuple_Check(val))
            made = PyObject_Call(typ, val, nullptr);
        else
            made = PyObject_CallOneArg(typ, val);
        if (!made) return nullptr;
        exc = steal(made);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None && PyException_SetTraceback(exc.ptr(), tb) < 0) return nullptr;
    return coro_send_impl(reinterpret_cast<CoroutineObject *>(self), Py_None, exc.ptr());
}

inline PyObject *coro_close(PyObject *self, PyObject *) {
    auto *c = reinterpret_cast<CoroutineObject *>(self);
    if (c->state == CORO_CREATED) {
        c->state = CORO_FINISHED;
        coro_destroy_frame(c);
        Py_RETURN_NONE;
    }
    if (c->state == CORO_FINISHED) Py_RETURN_NONE;
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject *out;
    PySendResult r = coro_step(c, Py_None, exit, &out);
    Py_DECREF(exit);
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

inline PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

inline void coro_finalize(PyObject *self) {
    auto *c = reinterpret_cast<CoroutineObject *>(self);
    if (c->state == CORO_FINISHED || c->state == CORO_RUNNING) return;
    ErrorKept saved;
    if (c->state == CORO_CREATED) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", c->qualname) < 0)
            PyErr_WriteUnraisable(self);
        c->state = CORO_FINISHED;
        coro_destroy_frame(c);
    } else {
        PyObject *r = coro_close(self, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
}

inline int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *c = reinterpret_cast<CoroutineObject *>(self);
    Py_VISIT(c->args);
    Py_VISIT(c->delegate);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    Py_VISIT(c->exc_state.value());
    Py_VISIT(Py_TYPE(self));
    return 0;
}

inline int coro_clear(PyObject *self) {
    auto *c = reinterpret_cast<CoroutineObject *>(self);
    coro_destroy_frame(c);  // before the arguments it borrows
    c->state = CORO_FINISHED;
    Py_CLEAR(c->delegate);
    Py_CLEAR(c->args);
    Py_CLEAR(c->exc_state.value());
    // name and qualname (texts, never in a cycle) stay for repr() and warnings.
    return 0;
}

inline void coro_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    coro_clear(self);
    Py_CLEAR(reinterpret_cast<CoroutineObject *>(self)->name);
    Py_CLEAR(reinterpret_cast<CoroutineObject *>(self)->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyObject *coro_repr(PyObject *self) {
    auto *c = reinterpret_cast<CoroutineObject *>(self);
    return PyUnicode_FromFormat("<coroutine object %S at %p>", c->qualname, self);
}

inline PyObject *coro_get_name(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<CoroutineObject *>(self)->name);
}
inline PyObject *coro_get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<CoroutineObject *>(self)->qualname);
}
inline PyObject *coro_get_running(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<CoroutineObject *>(self)->state == CORO_RUNNING);
}
inline PyObject *coro_get_suspended(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<CoroutineObject *>(self)->state == CORO_SUSPENDED);
}
inline PyObject *coro_get_await(PyObject *self, void *) {
    PyObject *d = reinterpret_cast<CoroutineObject *>(self)->delegate;
    return Py_NewRef(d ? d : Py_None);
}
inline PyObject *coro_get_none(PyObject *, void *) { Py_RETURN_NONE; }

// The coroutine type, created once per module (at module init, on first use).
inline PyObject *coroutine_type() {
    static PyObject *type = nullptr;
    if (type) return type;
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(coro_send), METH_O,
         "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
         "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated "
         "value or raise StopIteration."},
        {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
        {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__name__", coro_get_name, nullptr, nullptr, nullptr},
        {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
        {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
        {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
        {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
        {"cr_frame", coro_get_none, nullptr, nullptr, nullptr},
        {"cr_code", coro_get_none, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(coro_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void *>(coro_finalize)},
        {Py_tp_traverse, reinterpret_cast<void *>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(coro_clear)},
        {Py_tp_repr, reinterpret_cast<void *>(coro_repr)},
        {Py_tp_iternext, reinterpret_cast<void *>(coro_iternext)},
        {Py_am_await, reinterpret_cast<void *>(coro_await)},
        {Py_am_send, reinterpret_cast<void *>(coro_am_send)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {0, nullptr}};
    static PyType_Spec spec = {"pyext.coroutine", sizeof(CoroutineObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    type = PyType_FromSpec(&spec);
    if (!type) throw py::error_already_set();
    return type;
}

// A new coroutine object owning `args`; `start` creates the (suspended) frame.
template <class Start>
py::object make_coroutine(py::tuple args, PyObject *name, PyObject *qualname, Start &&start) {
    auto *tp = reinterpret_cast<PyTypeObject *>(coroutine_type());
    auto *c = PyObject_GC_New(CoroutineObject, tp);
    if (!c) throw py::error_already_set();
    c->frame = {};
    c->args = args.release().ptr();
    c->delegate = nullptr;
    c->name = Py_NewRef(name);
    c->qualname = Py_NewRef(qualname);
    c->exc_state.reset();
    c->state = CORO_FINISHED;
    py::object self = steal(reinterpret_cast<PyObject *>(c));
    c->frame = start(c->args).release();
    c->state = CORO_CREATED;
    PyObject_GC_Track(c);
    return self;
}

// ---------------------------------------------------------------- the function object

struct CoroutineFunctionObject {
    PyObject_HEAD
    PyObject *func;  // builtin that parses the arguments and returns a coroutine
    PyObject *name;
    PyObject *qualname;
    PyObject *dict;
    vectorcallfunc vectorcall;
};

inline PyObject *cofunc_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<CoroutineFunctionObject *>(self)->func, args, nargsf, kwnames);
}
inline PyObject *cofunc_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyObject_Call(reinterpret_cast<CoroutineFunctionObject *>(self)->func, args, kwargs);
}
inline int cofunc_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<CoroutineFunctionObject *>(self);
    Py_VISIT(f->func);
    Py_VISIT(f->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}
// The wrapped function and the texts stay until deallocation, so the object
// stays callable and printable whatever the collector does; cycles through
// the function are broken by its own clearing.
inline int cofunc_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<CoroutineFunctionObject *>(self)->dict);
    return 0;
}
inline void cofunc_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    cofunc_clear(self);
    auto *f = reinterpret_cast<CoroutineFunctionObject *>(self);
    Py_CLEAR(f->func);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}
inline PyObject *cofunc_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine function %S at %p>", reinterpret_cast<CoroutineFunctionObject *>(self)->qualname,
                                self);
}
inline PyObject *cofunc_get_name(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<CoroutineFunctionObject *>(self)->name);
}
inline PyObject *cofunc_get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<CoroutineFunctionObject *>(self)->qualname);
}
// __name__ and __qualname__ take only a str, as on the layer's functions.
inline int cofunc_set_name(PyObject *self, PyObject *value, void *) {
    return function_set_text(&reinterpret_cast<CoroutineFunctionObject *>(self)->name, value, "__name__");
}
inline int cofunc_set_qualname(PyObject *self, PyObject *value, void *) {
    return function_set_text(&reinterpret_cast<CoroutineFunctionObject *>(self)->qualname, value, "__qualname__");
}
inline PyObject *cofunc_forward(PyObject *self, void *name) {
    return PyObject_GetAttrString(reinterpret_cast<CoroutineFunctionObject *>(self)->func, static_cast<const char *>(name));
}
// __doc__ and __module__ are those of the wrapped function, set there.
inline int cofunc_forward_set(PyObject *self, PyObject *value, void *name) {
    return PyObject_SetAttrString(reinterpret_cast<CoroutineFunctionObject *>(self)->func,
                                  static_cast<const char *>(name), value);
}

inline PyObject *coroutine_function_type() {
    static PyObject *type = nullptr;
    if (type) return type;
    static PyMemberDef members[] = {
        {"__wrapped__", T_OBJECT_EX, offsetof(CoroutineFunctionObject, func), READONLY, nullptr},
        {"__dictoffset__", T_PYSSIZET, offsetof(CoroutineFunctionObject, dict), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(CoroutineFunctionObject, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__name__", cofunc_get_name, cofunc_set_name, nullptr, nullptr},
        {"__qualname__", cofunc_get_qualname, cofunc_set_qualname, nullptr, nullptr},
        {"__doc__", cofunc_forward, cofunc_forward_set, nullptr, const_cast<char *>("__doc__")},
        {"__module__", cofunc_forward, cofunc_forward_set, nullptr, const_cast<char *>("__module__")},
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(cofunc_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(cofunc_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(cofunc_clear)},
        {Py_tp_call, reinterpret_cast<void *>(cofunc_call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},  // binds as a method
        {Py_tp_repr, reinterpret_cast<void *>(cofunc_repr)},
        {Py_tp_members, members},
        {Py_tp_getset, getset},
        {0, nullptr}};
    static PyType_Spec spec = {"pyext.coroutine_function", sizeof(CoroutineFunctionObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, slots};
    type = PyType_FromSpec(&spec);
    if (!type) throw py::error_already_set();
    return type;
}

template <class Body, class Seq>
struct CoroCall;
template <class Body, size_t... I>
struct CoroCall<Body, std::index_sequence<I...>> {
    template <size_t>
    using object = py::object;
    template <size_t>
    using handle = py::handle;
    static_assert(std::is_same_v<std::invoke_result_t<Body, handle<I>...>, Coro>,
                  "a coroutine body takes py::handle parameters and returns pyext::Coro");

    Body body;
    PyObject *name;
    PyObject *qualname;

    py::object operator()(object<I>... a) const {
        py::tuple args = py::make_tuple(std::move(a)...);
        return make_coroutine(std::move(args), name, qualname, [this](PyObject *t) {
            return body(py::handle(PyTuple_GET_ITEM(t, I))...);
        });
    }
};

}  // namespace detail

// A coroutine function object (not bound anywhere): calling it parses the
// arguments against `params` and returns a coroutine that runs `body`.
// `qualname` names it in reprs and warnings ("Cls.meth" for a method).
template <class Body>
py::object coroutine_function(py::handle module_name, const char *name, const char *qualname,
                              std::vector<Param> params, Body body, const char *doc = nullptr) {
    static_assert(std::is_empty_v<Body> || std::is_pointer_v<Body>,
                  "a coroutine body must not capture: it runs after the call returns");
    constexpr size_t arity = detail::callable_traits<Body>::arity;
    py::str py_name(name), py_qualname(qualname);
    using Call = detail::CoroCall<Body, std::make_index_sequence<arity>>;
    py::object inner = detail::make_function(
        name, std::move(params), Call{std::move(body), py_name.inc_ref().ptr(), py_qualname.inc_ref().ptr()}, doc,
        module_name);

    auto *tp = reinterpret_cast<PyTypeObject *>(detail::coroutine_function_type());
    auto *f = PyObject_GC_New(detail::CoroutineFunctionObject, tp);
    if (!f) throw py::error_already_set();
    f->func = inner.release().ptr();
    f->name = py_name.release().ptr();
    f->qualname = py_qualname.release().ptr();
    f->dict = nullptr;
    f->vectorcall = detail::cofunc_vectorcall;
    PyObject_GC_Track(f);
    py::object fn = steal(reinterpret_cast<PyObject *>(f));

    compat::mark_coroutine_function(fn);
    return fn;
}

// A module-level coroutine function bound as module.<name>.
template <class Body>
py::object async_function(py::module_ &m, const char *name, std::vector<Param> params, Body body,
                          const char *doc = nullptr) {
    py::object fn = coroutine_function(m.attr("__name__"), name, name, std::move(params), std::move(body), doc);
    m.attr(name) = fn;
    return fn;
}

// A coroutine method for a ClassDef: `params` excludes self, the body takes
// self first. Put it in the class with `.attr(name, async_method(...))`.
template <class Body>
py::object async_method(py::module_ &m, const char *cls, const char *name, std::vector<Param> params, Body body,
                        const char *doc = nullptr) {
    params.insert(params.begin(), Param("self"));
    std::string qualname = std::string(cls) + "." + name;
    return coroutine_function(m.attr("__name__"), name, qualname.c_str(), std::move(params), std::move(body), doc);
}

}  // namespace pyext
