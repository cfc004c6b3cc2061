"""The package's __version__: the installed distribution's, the one this tree declares."""
import importlib.metadata
import subprocess
import sys
import tomllib
from pathlib import Path

import tovik_merla_utils


def test_version_is_the_installed_distributions():
    declared = tomllib.loads((Path(__file__).resolve().parents[1] / "pyproject.toml").read_text())["project"]["version"]
    assert tovik_merla_utils.__version__ == importlib.metadata.version("tovik-merla-utils") == declared


def test_without_its_distribution_the_version_says_it_is_unknown(tmp_path):
    # The package's files alone on the path (a copied tree), its metadata nowhere.
    package = Path(tovik_merla_utils.__file__).parent
    (tmp_path / "tovik_merla_utils").mkdir()
    (tmp_path / "tovik_merla_utils" / "__init__.py").write_bytes((package / "__init__.py").read_bytes())
    code = "import tovik_merla_utils as t; print(t.__version__, t.__file__)"
    out = subprocess.run([sys.executable, "-E", "-S", "-c", code], cwd=tmp_path, capture_output=True, text=True,
                         check=True).stdout.split()
    assert out == ["0+unknown", str(tmp_path / "tovik_merla_utils" / "__init__.py")]
