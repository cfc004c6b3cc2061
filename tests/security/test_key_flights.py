"""The key fetch belongs to the key cache, not to the caller that triggered it:
callers whose event loops stop, close or stall, callers that give up, a key
service that accepts and never answers, and a forked child, each measured by
the requests the key service saw and by how long the other callers waited."""
import asyncio
import json
import os
import threading
import time

import pytest

from tovik_merla_utils.common.security import authenticator as A
from tovik_merla_utils.common.security.authenticator import Authenticator

KEYS_FAILED = "Failed while getting IAM public keys."
INVALID = "The IAM token is invalid."
WITHIN = 10.0  # seconds: what a test may wait for an event before it counts as a hang
AT_ONCE = WITHIN / 10  # seconds: a caller answered from the cache waits no longer (far below any fetch here)
ROOMY = 120.0  # seconds, HTTP_FETCH_DEADLINE where a fetch must not end by it: no fetch on 127.0.0.1 reaches it


def answer_keys(handler, body):
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class GatedKeys:
    """The cloud key set, served once the test opens the gate; `arrived` is set
    when a request has come in. `bodies` answers requests in turn (the last for all after)."""

    def __init__(self, server, *bodies):
        self.arrived, self.gate = threading.Event(), threading.Event()
        self.bodies = list(bodies)
        self.server = server

    def __call__(self, handler):
        body = self.bodies.pop(0) if len(self.bodies) > 1 else self.bodies[0]
        self.arrived.set()
        if body is None:  # this request waits for the gate
            self.gate.wait(WITHIN)
            body = self.bodies[0]
        answer_keys(handler, body)


def key_set(keys, key):
    return json.dumps({"keys": [keys.jwk(key, "k1")]}).encode()


def outcome(header, asynchronous):
    """What one caller gets, on a loop of its own when asynchronous: the identity's sub or the error's text."""
    try:
        if asynchronous:
            return asyncio.run(Authenticator(header).authenticate_async())["sub"]
        return Authenticator(header).authenticate()["sub"]
    except Exception as exc:
        return str(exc)


def patient_callers(headers):
    """Starts one thread per header, blocking and asynchronous callers in turn;
    `join()` gives each one's (outcome, seconds waited)."""
    results = [None] * len(headers)

    def call(i):
        started = time.monotonic()
        results[i] = (outcome(headers[i], i % 2 == 1), time.monotonic() - started)

    threads = [threading.Thread(target=call, args=(i,)) for i in range(len(headers))]
    for t in threads:
        t.start()

    def join():
        for t in threads:
            t.join(WITHIN)
        return results
    return join


# ------------------------------------------------------------------ a flight no caller's loop can stop

def _gives_up_and_closes_its_loop(header):
    """asyncio.run per request: the caller gives up and its loop closes."""
    async def impatient():
        await asyncio.wait_for(Authenticator(header).authenticate_async(), 0.05)
    with pytest.raises(TimeoutError):
        asyncio.run(impatient())


def _gives_up_and_leaves_its_loop_stopped(header):
    """A thread-local loop driven by run_until_complete: stopped, not closed, after the caller gives up."""
    loop = asyncio.new_event_loop()
    with pytest.raises(TimeoutError):
        loop.run_until_complete(asyncio.wait_for(Authenticator(header).authenticate_async(), 0.05))
    return loop


def _keeps_its_loop_busy(header, gated):
    """The caller starts the fetch, then its loop is busy (blocked) until the other callers are done."""
    done = threading.Event()

    async def starter():
        task = asyncio.ensure_future(Authenticator(header).authenticate_async())
        assert await asyncio.get_running_loop().run_in_executor(None, gated.arrived.wait, WITHIN)
        done.wait(2 * WITHIN)  # a long synchronous step of the caller's own
        return await task

    thread = threading.Thread(target=asyncio.run, args=(starter(),))
    thread.start()
    return lambda: (done.set(), thread.join(WITHIN))


