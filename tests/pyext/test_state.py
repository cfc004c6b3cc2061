"""Module state (pyext::ModuleState): one per process, held whatever becomes
of the module's `_state` attribute or of the module itself."""
import gc
import os
import subprocess
import sys
import textwrap


def test_state_outlives_its_attribute(probe):
    kept = probe.keep("a")
    capsule = probe._state
    assert type(capsule).__name__ == "PyCapsule"
    del probe._state
    gc.collect()
    assert probe.keep("b") == kept + 1
    probe._state = None
    gc.collect()
    assert probe.keep("c") == kept + 2
    probe._state = capsule


def test_a_module_loaded_again_finds_its_state(probe):
    code = textwrap.dedent(f"""
        import gc, importlib, sys
        sys.path.insert(0, {os.path.dirname(probe.__file__)!r})
        import pyext_probe
        pyext_probe.keep(1)
        capsule = pyext_probe._state
        del sys.modules["pyext_probe"], pyext_probe
        gc.collect()
        again = importlib.import_module("pyext_probe")
        assert again._state is capsule and again.keep(2) == 2
        del sys.modules["pyext_probe"], again, capsule
        gc.collect()
        assert importlib.import_module("pyext_probe").keep(3) == 3
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
