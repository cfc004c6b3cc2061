"""Snippets run each in a process of its own, forked from one interpreter
that has already imported the third-party libraries they use.

A test that must survive a crash (a signal, or a sanitizer's abort) runs its
snippet in another process; starting a fresh interpreter for each one would
import NumPy, pandas, SciPy and scikit-learn again every time, which is most of
what such a case costs (and far more under the sanitizers, where every Python
allocation is slower). A server interpreter imports them once and forks a
child per snippet: the child is a process of its own, as a fresh interpreter
would be, starts with none of this package's modules imported, runs the
snippet as ``python -c`` runs its code (in a clean ``__main__``, uncaught
exceptions printed and exit status 1) and ends through the interpreter's own
shutdown, so that a fault in a module's teardown still fails it. Its exit
status (negative: the signal that ended it), output and error output come
back as ``subprocess.run`` gives them.

The server's own objects (those of the libraries, all alive) are frozen out
of the cyclic collector before it forks: a collection in a child, its final
one included, would otherwise write to every one of them and so copy the
server's whole memory. Everything a snippet makes, the package's modules
included, is collected as in a fresh interpreter.
"""
import json
import os
import select
import signal
import subprocess
import sys
import tempfile

#: Imported by the server before any fork: what the snippets' shared prelude
#: imports first (NumPy, pandas), then the libraries this package's modules
#: import when they load. None of this package's modules is imported there.
PRELOAD = ("numpy", "pandas", "pyarrow", "scipy.stats", "sklearn", "sklearn.ensemble", "sklearn.model_selection",
           "pyspark.sql", "pyspark.ml.feature", "aiohttp", "jwt", "tqdm", "jenkspy")

#: Set by pytest for each test: handed to each child rather than starting the server again.
PER_TEST = ("PYTEST_CURRENT_TEST",)

SERVER = r"""
import gc, importlib, json, os, sys, warnings

for _name in {preload!r}:
    try:
        importlib.import_module(_name)
    except ImportError:
        pass
# What the server holds stays out of the children's collections (their
# shutdown included): a collection would write to every object the server
# made, and so copy all of its memory into each child.
gc.collect()
gc.freeze()


def _serve():
    '''Forks a child per request line; returns the request's code in the child only.'''
    while True:
        line = sys.stdin.buffer.readline()
        if not line:
            os._exit(0)
        request = json.loads(line)
        with warnings.catch_warnings():
            # 3.12+ warns when a process with threads (those of the BLAS
            # libraries) forks; the child runs no thread of its parent.
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            null = os.open(os.devnull, os.O_RDONLY)
            os.dup2(null, 0)
            os.close(null)
            for fd, path in ((1, request["out"]), (2, request["err"])):
                target = os.open(path, os.O_WRONLY | os.O_TRUNC)
                os.dup2(target, fd)
                os.close(target)
            for name, value in request["env"].items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
            return request["code"]
        os.write(1, b"%d\n" % pid)
        _, status = os.waitpid(pid, 0)
        os.write(1, b"%d\n" % os.waitstatus_to_exitcode(status))


def _start():
    code = compile(_serve(), "<string>", "exec")
    namespace = globals()
    for name in [name for name in namespace if name not in ("__name__", "__doc__", "__package__", "__loader__",
                                                            "__spec__", "__annotations__", "__builtins__")]:
        del namespace[name]
    return code


exec(_start())
"""


class Server:
    """The forking interpreter, started with this process's environment and
    started again whenever that environment has changed."""

    def __init__(self):
        self._proc = None
        self._env = None
        self._pending = b""
        self._dir = None

    @staticmethod
    def _environment():
        return {name: value for name, value in os.environ.items() if name not in PER_TEST}

    def _ensure(self):
        if self._proc is not None and self._proc.poll() is None and self._env == self._environment():
            return
        self.close()
        self._env = self._environment()
        self._dir = tempfile.TemporaryDirectory(prefix="forked-")
        self._log = open(os.path.join(self._dir.name, "server.err"), "wb")
        self._proc = subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", SERVER.format(preload=PRELOAD)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log, bufsize=0,
                                      env=self._env)
        self._pending = b""

    def _line(self, timeout):
        """The server's next reply line, or None after `timeout` seconds without one."""
        fd = self._proc.stdout.fileno()
        while b"\n" not in self._pending:
            ready, _, _ = select.select([fd], [], [], timeout)
            if not ready:
                return None
            chunk = os.read(fd, 4096)
            if not chunk:
                with open(self._log.name, "rb") as log:
                    raise RuntimeError("the forking interpreter ended:\n"
                                       + log.read()[-4000:].decode(errors="replace"))
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return int(line)

    def run(self, code, timeout):
        """Runs `code` in a forked child; a CompletedProcess with its exit status and text output."""
        self._ensure()
        out, err = (os.path.join(self._dir.name, name) for name in ("out", "err"))
        for path in (out, err):
            open(path, "wb").close()
        env = {name: os.environ.get(name) for name in PER_TEST}
        self._proc.stdin.write(json.dumps({"code": code, "out": out, "err": err, "env": env}).encode() + b"\n")
        pid = self._line(timeout)
        returncode = self._line(timeout)
        timed_out = returncode is None
        if timed_out:
            os.kill(pid, signal.SIGKILL)
            returncode = self._line(None)
        with open(out, encoding=sys.getdefaultencoding(), errors="replace") as f_out, \
                open(err, encoding=sys.getdefaultencoding(), errors="replace") as f_err:
            stdout, stderr = f_out.read(), f_err.read()
        if timed_out:
            raise subprocess.TimeoutExpired(["<forked>"], timeout, output=stdout, stderr=stderr)
        return subprocess.CompletedProcess(["<forked>"], returncode, stdout, stderr)

    def close(self):
        if self._proc is not None:
            self._proc.stdin.close()
            try:
                self._proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
            self._proc.stdout.close()
            self._log.close()
            self._proc = None
        if self._dir is not None:
            self._dir.cleanup()
            self._dir = None
