"""Builds the coroutine probe module (tests only, not part of the package)
against the installed pybind11 and the layer's headers."""
import importlib
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pybind11
import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def coro_probe(tmp_path_factory):
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if not compiler:
        pytest.skip("no C++ compiler")
    out_dir = tmp_path_factory.mktemp("coro_probe")
    target = out_dir / ("coro_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = [
        compiler, "-std=c++20", "-O1", "-Wall", "-Wextra", "-Wno-unused-parameter", "-Werror", "-shared", "-fPIC", "-fvisibility=hidden",
        "-I" + pybind11.get_include(), "-I" + sysconfig.get_paths()["include"], "-I" + str(ROOT / "include"),
        str(Path(__file__).with_name("coro_probe.cpp")), "-o", str(target),
    ]
    subprocess.run(cmd, check=True, capture_output=True)
    sys.path.insert(0, str(out_dir))
    try:
        yield importlib.import_module("coro_probe")
    finally:
        sys.path.remove(str(out_dir))
