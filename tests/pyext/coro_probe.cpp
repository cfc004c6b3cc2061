// Coroutine functions written on include/pyext/coro.hpp, compiled by the
// tests (not part of the package) to exercise the layer on its own.
#include <pyext/pyext.hpp>
#include <pyext/coro.hpp>

namespace py = pybind11;
using pyext::Coro;
using pyext::P;
using pyext::py_await;

namespace {

// Awaits `awaitable` and returns its result.
Coro echo(py::handle awaitable) { co_return co_await py_await(awaitable); }

// Awaits each of `awaitables` in turn and returns the list of results.
Coro gather_in_order(py::handle awaitables) {
    py::list out;
    for (py::handle a : awaitables) out.append(co_await py_await(a));
    co_return out;
}

// Returns `value` without awaiting anything.
Coro immediate(py::handle value) { co_return py::reinterpret_borrow<py::object>(value); }

// Awaits `awaitable`; whatever ends it (result, error, cancellation, close)
// is appended to `log`, then `cleanup()` is awaited while the in-flight
// exception is being handled (a `finally` block), and the exception goes on.
Coro guarded(py::handle awaitable, py::handle log, py::handle cleanup) {
    py::object result, exc;
    try {
        result = co_await py_await(awaitable);
        log.attr("append")("result");
    } catch (...) {
        exc = pyext::current_exception_object();
        log.attr("append")(py::type::handle_of(exc).attr("__name__"));
    }
    if (!cleanup.is_none()) {
        if (exc) {
            pyext::handling h(exc);
            co_await py_await(cleanup());
        } else {
            co_await py_await(cleanup());
        }
    }
    if (exc) pyext::raise_object(exc);
    co_return result;
}

// Awaits `awaitable`; an ordinary error becomes RuntimeError("wrapped: ...")
// with the caught error as its context and no cause.
Coro wrap_errors(py::handle awaitable) {
    py::object exc;
    try {
        co_return co_await py_await(awaitable);
    } catch (...) {
        exc = pyext::current_exception_object();
    }
    if (!pyext::exception_matches(exc, PyExc_Exception)) pyext::raise_object(exc);
    pyext::raise_object(pyext::new_exception(PyExc_RuntimeError, py::str("wrapped: {}").format(exc), exc));
}

// Raises `exc` (an exception instance) from the body.
Coro raise_it(py::handle exc) {
    pyext::raise_object(exc);
    co_return py::none();
}

// Throws a C++ exception from the body.
Coro throw_cpp(py::handle message) {
    throw std::runtime_error(message.cast<std::string>());
    co_return py::none();
}

// Awaits `awaitable` while `exc` is being handled.
Coro await_while_handling(py::handle exc, py::handle awaitable) {
    pyext::handling h(exc);
    co_return co_await py_await(awaitable);
}

}  // namespace

PYBIND11_MODULE(coro_probe, m) {
    pyext::async_function(m, "echo", {P("awaitable")}, echo);
    pyext::async_function(m, "gather_in_order", {P("awaitables")}, gather_in_order);
    pyext::async_function(m, "immediate", {P("value")}, immediate);
    pyext::async_function(m, "guarded", {P("awaitable"), P("log"), pyext::with_default("cleanup", Py_None)}, guarded);
    pyext::async_function(m, "wrap_errors", {P("awaitable")}, wrap_errors);
    pyext::async_function(m, "raise_it", {P("exc")}, raise_it);
    pyext::async_function(m, "throw_cpp", {P("message")}, throw_cpp);
    pyext::async_function(m, "await_while_handling", {P("exc"), P("awaitable")}, await_while_handling);

    pyext::ClassDef(m, "Adder", py::tuple(), "Adds after awaiting.")
        .def("__init__", {P("base")}, [](py::object self, py::object base) { self.attr("base") = base; })
        .attr("add", pyext::async_method(
                         m, "Adder", "add", {P("awaitable"), P("extra", 0)},
                         [](py::handle self, py::handle awaitable, py::handle extra) -> Coro {
                             py::object v = co_await py_await(awaitable);
                             co_return pyext::add(pyext::add(self.attr("base"), v), extra);
                         }))
        .finish();
}
