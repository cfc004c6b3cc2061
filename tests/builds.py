"""The build directory of the modules the running suite tests.

./scripts/test builds into build/<wheel tag> (pyproject.toml: build-dir) and
installs from there; ./scripts/sanitize builds into build/sanitize and runs
the suite with PYEXT_SANITIZE_PYTHON set. Programs and modules CMake builds
for the tests only (the kernels' test program, the layer's probe) are taken
from that same directory, never from another build that happens to be newer.
"""
import os
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def wheel_tag():
    version = f"{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"cp{version}-cp{version}{sys.abiflags}-{platform}"


def build_dir():
    if os.environ.get("PYEXT_SANITIZE_PYTHON"):
        return ROOT / "build" / "sanitize"
    return ROOT / "build" / wheel_tag()
