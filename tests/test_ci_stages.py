"""The CI's stages (.ci/stage, as .ci/Makefile runs them): a failed set-up ends a
run at once, its own output shown, while a stage of another line is still
running; a failed test stage lets its line go on and is recorded for the end."""
import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
STAGE = ROOT / ".ci" / "stage"

pytestmark = pytest.mark.skipif(not (shutil.which("make") and shutil.which("ps")), reason="needs make and ps")


def outside_any_run():
    """This process's environment less what a CI run or a make around it hands
    down (its record of failures, its make's jobserver), so that a run of these
    tests inside the CI neither writes into the CI's own record nor stops it."""
    return {name: value for name, value in os.environ.items()
            if not name.startswith(("CI_", "MAKE")) and name not in ("MFLAGS", "GNUMAKEFLAGS")}


def run_make(tmp_path, rules, **env):
    """make -f <rules> all, leading a process group of its own as under .ci/run;
    whatever of that group is left at the end is killed."""
    makefile = tmp_path / "Makefile"
    makefile.write_text("MAKEFLAGS += -j --output-sync=target\n"
                        "export CI_MAKE_PID := $(shell echo $$PPID)\n" + rules.replace("STAGE", str(STAGE)))
    process = subprocess.Popen(["make", "-f", str(makefile), "all"], cwd=tmp_path, start_new_session=True,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               env={**outside_any_run(), **env})
    try:
        output, _ = process.communicate(timeout=120)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
    return process.returncode, output


def test_a_failed_set_up_interrupts_the_other_lines(tmp_path):
    # Without the interrupt, make would wait the whole 1000 s for the other line
    # (the test's own limit, 120 s, ends it first).
    status, output = run_make(tmp_path, "all: other set-up\n"
                                        "other: ; @STAGE other sleep 1000\n"
                                        "set-up: ; @STAGE --set-up set-up sh -c 'echo the reason; exit 3'\n"
                                        "after: set-up ; @STAGE after true\n")
    assert status != 0
    assert "the reason\n==> stage: set-up failed (3)" in output
    assert "==> stage: set-up failed, so the run stops here" in output
    assert "==> stage: after" not in output


def test_a_failed_test_stage_lets_its_line_go_on(tmp_path):
    failed = tmp_path / "failed"
    status, output = run_make(tmp_path, "all: second\n"
                                        "first: ; @STAGE first false\n"
                                        "second: first ; @STAGE second true\n", CI_FAILED=str(failed))
    assert status == 0 and "==> stage: second took" in output
    assert failed.read_text() == "first\n"
    # Without a record to keep, make sees the failure as is.
    status, output = run_make(tmp_path, "all: second\n"
                                        "first: ; @STAGE first false\n"
                                        "second: first ; @STAGE second true\n")
    assert status != 0 and "==> stage: second" not in output
