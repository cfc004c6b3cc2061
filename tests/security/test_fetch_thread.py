"""The key-fetch thread's whole life: a process that exits while it runs (in
fresh interpreters, many times each), a thread that cannot be started, a
submission that raises SystemExit or stops the loop, a name lookup that never
returns, and a forked child; each measured by exit statuses, requests the key
service saw and how long callers waited."""
import asyncio
import concurrent.futures
import json
import os
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from cryptography.hazmat.primitives import serialization

from tovik_merla_utils.common.security import authenticator as A
from tovik_merla_utils.common.security.authenticator import Authenticator
from tovik_merla_utils.joblib.utils import rest_async_util
from tovik_merla_utils.joblib.utils.rest_async_util import BackgroundLoop

KEYS_FAILED = "Failed while getting IAM public keys."
WITHIN = 10.0  # seconds: what a test may wait for an event before it counts as a hang
AT_ONCE = WITHIN / 10  # seconds: a caller answered from the cache waits no longer
ROOMY = 120.0  # seconds, HTTP_FETCH_DEADLINE where a fetch must not end by it: no fetch on 127.0.0.1 reaches it
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def keyfile(tmp_path_factory, keys):
    path = tmp_path_factory.mktemp("exit") / "key.pem"
    path.write_bytes(keys.rsa.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                            serialization.NoEncryption()))
    return str(path)


def run_fresh(args, timeout=60, env=None):
    """A fresh interpreter: (exit status, stderr, seconds it took)."""
    started = time.monotonic()
    done = subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})})
    return done.returncode, done.stderr, time.monotonic() - started


# ------------------------------------------------------------------ exit while the fetch runs

# (case, seconds to exit: counted from the start of the first fetch, or from the
# key service's receipt of the request)
EXIT_CASES = [
    ("exit into the first fetch", [i * 0.020 / 19 for i in range(20)]),
    ("1 MiB key set, blocking", [0.010 + i * 0.030 / 19 for i in range(20)]),
    ("1 MiB key set, async", [0.010 + i * 0.030 / 19 for i in range(20)]),
    ("SIGTERM handler", [0.010 + i * 0.030 / 19 for i in range(20)]),
    ("plain asyncio.run", [0.0] * 20),
]


def test_exit_while_the_fetch_thread_runs(keyfile):
    """Every run of every case exits with status 0 and no fatal error, whatever the
    fetch thread was doing when the main thread finished."""
    runs = [(case, delay) for case, delays in EXIT_CASES for delay in delays]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        outcomes = list(pool.map(
            lambda run: run_fresh([os.path.join(HERE, "exit_case.py"), run[0], str(run[1]), keyfile]), runs))
    failed = {}
    for (case, delay), (status, stderr, _) in zip(runs, outcomes):
        if status != 0 or "Fatal Python error" in stderr:
            failed.setdefault(case, []).append((round(delay, 3), status, stderr[-400:]))
    assert failed == {}


# ------------------------------------------------------------------ exit with threads inside the module

#: Fresh interpreters per shape and mode; EXIT_SHAPE_RUNS=30 for a longer probe.
SHAPE_RUNS = int(os.environ.get("EXIT_SHAPE_RUNS", "3"))
SHAPES = ["refetch", "flights", "cold", "filter", "fork"]


def fatal_part(stderr):
    """What a failed run printed from its fatal error on (the faulting thread's stack,
    with faulthandler on), else its last lines: the test server's own noise comes first."""
    at = stderr.find("Fatal Python error")
    return stderr[at:at + 2000] if at >= 0 else stderr[-600:]


