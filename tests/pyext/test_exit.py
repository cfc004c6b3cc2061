"""Exit while daemon threads are inside a module's code (exit.hpp): in fresh
interpreters, threads in the middle of a call that runs Python code, of a call
that gives the interpreter up and takes it back, and of a coroutine's steps;
every run ends with status 0."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

RUNS = 20

SCRIPT = textwrap.dedent("""
    import asyncio, sys, threading, time
    sys.path.insert(0, {directory!r})
    import {name} as probe

    started = [threading.Event() for _ in range(6)]

    def python_inside(i):
        while True:
            probe.with_cleanup(lambda: sum(range(3000)), print)
            started[i].set()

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
              if d.returncode != 0 or "Fatal Python error" in d.stderr]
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
    print(os.waitstatus_to_exitcode(status), round(time.monotonic() - started, 3))
    os._exit(0)
""")


def test_a_forked_child_waits_for_no_thread_of_its_parent(probe):
    """A thread of the parent's inside the module is not in the child: the child's exit
    hook does not wait for it (the wait would be 2 s)."""
    done = subprocess.run([sys.executable, "-c", FORKED.format(directory=os.path.dirname(probe.__file__), name=probe.__name__)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    status, seconds = done.stdout.split()
    assert status == "0" and float(seconds) < 1.5
