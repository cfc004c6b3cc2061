"""What the set-up scripts and the CI read from pyproject.toml and requirements/*.txt,
the only places where versions are written:

    python scripts/ci_tools.py build-requirements
        the build requirements and the tools that build source distributions among
        the dependencies, one a line (scripts/setup installs them into a venv that
        builds the package itself);
    python scripts/ci_tools.py requirements '.[spark]'
        what that install target requires (the base and the extras named), one a
        line, without the package (scripts/setup, for a venv whose modules come from a
        build of their own);
    python scripts/ci_tools.py offered '.[spark,drift-model]' requirements/newest.txt
        that install target less the extras whose requirements the exact set's pins
        do not meet (scripts/setup: the drift-model extra's scikit-learn 1.3.2 is in
        the locked set only, which the newest interpreters cannot install);
    python scripts/ci_tools.py install-beside [--newest VENV_PYTHON] [--locked VENV_PYTHON]
        the CI's install-beside check, in fresh virtualenvs of those interpreters (see
        install_beside), each half run by the interpreter it names (the newest may live
        in the root of scripts/unstable-root, the locked one outside it).

Only the standard library is imported at the top: scripts/setup runs this with a
venv that has nothing installed yet."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
REQUIREMENTS = ROOT / "requirements"

# What the install-beside check installs first, at the versions of requirements/newest.txt,
# as a user on the newest interpreter has them: none may be replaced by `pip install .`.
KEPT_BESIDE = ("numpy", "pandas", "pyarrow", "scikit-learn", "setuptools")


def normalize(name):
    """A distribution's name as the index compares it (PEP 503)."""
    return re.sub(r"[-_.]+", "-", name).lower()


