// The interpreter's exit, for every thread inside a module's code.
//
// CPython 3.12 and 3.13 end a thread that asks for the interpreter back once
// it finalizes by unwinding its stack (pthread_exit: a forced unwinding) with
// no thread state. From 3.14 on the interpreter blocks such a thread for good
// instead: nothing unwinds, and no exit carrier is registered there. The rule:
//
//   - nothing of ours calls the interpreter on a thread that is being
//     unwound: a guard whose cleanup would (Inside, Released, ErrorKept,
//     handling) finds no thread state and parks the thread for good instead,
//     and so does a handler that catches the unwinding (`thread_exit`, caught
//     first by any `catch (...)` of the layer). A call into the caller's own
//     code that may block (an iterator, a callback) goes through `call_out`,
//     so that the unwinding parks there, before a frame of ours releases
//     what it holds;
//   - the module's exit carrier (globals.hpp) is an `atexit` entry that the
//     interpreter releases only once every handler has run, whenever each was
//     registered; its release begins the exit (`finish_exit`). Until then
//     nothing changes: an exit handler may still hand work to a thread that
//     calls the module;
//   - from then on a thread other than the exiting one that enters a
//     module's code, leaves it, or takes the interpreter back parks: it gives
//     the interpreter up and blocks for good, holding nothing;
//   - a thread still inside the module's code that runs Python code it called
//     (a callback, pandas) parks at that code's next step (a trace function
//     on every thread, from then on): it stops where it is, as the
//     interpreter stops it once it finalizes, and nothing is raised in the
//     caller's code. Exit waits for the threads inside, with the interpreter
//     released, as long as one of them parks or leaves every EXIT_WAIT
//     seconds and EXIT_WAIT_LIMIT seconds at most in all (shared by the
//     modules); one still inside then (blocked in a callback, or computing
//     in a library without running Python code) is abandoned, and parks by
//     the first point if the interpreter unwinds it.
//
//   {
//       pyext::Released nogil;   // or: pyext::released([&] { ... })
//       ...wait or compute without the interpreter...
//   }                            // the interpreter back, or parked for good
#pragma once

#include "compat.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <pthread.h>
#include <unistd.h>

