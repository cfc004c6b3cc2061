"""A small asynchronous HTTP client on aiohttp, with retries.

    client = RestAsyncUtil.get_retry_client(client_session=None)
    try:
        response = await client.get("https://host/path")
        response.raise_for_status()
        data = await response.json()
    finally:
        await client.close()

The retry client sends through the caller's `aiohttp.ClientSession` when one
is given, and never closes it; without one it opens its own session, which
`close()` releases. Connection failures, time-outs and 502, 503 and 504
answers are retried.

`fetch` is the bounded form of a GET:

    answer = await client.fetch("https://host/path", max_body=1 << 20, deadline=10)
    if answer.ok:
        data = answer.json()

It follows no redirect (a 3xx answer comes back with `ok` false), reads the
body as sent (no content decoding) and at most `max_body` bytes of it
(`ResponseTooLargeError` beyond, without reading the rest), and finishes
within `deadline` seconds, retries and body included, whatever time-outs the
session has (`TimeoutError` otherwise). Through a session of the client's own
it follows the proxy rule of `rest_util.proxy_for` (never a proxy for this
machine; the environment's proxy for other hosts unless `NO_PROXY` lists
them), as the blocking client does; a caller's session keeps its own settings.
A session of the client's own verifies TLS with the `ssl_context` given to
`get_retry_client`, else with `rest_util.tls_context()` as it stands when the
client is made, as the blocking client does. `tls_context_async` is
`rest_util.tls_context` for a coroutine: a CA folder's listing, and the making
of a context, run in a daemon thread while the event loop goes on.

`plain_error(exc)` is what an error may keep of an aiohttp failure. aiohttp's
errors hold the request, and with it a caller's token or a proxy's URL and
credentials (a response error's request info, a connection key's BasicAuth);
such an error becomes a `ConnectionError` that tells what failed in words of
its own, with the OS or certificate error of a failed connection as its
context. Any other error comes back as it is.

`awaited(function, *args, **kwargs)` is `function(*args, **kwargs)` as an
awaitable, for the package's native coroutines (see the function).
`with_tls_context(context, function, *args, **kwargs)` calls the function so
that a `RetryClient` it makes without a session or a context of the caller's
takes `context` (one that `tls_context_async` gave) instead of making one.

`BackgroundLoop` runs coroutines where no caller's event loop can stop them:

    fetches = BackgroundLoop("key-fetch")
    future = fetches.submit(coroutine)   # a concurrent.futures.Future of its outcome

on an event loop of its own, in one daemon thread that runs while a submitted
coroutine is pending and ends with the last one; the next submission starts
another. Its whole life (a failed start, exit, fork) is told in its class.
"""
import asyncio
import atexit
import concurrent.futures
import contextvars
import json
import os
import socket
import threading
import time

import aiohttp

from .rest_util import ResponseTooLargeError, made_tls_context, proxy_for, tls_context

DEFAULT_ATTEMPTS = 3
DEFAULT_BACKOFF = 0.2
DEFAULT_TIMEOUT = 30.0
RETRY_STATUSES = frozenset({502, 503, 504})


class RetryClient:
    """Sends requests through an aiohttp session, retrying transient failures."""

    def __init__(self, client_session=None, attempts=None, backoff=None, timeout=None, ssl_context=None):
        self._owns_session = client_session is None
        if client_session is None:
            total = DEFAULT_TIMEOUT if timeout is None else timeout
            if ssl_context is None:
                ssl_context = _handed_context.get()
            context = tls_context() if ssl_context is None else ssl_context
            client_session = aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=total),
                                                   connector=aiohttp.TCPConnector(ssl=context))
        self._session = client_session
        self.attempts = max(1, DEFAULT_ATTEMPTS if attempts is None else attempts)
        self.backoff = DEFAULT_BACKOFF if backoff is None else backoff

    @property
    def session(self):
        return self._session

    async def request(self, method, url, **kwargs):
        """The response (`aiohttp.ClientResponse`) of the last attempt."""
        last = self.attempts - 1
        for attempt in range(self.attempts):
            try:
                response = await self._session.request(method, url, **kwargs)
            except (aiohttp.ClientConnectionError, asyncio.TimeoutError):
                if attempt == last:
                    raise
            else:
                if response.status not in RETRY_STATUSES or attempt == last:
                    return response
                response.release()
            await asyncio.sleep(self.backoff * (2**attempt))

    async def get(self, url, **kwargs):
        return await self.request("GET", url, **kwargs)

    async def fetch(self, url, *, max_body, deadline=None, headers=None, **kwargs):
        """A GET answered as a `FetchedResponse`; see the module's description."""
        headers = {"Accept-Encoding": "identity", **(headers or {})}
        if self._owns_session and "proxy" not in kwargs:
            kwargs["proxy"] = proxy_for(url)
        limit = asyncio.timeout(deadline)
        try:
            async with limit:
                response = await self.get(url, headers=headers, allow_redirects=False,
                                          auto_decompress=False, **kwargs)
                try:
                    body = await _read_body(response, max_body)
                except BaseException:
                    response.close()
                    raise
                response.release()
        except TimeoutError as err:
            if limit.expired():
                raise TimeoutError(f"The request did not complete within {deadline} s.") from err
            raise
        return FetchedResponse(response.status, response.reason, body)

    async def close(self):
        """Closes the session this client opened itself; a caller's session stays open."""
        if self._owns_session:
            await self._session.close()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()


