// The interpreter's exit, for every thread inside a module's code.
//
// Delete this file the day 3.13 leaves `requires-python` (pyproject.toml,
// compat::ABANDONED_THREADS_UNWIND): `Inside` then holds nothing and
// `Released` is a plain release of the interpreter.
//
// CPython 3.12 and 3.13 end a thread that asks for the interpreter back once
// it finalizes (in `take_gil`: a re-acquire of ours, or one inside any call
// into Python, the interpreter's own switches between threads included) with
// pthread_exit, which unwinds its stack with no thread state. Our frames on
// that stack would run their cleanups (a py::object's release) without the
// interpreter and crash the process. 3.14 blocks such a thread for good
// instead. The rule makes 3.12 and 3.13 do what 3.14 does, for a thread whose
// stack holds frames of ours, and changes nothing else:
//
//   - while a thread is inside a module's code (`Inside`, held by every entry
//     point and by `Released`), it carries a cleanup record of the C library's
//     (the thread's cleanup list, which the unwinding runs at its very first
//     step). A thread the interpreter ends there blocks for good in that
//     record's routine, before one frame is unwound: nothing of ours is
//     released, nothing of the interpreter is touched, and what the thread
//     holds stays held, as with a thread the interpreter ends;
//   - nothing else: no exit handler, no wait, no trace function, nothing
//     registered with the interpreter. A thread runs until the interpreter
//     stops it, as in plain CPython.
//
//   {
//       pyext::Released nogil;   // or: pyext::released([&] { ... })
//       ...wait or compute without the interpreter...
//   }                            // the interpreter back, or blocked for good
#pragma once

#include "compat.hpp"

#include <pthread.h>
#include <unistd.h>

// The C library's cleanup list (glibc): the record's routine runs as soon as
// the unwinding starts, when the record lies outside the thread's stack.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer *, void (*)(void *), void *) noexcept;
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *, int) noexcept;

namespace pyext {

namespace exit_detail {

// The routine of the record: blocks this thread for good, calling nothing of
// the interpreter's.
[[noreturn]] inline void park(void *) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    for (;;) pause();
}

// Calls of a module's code on this thread's stack, and the thread's record:
// on the heap, never inside a thread's stack (where the C library would run
// it only once the unwinding reaches the frame that holds it).
struct Record {
    int depth = 0;
    _pthread_cleanup_buffer *buffer = new _pthread_cleanup_buffer();
    ~Record() { delete buffer; }  // the thread ends
};
inline thread_local Record record;

}  // namespace exit_detail

// Held for the length of a call into the module's code (the layer's entry
// points) and while the interpreter is given up (Released): the thread's
// record is on its cleanup list from the outermost one's start to its end.
class Inside {
public:
    Inside() {
        if constexpr (compat::ABANDONED_THREADS_UNWIND) {
            exit_detail::Record &r = exit_detail::record;
            if (r.depth++ == 0) _pthread_cleanup_push(r.buffer, exit_detail::park, nullptr);
        }
    }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;
    ~Inside() {
        if constexpr (compat::ABANDONED_THREADS_UNWIND) {
            exit_detail::Record &r = exit_detail::record;
            if (--r.depth == 0) _pthread_cleanup_pop(r.buffer, 0);
        }
    }
};

// Gives the interpreter up for a scope and takes it back at its end: the one
// place our code does either (never Py_BEGIN_ALLOW_THREADS, PyEval_SaveThread
// or py::gil_scoped_release). A thread the interpreter ends on the way back
// blocks there for good (see above).
class Released {
public:
    Released() : state_(PyEval_SaveThread()) {}
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;
    ~Released() { PyEval_RestoreThread(state_); }

private:
    Inside inside_;  // first made, last ended
    PyThreadState *state_;
};

// Runs f() with the interpreter released; f must not touch Python objects.
template <class F>
inline auto released(F &&f) {
    Released nogil;
    return f();
}

}  // namespace pyext
