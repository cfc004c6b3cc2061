"""Versions are written in pyproject.toml and requirements/*.txt only, and they
agree: each range of pyproject.toml starts at the locked set's pin, admits the
pins of every exact set that installs it, and the data stack's ranges stop right
after the newest set's release; the versions the README states are those."""
import re
import sys
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.version import Version

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
import ci_tools  # noqa: E402

# The extras each exact set is installed with (.ci/Makefile), "test" standing for
# the project's own test tools (requirements/test.txt): the newest set has no
# drift-model extra, whose scikit-learn its version gate takes has no wheel there.
SETS = {"lock": ("spark", "drift-model", "test"), "middle": ("spark", "drift-model", "test"), "newest": ("spark", "test")}
# Their upper bounds stop right after the newest proven release; the others' at
# the next major version of the lower end.
DATA_STACK = {"numpy", "pandas", "scikit-learn", "pyspark", "pyarrow"}
# No upper bound: an environment's own setuptools must not be replaced.
UNBOUNDED = {"setuptools"}
# How the README names them.
README_NAMES = {"numpy": "numpy", "pandas": "pandas", "pyspark": "pyspark", "pyarrow": "pyarrow",
                "scikit-learn": "scikit-learn", "setuptools": "setuptools"}


def declared(extras=("spark", "drift-model", "test")):
    """[(extra or None, Requirement)] of pyproject.toml."""
    project = ci_tools.pyproject()["project"]
    found = [(None, Requirement(text)) for text in project["dependencies"]]
    for extra in extras:
        texts = ci_tools.test_requirements() if extra == "test" else project["optional-dependencies"][extra]
        found += [(extra, Requirement(text)) for text in texts]
    return found


def test_the_test_tools_are_not_published():
    assert "test" not in ci_tools.pyproject()["project"]["optional-dependencies"]
    assert {ci_tools.normalize(Requirement(text).name) for text in ci_tools.test_requirements()} >= {"pytest", "hypothesis"}


def bounds(requirement):
    lower = [Version(s.version) for s in requirement.specifier if s.operator in (">=", "==")]
    upper = [Version(s.version) for s in requirement.specifier if s.operator in ("<", "==")]
    return (lower[0] if lower else None), (upper[0] if upper else None)


def bumped(version, parts):
    """The release right after version's line, counted in the first `parts` components:
    2.5.5 -> 2.6 (two parts), 26.0.1 -> 27 (one)."""
    release = list(version.release[:parts]) + [0] * (parts - len(version.release[:parts]))
    release[-1] += 1
    return Version(".".join(map(str, release)))


def stated(version_text, pin):
    """Whether a version as the README writes it (3.1, 1.26.4) names the pin's release."""
    return Version(pin).release[:len(version_text.split("."))] == Version(version_text).release


def test_every_set_is_exact_and_pins_what_it_installs():
    for name, extras in SETS.items():
        pins = ci_tools.set_pins(name)
        for extra, requirement in declared(extras):
            project = ci_tools.normalize(requirement.name)
            assert project in pins, f"requirements/{name}.txt pins no {project} ({extra or 'base'})"
            assert requirement.specifier.contains(pins[project], prereleases=True), \
                f"requirements/{name}.txt pins {project}=={pins[project]}, outside {requirement} ({extra or 'base'})"
    for name in ("beside", "tools"):
        assert ci_tools.set_pins(name)  # exact pins, each once


def test_lower_ends_are_the_locked_set():
    lock = ci_tools.set_pins("lock")
    for extra, requirement in declared():
        lower, _ = bounds(requirement)
        assert lower is not None, f"{requirement} has no lower end"
        assert lower == Version(lock[ci_tools.normalize(requirement.name)]), f"{requirement} against lock.txt"


def test_upper_ends():
    newest = ci_tools.set_pins("newest")
    for extra, requirement in declared(("spark",)):
        project = ci_tools.normalize(requirement.name)
        lower, upper = bounds(requirement)
        if project in UNBOUNDED:
            assert upper is None, requirement
        elif project in DATA_STACK:
            assert upper == bumped(Version(newest[project]), len(upper.release)), \
                f"{requirement}: the newest proven release is {newest[project]}"
        else:
            assert upper == bumped(lower, 1 if lower.major else 2), f"{requirement}: not the next major version"