async def _read_body(response, limit):
    if response.content_length is not None and response.content_length > limit:
        raise ResponseTooLargeError(limit)
    chunks, size = [], 0
    while True:
        chunk = await response.content.read(65536)
        if not chunk:
            return b"".join(chunks)
        size += len(chunk)
        if size > limit:
            raise ResponseTooLargeError(limit)
        chunks.append(chunk)


class FetchedResponse:
    """A finished answer: status, reason and the whole body as bytes. It keeps
    nothing of the request, so no request header travels with it."""

    def __init__(self, status, reason, body):
        self.status = status
        self.reason = reason
        self.body = body

    @property
    def ok(self):
        """True for a 2xx answer; redirects and errors are not."""
        return 200 <= self.status < 300

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<FetchedResponse [{self.status}]>"


async def awaited(function, /, *args, **kwargs):
    """`function(*args, **kwargs)`, as an awaitable.

    A coroutine of the package's native code awaits Python work that gives the
    interpreter up many times (a TLS context with its CA folder's listing, a
    client's session) instead of calling it. Awaited, the work runs above no
    native frame that holds Python objects, so a daemon thread that the
    interpreter ends there at exit has nothing of the package's to unwind."""
    return function(*args, **kwargs)


# The context a caller hands to the clients made inside with_tls_context.
_handed_context = contextvars.ContextVar("tovik_merla_utils_handed_tls_context", default=None)


def with_tls_context(context, function, /, *args, **kwargs):
    """`function(*args, **kwargs)`, during which a `RetryClient` made with neither a
    session nor a context of its caller's verifies TLS with `context` (None: makes
    its own as usual). A context waited for from `tls_context_async` then serves the
    client as it was made, with no second look at the CA folders on the caller's
    loop, however long the wait was."""
    token = _handed_context.set(context)
    try:
        return function(*args, **kwargs)
    finally:
        _handed_context.reset(token)


_contexts_made = {}  # (verify, cafile) -> the concurrent.futures.Future of a context being made in a thread
_contexts_lock = threading.Lock()


def _settle(key, future, outcome, failed):
    with _contexts_lock:
        if _contexts_made.get(key) is future:
            del _contexts_made[key]
    if failed:
        future.set_exception(outcome)
    else:
        future.set_result(outcome)


async def tls_context_async(verify=True, cafile=None):
    """`rest_util.tls_context(verify, cafile)`, without holding the event loop: the
    context at once when it is made and no CA folder is due for a listing; otherwise
    the listing and the making run in a daemon thread (one per verify and cafile at a
    time, shared by every caller meanwhile) while the loop goes on. The thread runs
    Python code only, so the interpreter may end it at exit wherever it is."""
    context = made_tls_context(verify, cafile)
    if context is not None:
        return context
    key = (bool(verify), cafile)
    with _contexts_lock:
        future = _contexts_made.get(key)
        if future is None:
            future = _contexts_made[key] = concurrent.futures.Future()
            future.set_running_or_notify_cancel()  # a waiter that leaves cancels its own wait, not the others'
            started = False
        else:
            started = True
    if not started:
        def make():
            try:
                outcome, failed = tls_context(verify, cafile), False
            except BaseException as exc:  # handed to the waiters
                outcome, failed = exc, True
            _settle(key, future, outcome, failed)

        try:
            _start_thread(make, (), "tls-context")
        except BaseException as exc:  # no thread: this wait and those that joined it fail
            _settle(key, future, exc, True)
            raise
    return await asyncio.wrap_future(future)


