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
import time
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


@pytest.mark.parametrize("version", ["3.9", "3.11", f"3.{int(ADMITTED[-1].split('.')[1]) + 1}"])
@pytest.mark.parametrize("script", ["scripts/setup", "scripts/test"])
def test_a_version_the_package_does_not_admit_is_refused_at_once(tmp_path, script, version):
    """Refused with one sentence naming the admitted range, before any venv is made
    (not "install it", nor a venv that pip then refuses)."""
    venv = tmp_path / "venv"
    env = {**os.environ, "PYEXT_VENV": str(venv), "PYEXT_PYTHON": version}
    result = subprocess.run([str(ROOT / script)], env=env, capture_output=True, text=True, timeout=120)
    output = (result.stdout + result.stderr).strip()
    assert result.returncode == 1, output
    assert output.splitlines() == [f"CPython {version} is not one this package admits: ask for one of "
                                   f"CPython {ADMITTED[0]} to {ADMITTED[-1]} (--python X.Y)."]
    assert not venv.exists()


def set_up_until_pip(venv, *args, python=None):
    """scripts/setup's output up to its first pip install, which finds no package
    index here (so that nothing is installed): (output, the venv's CPython X.Y)."""
    empty = venv.parent / "no-index"
    empty.mkdir(exist_ok=True)
    env = {**os.environ, "PIP_CONFIG_FILE": os.devnull, "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(empty)}
    env.pop("PYEXT_PYTHON", None)
    result = subprocess.run([str(ROOT / "scripts" / "setup"), "--venv", str(venv), *args], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode != 0  # pip found nothing to install
    version = subprocess.run([str(venv / "bin" / "python"), "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    return result.stderr, version


def phases(output):
    return [line[4:] for line in output.splitlines() if line.startswith("==> ")]


@pytest.mark.parametrize("other", [version for version in ADMITTED if version != WANT][:1])
def test_each_interpreter_gets_its_set_and_a_venv_of_another_is_made_anew(tmp_path, other):
    """The locked set on the project's own interpreter; on another the newest set,
    without the drift-model extra, which it cannot hold; a venv of the other
    interpreter is made anew when the project's is asked for (and the other way)."""
    if cluster_tools.find_python(WANT) is None or cluster_tools.find_python(other) is None:
        pytest.skip(f"needs CPython {WANT} and {other} where scripts/setup looks")
    venv = tmp_path / "venv"
    output, version = set_up_until_pip(venv, "--python", other, "--target", ".[spark,drift-model]")
    assert version == other
    assert "set: requirements/newest.txt, the newest set, which CI proves " \
           f"(the locked set is CPython {WANT}'s, not {other}'s)" in phases(output), output
    assert f"install: .[spark], not .[spark,drift-model]: requirements/newest.txt cannot hold the rest " \
           f"(the drift-model extra needs CPython {WANT})" in phases(output), output

    output, version = set_up_until_pip(venv, "--target", ".[spark,drift-model]")
    assert version == WANT
    assert f"venv: {venv} is CPython {other}, not the {WANT} this set-up takes: making it anew" in phases(output), output
    assert f"set: requirements/lock.txt, the locked set of CPython {WANT}" in phases(output), output
    assert not any(line.startswith("install: .[spark], not") for line in phases(output)), output

    output, version = set_up_until_pip(venv, "--python", WANT)
    assert version == WANT and not any("anew" in line or "creating" in line for line in phases(output)), output


def processes_naming(text):
    """The pids of the processes whose command line holds `text`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found


def test_a_stopped_root_making_leaves_nothing_running_nor_mounted(tmp_path):
    """SIGTERM to scripts/unstable-root while debootstrap makes a root (of its own,
    here) ends debootstrap and whatever it started, frees the lock, and leaves no mount."""
    if os.geteuid() != 0 or not shutil.which("debootstrap") or \
            subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("needs root, debootstrap and mount namespaces")
    root = tmp_path / "root"
    maker = subprocess.Popen([str(ROOT / "scripts" / "unstable-root"), "ensure"],
                             env={**os.environ, "PYEXT_UNSTABLE_ROOT": str(root)}, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        for _ in range(600):  # debootstrap started, or the maker ended (no mirror reached)
            if maker.poll() is not None or any(pid != maker.pid for pid in processes_naming(f"{root}.new")):
                break
            time.sleep(0.1)
        if maker.poll() is not None:
            pytest.skip(f"debootstrap did not get under way: {maker.stdout.read()[-400:]}")
        maker.send_signal(15)
        output, _ = maker.communicate(timeout=60)
        assert maker.returncode == 143, output
        assert processes_naming(str(tmp_path)) == []
        with open("/proc/self/mountinfo") as f:
            assert str(tmp_path) not in f.read()
        lock = subprocess.run(["flock", "-n", f"{root}.lock", "true"])
        assert lock.returncode == 0
    finally:
        for pid in processes_naming(str(tmp_path)):  # were anything of the maker's left
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        maker.kill()
        maker.wait()