@pytest.mark.parametrize("starter", ["gives up, loop closed", "gives up, loop stopped", "loop busy"])
def test_the_first_callers_loop_decides_nothing(starter, server, keys, monkeypatch):
    """20 patient callers (blocking, and asynchronous on loops of their own) get the
    keys of the one fetch as soon as the key service answers, whatever became of the
    loop of the caller that started it."""
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(ROOMY))
    gated = GatedKeys(server, None, key_set(keys, keys.rsa))
    monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", server.answer("/keys", gated))
    first = "Bearer " + keys.token()
    left = None
    if starter == "gives up, loop closed":
        _gives_up_and_closes_its_loop(first)
    elif starter == "gives up, loop stopped":
        left = _gives_up_and_leaves_its_loop_stopped(first)
    else:
        left = _keeps_its_loop_busy(first, gated)
    assert gated.arrived.wait(WITHIN)
    join = patient_callers(["Bearer " + keys.token({"n": i}) for i in range(20)])
    opened = time.monotonic()
    gated.gate.set()
    results = join()
    assert [r for r, _ in results] == ["user-1"] * 20
    assert max(w for _, w in results) < WITHIN  # served once the answer came, not at the deadline
    assert server.count("/keys") == 1
    assert time.monotonic() - opened < WITHIN
    if callable(left):
        left()
    elif left is not None:
        left.close()


@pytest.mark.asyncio
async def test_blocking_call_from_a_coroutine_of_the_flights_starter(server, keys, monkeypatch):
    """authenticate() called from a coroutine, on the loop whose caller started the
    fetch, blocks that loop: the fetch, which runs elsewhere, still ends it."""
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(ROOMY))
    gated = GatedKeys(server, None, key_set(keys, keys.rsa))
    monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", server.answer("/keys", gated))
    task = asyncio.ensure_future(Authenticator("Bearer " + keys.token()).authenticate_async())
    await asyncio.sleep(0)  # the fetch starts
    assert await asyncio.get_running_loop().run_in_executor(None, gated.arrived.wait, WITHIN)
    threading.Thread(target=gated.gate.set).start()
    started = time.monotonic()
    assert Authenticator("Bearer " + keys.token({"n": 1})).authenticate()["sub"] == "user-1"
    assert time.monotonic() - started < WITHIN  # not at the deadline
    assert (await task)["sub"] == "user-1"
    assert server.count("/keys") == 1


# ------------------------------------------------------------------ keys in their grace period

def test_grace_keys_answer_at_once_while_the_service_hangs(server, keys, monkeypatch):
    """Past its lifespan, an entry answers every caller at once while one refetch, in
    the background, waits for a key service that accepts and does not answer until
    the test lets it go (a caller that waited for the refetch would wait that long)."""
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(ROOMY))
    url = server.serve("/keys", {"keys": [keys.jwk(keys.rsa, "k1")]})
    monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", url)
    assert Authenticator("Bearer " + keys.token()).authenticate()["sub"] == "user-1"
    hung = threading.Event()
    server.answer("/keys", lambda handler: (hung.set(), server.release.wait(WITHIN), handler.send_error(503)))
    monkeypatch.setattr(A, "KEY_CACHE_TTL", 0)  # every entry has expired; the grace period is the shipped hour
    join = patient_callers(["Bearer " + keys.token({"n": i}) for i in range(20)])
    results = join()
    assert hung.wait(WITHIN)
    assert [r for r, _ in results] == ["user-1"] * 20
    assert max(w for _, w in results) < AT_ONCE
    server.release.set()  # the key service answers at last: 503
    assert A._key_fetches.wait_idle(WITHIN)  # the refetch failed
    assert server.count("/keys") == 2  # one refetch for all 20 callers
    monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", 0)
    started = time.monotonic()
    assert Authenticator("Bearer " + keys.token()).authenticate()["sub"] == "user-1"
    assert time.monotonic() - started < AT_ONCE
    assert A._key_fetches.wait_idle(WITHIN)
    assert server.count("/keys") == 3


# ------------------------------------------------------------------ a given-up fetch stores nothing

def test_a_fetch_given_up_does_not_rewind_the_keys(server, keys, monkeypatch):
    """A fetch that outlives its deadline is given up; when it ends after a newer
    fetch has stored the rotated key set, the withdrawn key stays withdrawn."""
    old, new = keys.rsa, keys.rsa_other
    gated = GatedKeys(server, None, key_set(keys, new))  # the first fetch waits, later ones get the rotated set
    late = key_set(keys, old)  # what the first fetch finally gets: the set of before the rotation

    def respond(handler):
        if gated.arrived.is_set():
            answer_keys(handler, key_set(keys, new))
            return
        gated.arrived.set()
        gated.gate.wait(WITHIN)
        answer_keys(handler, late)

    monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", server.answer("/keys", respond))
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(WITHIN))  # what the first fetch was given ...
    first = threading.Thread(target=outcome, args=("Bearer " + keys.token(key=new), False))
    first.start()
    assert gated.arrived.wait(WITHIN)
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", "0.1")  # ... and what its waiters now allow it
    monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", ROOMY)  # however late this call comes, it starts no fetch
    assert outcome("Bearer " + keys.token(key=new), False) == KEYS_FAILED  # given up, as a failure
    monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", 0)
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(ROOMY))  # the next fetch ends on its own
    assert outcome("Bearer " + keys.token(key=new), False) == "user-1"  # a new fetch: the rotated set
    gated.gate.set()  # the given-up fetch ends with the old set
    first.join(WITHIN)
    assert A._key_fetches.wait_idle(WITHIN)
    assert outcome("Bearer " + keys.token(key=new), False) == "user-1"
    assert outcome("Bearer " + keys.token(key=old), False) == INVALID
    assert server.count("/keys") == 2


