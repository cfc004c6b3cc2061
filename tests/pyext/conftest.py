"""The probe module (tests/pyext/probe.cpp): the layer on its own, built by
CMake next to the package's modules with the same flags and never installed.
./scripts/test builds it into build/<wheel tag>/probe, ./scripts/sanitize
into build/sanitize/probe; the tests load the one of the running build."""
import importlib
import sys
import sysconfig

import pytest
from builds import build_dir

NAME = "pyext_probe"


def probe_directory():
    directory = build_dir() / "probe"
    if not (directory / f"{NAME}{sysconfig.get_config_var('EXT_SUFFIX')}").exists():
        pytest.fail(f"the probe module {NAME} is not built in {directory}: run ./scripts/test (or ./scripts/sanitize)")
    return directory


@pytest.fixture(scope="session")
def probe():
    directory = str(probe_directory())
    sys.path.insert(0, directory)
    try:
        yield importlib.import_module(NAME)
    finally:
        sys.path.remove(directory)