def test_exit_whatever_thread_is_inside_the_module(keyfile):
    """Every run exits with status 0 and no fatal error while daemon threads validate
    during refetches, wait for flights beside busy threads, ask for 1,100 key URLs at
    once, or sit in a logging filter on the fetch thread, or while the main thread forks
    holding a cache's lock, blocking and asynchronous alike."""
    runs = [(shape, mode, run) for shape in SHAPES for mode in ("blocking", "async") for run in range(SHAPE_RUNS)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        outcomes = list(pool.map(lambda r: run_fresh([os.path.join(HERE, "exit_shapes.py"), r[0], r[1], str(r[2]),
                                                      keyfile], timeout=120, env={"PYTHONFAULTHANDLER": "1"}), runs))
    failed = {}
    for (shape, mode, run), (status, stderr, _) in zip(runs, outcomes):
        if status != 0 or "Fatal Python error" in stderr or "FATAL" in stderr:
            failed.setdefault(f"{shape}, {mode}", []).append((run, status, fatal_part(stderr)))
    assert failed == {}


def test_exit_while_the_fetch_thread_lists_the_ca_folder(keyfile, tmp_path):
    """A key fetch lists SSL_CERT_DIR (3,000 entries, four busy threads beside it: longer
    than any exit wait) when the script ends; the interpreter ends the listing's thread
    there, and every run exits with status 0."""
    folder = tmp_path / "certs"
    folder.mkdir()
    for i in range(3_000):
        (folder / f"{i:08x}.0").touch()
    runs = [(mode, run) for mode in ("blocking", "async") for run in range(SHAPE_RUNS)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        outcomes = list(pool.map(lambda r: run_fresh([os.path.join(HERE, "exit_shapes.py"), "listing", r[0], str(r[1]),
                                                      keyfile], timeout=120,
                                                     env={"PYTHONFAULTHANDLER": "1", "SSL_CERT_DIR": str(folder)}), runs))
    failed = [(mode, run, status, fatal_part(stderr)) for (mode, run), (status, stderr, _) in zip(runs, outcomes)
              if status != 0 or "Fatal Python error" in stderr]
    assert failed == []


OPENSSL_AT_EXIT = textwrap.dedent("""
    import atexit, threading

    go, outcome = threading.Event(), []

    def other():  # a daemon thread that asks for a context once the exit handlers run
        go.wait()
        try:
            rest_util.tls_context(verify=False)
            outcome.append("made")
        except RuntimeError as exc:
            outcome.append(str(exc))

    def late():  # registered before the import: runs after the package's hooks
        go.set()
        thread.join()
        rest_util._tls_contexts.clear()
        own = rest_util.tls_context(verify=False)
        print(outcome[0], "|", type(own).__name__)

    atexit.register(late)
    from tovik_merla_utils.joblib.utils import rest_util
    thread = threading.Thread(target=other, daemon=True)
    thread.start()
""")


def test_exit_refuses_other_threads_openssl_calls_but_not_its_own():
    """Once the exit handlers have passed the package's, a thread other than the one
    running them gets the documented refusal instead of entering OpenSSL, while the
    exiting thread itself still makes a context."""
    done = subprocess.run([sys.executable, "-c", OPENSSL_AT_EXIT], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "No TLS context is made: the interpreter is exiting. | SSLContext"


@pytest.mark.parametrize("shape, mode", [("at exit", "blocking"), ("at exit", "async"), ("waiter", "blocking"),
                                         ("waiter", "async")])
def test_exit_gives_a_flight_in_progress_up_at_once(shape, mode, keyfile):
    """An atexit handler registered before the import, validating while the flight of
    its URL waits for a slow service, or joining a daemon thread that was already
    waiting for it (blocking, or on an event loop of its own), gets the documented
    error at once, not after the fetch deadline (10 s)."""
    done = subprocess.run([sys.executable, os.path.join(HERE, "exit_shapes.py"), shape, mode, "0", keyfile],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    *outcome, waited = done.stdout.split()
    assert " ".join(outcome) == f"Exception: {KEYS_FAILED}"
    assert float(waited) < 5.0  # measured inside the handler: a fraction of the deadline


@pytest.mark.parametrize("mode", ["blocking", "async"])
def test_exit_waits_for_the_fetch_thread_once_at_most(mode, keyfile):
    """A fetch thread held in a logging filter does not hold exit beyond the fetch loop's
    one exit wait (its close at exit, set to 10 s here): not once per hook. Timed from
    the script's "held" to its end: one wait, with room to spare for a slow exit, and
    well short of two."""
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "exit_shapes.py"), "exit wait", mode, "0", keyfile],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "EXIT_SHAPES_EXIT_WAIT": "10"})
    try:
        assert child.stdout.readline() == "held\n"
        held = time.monotonic()
        _, stderr = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    assert time.monotonic() - held < 15.0  # twice the wait would be 20 s at least


