// The interpreter's exit, for every thread inside a module's code.
//
// CPython 3.12 and 3.13 end a thread that asks for the interpreter back once
// it is finalizing by unwinding its stack (pthread_exit: a forced unwinding).
// Cleanups of C++ frames on that stack would then run with no thread state,
// and a `catch (...)` that keeps the unwinding would abort the process. One
// rule keeps every thread out of both:
//
//   - once exit has begun (the module's exit hook has run, or the interpreter
//     is finalizing), a daemon thread (the kind the interpreter abandons at
//     exit) that enters a module's code (a function, a method, a coroutine's
//     step, also one called from inside the module's code: `Inside`, which
//     the layer's entry points hold) or takes the
//     interpreter back after giving it up (`Released`, `released(f)`) parks
//     instead: it gives the interpreter up and blocks for good, holding
//     nothing, so it never returns into frames that would run cleanup;
//   - the exit hook (`begin_exit`, registered by Globals::init when a module
//     loads; a module may call it from a hook of its own, earlier) waits, with
//     the interpreter released, for the daemon threads inside the module's
//     code to leave it or park, so that none is in the middle of a call when
//     the interpreter finalizes: as long as one of them does so every
//     EXIT_WAIT seconds (a thread that waits for good would hold exit);
//   - a thread that is no daemon (the main thread, a thread an exit handler
//     starts and joins) never parks: nobody abandons it;
//   - a `catch (...)` lets the forced unwinding through first:
//         } catch (pyext::thread_exit &) {
//             throw;
//         } catch (...) {
//
//   {
//       pyext::Released nogil;   // or: pyext::released([&] { ... })
//       ...wait or compute without the interpreter...
//   }                            // the interpreter back, or parked for good
#pragma once

#include "compat.hpp"

#include <atomic>
#include <chrono>
#include <thread>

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

struct State {
    std::atomic<bool> begun{false};
    std::atomic<int> inside{0};  // daemon threads inside the module's code, not parked
};

struct ThreadMark {
    int depth = 0;           // calls of the module's code on this thread's stack
    signed char daemon = -1;  // unknown, no, yes
    bool counted = false;    // counted in State::inside
};

inline ThreadMark &mark() {
    thread_local ThreadMark t;
    return t;
}

inline State &state();

// In a forked child only the thread that forked runs: no other is inside.
inline void after_fork_in_child() { state().inside.store(mark().counted ? 1 : 0); }

// Never destroyed: parked threads outlive the module's static destructors.
inline State &state() {
    static State *s = [] {
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        return new State();
    }();
    return *s;
}

// With the interpreter: whether this thread is one the interpreter abandons
// at exit (threading's daemon flag; a thread threading did not start is one).
inline bool is_daemon(ThreadMark &t) {
    if (t.daemon < 0) {
        PyObject *saved = PyErr_GetRaisedException();
        int daemon = 0;
        PyObject *name = PyUnicode_FromString("threading");
        PyObject *module = name ? PyImport_GetModule(name) : nullptr;
        Py_XDECREF(name);
        if (module) {
            PyObject *current = PyObject_CallMethod(module, "current_thread", nullptr);
            if (current) {
                PyObject *flag = PyObject_GetAttrString(current, "daemon");
                if (flag) daemon = PyObject_IsTrue(flag) == 1;
                Py_XDECREF(flag);
                Py_DECREF(current);
            }
            Py_DECREF(module);
        }
        PyErr_Clear();
        PyErr_SetRaisedException(saved);
        t.daemon = daemon ? 1 : 0;
    }
    return t.daemon == 1;
}

inline bool begun() { return state().begun.load() || compat::finalizing(); }

}  // namespace exit_detail

// Whether exit has begun: the module's exit hook has run, or the interpreter
// is finalizing. Read with or without the interpreter.
inline bool exit_begun() { return exit_detail::begun(); }

// Blocks this thread for good (without the interpreter): what a thread that
// must not take the interpreter back does.
[[noreturn]] inline void park_forever() {
    for (;;) pause();
}

