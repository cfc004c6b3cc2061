"""Exit while daemon threads are inside a module's code (exit.hpp): in fresh
interpreters, threads in the middle of a call that runs Python code, of a call
that gives the interpreter up and takes it back, and of a coroutine's steps;
every run ends with status 0."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

from conftest import NAME, probe_directory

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


def test_exit_with_daemon_threads_inside_the_module():
    directory = str(probe_directory())

    def run(i):
        return subprocess.run([sys.executable, "-c", SCRIPT.format(directory=directory, name=NAME, run=i)],
                              capture_output=True, text=True, timeout=120)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        done = list(pool.map(run, range(RUNS)))
    failed = [(i, d.returncode, d.stderr[-400:]) for i, d in enumerate(done)
              if d.returncode != 0 or "Fatal Python error" in d.stderr]
    assert failed == []
