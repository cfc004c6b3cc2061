// The probe module: the layer (include/pyext) exercised on its own, by the
// tests under tests/pyext. CMake builds it with the shipped modules' flags and
// never installs it. One section per concern: arguments, classes, errors,
// coroutines, distinct values, module state.
#include <pyext/pyext.hpp>
#include <pyext/bridge.hpp>

#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::Coro;
using pyext::P;
using pyext::py_await;

namespace {

// ------------------------------------------------------------ arguments

// Returns what it was given, so a test sees how the call was parsed.
py::object echo_args(py::object a, py::object b, py::object args, py::object kwargs) {
    return py::make_tuple(a, b, args, kwargs);
}

// Exact-type checks and the real-number conversion, in argument order.
py::object typed(py::object items, py::object mapping, py::object text, py::object count, py::object ratio) {
    double r = pyext::to_double(ratio);
    pyext::check_list(items, "items");
    pyext::check_dict(mapping, "mapping");
    pyext::check_str(text, "text");
    pyext::check_int(count, "count");
    return py::make_tuple(items, mapping, text, count, r);
}

// ------------------------------------------------------------ errors

// Fails the way `kind` names, from C++.
py::object fail(py::object kind) {
    std::string k = kind.cast<std::string>();
    if (k == "python") pyext::raise(PyExc_LookupError, "looked up nothing");
    if (k == "runtime") throw std::runtime_error("C++ text that must not reach Python");
    if (k == "memory") throw std::bad_alloc();
    if (k == "cast") return py::int_(py::str("not a number").cast<int>());
    if (k == "value") throw py::value_error("binding library text");
    if (k == "unknown") throw 42;
    if (k == "pending") {  // a C++ failure while a Python error explains it
        PyErr_SetString(PyExc_KeyError, "the real reason");
        throw std::runtime_error("C++ text that must not reach Python");
    }
    if (k == "pending value") {
        PyErr_SetString(PyExc_KeyError, "the real reason");
        throw py::value_error("binding library text");
    }
    return py::none();
}

// Calls `f()`; an error of the ordinary family becomes
// RuntimeError("wrapped") raised inside the handler.
py::object reraise(py::object f) {
    try {
        return f();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) pyext::raise_in_handler(PyExc_RuntimeError, "wrapped", e);
        throw;
    }
}

// Calls `f()` and, whatever it raised, calls `cleanup()` while that error
// waits; the error then goes on unchanged.
py::object with_cleanup(py::object f, py::object cleanup) {
    try {
        return f();
    } catch (py::error_already_set &e) {
        e.restore();
    }
    pyext::ErrorKept in_flight;
    try {
        cleanup();
    } catch (py::error_already_set &) {
    }
    return py::object();  // null: the kept error is raised
}

// `with manager as value: body(value)`; returns whether the block ran to its
// end (false: __exit__ suppressed an error).
bool with_block(py::object manager, py::object body) {
    return pyext::with(manager, [&](py::object value) { body(value); });
}

// A function object made at run time, bound nowhere: adds `offset`.
py::object make_adder(py::object offset) {
    return pyext::function_object(py::str("pyext_probe"), "adder", {P("x")},
                                  [offset](py::object x) { return pyext::add(x, offset); });
}

py::object unpack_three(py::object value) {
    std::vector<py::object> v = pyext::unpack(value, 3);
    return py::make_tuple(v[0], v[1], v[2]);
}

// ------------------------------------------------------------ distinct values

// (codes, uniques) of a column numbered by type and value.
py::object distinct_by_type_and_value(py::object series) {
    pyext::Distinct d = pyext::distinct_by_type_and_value(series);
    py::list codes, uniques;
    for (int32_t c : d.codes) codes.append(c);
    for (py::object &u : d.uniques) uniques.append(u);
    return py::make_tuple(codes, uniques);
}

// ------------------------------------------------------------ coroutines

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

// `async with manager as value: return await body(value)`.
Coro async_with_block(py::handle manager, py::handle body) {
    co_return co_await py_await(pyext::async_with(manager, body));
}

// Returns `url` after one step of the event loop; declares its types.
Coro fetch_like(py::handle url, py::handle) {
    co_await py_await(py::module_::import("asyncio").attr("sleep")(0));
    co_return py::reinterpret_borrow<py::object>(url);
}

// ------------------------------------------------------------ the module, one named function per part