def pins(path):
    """{normalized name: version} of a requirements file of exact pins (`name==version`
    a line, `#` comments)."""
    found = {}
    for number, line in enumerate(Path(path).read_text(encoding="utf-8").splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        match = re.fullmatch(r"([A-Za-z0-9][A-Za-z0-9._-]*)\s*==\s*([0-9][A-Za-z0-9.+!-]*)", line)
        if match is None:
            raise ValueError(f"{path}:{number}: not an exact pin: {line!r}")
        name = normalize(match.group(1))
        if name in found:
            raise ValueError(f"{path}:{number}: {name} is pinned twice")
        found[name] = match.group(2)
    return found


def set_pins(name):
    """The pins of requirements/<name>.txt."""
    return pins(REQUIREMENTS / f"{name}.txt")


def pyproject():
    with open(ROOT / "pyproject.toml", "rb") as file:
        return tomllib.load(file)


def build_requirements():
    """The build backend's requirements, then the tools that build the source
    distributions among the dependencies (their versions come from the constraints)."""
    document = pyproject()
    return list(document["build-system"]["requires"]) + list(document["tool"]["tovik-merla-utils"]["sdist-build-requires"])


def requirements(target):
    """The requirements of an install target written as pip takes it: `.` or `.[a,b]`."""
    match = re.fullmatch(r"\.(?:\[([^\]]*)\])?", target)
    if match is None:
        raise ValueError(f"an install target of this project is . or .[extra,...], not {target!r}")
    project = pyproject()["project"]
    found = list(project["dependencies"])
    for extra in filter(None, (name.strip() for name in (match.group(1) or "").split(","))):
        found += project["optional-dependencies"][extra]
    return found


def _met(requirement, pinned):
    """Whether the pins {normalized name: version} meet a requirement ("name>=1,<2");
    one of a distribution the set does not pin counts as met."""
    from cluster_tools import _admits, _release

    match = re.fullmatch(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*([^;]*)", requirement)
    if match is None:
        raise ValueError(f"requirement {requirement!r} is not understood")
    version = pinned.get(normalize(match.group(1)))
    clauses = [clause for clause in match.group(2).split(",") if clause.strip()]
    return version is None or all(_admits(clause, _release(version)) for clause in clauses)


def offered(target, constraints):
    """The install target (`.` or `.[a,b]`) less the extras that the exact set cannot
    hold: those with a requirement its pins do not meet."""
    match = re.fullmatch(r"\.(?:\[([^\]]*)\])?", target)
    if match is None:
        raise ValueError(f"an install target of this project is . or .[extra,...], not {target!r}")
    pinned = pins(constraints)
    extras = pyproject()["project"]["optional-dependencies"]
    kept = [extra for extra in filter(None, (name.strip() for name in (match.group(1) or "").split(",")))
            if all(_met(requirement, pinned) for requirement in extras[extra])]
    return f".[{','.join(kept)}]" if kept else "."


def test_requirements():
    """The tools the project's own tests run with (requirements/test.txt), one
    requirement a line, as pip reads them: not published with the package."""
    lines = (line.split("#", 1)[0].strip() for line in (REQUIREMENTS / "test.txt").read_text(encoding="utf-8").splitlines())
    return [line for line in lines if line]


def spark_points():
    """The PySpark releases beside which `pip install '.[spark]'` must resolve without
    replacing them: the PySpark of each exact set CI runs, and the further releases that
    requirements/beside.txt names."""
    found = {set_pins(name)["pyspark"] for name in ("lock", "middle", "newest")}
    found.add(set_pins("beside")["pyspark"])
    return sorted(found, key=lambda version: tuple(int(part) for part in version.split(".")))


def _run(*command, **kwargs):
    print("$", " ".join(str(part) for part in command), flush=True)
    return subprocess.run([str(part) for part in command], check=True, cwd=ROOT, **kwargs)


def _fresh_venv(venv_python, directory):
    """A fresh virtualenv made from the interpreter that the venv of venv_python was made from."""
    base = subprocess.run([str(venv_python), "-c", "import sys; print(sys._base_executable)"],
                          check=True, capture_output=True, text=True).stdout.strip()
    _run(base, "-m", "venv", directory)
    return Path(directory) / "bin" / "python"


def _dry_run(python, report, *targets):
    """What `pip install TARGETS` would install there: {normalized name: version}."""
    _run(python, "-m", "pip", "install", "-q", "--dry-run", "--report", report, *targets)
    with open(report, encoding="utf-8") as file:
        install = json.load(file)["install"]
    return {normalize(item["metadata"]["name"]): item["metadata"]["version"] for item in install}


def _installed(python):
    listed = subprocess.run([str(python), "-m", "pip", "list", "--format", "json"],
                            check=True, capture_output=True, text=True).stdout
    return {normalize(item["name"]): item["version"] for item in json.loads(listed)}


def install_beside(newest_python=None, locked_python=None):
    """`pip install .` keeps what a user already has, and adds no Spark of its own:
      - in a fresh virtualenv of newest_python's interpreter, the newest NumPy, pandas,
        pyarrow, scikit-learn and setuptools (requirements/newest.txt) and the thin
        Connect client pyspark-client of the newest PySpark, which provides the pyspark
        import package but no pyspark distribution: none is replaced, no pyspark is
        added, and PySpark 3.5's distutils comes from that setuptools;
      - in a fresh virtualenv of locked_python's interpreter, `.[spark]` resolves beside
        each of spark_points(), pinned, without replacing it.
    Either half alone when only its interpreter is named. Fails (SystemExit with the
    reason) at the first that does not hold."""
    newest = set_pins("newest")
    with tempfile.TemporaryDirectory(prefix="install-beside-") as work:
        work = Path(work)
        if newest_python is not None:
            _beside_newest(newest_python, newest, work)
        if locked_python is not None:
            _beside_spark(locked_python, work)


def _beside_newest(newest_python, newest, work):
    """The first half of install_beside."""
    python = _fresh_venv(newest_python, work / "newest")
    have = [f"{name}=={newest[name]}" for name in KEPT_BESIDE] + [f"pyspark-client=={newest['pyspark']}"]
    _run(python, "-m", "pip", "install", "-q", *have)
    kept = {name: _installed(python)[name] for name in (*KEPT_BESIDE, "pyspark-client")}
    install = _dry_run(python, work / "newest.json", ".")
    replaced = {name: f"{kept[name]} -> {new}" for name, new in install.items() if name in kept}
    added = {name: new for name, new in install.items() if name == "pyspark"}
    if replaced or added:
        sys.exit(f"pip install . would replace {replaced} and add {added}")
    print("pip install . keeps", ", ".join(f"{name} {version}" for name, version in sorted(kept.items())), flush=True)
    _run(python, "-c", "from distutils.version import LooseVersion")


def _beside_spark(locked_python, work):
    """The second half of install_beside."""
    python = _fresh_venv(locked_python, work / "spark")
    for spark in spark_points():
        found = _dry_run(python, work / "spark.json", ".[spark]", f"pyspark=={spark}").get("pyspark")
        if found != spark:
            sys.exit(f"pip install .[spark] beside pyspark=={spark} installs pyspark {found}")
        print(f"pip install .[spark] resolves beside pyspark {spark}", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="scripts/ci_tools.py", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("build-requirements")
    listed = commands.add_parser("requirements")
    listed.add_argument("target")
    offer = commands.add_parser("offered")
    offer.add_argument("target")
    offer.add_argument("constraints")
    beside = commands.add_parser("install-beside")
    beside.add_argument("--newest", help="the python of a venv of the newest interpreter")
    beside.add_argument("--locked", help="the python of a venv of the locked set's interpreter")
    args = parser.parse_args(argv)
    if args.command == "build-requirements":
        print("\n".join(build_requirements()))
    elif args.command == "requirements":
        print("\n".join(requirements(args.target)))
    elif args.command == "offered":
        print(offered(args.target, args.constraints))
    else:
        if not (args.newest or args.locked):
            parser.error("install-beside takes --newest, --locked or both")
        install_beside(*(os.path.abspath(path) if path else None for path in (args.newest, args.locked)))


if __name__ == "__main__":
    main()