class RestAsyncUtil:
    """Factory of asynchronous retrying clients."""

    @classmethod
    def get_retry_client(cls, client_session=None, attempts=None, backoff=None, ssl_context=None):
        """A retrying client; `attempts` and `backoff` default to the module's
        DEFAULT_ATTEMPTS and DEFAULT_BACKOFF as they stand at the call. A session
        of its own verifies TLS with `ssl_context` when given (no CA folder is
        listed then), else with `rest_util.tls_context()`."""
        return RetryClient(client_session=client_session, attempts=attempts, backoff=backoff, ssl_context=ssl_context)


def plain_error(exc):
    """`exc` as an error may keep it (see the module's description)."""
    if not isinstance(exc, aiohttp.ClientError):
        return exc
    if isinstance(exc, aiohttp.ClientResponseError):
        who = "proxy" if isinstance(exc, aiohttp.ClientHttpProxyError) else "server"
        return ConnectionError(f"The {who} answered {exc.status} {exc.message}.")
    if isinstance(exc, aiohttp.ClientConnectorError):
        error = ConnectionError(str(exc))  # host, port and the OS error
        reason = getattr(exc, "certificate_error", None)
        error.__context__ = exc.os_error if reason is None else reason
        return error
    return ConnectionError(f"The request failed ({type(exc).__name__}).")


_calls = {}  # a call in progress in an executor's thread -> the futures waiting for its outcome
_calls_lock = threading.Lock()


def _forget_calls():
    global _calls, _calls_lock, _contexts_made, _contexts_lock
    _calls, _calls_lock = {}, threading.Lock()  # a forked child: the calls' threads stayed in the parent
    _contexts_made, _contexts_lock = {}, threading.Lock()


os.register_at_fork(after_in_child=_forget_calls)


def _deliver(futures, outcome, failed):
    for future in futures:
        try:
            if not future.set_running_or_notify_cancel():
                continue  # its waiter gave up
            if failed:
                future.set_exception(outcome)
            else:
                future.set_result(outcome)
        except RuntimeError:  # already answered
            pass


class _DaemonExecutor(concurrent.futures.ThreadPoolExecutor):
    """Runs each call in a daemon thread of its own: the executor of a
    BackgroundLoop, so that a call that never returns (a hung name lookup)
    holds neither the loop's end nor the interpreter's exit, which joins the
    threads of ordinary executors. (A ThreadPoolExecutor by type, as asyncio
    requires of a default executor; none of its own threads ever starts.)

    A call equal to one still in progress in the process (the same function
    with the same arguments: the lookup of the same host and port), from any
    loop, joins it and gets its outcome: no thread of its own. At most
    MAX_CALLS different calls are in progress at once; one more fails at once
    with socket.gaierror (EAI_AGAIN). So a resolver that never answers holds
    at most one thread per host, and MAX_CALLS in all, however many fetches
    are tried meanwhile; they all end when it answers."""

    MAX_CALLS = 16

    def __init__(self, name):
        super().__init__(max_workers=1)
        self._name = name

    def submit(self, fn, /, *args, **kwargs):
        future = concurrent.futures.Future()
        try:
            key = (fn, args, tuple(sorted(kwargs.items())))
            hash(key)
        except Exception:  # arguments that cannot be hashed: a call of its own
            key = object()
        with _calls_lock:
            waiting = _calls.get(key)
            if waiting is not None:
                waiting.append(future)
                return future
            if len(_calls) >= self.MAX_CALLS:
                future.set_exception(socket.gaierror(socket.EAI_AGAIN, "Too many name lookups are in progress."))
                return future
            calls, waiting = _calls, [future]
            calls[key] = waiting

        def run():
            try:
                outcome, failed = fn(*args, **kwargs), False
            except BaseException as exc:  # handed to the waiting coroutines
                outcome, failed = exc, True
            with _calls_lock:
                if calls.get(key) is waiting:
                    del calls[key]
            _deliver(waiting, outcome, failed)

        try:
            threading.Thread(target=run, name=self._name, daemon=True).start()
        except BaseException as exc:  # no thread: the call and those that joined it fail
            with _calls_lock:
                if calls.get(key) is waiting:
                    del calls[key]
            _deliver(waiting, exc, True)
            if not isinstance(exc, Exception):  # an interrupt is the submitter's
                raise
        return future

    def shutdown(self, wait=True, *, cancel_futures=False):
        pass  # each call ends on its own; nobody waits for a hung one


def _start_thread(target, args, name):
    """Starts a daemon thread; RuntimeError when none can be started."""
    thread = threading.Thread(target=target, args=args, name=name, daemon=True)
    thread.start()
    return thread


