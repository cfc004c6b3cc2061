"""Runs the kernels' own test program (tests/kernels/kernels_test.cpp), which
CMake builds beside the modules with the same flags."""
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def newest_build():
    found = sorted(ROOT.glob("build/*/kernels_test"), key=lambda p: p.stat().st_mtime)
    assert found, "kernels_test was not built (CMake builds it with the modules)"
    return found[-1]


def test_kernels_on_arrays():
    run = subprocess.run([str(newest_build())], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert ", 0 failed" in run.stdout
