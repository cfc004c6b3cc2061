"""A small blocking HTTP client on the standard library (urllib), with retries.

    session = RestUtil.request_with_retry(verify_ssl=True)
    response = session.get("https://host/path", headers={"Accept": "application/json"})
    if response.ok:
        data = response.json()

A failing HTTP status is an answer, not an error: it comes back as a
`Response` whose `ok` is false. Connection failures raise `urllib.error.URLError`
(or `TimeoutError`) once the retries are spent. Only http and https URLs are
accepted.
"""
import json
import ssl
import time
import urllib.error
import urllib.parse
import urllib.request

DEFAULT_TIMEOUT = 30.0
DEFAULT_RETRIES = 3
DEFAULT_BACKOFF = 0.2
RETRY_STATUSES = frozenset({502, 503, 504})


class Response:
    """The answer to a request: status, headers and the whole body as bytes."""

    def __init__(self, url, status_code, reason, headers, content):
        self.url = url
        self.status_code = status_code
        self.reason = reason
        self.headers = headers
        self.content = content

    @property
    def ok(self):
        return self.status_code < 400

    @property
    def text(self):
        charset = self.headers.get_content_charset() if self.headers is not None else None
        return self.content.decode(charset or "utf-8", errors="replace")

    def json(self):
        return json.loads(self.content)

    def __repr__(self):
        return f"<Response [{self.status_code}]>"


class Session:
    """Sends requests; `retries` more attempts follow a connection failure or a
    502, 503 or 504 answer, after `backoff` seconds doubling each time."""

    def __init__(self, verify_ssl=True, retries=0, backoff=None, timeout=None):
        self.verify_ssl = verify_ssl
        self.retries = retries
        self.backoff = DEFAULT_BACKOFF if backoff is None else backoff
        self.timeout = DEFAULT_TIMEOUT if timeout is None else timeout
        context = ssl.create_default_context()
        if not verify_ssl:
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        self._opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context))

    def get(self, url, headers=None, params=None, timeout=None):
        return self.request("GET", url, headers=headers, params=params, timeout=timeout)

    def request(self, method, url, headers=None, params=None, data=None, timeout=None):
        scheme = urllib.parse.urlsplit(url).scheme.lower()
        if scheme not in ("http", "https"):
            raise ValueError(f"Only http and https URLs can be requested, not {scheme or 'a relative URL'!r}.")
        if params:
            url = url + ("&" if "?" in url else "?") + urllib.parse.urlencode(params)
        attempt = 0
        while True:
            req = urllib.request.Request(url, data=data, headers=dict(headers or {}), method=method)
            response = None
            try:
                with self._opener.open(req, timeout=timeout or self.timeout) as raw:
                    response = Response(url, raw.status, raw.reason, raw.headers, raw.read())
            except urllib.error.HTTPError as err:
                with err:
                    response = Response(url, err.code, err.reason, err.headers, err.read())
            except (urllib.error.URLError, TimeoutError, ConnectionError):
                if attempt >= self.retries:
                    raise
            if response is not None and (response.status_code not in RETRY_STATUSES or attempt >= self.retries):
                return response
            time.sleep(self.backoff * (2**attempt))
            attempt += 1


class RestUtil:
    """Factories of blocking HTTP sessions."""

    @classmethod
    def request(cls, verify_ssl=True, timeout=None):
        """A session that sends each request once."""
        return Session(verify_ssl=verify_ssl, retries=0, timeout=timeout)

    @classmethod
    def request_with_retry(cls, verify_ssl=True, retries=None, backoff=None, timeout=None):
        """A session that retries connection failures and 502, 503 and 504 answers;
        unset values follow the module's DEFAULT_* settings as they stand at the call."""
        return Session(verify_ssl=verify_ssl, retries=DEFAULT_RETRIES if retries is None else retries,
                       backoff=backoff, timeout=timeout)
