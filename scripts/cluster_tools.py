"""What scripts/wheel and scripts/check-cluster ask of Python, as commands:

    python scripts/cluster_tools.py admitted-pythons
        the CPython versions (X.Y) that pyproject.toml's requires-python admits, one a line
    python3 scripts/cluster_tools.py admits-running
        exits 0 when requires-python admits the interpreter that runs it (scripts/setup's
        fallback to python3)
    python scripts/cluster_tools.py find-python X.Y
        the path of a CPython X.Y interpreter, looked for as scripts/setup looks (pyenv's
        active one, pyenv's newest installed X.Y.Z, then pythonX.Y on PATH)
    python scripts/cluster_tools.py wheel-requirements WHEEL [EXTRA ...]
        the wheel's requirements with those of the extras named, less PySpark
    python scripts/cluster_tools.py readme-commands HEADING-WORDS [OLD=NEW ...]
        the README's ```sh block of the list item that starts with **HEADING-WORDS**, as a
        script, each OLD (which must occur in it) replaced by NEW
    python scripts/cluster_tools.py readme-python HEADING [OLD=NEW ...]
        the README's ```python block under the heading, the same way
    python scripts/cluster_tools.py connect-server-port LOG PID [SECONDS]
        the port of the Connect server whose log LOG is, once it listens (started with
        binding port 0, on a port the system gave it), failing if PID ends first

Each function is importable too (tests/cluster/test_cluster_tools.py)."""
import os
import re
import shutil
import subprocess
import sys
import time
import tomllib
import zipfile
from email.parser import Parser
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"


def _release(version):
    return tuple(int(part) for part in re.match(r"\d+(?:\.\d+)*", version).group(0).split("."))


def _admits(specifier, version):
    """Whether one clause of requires-python (">=3.12", "<3.14", "==3.12.*", "!=3.13", "~=3.12")
    admits the X.Y release line `version` (X.Y.0 standing for the line)."""
    match = re.fullmatch(r"\s*(~=|==|!=|<=|>=|<|>)\s*([0-9][0-9.]*)(\.\*)?\s*", specifier)
    if not match:
        raise ValueError(f"requires-python clause {specifier!r} is not understood")
    op, bound, star = match.group(1), _release(match.group(2)), match.group(3)
    line = version + (0,)
    if star:
        same = line[:len(bound)] == bound
        return same if op == "==" else not same
    width = max(len(line), len(bound))
    line, bound_full = line + (0,) * (width - len(line)), bound + (0,) * (width - len(bound))
    if op == "~=":
        return line >= bound_full and line[:len(bound) - 1] == bound[:len(bound) - 1]
    return {"==": line == bound_full, "!=": line != bound_full, "<=": line <= bound_full,
            ">=": line >= bound_full, "<": line < bound_full, ">": line > bound_full}[op]


def admitted_pythons(pyproject=ROOT / "pyproject.toml"):
    """["3.12", "3.13", ...]: the CPython 3 release lines that requires-python admits."""
    with open(pyproject, "rb") as file:
        requires = tomllib.load(file)["project"]["requires-python"]
    clauses = [clause for clause in requires.split(",") if clause.strip()]
    found = [f"3.{minor}" for minor in range(0, 40) if all(_admits(c, (3, minor)) for c in clauses)]
    if not found or len(found) > 10:
        raise ValueError(f"requires-python {requires!r} should name a few CPython 3 lines")
    return found


def _is_version(python, version):
    try:
        out = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, timeout=60)
    except OSError:
        return False
    return out.returncode == 0 and out.stdout.strip() == version


def find_python(version):
    """A CPython `version` (X.Y) interpreter, where scripts/setup looks for one, or None."""
    candidates = []
    if shutil.which("pyenv"):
        def pyenv(*args):
            out = subprocess.run(["pyenv", *args], capture_output=True, text=True)
            return out.stdout.strip() if out.returncode == 0 else ""

        candidates.append(pyenv("which", "python"))
        pattern = re.compile(re.escape(version) + r"\.[0-9]+")
        releases = sorted((r for r in pyenv("versions", "--bare").split() if pattern.fullmatch(r)), key=_release)
        if releases:
            candidates.append(os.path.join(pyenv("root"), "versions", releases[-1], "bin", "python"))
    candidates.append(shutil.which(f"python{version}") or "")
    return next((c for c in candidates if c and _is_version(c, version)), None)