def test_build_requirements_and_tools_are_the_locked_pins():
    lock = ci_tools.set_pins("lock")
    for text in ci_tools.build_requirements():
        requirement = Requirement(text)
        pinned = lock[ci_tools.normalize(requirement.name)]
        assert not requirement.specifier or str(requirement.specifier) == f"=={pinned}", text


def test_the_install_beside_check_proves_the_ends_and_the_points_between():
    points = ci_tools.spark_points()
    assert [ci_tools.set_pins("lock")["pyspark"], ci_tools.set_pins("newest")["pyspark"]] == [points[0], points[-1]]
    assert ci_tools.requirements(".[spark]")[-3:] == ci_tools.pyproject()["project"]["optional-dependencies"]["spark"]
    with pytest.raises(ValueError):
        ci_tools.requirements("tovik-merla-utils[spark]")


def test_the_scripts_write_no_version():
    pinned = re.compile(r"\b[A-Za-z][A-Za-z0-9._-]*(?:\[[^\]]*\])?==[0-9]")
    for path in [*(ROOT / "scripts").iterdir(), *(ROOT / ".ci").iterdir()]:
        if path.is_file():
            found = pinned.findall(path.read_text(encoding="utf-8"))
            assert not found, f"{path.relative_to(ROOT)} writes versions: {found}"


def test_the_ci_reads_its_interpreters_from_the_project():
    """The newest line's interpreter is the last that requires-python admits, not a
    version written in .ci/Makefile."""
    makefile = (ROOT / ".ci" / "Makefile").read_text(encoding="utf-8")
    assert not re.findall(r"(?:--python[ =]|python)3\.[0-9]+", makefile)
    assert "--python $(NEWEST_PYTHON)" in makefile


README = (ROOT / "README.md").read_text(encoding="utf-8")


def test_readme_states_the_ranges():
    """`NumPy 1.26.4 up to 2.5`: the lower end and the newest proven release."""
    lock, newest = ci_tools.set_pins("lock"), ci_tools.set_pins("newest")
    found = re.findall(r"(NumPy|pandas|PySpark|pyarrow|scikit-learn) ([0-9][0-9.]*[0-9]) up to ([0-9][0-9.]*[0-9])", README)
    assert {name for name, _, _ in found} == {"NumPy", "pandas", "PySpark", "pyarrow", "scikit-learn"}
    for name, low, high in found:
        project = README_NAMES[name.lower()]
        assert low == lock[project] and stated(high, newest[project]), f"README: {name} {low} up to {high}"


def test_readme_states_each_set():
    """A parenthesis right after `requirements/<set>.txt` names releases of that set."""
    checked = 0
    for name, inside in re.findall(r"`requirements/(\w+)\.txt`[^(]{0,40}\(([^)]*)\)", README):
        pins = ci_tools.set_pins(name)
        for project, version in re.findall(r"(NumPy|pandas|PySpark|pyarrow|scikit-learn|setuptools) ([0-9][0-9.]*[0-9])", inside):
            checked += 1
            assert stated(version, pins[README_NAMES[project.lower()]]), f"README: {project} {version} in {name}.txt"
    assert checked >= 10


def test_readme_states_what_pip_install_keeps():
    newest = ci_tools.set_pins("newest")
    kept = re.search(r"keeps, in fresh\s+virtualenvs, (.*?) and the thin", README, re.S).group(1)
    found = dict((README_NAMES[name.lower()], version)
                 for name, version in re.findall(r"(NumPy|pandas|pyarrow|scikit-learn|setuptools) ([0-9][0-9.]*)", kept))
    assert set(found) == set(ci_tools.KEPT_BESIDE)
    assert all(stated(version, newest[project]) for project, version in found.items()), found
    beside = re.search(r"resolves beside PySpark ([0-9., and]+[0-9])", README).group(1)
    points = ci_tools.spark_points()
    assert [stated(version, point) for version, point in zip(re.findall(r"[0-9][0-9.]*[0-9]", beside), points)] == \
        [True] * len(points), (beside, points)


def test_the_classifiers_name_the_admitted_pythons():
    import cluster_tools
    classifiers = ci_tools.pyproject()["project"]["classifiers"]
    named = [c.rsplit(" :: ", 1)[1] for c in classifiers if re.fullmatch(r"Programming Language :: Python :: 3\.[0-9]+", c)]
    assert named == cluster_tools.admitted_pythons()
