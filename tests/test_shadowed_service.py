"""A user's own `service` module beside a script (a `service.py`, or a `service/`
folder), which comes first on sys.path and so shadows the package `service`
that the wheel installs beside `tovik_merla_utils`: every module of
`tovik_merla_utils` that does not need the service side loads, and every
import of the service side that one of ours makes, at load or in an
operation, fails with an ImportError that names that module and its file
first. One interpreter per shape imports every module of the package."""
import importlib.machinery
import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

#: The modules of ours that need the service side at load: the drift trainer imports its constraint
#: manager and the drift detection model when it loads.
NEEDS_SERVICE_AT_LOAD = {"tovik_merla_utils.drift.jembor"}

#: Operations of modules that load without the service side and import it when called.
CALLS = {
    # the batch categorical checks ask the service side's rule of what a column holds
    "tovik_merla_utils.drift.batch.util.constraint_utils": "module.get_payload_key_texts(pd.Series(['a']))",
    # the Spark finder raises the service side's MissingColumnError (it checks the columns before Spark)
    "tovik_merla_utils.fairness.batch.utils.indirect_bias.fendar":
        "module.CorrelationUtils.find_correlated_attributes("
        "pd.DataFrame({'x': [1.0]}), {'feature_columns': ['x'], 'categorical_columns': []}, 'sex')",
}

PROBE = """
import importlib, json, sys
import pandas as pd

def outcome(run):
    try:
        run()
    except Exception as error:
        return [type(error).__name__, str(error)]
    return None

found = {name: outcome(lambda: importlib.import_module(name)) for name in json.loads(sys.argv[1])}
for name, call in json.loads(sys.argv[2]).items():
    module = sys.modules.get(name)
    found[name + ": " + call] = outcome(lambda: eval(call)) if module else ["not loaded", name]
print(json.dumps(found))
"""


def package_modules():
    """Every module the package installs (its Python files and its compiled modules), by import path."""
    suffixes = importlib.machinery.EXTENSION_SUFFIXES + [".py"]
    names = []
    for top in ("tovik_merla_utils", "service"):
        root = Path(importlib.util.find_spec(top).origin).parent
        for path in sorted(root.rglob("*")):
            suffix = next((s for s in suffixes if path.name.endswith(s)), None)
            if suffix is None or "__pycache__" in path.parts:
                continue
            parts = [*path.relative_to(root.parent).parts[:-1], path.name[: -len(suffix)]]
            names.append(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    return names


# A `pyspark.py` beside the first shape shadows PySpark too: the Spark finders' optional
# Spark imports then fail quietly at load, as where Spark is missing.
@pytest.mark.parametrize("shape, beside", [("service.py", ["pyspark.py"]), ("service/__init__.py", [])],
                         ids=["service.py, pyspark.py", "service folder"])
def test_a_users_service_module_is_named_by_every_module_that_needs_the_service_side(tmp_path, shape, beside):
    modules = package_modules()
    assert len(modules) > 50 and set(NEEDS_SERVICE_AT_LOAD) | set(CALLS) <= set(modules)
    shadow = tmp_path / shape
    shadow.parent.mkdir(exist_ok=True)
    for path in [shadow, *(tmp_path / name for name in beside)]:
        path.write_text("NAME = 'the user\\'s own'\n")
    (tmp_path / "probe.py").write_text(PROBE)
    run = subprocess.run([sys.executable, str(tmp_path / "probe.py"), json.dumps(modules), json.dumps(CALLS)],
                         cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    found = json.loads(run.stdout.splitlines()[-1])

    named = (f"the module 'service' at {shadow} shadows the package 'service' at "
             f"{Path(importlib.util.find_spec('service').origin).parent}, so 'service.")
    calls = [f"{name}: {call}" for name, call in CALLS.items()]
    assert list(found) == modules + calls
    for name, failure in found.items():
        if name.startswith("service."):
            # the interpreter finds the user's module before any of ours runs: its own error
            assert failure is not None and failure[0] == "ModuleNotFoundError", name
        elif name in NEEDS_SERVICE_AT_LOAD or name in calls:
            assert failure is not None and failure[0] == "ImportError", (name, failure)
            assert failure[1].startswith(named), (name, failure)
            assert failure[1].endswith(": rename that module, or take its folder off sys.path"), (name, failure)
        else:
            assert failure is None, (name, failure)