@pytest.mark.parametrize("asynchronous", [False, True], ids=["blocking", "async"])
def test_a_fetch_started_before_a_clear_stores_nothing(asynchronous, server, keys, monkeypatch):
    """The caller of a fetch in flight when the cache is cleared (its keys rotated, say)
    gets that fetch's answer; the cache keeps nothing of it, and the next caller
    fetches the rotated set."""
    old, new = keys.rsa, keys.rsa_other
    arrived, gate = threading.Event(), threading.Event()

    def respond(handler):
        if arrived.is_set():
            answer_keys(handler, key_set(keys, new))
            return
        arrived.set()
        gate.wait(WITHIN)
        answer_keys(handler, key_set(keys, old))

    monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(WITHIN))
    monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", server.answer("/keys", respond))
    got = []
    first = threading.Thread(target=lambda: got.append(outcome("Bearer " + keys.token(key=old), asynchronous)))
    first.start()
    assert arrived.wait(WITHIN)
    A.get_cloud_pubkey.cache_clear()
    gate.set()
    first.join(WITHIN)
    assert got == ["user-1"]
    assert A._key_fetches.wait_idle(WITHIN)
    assert outcome("Bearer " + keys.token(key=old), False) == INVALID
    assert outcome("Bearer " + keys.token(key=new), False) == "user-1"
    assert server.count("/keys") == 2


class SteppedLoop:
    """A caller's event loop that its application drives one iteration at a time
    (as a GUI's or a game's main loop does), and may leave idle for as long as it likes."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()

    def step(self):
        self.loop.call_soon(self.loop.stop)
        self.loop.run_forever()

    def step_until(self, done, within=WITHIN):
        ends = time.monotonic() + within
        while not done() and time.monotonic() < ends:
            self.step()
            time.sleep(0.005)
        return done()

    def close(self):
        for task in asyncio.all_tasks(self.loop):
            task.cancel()
        self.step()
        self.loop.close()


@pytest.mark.parametrize("ended_by", ["given up", "cleared", "answered"])
def test_a_callers_loop_left_idle_brings_no_withdrawn_key_back(ended_by, server, keys, monkeypatch):
    """A caller's loop starts a fetch, is stepped until the key service has the request
    and is then left idle. Meanwhile the fetch's flight ends (given up past its deadline,
    or the cache is cleared, before the old fetch reads the old set; or answered with
    it), the key service rotates its keys and a newer fetch stores the rotated set; then
    the caller's loop resumes until its call ends. The withdrawn key stays refused."""
    old, new = keys.rsa, keys.rsa_other
    arrived, gate = threading.Event(), threading.Event()

    def respond(handler):
        if arrived.is_set():  # after the rotation
            answer_keys(handler, key_set(keys, new))
            return
        arrived.set()
        gate.wait(WITHIN)
        answer_keys(handler, key_set(keys, old))

    monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", server.answer("/keys", respond))
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(WITHIN))
    monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", ROOMY)  # no fetch starts in the call that gives the old one up
    caller = SteppedLoop()
    try:
        call = caller.loop.create_task(Authenticator("Bearer " + keys.token(key=old)).authenticate_async())
        assert caller.step_until(arrived.is_set)  # the old fetch is in flight; the loop is left idle
        if ended_by == "given up":
            monkeypatch.setenv("HTTP_FETCH_DEADLINE", "0.1")  # its flight is past its end ...
            assert outcome("Bearer " + keys.token(key=new), False) == KEYS_FAILED  # ... and given up
            monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(ROOMY))
            monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", 0)
        elif ended_by == "cleared":
            A.get_cloud_pubkey.cache_clear()
        else:  # the old set is stored, and its answer waits on the idle loop
            gate.set()
            assert A._key_fetches.wait_idle(WITHIN)
            monkeypatch.setattr(A, "KEY_REFETCH_COOLDOWN", 0)  # the next token's failed signature refetches at once
        assert outcome("Bearer " + keys.token(key=new), False) == "user-1"  # the newer fetch: the rotated set
        monkeypatch.setattr(A, "KEY_REFETCH_COOLDOWN", ROOMY)
        gate.set()  # the old fetch reads the old set and ends
        assert A._key_fetches.wait_idle(WITHIN)
        assert caller.step_until(call.done)
        if ended_by == "given up":  # its waiter had the flight's outcome: the failure
            assert isinstance(call.exception(), Exception) and str(call.exception()) == KEYS_FAILED
        else:  # a flight cleared or answered answers its own caller, and only it
            assert call.result()["sub"] == "user-1"
        for asynchronous in (False, True):
            assert outcome("Bearer " + keys.token(key=old), asynchronous) == INVALID
            assert outcome("Bearer " + keys.token(key=new), asynchronous) == "user-1"
        assert server.count("/keys") == 2
    finally:
        gate.set()
        caller.close()


