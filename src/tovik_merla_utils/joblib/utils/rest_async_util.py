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
A session of the client's own verifies TLS with `rest_util.tls_context()` as
it stands when the client is made, as the blocking client does.

`plain_error(exc)` is what an error may keep of an aiohttp failure. aiohttp's
errors hold the request, and with it a caller's token or a proxy's URL and
credentials (a response error's request info, a connection key's BasicAuth);
such an error becomes a `ConnectionError` that tells what failed in words of
its own, with the OS or certificate error of a failed connection as its
context. Any other error comes back as it is.

`BackgroundLoop` runs coroutines where no caller's event loop can stop them:

    fetches = BackgroundLoop("key-fetch")
    future = fetches.submit(coroutine)   # a concurrent.futures.Future of its outcome

on an event loop of its own, in one daemon thread that runs while a submitted
coroutine is pending and ends with the last one; the next submission starts
another. A forked child starts without the parent's loop and coroutines.
"""
import asyncio
import json
import os
import threading

import aiohttp

from .rest_util import ResponseTooLargeError, proxy_for, tls_context

DEFAULT_ATTEMPTS = 3
DEFAULT_BACKOFF = 0.2
DEFAULT_TIMEOUT = 30.0
RETRY_STATUSES = frozenset({502, 503, 504})


class RetryClient:
    """Sends requests through an aiohttp session, retrying transient failures."""

    def __init__(self, client_session=None, attempts=None, backoff=None, timeout=None):
        self._owns_session = client_session is None
        if client_session is None:
            total = DEFAULT_TIMEOUT if timeout is None else timeout
            client_session = aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=total),
                                                   connector=aiohttp.TCPConnector(ssl=tls_context()))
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


class RestAsyncUtil:
    """Factory of asynchronous retrying clients."""

    @classmethod
    def get_retry_client(cls, client_session=None, attempts=None, backoff=None):
        """A retrying client; `attempts` and `backoff` default to the module's
        DEFAULT_ATTEMPTS and DEFAULT_BACKOFF as they stand at the call."""
        return RetryClient(client_session=client_session, attempts=attempts, backoff=backoff)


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


class BackgroundLoop:
    """Runs coroutines on an event loop of its own, in one daemon thread named
    `name` that runs while any of them is pending (see the module's description)."""

    def __init__(self, name):
        self._name = name
        self._forget()
        os.register_at_fork(after_in_child=self._forget)

    def _forget(self):
        self._idle = threading.Condition(threading.Lock())
        self._loop = None
        self._pending = 0

    def submit(self, coro):
        """Schedules `coro`; a concurrent.futures.Future of its outcome. Never waits for the loop."""
        with self._idle:
            if self._loop is None:
                self._loop = asyncio.new_event_loop()
                threading.Thread(target=self._run, args=(self._loop,), name=self._name, daemon=True).start()
            self._pending += 1
            return asyncio.run_coroutine_threadsafe(self._counted(coro), self._loop)

    def wait_idle(self, timeout=None):
        """Waits until no submitted coroutine is pending; whether that came within `timeout` seconds."""
        with self._idle:
            return self._idle.wait_for(lambda: self._pending == 0, timeout)

    async def _counted(self, coro):
        try:
            return await coro
        finally:
            with self._idle:
                self._pending -= 1
                if self._pending == 0:
                    self._loop = None
                    asyncio.get_running_loop().stop()
                    self._idle.notify_all()

    @staticmethod
    def _run(loop):
        asyncio.set_event_loop(loop)
        try:
            loop.run_forever()
            # what the last coroutine left scheduled (closing connections, done callbacks) still runs
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            loop.close()