def test_a_second_close_waits_only_for_what_is_left_of_the_first():
    fetches = BackgroundLoop("test-loop")
    held, release = threading.Event(), threading.Event()

    async def holding():  # holds the loop's thread itself
        held.set()
        release.wait()
    fetches.submit(holding())
    assert held.wait(WITHIN)
    try:
        assert not fetches.close(0.5)
        started = time.monotonic()
        assert not fetches.close()  # the default wait (2 s) is not waited again
        assert time.monotonic() - started < AT_ONCE
    finally:
        release.set()


# ------------------------------------------------------------------ a thread that cannot be started

@pytest.mark.asyncio
@pytest.mark.parametrize("mode", ["blocking", "async"])
async def test_a_failed_thread_start_leaves_no_trace(mode, server, keys, monkeypatch):
    """The caller gets the documented error, or the grace entry when there is one,
    and the next call starts a thread and fetches."""
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(WITHIN))
    monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL",
                       server.serve("/keys", {"keys": [keys.jwk(keys.rsa, "k1")]}))
    header = "Bearer " + keys.token()
    real = rest_async_util._start_thread

    def refused(*args):
        raise RuntimeError("can't start new thread")

    async def validate():
        if mode == "blocking":
            return Authenticator(header).authenticate()
        return await Authenticator(header).authenticate_async()

    assert A._key_fetches.wait_idle(WITHIN)
    monkeypatch.setattr(rest_async_util, "_start_thread", refused)
    with pytest.raises(Exception, match=f"^{KEYS_FAILED}$") as info:
        await validate()
    assert type(info.value) is Exception and isinstance(info.value.__context__, RuntimeError)
    assert server.count("/keys") == 0

    monkeypatch.setattr(rest_async_util, "_start_thread", real)  # no cool-down, no flight left behind
    assert (await validate())["sub"] == "user-1"
    assert server.count("/keys") == 1

    monkeypatch.setattr(A, "KEY_CACHE_TTL", 0)  # the entry is in its grace period: it answers alone
    monkeypatch.setattr(rest_async_util, "_start_thread", refused)
    started = time.monotonic()
    assert (await validate())["sub"] == "user-1"
    assert time.monotonic() - started < AT_ONCE and server.count("/keys") == 1


AT_EXIT = textwrap.dedent("""
    import atexit, json, os, sys, time
    sys.path.insert(0, {tests!r})
    import jwt
    from cryptography.hazmat.primitives import serialization
    from loopback import Server
    private = serialization.load_pem_private_key(open({keyfile!r}, "rb").read(), None)
    jwk = dict(jwt.algorithms.RSAAlgorithm.to_jwk(private.public_key(), as_dict=True), kid="k1", use="sig")
    server = Server()
    os.environ["CLOUD_IAM_PUBLIC_KEYS_URL"] = server.serve("/keys", {{"keys": [jwk]}})
    from tovik_merla_utils.common.security import authenticator as A
    header = "Bearer " + jwt.encode({{"sub": "u", "exp": int(time.time()) + 600}}, private, algorithm="RS256",
                                    headers={{"kid": "k1"}})

    def validate():
        import threading
        try:  # 3.12 refuses new threads once the interpreter exits; 3.13 starts them in atexit handlers
            probe = threading.Thread(target=lambda: None)
            probe.start()
            probe.join()
            print("threads start")
        except RuntimeError:
            print("no thread starts")
        try:
            print(A.Authenticator(header).authenticate()["sub"])
        except Exception as exc:
            print(type(exc).__name__, exc, type(exc.__context__).__name__)
        print(server.count("/keys"))

    atexit.register(validate)
    if {warm!r}:
        A.Authenticator(header).authenticate()
        A.KEY_CACHE_TTL = 0  # in its grace period at exit
""")


