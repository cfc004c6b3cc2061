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
"""
import asyncio

import aiohttp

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
            client_session = aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=total))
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

    async def close(self):
        """Closes the session this client opened itself; a caller's session stays open."""
        if self._owns_session:
            await self._session.close()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()


class RestAsyncUtil:
    """Factory of asynchronous retrying clients."""

    @classmethod
    def get_retry_client(cls, client_session=None, attempts=None, backoff=None):
        """A retrying client; `attempts` and `backoff` default to the module's
        DEFAULT_ATTEMPTS and DEFAULT_BACKOFF as they stand at the call."""
        return RetryClient(client_session=client_session, attempts=attempts, backoff=backoff)