def _project(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def wheel_requirements(wheel, extras=()):
    """The wheel's requirements with those of `extras`, less PySpark: what goes beside a
    Spark that brings its own (the thin Connect client, or a cluster's Spark, which puts
    its PySpark on its Python workers' path). An extra's requirements come without their
    `extra == ...` marker: asked for by name, they are installed unconditionally."""
    with zipfile.ZipFile(wheel) as archive:
        metadata = next(name for name in archive.namelist() if name.endswith(".dist-info/METADATA"))
        message = Parser().parsestr(archive.read(metadata).decode())
    found = []
    for requirement in message.get_all("Requires-Dist") or []:
        name, _, marker = requirement.partition(";")
        extra = re.search(r"""extra\s*==\s*["']([^"']+)["']""", marker)
        if _project(re.match(r"[A-Za-z0-9._-]+", name).group(0)) == "pyspark":
            continue
        if extra is None:
            found.append(requirement.strip())
        elif extra.group(1) in extras:
            rest = re.sub(r"""(\s*\band\s+)?extra\s*==\s*["'][^"']+["'](\s+and\b\s*)?""", "", marker).strip()
            found.append(name.strip() + (f"; {rest}" if rest else ""))
    return found


def _blocks(text):
    """[(heading, list item's opening words or None, fence language, code)] of a Markdown text,
    for fences at any indentation (a block inside a list item is indented by the item)."""
    blocks, heading, item, fence, indent, code = [], None, None, None, "", []
    for line in text.splitlines():
        stripped = line.lstrip()
        if fence is None:
            if stripped.startswith("```"):
                fence, indent, code = stripped[3:].strip().lower(), line[:len(line) - len(stripped)], []
            elif line.startswith("#"):
                heading, item = line.lstrip("#").strip(), None
            elif line.startswith("- "):
                bold = re.match(r"- \*\*(.+?)\*\*", line)
                item = bold.group(1) if bold else None
        elif stripped.startswith("```"):
            blocks.append((heading, item, fence, "\n".join(code) + "\n"))
            fence = None
        else:
            code.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
    if fence is not None:
        raise ValueError("README.md has an unclosed ``` block")
    return blocks


def readme_block(language, *, heading=None, item=None, text=None):
    """The one ```language block of README.md under `heading`, or in the list item whose bold
    opening words start with `item`."""
    found = [code for h, i, fence, code in _blocks(README.read_text(encoding="utf-8") if text is None else text)
             if fence == language and (heading is None or h == heading)
             and (item is None or (i is not None and i.startswith(item)))]
    if len(found) != 1:
        raise LookupError(f"README.md has {len(found)} ```{language} blocks under {heading or item!r}, not one")
    return found[0]


def substitute(code, replacements):
    """`code` with each (old, new) replaced; an `old` that does not occur is an error, so the
    README's text and the names a check stands in for it cannot drift apart unseen."""
    for old, new in replacements:
        if old not in code:
            raise LookupError(f"the README's block no longer holds {old!r}:\n{code}")
        code = code.replace(old, new)
    return code


def _pairs(args):
    pairs = []
    for arg in args:
        old, sep, new = arg.partition("=")
        if not sep or not old:
            raise SystemExit(f"expected OLD=NEW, got {arg!r}")
        pairs.append((old, new))
    return pairs


def connect_server_port(log, pid, seconds=240.0):
    """The port a Spark Connect server listens on, as its log file `log` tells once it
    listens; raises when process `pid` ends first or `seconds` pass. Started with binding
    port 0, the server binds a port the system gives it: no other program can take that
    port between its choice and the bind, as one a caller found free could be."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        started = re.search(r"Spark Connect server started at: \S*:(\d+)$",
                            Path(log).read_text(encoding="utf-8", errors="replace"), re.MULTILINE)
        if started:
            return int(started[1])
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            raise RuntimeError("the server stopped before it listened") from None
        time.sleep(0.2)
    raise RuntimeError(f"the server did not listen within {seconds:g} s")


def main(argv):
    command, args = (argv[0], argv[1:]) if argv else ("", [])
    try:
        if command == "admitted-pythons":
            print("\n".join(admitted_pythons()))
        elif command == "admits-running" and not args:
            running = "%d.%d" % sys.version_info[:2]
            if running not in admitted_pythons():
                return f"CPython {running} is not admitted by requires-python"
        elif command == "find-python" and len(args) == 1:
            python = find_python(args[0])
            if python is None:
                return f"CPython {args[0]} not found (pyenv, or python{args[0]} on PATH)"
            print(python)
        elif command == "wheel-requirements" and args:
            print("\n".join(wheel_requirements(args[0], args[1:])))
        elif command == "readme-commands" and args:
            sys.stdout.write(substitute(readme_block("sh", item=args[0]), _pairs(args[1:])))
        elif command == "readme-python" and args:
            sys.stdout.write(substitute(readme_block("python", heading=args[0]), _pairs(args[1:])))
        elif command == "connect-server-port" and len(args) in (2, 3):
            print(connect_server_port(args[0], int(args[1]), *(float(a) for a in args[2:])))
        else:
            return __doc__
    except (LookupError, ValueError, RuntimeError) as error:
        return f"{command}: {error}"
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