// Held by the layer's entry points for the length of a call into the module's
// code. On a daemon thread once exit has begun, its constructor parks.
class Inside {
public:
    Inside() {
        exit_detail::ThreadMark &t = exit_detail::mark();
        if (t.depth++ == 0) {
            enter(t);
        } else if (t.counted && exit_detail::state().begun.load()) {  // a call made from inside: parks as soon
            PyEval_SaveThread();
            park();
        }
    }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;
    ~Inside() {
        exit_detail::ThreadMark &t = exit_detail::mark();
        if (--t.depth == 0) uncount(t);
    }

    // Without the interpreter, on this thread: parks it, no longer counted as inside.
    [[noreturn]] static void park() {
        uncount(exit_detail::mark());
        park_forever();
    }

private:
    friend class Released;

    static void count(exit_detail::ThreadMark &t) {
        if (t.counted) return;
        exit_detail::state().inside.fetch_add(1);
        t.counted = true;
    }
    static void uncount(exit_detail::ThreadMark &t) {
        if (!t.counted) return;
        t.counted = false;
        exit_detail::state().inside.fetch_sub(1);
    }
    static void enter(exit_detail::ThreadMark &t) {
        // Counted first, then exit tested: the exit hook sees one or the other.
        // A thread not yet known counts while it is asked, which runs Python code.
        if (t.daemon < 0) count(t);
        if (!exit_detail::is_daemon(t)) {
            uncount(t);
            return;
        }
        count(t);
        if (!exit_detail::state().begun.load()) return;
        PyEval_SaveThread();
        park();
    }
};

// Gives the interpreter up for a scope. On leaving the scope it is taken back,
// unless exit has begun on a daemon thread: that thread parks (see above). A
// thread that has given the interpreter up is not counted as inside the
// module's code while it is out: it cannot be ended there, and it parks on
// its way back.
class Released {
public:
    Released() {
        exit_detail::ThreadMark &t = exit_detail::mark();
        daemon_ = exit_detail::is_daemon(t);
        state_ = PyEval_SaveThread();
        Inside::uncount(t);
    }
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;
    ~Released() {
        exit_detail::ThreadMark &t = exit_detail::mark();
        if (daemon_) {
            Inside::count(t);  // counted first, then exit tested (as on entry)
            if (exit_detail::begun()) Inside::park();
        }
        PyEval_RestoreThread(state_);
        if (t.depth == 0) Inside::uncount(t);
    }
    bool daemon() const { return daemon_; }

private:
    bool daemon_ = false;
    PyThreadState *state_ = nullptr;
};

// Runs f() with the interpreter released; f must not touch Python objects.
template <class F>
inline auto released(F &&f) {
    Released nogil;
    return f();
}

// Seconds the exit hook waits, at most, for one of the daemon threads inside
// a module's code to leave it or park: each that does gives the rest as long
// again. A thread that runs Python code from inside the module's code at exit
// may need many turns of the interpreter, which a loaded machine hands out
// slowly; one that waits for good (a hung callback) holds no turn and is
// harmless until it asks for the interpreter back.
inline constexpr double EXIT_WAIT = 2.0;

// At exit, with the interpreter: exit has begun for this module's code, and
// the daemon threads inside it leave it or park, waited for with the
// interpreter released for as long as one of them does so every `seconds`.
// Whether none is left inside.
inline bool begin_exit(double seconds) {
    exit_detail::State &s = exit_detail::state();
    if (s.begun.exchange(true)) seconds = 0;  // waited once already
    const int mine = exit_detail::mark().counted ? 1 : 0;
    int fewest = s.inside.load();
    if (fewest <= mine || seconds <= 0) return fewest <= mine;
    const auto patience =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    auto left_last = std::chrono::steady_clock::now();  // when the count last fell
    PyThreadState *ts = PyEval_SaveThread();  // the exiting thread: it takes the interpreter back
    while (fewest > mine) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int inside = s.inside.load();
        const auto now = std::chrono::steady_clock::now();
        if (inside < fewest) {
            fewest = inside;
            left_last = now;
        } else if (now - left_last >= patience) {
            break;
        }
    }
    PyEval_RestoreThread(ts);
    return s.inside.load() <= mine;
}

}  // namespace pyext