# ------------------------------------------------------------------ a forked child

@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork() with the test's server threads running
def test_a_forked_child_starts_without_its_parents_fetch(server, keys, monkeypatch):
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(ROOMY))  # a child that waited for the parent's flight waits this
    gated = GatedKeys(server, None, key_set(keys, keys.rsa))
    url = server.answer("/keys", gated)
    token = keys.token()
    parent = threading.Thread(target=lambda: A.get_cloud_pubkey(token, url))
    parent.start()
    assert gated.arrived.wait(WITHIN)
    pid = os.fork()
    if pid == 0:  # the child: its own fetch, answered at once
        code = 1
        try:
            started = time.monotonic()
            A.get_cloud_pubkey(token, url)
            code = 0 if time.monotonic() - started < WITHIN else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    gated.gate.set()
    parent.join(WITHIN)
    assert os.waitstatus_to_exitcode(status) == 0
    assert server.count("/keys") == 2


def _fetch_through(lock_name, server, keys):
    """A fetch through the cache of `lock_name` (its fetch thread stores under that lock),
    served from the parent: whether it got the key."""
    if lock_name == "cloud_pubkey_cache_lock":
        url, token = server.serve("/keys", {"keys": [keys.jwk(keys.rsa, "k1")]}), keys.token()
        return lambda: A.get_cloud_pubkey(token, url) is not None
    url = server.serve("/key.pem", keys.pem(keys.rsa), ctype="text/plain")
    return lambda: A.get_qvn_pubkey(url) == keys.pem(keys.rsa)


def _lock_usable(lock):
    """Whether another thread can take and give back the lock, and this one after it, re-entrantly."""
    taken = []

    def take():
        if lock.acquire(timeout=WITHIN):
            taken.append(True)
            lock.release()

    other = threading.Thread(target=take)
    other.start()
    other.join(2 * WITHIN)
    with lock:
        with lock:
            pass
    return taken == [True] and not lock._is_owned()


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork() with the test's server threads running
@pytest.mark.parametrize("holder", ["the forking thread", "another thread"])
@pytest.mark.parametrize("lock_name", ["cloud_pubkey_cache_lock", "qvn_pubkey_cache_lock"])
def test_a_child_forked_while_the_cache_lock_is_held(lock_name, holder, server, keys):
    """Forked inside `with lock:`, the child leaves the `with` as a plain RLock's holder
    would; forked while another thread held it, the child finds it free. Either way the
    lock works in the child after, and its cache fetches and stores under it."""
    lock = getattr(A, lock_name)
    fetched = _fetch_through(lock_name, server, keys)
    held, done = threading.Event(), threading.Event()
    other = None
    if holder == "another thread":
        def hold():
            with lock:
                held.set()
                done.wait(2 * WITHIN)

        other = threading.Thread(target=hold)
        other.start()
        assert held.wait(WITHIN)
    pid = None
    try:
        if holder == "the forking thread":
            with lock:
                pid = os.fork()
        else:
            pid = os.fork()
        if pid == 0:  # the child, out of the `with` (if it had one) without an error
            code = 2
            try:
                code = 0 if _lock_usable(lock) and fetched() else 1
            finally:
                os._exit(code)
    except BaseException:
        if pid == 0:
            os._exit(3)  # leaving the `with` raised
        raise
    finally:
        if pid != 0:
            done.set()
            if other is not None:
                other.join(WITHIN)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert _lock_usable(lock)
    assert server.count("/keys") + server.count("/key.pem") == 1  # the child's fetch
