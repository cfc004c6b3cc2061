"""Exit while daemon threads are inside a module's code (exit.hpp): in fresh
interpreters, threads in the middle of a call that runs Python code (briefly,
or computing for seconds), of a call that gives the interpreter up and takes
it back, and of a coroutine's steps; every run ends with status 0, nothing is
raised in a thread's own code, and exit waits for none of them. The sources
give the interpreter up and take it back in one place only, and enter a
module's code only through the layer's entry points."""
import concurrent.futures
import os
import re
import subprocess
import sys
import textwrap
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

RUNS = 20

SCRIPT = textwrap.dedent("""
    import asyncio, sys, threading, time
    sys.path.insert(0, {directory!r})
    import {name} as probe

    started = [threading.Event() for _ in range(7)]

    def short():  # stopped at exit, never interrupted
        try:
            sum(range(3000))
        except SystemExit:
            print("a short step was interrupted", file=sys.stderr, flush=True)
            raise

    def python_inside(i):
        while True:
            probe.with_cleanup(short, print)
            started[i].set()

    def computing(i):  # Python code the module called, for longer than any exit wait
        def spin():
            started[i].set()
            end = time.monotonic() + 30
            while time.monotonic() < end:
                sum(range(300))
        probe.with_cleanup(spin, print)

    def given_up_and_back(i):
        while True:
            probe.released_then(0.0005, lambda: sum(range(500)))
            started[i].set()

    async def steps(i):
        while True:
            await probe.echo(asyncio.sleep(0.0005))
            started[i].set()

    for i, target in enumerate([python_inside, python_inside, given_up_and_back, given_up_and_back]):
        threading.Thread(target=target, args=(i,), daemon=True).start()
    for i in (4, 5):
        threading.Thread(target=lambda i=i: asyncio.run(steps(i)), daemon=True).start()
    threading.Thread(target=computing, args=(6,), daemon=True).start()
    for event in started:
        event.wait(60)
    time.sleep({run} % 5 * 0.002)
""")


def test_exit_with_daemon_threads_inside_the_module(probe):
    directory, name = os.path.dirname(probe.__file__), probe.__name__

    def run(i):
        return subprocess.run([sys.executable, "-c", SCRIPT.format(directory=directory, name=name, run=i)],
                              capture_output=True, text=True, timeout=120)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        done = list(pool.map(run, range(RUNS)))
    failed = [(i, d.returncode, d.stderr[-400:]) for i, d in enumerate(done)
              if d.returncode != 0 or "Fatal Python error" in d.stderr or "interrupted" in d.stderr]
    assert failed == []


FORKED = textwrap.dedent("""
    import os, sys, threading, time, warnings
    warnings.simplefilter("ignore")  # fork() with threads running
    sys.path.insert(0, {directory!r})
    import {name} as probe

    inside = threading.Event()
    never = threading.Event()  # the thread stays inside the module for good
    threading.Thread(target=lambda: probe.with_cleanup(lambda: (inside.set(), never.wait()), print),
                     daemon=True).start()
    inside.wait(60)
    pid = os.fork()
    if pid == 0:
        sys.exit(0)  # through the interpreter's exit, hooks included
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status), flush=True)
    os._exit(0)  # leaves without flushing: the line above is flushed itself
""")


def test_a_forked_child_waits_for_no_thread_of_its_parent(probe):
    """A thread of the parent's inside the module for good is not in the child: the
    child's exit waits for nothing of it and ends with status 0 (a wait would never
    end: the time-out tells)."""
    done = subprocess.run([sys.executable, "-c", FORKED.format(directory=os.path.dirname(probe.__file__), name=probe.__name__)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0"]


HELD = textwrap.dedent("""
    import sys, threading
    sys.path.insert(0, {directory!r})
    import {name} as probe

    # Twelve threads inside, each blocked for good in a callback.
    inside = threading.Semaphore(0)
    for _ in range(12):
        threading.Thread(target=probe.with_cleanup, args=(lambda: (inside.release(), threading.Event().wait()), print),
                         daemon=True).start()
    for _ in range(12):
        inside.acquire()
    print("inside", flush=True)
""")


def test_exit_waits_for_no_thread_inside(probe):
    """Threads blocked for good inside the module's code hold exit no more than they would
    hold it without the module: the process ends with its status."""
    child = subprocess.run([sys.executable, "-c", HELD.format(directory=os.path.dirname(probe.__file__),
                                                              name=probe.__name__)],
                           capture_output=True, text=True, timeout=120)
    assert (child.returncode, child.stdout) == (0, "inside\n"), child.stderr


# What gives the interpreter up or takes it back, other than exit.hpp's Released.
RELEASING = re.compile(r"\b(PyEval_SaveThread|PyEval_RestoreThread|PyEval_AcquireThread|PyEval_ReleaseThread|"
                       r"Py_BEGIN_ALLOW_THREADS|Py_END_ALLOW_THREADS|Py_UNBLOCK_THREADS|Py_BLOCK_THREADS|"
                       r"PyGILState_Ensure|PyGILState_Release|PyThreadState_Swap|gil_scoped_release|"
                       r"gil_scoped_acquire|call_guard)\b")
# What would make an entry point that is not the layer's (which holds Inside).
ENTERING = re.compile(r"\b(PyMethodDef|PyType_FromSpec\w*|PyType_Ready|py::class_|PYBIND11_OVERRIDE\w*|"
                      r"cpp_function|PyCapsule_New|std::j?thread(?!::)|std::async|pthread_create)\b")
# Entry points made elsewhere, each with why the thread holds Inside there all the same.
ENTERING_ALLOWED = {
    "include/pyext/args.hpp": "the layer's functions: function_vectorcall holds Inside",
    "include/pyext/coro.hpp": "coroutine steps and frame destruction hold Inside",
    "include/pyext/classdef.hpp": "classes whose methods are the layer's functions",
    "include/pyext/state.hpp": "a capsule without a destructor",
    "include/pyext/globals.hpp": "the hub's capsule, without a destructor",
    "include/kernels/fit/batch.hpp": "threads of plain C++ (kernels include no Python.h)",
    "src/service/runtime/indirect_bias/utils/hallex.cpp": "callbacks an optimizer calls within the call that made them",
}


def sources():
    for folder in ("include", "src"):
        for base, _, files in os.walk(os.path.join(ROOT, folder)):
            for f in files:
                if f.endswith((".cpp", ".hpp", ".h")):
                    path = os.path.join(base, f)
                    yield os.path.relpath(path, ROOT), open(path, encoding="utf-8").read()


def code(text):
    """The text without its comments."""
    return re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)


def test_the_interpreter_is_given_up_and_taken_back_in_one_place():
    found = sorted({(path, m.group(1)) for path, text in sources() if path != "include/pyext/exit.hpp"
                    for m in RELEASING.finditer(code(text))})
    assert found == []


def test_module_code_is_entered_only_through_the_layer():
    found = sorted({(path, m.group(1)) for path, text in sources() if path not in ENTERING_ALLOWED
                    for m in ENTERING.finditer(code(text))})
    assert found == []