@pytest.mark.parametrize("warm", [False, True])
def test_validation_from_an_atexit_handler(warm, keyfile):
    """Where no thread starts once the interpreter is exiting, a cold cache gives
    the documented error; where one does, the fetch runs; an entry in its grace
    period answers either way."""
    script = AT_EXIT.format(tests=os.path.dirname(HERE), keyfile=keyfile, warm=warm)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    threads, *answer = done.stdout.splitlines()
    expected = ["u", "1"] if warm or threads == "threads start" else [f"Exception {KEYS_FAILED} RuntimeError", "0"]
    assert answer == expected


# ------------------------------------------------------------------ a loop no submission can stop

def test_the_loop_outlives_its_submissions():
    """SystemExit and KeyboardInterrupt are outcomes, a stopped loop runs on, and the
    tasks a finished coroutine left scheduled still run; `wait_idle` returns each time."""
    fetches = BackgroundLoop("test-loop")
    try:
        for exc in (SystemExit, KeyboardInterrupt):
            async def raising(exc=exc):
                raise exc()
            with pytest.raises(exc):
                fetches.submit(raising()).result(WITHIN)
            assert fetches.wait_idle(WITHIN)

        gate, ran = threading.Event(), threading.Event()

        async def stopping():
            asyncio.get_running_loop().stop()
            await asyncio.get_running_loop().run_in_executor(None, gate.wait, WITHIN)
            return "after the stop"
        pending = fetches.submit(stopping())
        gate.set()
        assert pending.result(WITHIN) == "after the stop"

        async def leaving():
            async def later():
                await asyncio.sleep(0)
                ran.set()
            asyncio.get_running_loop().create_task(later())
            return "done"
        assert fetches.submit(leaving()).result(WITHIN) == "done"
        assert ran.wait(WITHIN) and fetches.wait_idle(WITHIN)

        async def plain():
            return 42
        assert fetches.submit(plain()).result(WITHIN) == 42
    finally:
        assert fetches.close(WITHIN)


def test_a_closed_loop_refuses_and_closes_the_coroutine():
    fetches = BackgroundLoop("test-loop")
    assert fetches.close(WITHIN)

    async def plain():
        return 42
    coro = plain()
    with pytest.raises(RuntimeError):
        fetches.submit(coro)
    assert coro.cr_frame is None  # closed: no "never awaited" warning


# ------------------------------------------------------------------ an interrupt inside submit

def _loop_threads(name):
    return [t for t in threading.enumerate() if t.name == name]


def _no_thread_named(name):
    deadline = time.monotonic() + WITHIN
    while _loop_threads(name) and time.monotonic() < deadline:
        time.sleep(0.01)
    return not _loop_threads(name)


def test_an_interrupt_after_scheduling_leaves_the_count_whole(monkeypatch):
    """KeyboardInterrupt raised just after a coroutine was scheduled: the flight that
    runs beside it is not cut short by a loop retired under it, and the loop ends once
    that flight ends."""
    fetches = BackgroundLoop("test-interrupted")
    release = threading.Event()

    async def flight():
        await asyncio.get_running_loop().run_in_executor(None, release.wait, WITHIN)
        return "ended"
    try:
        running = fetches.submit(flight())
        real = asyncio.run_coroutine_threadsafe

        def scheduled_then_interrupted(coro, loop):
            real(coro, loop)
            raise KeyboardInterrupt
        monkeypatch.setattr(asyncio, "run_coroutine_threadsafe", scheduled_then_interrupted)

        async def other():
            return "other"
        with pytest.raises(KeyboardInterrupt):
            fetches.submit(other())
        monkeypatch.setattr(asyncio, "run_coroutine_threadsafe", real)
        assert not fetches.wait_idle(0.05)  # the first flight still counts
        release.set()
        assert running.result(WITHIN) == "ended"
        assert fetches.wait_idle(WITHIN) and _no_thread_named("test-interrupted")
        assert fetches.submit(other()).result(WITHIN) == "other"
    finally:
        release.set()
        assert fetches.close(WITHIN)