class BackgroundLoop:
    """Runs coroutines on an event loop of its own, in one daemon thread named
    `name` that runs while any of them is pending (see the module's description).

    Its life:
    - the first submission starts the loop and its thread; the thread ends
      once no submitted coroutine is pending, after what the last one left
      scheduled has run (at most LEFTOVER_WAIT seconds, then it is cancelled);
      the next submission starts another;
    - a thread that cannot be started leaves nothing behind: `submit` raises
      RuntimeError, the coroutine is closed, and the next submission tries
      again;
    - nothing a submitted coroutine does ends the loop while others are
      pending: SystemExit or KeyboardInterrupt raised in one is its outcome,
      a stopped loop runs again; a loop whose thread died is replaced by the
      next submission, its pending coroutines given up;
    - at interpreter exit (an atexit hook, which runs before daemon threads
      are abandoned) `close()` refuses further submissions, cancels what is
      pending and waits at most EXIT_WAIT seconds for the thread to end, once:
      a later `close()` waits only for what is left of the first one's wait;
    - an interrupt (KeyboardInterrupt) inside `submit` leaves the count of
      pending coroutines as it was and no idle thread: a loop is published
      before its thread starts, and retired and stopped when the start or the
      submission fails; a coroutine is counted before it is scheduled, its
      count taken back when the submission fails before it starts, and the
      count of a coroutine that ends is taken back only when it was counted;
    - a forked child starts without the parent's loop and coroutines, and
      lets go of the connections and the selector that the parent's loop had open.
    Calls made by the loop's executor (name lookups) run in daemon threads.
    """

    LEFTOVER_WAIT = 1.0
    EXIT_WAIT = 2.0

    def __init__(self, name):
        self._name = name
        self._closed = False
        self._forget()
        os.register_at_fork(after_in_child=self._after_fork)
        atexit.register(self.close)

    def _forget(self):
        self._idle = threading.Condition(threading.RLock())
        self._loop = None
        self._thread = None
        self._counted_now = set()  # the tickets of the current loop's pending coroutines
        self._loops = {}  # loop -> its thread (None until started), for every loop whose thread may still run
        self._close_by = None  # when the first close() stops waiting

    def submit(self, coro):
        """Schedules `coro`; a concurrent.futures.Future of its outcome. Never waits for
        the loop. RuntimeError (and `coro` closed) when no thread can run it."""
        ticket = _Ticket()
        wrapped = None
        try:
            with self._idle:
                if self._closed:
                    raise RuntimeError("The background loop is closed: the interpreter is exiting.")
                ticket.loop = self._running_loop()
                wrapped = self._counted(coro, ticket)
                self._counted_now.add(ticket)  # counted before it is scheduled
                return asyncio.run_coroutine_threadsafe(wrapped, ticket.loop)
        except BaseException:
            self._revoke(ticket, wrapped, coro)
            raise

    def _revoke(self, ticket, wrapped, coro):
        """A submission that failed (an interrupt, say): unless its coroutine has started,
        its count is taken back, the coroutine closed, and a loop left without pending
        coroutines retired and stopped."""
        with self._idle:
            if ticket.started:  # it runs, counted, to its end
                return
            ticket.revoked = True  # should it start after all, it closes `coro` and ends
            self._counted_now.discard(ticket)
            if self._loop is not None and not self._counted_now:
                loop = self._loop
                self._retire(loop)
                try:
                    loop.call_soon_threadsafe(loop.stop)
                except RuntimeError:  # closed meanwhile
                    pass
        try:
            if wrapped is not None:
                wrapped.close()
            coro.close()
        except ValueError:  # its task is starting it meanwhile: it closes `coro` itself
            pass

    def _running_loop(self):
        """Under the lock: the current loop, started (or replaced, when its thread died) as needed."""
        if self._loop is not None and self._thread.is_alive() and not self._loop.is_closed():
            return self._loop
        if self._loop is not None:  # its thread died: what it had pending is given up
            self._retire(self._loop)
        loop = asyncio.new_event_loop()
        try:
            loop.set_default_executor(_DaemonExecutor(self._name + "-executor"))
            # Published before its thread starts, so that whatever stops the start leaves no idle thread.
            self._loop, self._thread, self._counted_now = loop, None, set()
            self._loops[loop] = None
            thread = _start_thread(self._run, (loop,), self._name)
            self._thread = self._loops[loop] = thread
        except BaseException:
            self._retire(loop)
            self._loops.pop(loop, None)
            try:
                loop.close()
            except RuntimeError:  # its thread runs it already: stopped, it ends and closes it
                loop.call_soon_threadsafe(loop.stop)
            raise
        return loop

    def _retire(self, loop):
        """Under the lock: `loop` takes no more submissions; its pending count no longer counts."""
        if self._loop is loop:
            self._loop = None
            self._thread = None
            self._counted_now = set()
            self._idle.notify_all()

    def wait_idle(self, timeout=None):
        """Waits until no submitted coroutine is pending; whether that came within `timeout` seconds."""
        with self._idle:
            return self._idle.wait_for(lambda: not self._counted_now, timeout)

    def close(self, timeout=None):
        """Refuses further submissions, cancels what is pending and waits at most
        `timeout` seconds (EXIT_WAIT) for the loops' threads to end; whether they did.
        The wait is counted from the first call: a later one waits at most what is
        left of it."""
        now = time.monotonic()
        with self._idle:
            self._closed = True
            loops = dict(self._loops)
            end = now + (self.EXIT_WAIT if timeout is None else timeout)
            if self._close_by is None:
                self._close_by = end
            end = min(end, self._close_by)
        for loop in loops:
            try:
                loop.call_soon_threadsafe(self._end_at_close, loop)
            except RuntimeError:  # closed meanwhile
                pass
        threads = [thread for thread in loops.values() if thread is not None]
        for thread in threads:
            thread.join(max(0.0, end - time.monotonic()))
        return not any(thread.is_alive() for thread in threads)

    def _end_at_close(self, loop):
        """On `loop`: what it runs is cancelled, and it ends once that has run (a coroutine
        cancelled before it started never takes its count back)."""
        _cancel_all(loop)
        with self._idle:
            self._retire(loop)
        loop.stop()

    async def _counted(self, coro, ticket):
        with self._idle:
            ticket.started = True
            revoked = ticket.revoked
        if revoked:  # its submission failed: nobody waits for it
            coro.close()
            return None
        try:
            return await coro
        finally:
            with self._idle:
                if ticket in self._counted_now:  # only what was counted is taken back
                    self._counted_now.discard(ticket)
                    if not self._counted_now:
                        self._retire(ticket.loop)
                        ticket.loop.stop()

    def _run(self, loop):
        asyncio.set_event_loop(loop)
        try:
            while True:
                try:
                    loop.run_forever()
                except (SystemExit, KeyboardInterrupt):
                    pass  # the outcome of the submission that raised it, which its future holds
                with self._idle:
                    if self._loop is not loop:
                        break
                # stopped while coroutines are pending: it runs on
            # what the last coroutine left scheduled (tasks, callbacks) still runs, for a while
            left = asyncio.all_tasks(loop)
            if left and not self._closed:
                loop.run_until_complete(asyncio.wait(left, timeout=self.LEFTOVER_WAIT))
            _cancel_all(loop)
            left = asyncio.all_tasks(loop)
            if left:
                loop.run_until_complete(asyncio.wait(left, timeout=self.LEFTOVER_WAIT))
            loop.run_until_complete(loop.shutdown_asyncgens())
        except BaseException:  # the loop cannot go on: its pending coroutines are given up
            pass
        finally:
            with self._idle:
                self._retire(loop)
                self._loops.pop(loop, None)
            try:
                loop.close()
            except RuntimeError:  # still running: a failure inside run_forever's own frame
                pass

    def _after_fork(self):
        inherited = list(self._loops)
        self._forget()
        for loop in inherited:
            _close_inherited(loop)


class _Ticket:
    """One submission: its loop, and whether its coroutine started or its submission failed."""
    __slots__ = ("loop", "started", "revoked")

    def __init__(self):
        self.loop = None
        self.started = False
        self.revoked = False


def _cancel_all(loop):
    for task in asyncio.all_tasks(loop):
        task.cancel()


def _close_inherited(loop):
    """In a forked child: lets go of the connections and the selector of a loop whose
    thread stayed in the parent, without running anything of it. Each descriptor the
    loop watches is pointed at /dev/null, so the parent's connection is no longer held
    here, while the objects that own the descriptor close it as usual later on."""
    selector = getattr(loop, "_selector", None)
    if selector is None:
        return
    try:
        descriptors = [key.fd for key in selector.get_map().values()]
        selector.close()
        null = os.open(os.devnull, os.O_RDWR)
        try:
            for fd in descriptors:
                try:
                    os.dup2(null, fd)
                except OSError:
                    pass
        finally:
            os.close(null)
    except (OSError, RuntimeError, ValueError):
        pass
