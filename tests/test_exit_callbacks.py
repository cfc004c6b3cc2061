"""Exit while a thread runs Python code that a module's code called (a caller's
callback or iterator, pandas), and exit handlers that need such a thread or that
the application handles itself: in fresh interpreters (exit_callbacks.py), every
run ends with the script's own status and prints what the same script prints on
a plain Python stand-in of the module; no handler waits for good, none runs
twice or never, and a caller's own `finally:` code is never cut short."""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = 3


def whole_state(out):
    """The shape's state file holds the old lines or the new ones, never a part.
    (The folder the run made for it is removed.)"""
    first, _, rest = out.partition("\n")
    if not first.startswith("state "):
        return False
    path = first.removeprefix("state ")
    try:
        with open(path) as f:
            text = f.read()
    finally:
        shutil.rmtree(os.path.dirname(path), ignore_errors=True)
    if rest:
        return False
    try:
        lines = json.loads(text)
    except ValueError:
        return False
    return lines in ([f"old {i}" for i in range(40)], [f"new {i}" for i in range(40)])


def printed(text):
    return lambda out: out == text


SHAPES = {  # shape: what a good run prints
    "callback": printed(""),
    "pandas": printed(""),
    "started": printed(""),
    "last item": printed("[{'min': 0, 'max': 2, 'count': 10}]\n"),
    "held lock": printed("lock taken\n"),
    "blocked": printed(""),
    "finally": whole_state,
    "late import": printed(""),
    "clear": printed(""),
    "run early": printed("[{'min': 0, 'max': 1, 'count': 5}]\n"),
    "odd eq": printed("isinstance\nattribute\n[{'min': 0, 'max': 2, 'count': 10}]\nanything\n"),
    "clear after": printed(""),
    "run after": printed(""),
    # a handler that runs the handlers itself gets the earlier one run twice from
    # 3.14 on, once on CPython 3.12 and 3.13: as plain CPython does on each
    "run in handler": printed("earlier\n" * (2 if sys.version_info >= (3, 14) else 1)),
    "min property": printed(""),
    "deepcopy": printed(""),
    "float": printed(""),
    "array": printed(""),
    "audit": printed(""),
}
# Shapes where what else of the package is loaded has mattered (the exit rule's state
# once was one per module): run again with the service learner's manager and with
# every compiled module imported.
MANY = ["clear", "run early", "clear after", "run after", "run in handler", "finally", "min property"]


def run(shape, i, *more, modules="one"):
    return subprocess.run([sys.executable, "-X", "faulthandler", os.path.join(HERE, "exit_callbacks.py"), shape, str(i),
                           *more], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "EXIT_MODULES": modules})


def bad(shape, done):
    printed_well = SHAPES[shape](done.stdout)  # first: it removes what the run left
    return (done.returncode != 7 or not printed_well or "Fatal Python error" in done.stderr
            or "Exception ignored" in done.stderr)


@pytest.mark.parametrize("shape, modules", [(s, "one") for s in SHAPES] +
                         [(s, m) for m in ("manager", "all") for s in MANY])
def test_exit_with_a_thread_in_python_code_the_module_called(shape, modules):
    with concurrent.futures.ThreadPoolExecutor(max_workers=RUNS) as pool:
        done = list(pool.map(lambda i: run(shape, i, modules=modules), range(RUNS)))
    failed = [(i, d.returncode, d.stdout, d.stderr[-1500:]) for i, d in enumerate(done) if bad(shape, d)]
    assert failed == []