def test_an_interrupt_as_the_loop_starts_leaves_no_thread(monkeypatch):
    """KeyboardInterrupt raised once a new loop's thread has started: the thread ends,
    the coroutine is closed, and the next submission starts a loop of its own."""
    fetches = BackgroundLoop("test-interrupted")
    real = rest_async_util._start_thread

    def started_then_interrupted(*args):
        real(*args)
        raise KeyboardInterrupt
    monkeypatch.setattr(rest_async_util, "_start_thread", started_then_interrupted)

    async def plain():
        return 42
    try:
        for _ in range(3):
            coro = plain()
            with pytest.raises(KeyboardInterrupt):
                fetches.submit(coro)
            assert coro.cr_frame is None  # closed: no "never awaited" warning
        assert _no_thread_named("test-interrupted")
        monkeypatch.setattr(rest_async_util, "_start_thread", real)
        assert fetches.submit(plain()).result(WITHIN) == 42
        assert fetches.wait_idle(WITHIN) and _no_thread_named("test-interrupted")
    finally:
        assert fetches.close(WITHIN)


# ------------------------------------------------------------------ name lookups and forks

HUNG_LOOKUP = textwrap.dedent("""
    import os, socket, threading, time
    socket.getaddrinfo = lambda *a, **k: threading.Event().wait()  # a resolver that never answers
    os.environ["CLOUD_IAM_PUBLIC_KEYS_URL"] = "https://keys.example.invalid/keys"
    os.environ["HTTP_FETCH_DEADLINE"] = "0.5"
    import asyncio
    from tovik_merla_utils.common.security.authenticator import Authenticator
    header = "Bearer e30.e30.e30"
    for run in (lambda: Authenticator({header!r}).authenticate(),
                lambda: asyncio.run(Authenticator({header!r}).authenticate_async())):
        started = time.monotonic()
        try:
            run()
        except Exception as exc:
            print(exc)
        print("waited", time.monotonic() - started)
    print("exiting at", time.monotonic(), flush=True)  # the main thread is done: the interpreter exits
""")
HUNG = 120.0  # seconds: how long a process that waits for the lookup runs before it is killed


def test_exit_does_not_wait_for_a_hung_name_lookup(keys):
    """Each caller gets the failure within the deadline (0.5 s) and its slack, and the
    process exits at once after its last statement, though the lookup never returns.
    Measured inside the process (both clocks are the system's monotonic one), so that
    the interpreter's start counts for nothing; the bounds are generous for a loaded
    machine, while a fault waits for the lookup until the kill after HUNG seconds."""
    header = "Bearer " + keys.token()
    done = subprocess.run([sys.executable, "-c", HUNG_LOOKUP.format(header=header)], capture_output=True,
                          text=True, timeout=HUNG)
    ended = time.monotonic()
    assert done.returncode == 0, done.stderr
    *failures, exiting = done.stdout.splitlines()
    assert failures[0::2] == [KEYS_FAILED] * 2, done.stdout
    waits = [float(line.split()[1]) for line in failures[1::2]]
    assert all(w < HUNG / 10 for w in waits), waits
    assert ended - float(exiting.split()[2]) < HUNG / 10


