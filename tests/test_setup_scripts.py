"""The set-up scripts as a new user meets them: the question which CPython lines
Debian unstable's root provides has one answer however often it is asked, and a
user who lacks the interpreter a command needs gets one sentence naming what to
install, before anything is written. (.ci/new-user runs the README's two commands
to the end as a new user who is not root.)"""
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
import cluster_tools  # noqa: E402

ADMITTED = cluster_tools.admitted_pythons()
WANT = (ROOT / ".python-version").read_text().strip()
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"
SCRIPTS = [*(ROOT / "scripts").iterdir(), *(ROOT / ".ci").iterdir()]


def test_the_root_answers_alike_however_often_it_is_asked(tmp_path):
    # python3 is this interpreter, not a shim, so that a hundred asks stay quick; named
    # here, since its folder need not hold a python3 (a sanitizer's wrapper) and a
    # machine need not have one
    (tmp_path / "python3").symlink_to(sys.executable)
    env = {**os.environ, "PATH": f"{tmp_path}:{os.environ['PATH']}"}

    def provides(version):
        command = [str(ROOT / "scripts" / "unstable-root"), "provides", version]
        return version, subprocess.run(command, env=env, capture_output=True).returncode

    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(provides, ADMITTED * 25))
    by_version = {version: {code for asked, code in answers if asked == version} for version in ADMITTED}
    assert all(len(codes) == 1 for codes in by_version.values()), by_version
    listed = subprocess.run([str(ROOT / "scripts" / "unstable-root"), "versions"], env=env,
                            capture_output=True, text=True, check=True).stdout.split()
    assert [version for version in ADMITTED if by_version[version] == {0}] == listed
    # The lowest line is never Debian's: the machine has it, or the set-up falls back.
    assert ADMITTED[0] not in listed


def test_no_script_stops_reading_a_pipe_early():
    """`command | grep -q` under pipefail answers no when grep's early exit ends the
    command with SIGPIPE: a question is answered by one command's exit status, or
    grep -q reads a here-string."""
    early = re.compile(r"\|\s*grep\s+-[a-zA-Z]*q")
    found = [f"{path.name}:{number}" for path in SCRIPTS if path.is_file()
             for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1) if early.search(line)]
    assert not found


def test_every_shell_script_stops_inside_command_substitutions():
    for path in SCRIPTS:
        text = path.read_text(encoding="utf-8") if path.is_file() else ""
        if text.startswith("#!/usr/bin/env bash") and "set -euo pipefail" in text:
            assert "shopt -s inherit_errexit" in text, path.name


def without_the_interpreters():
    """A command line prefix that runs as a user who is not root (nobody, when this
    runs as root) with the system's PATH only, or a reason it cannot run here."""
    if any(shutil.which(f"python{version}", path=SYSTEM_PATH) for version in ADMITTED):
        return None, "the system's PATH has an interpreter the package admits"
    python3 = shutil.which("python3", path=SYSTEM_PATH)
    if python3 and subprocess.run([python3, str(ROOT / "scripts" / "cluster_tools.py"), "admits-running"],
                                  capture_output=True).returncode == 0:
        return None, "the system's python3 is one the package admits"
    prefix = ["env", "-i", f"PATH={SYSTEM_PATH}", "HOME=/nonexistent", "LANG=C.UTF-8"]
    if os.geteuid() != 0:
        return prefix, None
    if not shutil.which("setpriv"):
        return None, "running as root, and setpriv is missing to run as another user"
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    if subprocess.run([*nobody, "test", "-r", str(ROOT / "scripts" / "setup")]).returncode != 0:
        return None, "the user nobody cannot read the project"
    return nobody + prefix, None


NEWEST = ADMITTED[-1]
CASES = [
    # the README's two commands, and the set-up itself, without CPython 3.12 of one's own
    (["scripts/demo"], f"CPython {WANT} is needed and not on this machine"),
    (["scripts/test"], f"CPython {WANT} is needed and not on this machine"),
    (["scripts/setup"], f"CPython {WANT} is needed and not on this machine"),
    # a version asked for by name is never replaced by another
    (["scripts/setup", "--python", WANT], f"CPython {WANT}, which was asked for, is not on this machine"),
    # the newest lines are Debian's, whose root needs root
    (["scripts/setup", "--python", NEWEST], "needs root"),
    (["scripts/wheel", "--python", NEWEST], "needs root"),
]


@pytest.mark.parametrize("command, sentence", CASES, ids=[" ".join(c) for c, _ in CASES])
def test_a_user_without_the_interpreter_gets_one_sentence(tmp_path, command, sentence):
    prefix, reason = without_the_interpreters()
    if prefix is None:
        pytest.skip(reason)
    venv = tmp_path / "venv"
    result = subprocess.run([*prefix, f"PYEXT_VENV={venv}", str(ROOT / command[0]), *command[1:]],
                            capture_output=True, text=True, timeout=120)
    output = (result.stdout + result.stderr).strip()
    assert result.returncode == 1, output
    assert len(output.splitlines()) == 1 and sentence in output, output
    assert re.search(r"\binstall\b", output) and "Traceback" not in output, output
    assert not venv.exists()