namespace pyext {

namespace py = pybind11;

#if defined(__GLIBCXX__)
// What a thread ended by the interpreter (pthread_exit) unwinds with.
using thread_exit = abi::__forced_unwind;
#else
struct thread_exit {};  // no forced unwinding to let through
#endif

namespace exit_detail {

// One per thread that entered the module's code, listed in State::marks.
struct ThreadMark {
    std::atomic<int> depth{0};         // calls of the module's code on this thread's stack
    std::atomic<bool> released{false};  // the interpreter given up (Released): harmless until it comes back
    std::atomic<bool> parked{false};
    unsigned long ident = 0;            // the interpreter's thread identifier
    bool listed = false;
    ~ThreadMark();
};

struct State {
    std::atomic<bool> begun{false};              // finish_exit has run: threads park
    std::atomic<unsigned long> exiting{0};       // the thread that finalizes: never parks
    std::mutex lock;                             // guards marks
    std::vector<ThreadMark *> marks;
};

inline void after_fork_in_child();

// Never destroyed: parked threads outlive the module's static destructors.
inline State &state() {
    static State *s = [] {
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        return new State();
    }();
    return *s;
}

inline ThreadMark::~ThreadMark() {  // the thread ends
    if (!listed) return;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    std::erase(s.marks, this);
}

inline ThreadMark &mark() {
    thread_local ThreadMark t;
    return t;
}

// In a forked child only the thread that forked runs.
inline void after_fork_in_child() {
    State &s = state();
    new (&s.lock) std::mutex();  // another thread may have held it
    s.marks.clear();
    ThreadMark &t = mark();
    if (t.listed) s.marks.push_back(&t);
}

inline void list(ThreadMark &t) {
    if (t.listed) return;
    t.ident = PyThread_get_thread_ident();
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.marks.push_back(&t);
    t.listed = true;
}

// Whether this thread must park rather than go on: exit has begun (or the
// interpreter finalizes) and it is not the exiting thread.
inline bool must_park(bool finalizing_too) {
    State &s = state();
    if (!s.begun.load() && !(finalizing_too && compat::finalizing())) return false;
    const unsigned long exiting = s.exiting.load();
    return exiting == 0 || PyThread_get_thread_ident() != exiting;
}

// With the interpreter, at a module's load: the main thread, which finalizes
// unless finish_exit runs on another.
inline void note_main_thread() {
    State &s = state();
    if (s.exiting.load() != 0) return;
    PyObject *saved = PyErr_GetRaisedException();
    unsigned long ident = 0;
    if (PyObject *threading = PyImport_ImportModule("threading")) {
        if (PyObject *main = PyObject_CallMethod(threading, "main_thread", nullptr)) {
            if (PyObject *id = PyObject_GetAttrString(main, "ident")) {
                ident = PyLong_AsUnsignedLong(id);
                Py_DECREF(id);
            }
            Py_DECREF(main);
        }
        Py_DECREF(threading);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
    unsigned long none = 0;
    if (ident != 0 && ident != static_cast<unsigned long>(-1)) s.exiting.compare_exchange_strong(none, ident);
}

}  // namespace exit_detail

// Whether exit has begun: the module's exit carrier was released, or the interpreter
// is finalizing. Read with or without the interpreter.
inline bool exit_begun() { return exit_detail::state().begun.load() || compat::finalizing(); }

// Blocks this thread for good, without the interpreter and calling nothing
// of it: what a thread that must not take the interpreter back, or that the
// interpreter is unwinding, does. Legal inside a handler of `thread_exit`:
// the handler never ends, so the unwinding is never dropped.
[[noreturn]] inline void park_forever() {
    exit_detail::mark().parked.store(true);
    for (;;) pause();
}

// Parks this thread when it has no thread state: it is being unwound by the
// interpreter (where our code runs it always has one). First thing in every
// cleanup of ours that would call the interpreter.
inline void park_if_unwound() {
    if (!compat::attached_thread_state()) park_forever();
}

// Held by the layer's entry points for the length of a call into the module's
// code. Once exit has begun, a thread other than the exiting one parks on
// entering and on leaving (an interrupted call leaves through here).
class Inside {
public:
    Inside() {
        exit_detail::ThreadMark &t = exit_detail::mark();
        if (!t.listed) exit_detail::list(t);
        t.depth.fetch_add(1);  // counted first, then exit tested: finish_exit sees one or the other
        if (exit_detail::must_park(false)) {
            PyEval_SaveThread();
            park_forever();
        }
    }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;
    ~Inside() {
        park_if_unwound();
        exit_detail::ThreadMark &t = exit_detail::mark();
        if (t.depth.load() == 1 && exit_detail::must_park(false)) {  // never back into the caller's code
            PyEval_SaveThread();
            park_forever();
        }
        t.depth.fetch_sub(1);
    }
};

// Gives the interpreter up for a scope. On leaving the scope it is taken back,
// unless exit has begun (or the interpreter finalizes) on a thread other than
// the exiting one: that thread parks (see above). A thread that has given the
// interpreter up is harmless while it is out: it cannot be ended there, and
// it parks on its way back.
class Released {
public:
    Released() {
        exit_detail::mark().released.store(true);
        state_ = PyEval_SaveThread();
    }
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;
    ~Released() {
        exit_detail::ThreadMark &t = exit_detail::mark();
        t.released.store(false);  // counted first, then exit tested (as on entry)
        if (exit_detail::must_park(true)) park_forever();
        try {
            PyEval_RestoreThread(state_);
        } catch (thread_exit &) {  // the interpreter finalized meanwhile and ends this thread
            park_forever();
        }
    }

private:
    PyThreadState *state_ = nullptr;
};

// Runs f() with the interpreter released; f must not touch Python objects.
template <class F>
inline auto released(F &&f) {
    Released nogil;
    return f();
}

// Calls the caller's own code through the C API: `f` makes that one call and
// returns its new reference (null with an error raised), owning nothing
// itself; what it passes is held by the frames around it. A thread the
// interpreter ends in that code parks here, before any frame of ours
// releases what it holds.
//
//   py::object items = pyext::call_out([&] { return PySequence_List(given.ptr()); });
template <class F>
inline py::object call_out(F &&f) {
    PyObject *r;
    try {
        r = f();
    } catch (thread_exit &) {
        park_forever();
    }
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Seconds finish_exit waits, at most, for one of the threads inside a
// module's code to leave it or park: each that does gives the rest as long
// again, up to EXIT_WAIT_LIMIT seconds from the start of the first module's
// wait. A thread that runs Python code from inside the module's code at exit
// may need many turns of the interpreter, which a loaded machine hands out
// slowly; one that waits for good (a hung callback) holds no turn and is
// harmless until it asks for the interpreter back.
inline constexpr double EXIT_WAIT = 2.0;
inline constexpr double EXIT_WAIT_LIMIT = 6.0;

namespace exit_detail {

// The threads inside the module's code that could still run it (not parked,
// not out with the interpreter given up), other than the exiting one. With
// the interpreter.
inline int inside() {
    State &s = state();
    const unsigned long me = PyThread_get_thread_ident();
    std::lock_guard<std::mutex> g(s.lock);
    return static_cast<int>(std::count_if(s.marks.begin(), s.marks.end(), [&](ThreadMark *t) {
        return t->ident != me && t->depth.load() > 0 && !t->parked.load() && !t->released.load();
    }));
}

// The trace function of every thread once exit has begun: a thread inside the
// module's code (running Python code it called) parks at its next step.
inline int stop_inside(PyObject *, PyFrameObject *, int, PyObject *) {
    if (mark().depth.load() > 0 && must_park(false)) {
        PyEval_SaveThread();
        park_forever();
    }
    return 0;
}

// When the first module's exit wait started, shared by the modules (each its
// own library) through the interpreter's state dict; steady-clock seconds.
inline double wait_started(double now) {
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    static const char *const KEY = "pyext.exit_wait_started";
    if (dict) {
        if (PyObject *v = PyDict_GetItemString(dict, KEY)) return PyFloat_AsDouble(v);
        if (PyObject *v = PyFloat_FromDouble(now)) {
            PyDict_SetItemString(dict, KEY, v);
            Py_DECREF(v);
        }
    }
    PyErr_Clear();
    return now;
}

}  // namespace exit_detail

// At exit, with the interpreter, once every exit handler has run: exit
// begins for this module's code, and the threads inside it are stopped and
// waited for (see above), with the interpreter released. Whether none is
// left inside.
inline bool finish_exit() {
    using clock = std::chrono::steady_clock;
    using seconds = std::chrono::duration<double>;
    exit_detail::State &s = exit_detail::state();
    s.exiting.store(PyThread_get_thread_ident());
    if (s.begun.exchange(true)) return exit_detail::inside() == 0;  // waited once already
    const double now = seconds(clock::now().time_since_epoch()).count();
    const double until = exit_detail::wait_started(now) + EXIT_WAIT_LIMIT;
    int fewest = exit_detail::inside();
    if (fewest > 0) PyEval_SetTraceAllThreads(exit_detail::stop_inside, nullptr);
    double left_last = now;  // when the count last fell
    while (fewest > 0) {
        PyThreadState *ts = PyEval_SaveThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        PyEval_RestoreThread(ts);
        const double t = seconds(clock::now().time_since_epoch()).count();
        const int n = exit_detail::inside();
        if (n < fewest) {
            fewest = n;
            left_last = t;
        } else if (t - left_last >= EXIT_WAIT || t >= until) {
            break;
        }
    }
    return fewest == 0;
}

}  // namespace pyext