def test_hung_name_lookups_hold_one_thread_per_host(keys, monkeypatch):
    """With a resolver that never answers, the fetches of a host join the lookup in
    progress and lookups of different hosts are capped: however many fetches are tried,
    blocking and asynchronous, the lookup threads stay bounded, and they all end when
    the resolver answers."""
    answer = threading.Event()
    asked = []

    def getaddrinfo(host, *args, **kwargs):  # the resolver, hung until the test lets it answer
        asked.append(host)
        answer.wait()
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", "0.3")
    monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", 0)
    cap = rest_async_util._DaemonExecutor.MAX_CALLS
    token = keys.token()

    def lookups():
        return [t for t in threading.enumerate() if t.name == "key-fetch-executor"]

    async def attempts(urls):
        return await asyncio.gather(*(A.get_cloud_pubkey_async(token, url) for url in urls), return_exceptions=True)
    try:
        hosts = [f"keys-{h}.example.invalid" for h in range(3)]
        for attempt in range(3):
            urls = [f"https://{host}/keys/{attempt}/{i}" for host in hosts for i in range(10)]
            assert [str(e) for e in asyncio.run(attempts(urls))] == [KEYS_FAILED] * len(urls)
            for url in urls[::10]:
                with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
                    A.get_cloud_pubkey(token, url + "/blocking")
            assert len(lookups()) <= len(hosts)
        assert sorted(asked) == hosts  # one lookup per host, joined by every later fetch

        many = [f"https://many-{h}.example.invalid/keys" for h in range(2 * cap)]
        assert [str(e) for e in asyncio.run(attempts(many))] == [KEYS_FAILED] * len(many)
        assert len(hosts) < len(lookups()) <= cap and len(asked) == cap
    finally:
        answer.set()
    for thread in lookups():
        thread.join(WITHIN)
    assert lookups() == []


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork() with the test's server threads running
def test_a_forked_child_closes_what_the_parents_loop_had_open(server, keys, monkeypatch):
    """The key-service connection and the selector of the parent's loop are closed in the
    child, before the child does anything."""
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(WITHIN))
    arrived = threading.Event()

    def hang(handler):
        arrived.set()
        server.release.wait(WITHIN)
    url = server.answer("/keys", hang)
    token = keys.token()
    parent = threading.Thread(target=lambda: pytest.raises(Exception, A.get_cloud_pubkey, token, url))
    parent.start()
    assert arrived.wait(WITHIN)
    selector = A._key_fetches._loop._selector
    sockets = [key.fd for key in selector.get_map().values()]
    assert len(sockets) >= 2  # the loop's wake-up socket, the key-service connection
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            def is_socket(fd):
                try:
                    return stat.S_ISSOCK(os.fstat(fd).st_mode)
                except OSError:
                    return False
            code = 0 if not any(is_socket(fd) for fd in sockets) and selector._selector.closed else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    server.release.set()
    parent.join(WITHIN)
    assert os.waitstatus_to_exitcode(status) == 0


# ------------------------------------------------------------------ a late delivery stores nothing

def _key_set(keys, key):
    return json.dumps({"keys": [keys.jwk(key, "k1")]}).encode()


def _outcome(header, asynchronous):
    try:
        if asynchronous:
            return asyncio.run(Authenticator(header).authenticate_async())["sub"]
        return Authenticator(header).authenticate()["sub"]
    except Exception as exc:
        return str(exc)


@pytest.mark.parametrize("asynchronous", [False, True], ids=["blocking", "async"])
def test_a_flight_that_ends_after_its_waiters_gave_up_stores_nothing(asynchronous, server, keys, monkeypatch):
    """The fetch has read the old key set and stalls before it ends (its session
    closing); its waiter gives up, the key service rotates and a new fetch stores the
    rotated set. When the stalled fetch ends, the withdrawn key stays withdrawn."""
    old, new = keys.rsa, keys.rsa_other
    served = [_key_set(keys, old)]

    def respond(handler):
        body = served[0]
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", server.answer("/keys", respond))
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", "0.2")
    monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", 0)
    closing, resume = threading.Event(), threading.Event()

    class StallingClient(rest_async_util.RetryClient):
        async def close(self):
            if not closing.is_set():  # the first fetch's answer has been read
                closing.set()
                await asyncio.get_running_loop().run_in_executor(None, resume.wait, WITHIN)
            await super().close()

    class Util:
        @staticmethod
        def get_retry_client(**kwargs):
            return StallingClient(**kwargs)

    monkeypatch.setattr(A, "RestAsyncUtil", Util)
    first = []
    waiter = threading.Thread(target=lambda: first.append(_outcome("Bearer " + keys.token(key=old), asynchronous)))
    waiter.start()
    assert closing.wait(WITHIN)
    waiter.join(WITHIN)  # past the flight's deadline and its slack
    assert first == [KEYS_FAILED]
    served[0] = _key_set(keys, new)  # the key service rotates
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(ROOMY))  # the next fetch ends on its own
    assert _outcome("Bearer " + keys.token(key=new), False) == "user-1"
    resume.set()  # the stalled fetch ends, with the old set
    assert A._key_fetches.wait_idle(WITHIN)
    assert _outcome("Bearer " + keys.token(key=old), asynchronous) == "The IAM token is invalid."
    assert _outcome("Bearer " + keys.token(key=new), asynchronous) == "user-1"
