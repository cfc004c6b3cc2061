"""scripts/cluster_tools.py: what scripts/wheel and scripts/check-cluster read from the
project (the admitted interpreters, the wheel's requirements, the README's commands, the Connect server's port)."""
import importlib.util
import os
import re
import subprocess
import sys
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("cluster_tools", ROOT / "scripts" / "cluster_tools.py")
tools = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tools)


@pytest.mark.parametrize("requires, admitted", [
    (">=3.12,<3.14", ["3.12", "3.13"]),
    (">=3.12, !=3.13.*, <3.15", ["3.12", "3.14"]),
    ("==3.13.*", ["3.13"]),
    ("~=3.12.0", ["3.12"]),
    (">3.12,<=3.13", ["3.13"]),
])
def test_admitted_pythons(tmp_path, requires, admitted):
    pyproject = tmp_path / "pyproject.toml"
    pyproject.write_text(f'[project]\nrequires-python = "{requires}"\n')
    assert tools.admitted_pythons(pyproject) == admitted


@pytest.mark.parametrize("requires", [">=3.8", "<3", ">=3.12,~3.13"])
def test_admitted_pythons_refuses_what_names_no_few_lines(tmp_path, requires):
    pyproject = tmp_path / "pyproject.toml"
    pyproject.write_text(f'[project]\nrequires-python = "{requires}"\n')
    with pytest.raises(ValueError):
        tools.admitted_pythons(pyproject)


def test_the_project_admits_the_interpreters_the_readme_names():
    assert tools.admitted_pythons() == ["3.12", "3.13"]


def test_wheel_requirements_leave_pyspark_out_and_keep_markers(tmp_path):
    wheel = tmp_path / "demo-1.0-py3-none-any.whl"
    metadata = "\n".join([
        "Metadata-Version: 2.1", "Name: demo", "Version: 1.0",
        "Requires-Dist: numpy>=1.26",
        'Requires-Dist: tomli; python_version < "3.11"',
        'Requires-Dist: PySpark>=3.5; extra == "spark"',
        'Requires-Dist: pyarrow>=15; extra == "spark"',
        'Requires-Dist: setuptools; python_version >= "3.12" and extra == "spark"',
        'Requires-Dist: pytest==9; extra == "test"',
    ]) + "\n"
    with zipfile.ZipFile(wheel, "w") as archive:
        archive.writestr("demo-1.0.dist-info/METADATA", metadata)
    base = ["numpy>=1.26", 'tomli; python_version < "3.11"']
    assert tools.wheel_requirements(wheel) == base
    assert tools.wheel_requirements(wheel, ["spark"]) == base + [
        "pyarrow>=15", 'setuptools; python_version >= "3.12"']


def test_readme_blocks_in_list_items_and_under_headings():
    text = "\n".join([
        "## Shipping", "", "- **First way.** text", "", "  ```sh", "  a --flag \\", "      b", "  ```",
        "- **Second way.** more", "  ```sh", "  c", "  ```", "", "```python", "print(1)", "```", ""])
    assert tools.readme_block("sh", item="First way", text=text) == "a --flag \\\n    b\n"
    assert tools.readme_block("sh", item="Second", text=text) == "c\n"
    assert tools.readme_block("python", heading="Shipping", text=text) == "print(1)\n"
    with pytest.raises(LookupError):
        tools.readme_block("sh", heading="Shipping", text=text)  # two there


def test_a_stand_in_for_text_the_block_lacks_fails():
    assert tools.substitute("run /opt/x/bin/python", [("/opt/x", "/tmp/y")]) == "run /tmp/y/bin/python"
    with pytest.raises(LookupError, match="/opt/z"):
        tools.substitute("run /opt/x/bin/python", [("/opt/z", "/tmp/y")])


def test_the_readme_ships_the_wheel_this_tree_builds_in_client_mode():
    """What scripts/check-cluster runs: the commands name the wheel scripts/wheel makes of
    this version for .python-version's interpreter, the paths it stands in for, and, where
    the executors' Python is the nodes' own, a driver's Python of its own."""
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    tag = "cp" + (ROOT / ".python-version").read_text().strip().replace(".", "")
    platform = re.search(r"^platform=(\S+)$", (ROOT / "scripts" / "wheel").read_text(), re.M).group(1)
    wheel = f"tovik_merla_utils-{version}-{tag}-{tag}-{platform}.whl"

    installed = tools.readme_block("sh", item="Installed on the nodes")
    assert f'"{wheel}[spark]"' in installed and "/opt/monitoring" in installed
    assert "spark-submit --conf spark.pyspark.python=/opt/monitoring/bin/python job.py" in installed

    packed = tools.readme_block("sh", item="A packed environment")
    pip = next(line for line in packed.splitlines() if " install " in line)
    assert wheel in pip and "[spark]" not in pip and "pyarrow" in pip.split()
    submit = packed[packed.index("spark-submit"):]
    assert "spark.pyspark.python=/usr/bin/python3.12" in submit
    assert 'spark.pyspark.driver.python="$VIRTUAL_ENV/bin/python"' in submit
    assert submit.rstrip().endswith("job.py")

    connect = tools.readme_block("python", heading="Running on a cluster")
    assert 'remote("sc://localhost:15002")' in connect


def test_the_connect_servers_port_is_read_from_its_log(tmp_path):
    log = tmp_path / "server.log"
    log.write_text("26/12/16 21:08:36 INFO Utils: Successfully started service 'sparkDriver' on port 46091.\n"
                   "26/12/16 21:08:43 INFO SparkConnectServer: Spark Connect server started at: 127.0.0.1:34885\n"
                   "26/12/16 21:08:44 INFO SparkContext: Added JAR ...\n")
    assert tools.connect_server_port(log, os.getpid(), seconds=5) == 34885

    log.write_text(log.read_text().replace("Spark Connect server started", "Error starting Spark Connect server"))
    ended = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                           capture_output=True, text=True, check=True)
    with pytest.raises(RuntimeError, match="stopped before it listened"):
        tools.connect_server_port(log, int(ended.stdout), seconds=5)
