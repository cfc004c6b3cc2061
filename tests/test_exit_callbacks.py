"""Exit while a thread runs Python code that a module's code called (a caller's
callback, pandas), and exit handlers that need such a thread: in fresh
interpreters (exit_callbacks.py), every run ends with the script's own status
and no handler waits for good."""
import concurrent.futures
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = 3
SHAPES = {  # shape: what its exit handler prints
    "callback": "",
    "pandas": "",
    "started": "",
    "last item": "[{'min': 0, 'max': 2, 'count': 10}]\n",
    "held lock": "lock taken\n",
}


def run(shape, i):
    return subprocess.run([sys.executable, "-X", "faulthandler", os.path.join(HERE, "exit_callbacks.py"), shape, str(i)],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("shape", SHAPES)
def test_exit_with_a_thread_in_python_code_the_module_called(shape):
    with concurrent.futures.ThreadPoolExecutor(max_workers=RUNS) as pool:
        done = list(pool.map(lambda i: run(shape, i), range(RUNS)))
    failed = [(i, d.returncode, d.stdout, d.stderr[d.stderr.find("Fatal Python error"):][:1500])
              for i, d in enumerate(done)
              if d.returncode != 7 or d.stdout != SHAPES[shape] or "Fatal Python error" in d.stderr]
    assert failed == []
