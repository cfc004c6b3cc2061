"""The probe module (tests/pyext/probe.cpp): the layer on its own, built by
CMake next to the package's modules with the same flags and never installed.
./scripts/test builds it into build/<wheel tag>/probe, ./scripts/sanitize
into build/sanitize/probe; the tests load the one of the running build."""
import importlib
import os
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
NAME = "pyext_probe"


def probe_directory():
    built = [p.parent for p in (ROOT / "build").glob(f"*/probe/{NAME}{sysconfig.get_config_var('EXT_SUFFIX')}")]
    sanitized = os.environ.get("PYEXT_SANITIZE_PYTHON")
    built = [d for d in built if (d.parent.name == "sanitize") == bool(sanitized)]
    if not built:
        pytest.fail(f"the probe module {NAME} is not built: run ./scripts/test (or ./scripts/sanitize)")
    return max(built, key=lambda d: (d / f"{NAME}{sysconfig.get_config_var('EXT_SUFFIX')}").stat().st_mtime)


@pytest.fixture(scope="session")
def probe():
    directory = str(probe_directory())
    sys.path.insert(0, directory)
    try:
        yield importlib.import_module(NAME)
    finally:
        sys.path.remove(directory)