void define_arguments(py::module_ &m) {
    pyext::function(m, "echo_args", {P("a"), P("b", 2), pyext::star("args"), pyext::starstar("kwargs")}, echo_args);
    pyext::function(m, "typed", {P("items"), P("mapping"), P("text"), P("count"), P("ratio", 0.5)}, typed);
    pyext::function(m, "annotated",
                    {P("flag").annotated("bool"), P("ratio", 0.1).annotated("Union[float, dict]"), P("plain", 1),
                     pyext::with_default("session", Py_None).annotated("ClientSession | None")},
                    [](py::object flag, py::object ratio, py::object, py::object) { return py::make_tuple(flag, ratio); });
    m.attr("MISSING") = py::module_::import("builtins").attr("object")();
    pyext::function(m, "make_adder", {P("offset")}, make_adder);
    pyext::function(m, "sentinel_default", {pyext::with_default("value", m.attr("MISSING"))},
                    [](py::object value) { return value; });
}

void define_classes(py::module_ &m) {
    py::object abc = py::module_::import("abc");
    pyext::ClassDef(m, "Shape", py::make_tuple(abc.attr("ABC")), "A shape.")
        .def("__init__", {P("name")}, [](py::object self, py::object name) { self.attr("name") = name; })
        .def_abstract("area", {}, [](py::object) { return py::float_(0.0); })
        .def("describe", {P("unit", "cm")},
             [](py::object self, py::object unit) {
                 return pyext::format("{} of {} {}", self.attr("name"), pyext::call(self, "area"_id), unit);
             })
        .def("__secret", {}, [](py::object) { return py::str("hidden"); })
        .def_property("raw", [](py::object self) { return pyext::get(self, "_raw"_id); },
                      [](py::object self, py::object value) { pyext::set(self, "_raw"_id, value); })
        .def_static("unit", {P("x").annotated("float")}, [](py::object x) { return pyext::as_float(x); })
        .def_classmethod("named", {P("name")}, [](py::object cls, py::object name) { return cls(name); })
        .finish();
}

void define_errors(py::module_ &m) {
    pyext::function(m, "fail", {P("kind")}, fail);
    pyext::function(m, "reraise", {P("f")}, reraise);
    pyext::function(m, "with_cleanup", {P("f"), P("cleanup")}, with_cleanup);
    pyext::function(m, "with_block", {P("manager"), P("body")}, with_block);
    pyext::function(m, "unpack_three", {P("value")}, unpack_three);
    pyext::function(m, "import_module", {P("name")},
                    [](py::object name) { return pyext::import(name.cast<std::string>().c_str()); });
}

void define_distinct(py::module_ &m) {
    pyext::function(m, "distinct_by_type_and_value", {P("series")}, distinct_by_type_and_value);
}

// ------------------------------------------------------------ module state

struct ProbeState {
    py::list kept;
};
pyext::ModuleState<ProbeState> S;

// Appends `value` to what the module keeps; returns how many it holds.
py::object keep(py::object value) {
    S->kept.append(value);
    return py::int_(py::len(S->kept));
}

void define_state(py::module_ &m) {
    S.init(m, "pyext_probe.State");
    pyext::function(m, "keep", {P("value")}, keep);
}

void define_coroutines(py::module_ &m) {
    pyext::async_function(m, "echo", {P("awaitable")}, echo);
    pyext::async_function(m, "gather_in_order", {P("awaitables")}, gather_in_order);
    pyext::async_function(m, "immediate", {P("value")}, immediate);
    pyext::async_function(m, "guarded", {P("awaitable"), P("log"), pyext::with_default("cleanup", Py_None)}, guarded);
    pyext::async_function(m, "wrap_errors", {P("awaitable")}, wrap_errors);
    pyext::async_function(m, "async_with_block", {P("manager"), P("body")}, async_with_block);
    pyext::async_function(m, "raise_it", {P("exc")}, raise_it);
    pyext::async_function(m, "throw_cpp", {P("message")}, throw_cpp);
    pyext::async_function(m, "await_while_handling", {P("exc"), P("awaitable")}, await_while_handling);
    pyext::async_function(m, "fetch_like",
                          {P("url").annotated("str"),
                           pyext::with_default("client_session", Py_None).annotated("ClientSession | None")},
                          fetch_like);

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

// ---------------------------------------------------------------- exit

// Gives the interpreter up for `seconds`, then returns f().
py::object released_then(py::object seconds, py::object f) {
    const double s = pyext::to_double(seconds);
    pyext::released([&] { std::this_thread::sleep_for(std::chrono::duration<double>(s)); });
    return f();
}

void define_exit(py::module_ &m) {
    pyext::function(m, "released_then", {P("seconds"), P("f")}, released_then);
}

}  // namespace

PYBIND11_MODULE(pyext_probe, m) {
    define_exit(m);
    define_arguments(m);
    define_classes(m);
    define_errors(m);
    define_distinct(m);
    define_coroutines(m);
    define_state(m);
}
