"""Exit while daemon threads are inside a module's code (exit.hpp): in fresh
interpreters, threads in the middle of a call that runs Python code (briefly,
or computing for seconds), of a call that gives the interpreter up and takes
it back, and of a coroutine's steps; every run ends with status 0, nothing is
raised in a thread's own code, and exit waits a bounded time."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap
import time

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
    threading.Thread(target=lambda: probe.with_cleanup(lambda: (inside.set(), time.sleep(30)), print),
                     daemon=True).start()
    inside.wait(60)
    pid = os.fork()
    if pid == 0:
        sys.exit(0)  # through the interpreter's exit, hooks included
    started = time.monotonic()
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status), round(time.monotonic() - started, 3), flush=True)
    os._exit(0)  # leaves without flushing: the line above is flushed itself
""")


def test_a_forked_child_waits_for_no_thread_of_its_parent(probe):
    """A thread of the parent's inside the module is not in the child: the child's exit
    hook does not wait for it (the wait would be 2 s)."""
    done = subprocess.run([sys.executable, "-c", FORKED.format(directory=os.path.dirname(probe.__file__), name=probe.__name__)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    status, seconds = done.stdout.split()
    assert status == "0" and float(seconds) < 1.5


LEAVING = textwrap.dedent("""
    import sys, threading, time
    sys.path.insert(0, {directory!r})
    import {name} as probe

    # Twelve threads inside, each blocked in a callback that returns 1.5 s after the
    # one before: each keeps the wait going, but not past its limit.
    inside = threading.Semaphore(0)
    def held(k):
        probe.with_cleanup(lambda: (inside.release(), threading.Event().wait(1.5 * k)), print)
    for k in range(1, 13):
        threading.Thread(target=held, args=(k,), daemon=True).start()
    for _ in range(12):
        inside.acquire()
    print("inside", flush=True)
""")


def test_the_exit_wait_is_bounded(probe):
    """Threads that leave one by one, each within the wait of the one before, hold exit
    no longer than the wait's limit (6 s), not until the last leaves (18 s)."""
    child = subprocess.Popen([sys.executable, "-c", LEAVING.format(directory=os.path.dirname(probe.__file__),
                                                                   name=probe.__name__)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "inside\n"
        inside = time.monotonic()
        _, stderr = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    assert time.monotonic() - inside < 10
