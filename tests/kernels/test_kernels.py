"""Runs the kernels' own test program (tests/kernels/kernels_test.cpp), which
CMake builds beside the modules with the same flags: the one of the build
under test (build/sanitize under ./scripts/sanitize)."""
import subprocess

from builds import build_dir


def test_kernels_on_arrays():
    program = build_dir() / "kernels_test"
    assert program.exists(), f"{program} was not built (CMake builds it with the modules)"
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert ", 0 failed" in run.stdout
