"""A small blocking HTTP client on the standard library (urllib), with retries.

    session = RestUtil.request_with_retry(verify_ssl=True, deadline=10, max_body=1 << 20)
    response = session.get("https://host/path", headers={"Accept": "application/json"})
    if response.ok:
        data = response.json()

A failing HTTP status is an answer, not an error: it comes back as a
`Response` whose `ok` is false. Redirects are never followed: a 3xx answer
comes back as it is, with `ok` false, so a request and its headers go to no
host but the one named. Connection failures raise `urllib.error.URLError`
(or `TimeoutError`) once the retries are spent. Only http and https URLs are
accepted.

`deadline` bounds a whole `request()` call, in seconds: connecting, a
proxy's answer to CONNECT, the TLS handshake, every read of the answer
(headers and body), every retry and back-off. Past it the call raises
`TimeoutError`, however slowly the server or the proxy trickles its answer.
One step is not bounded by it: the name lookup of the host (or proxy), which
the system resolver bounds with its own time-outs (resolv.conf); the
asynchronous client runs it in a thread and stops waiting at its deadline. `max_body` caps the body in bytes: a larger answer
raises `ResponseTooLargeError` without the rest being read.

Proxies: a request to this machine (127.0.0.0/8, ::1, localhost) never goes
through a proxy. Any other request goes through the proxy that the
environment names for its scheme (`HTTPS_PROXY`, `HTTP_PROXY`), unless
`NO_PROXY` lists its host; an https request is tunnelled (CONNECT), so the
server's certificate is checked end to end as without a proxy. The proxy
itself is spoken to in plain http: a proxy named by an `https://` (or any
other) URL is refused with `ValueError` before anything is sent, since its
`Proxy-Authorization` would otherwise travel in clear. `proxy_for` states
this rule; the asynchronous client applies it too.

TLS: `tls_context` gives the context of a request, the same function on both
clients and for key fetches: it reads `SSL_CERT_FILE`, `SSL_CERT_DIR` and the
CA file it is given when the request starts, and makes a new context when one
of them has changed (another value, a file rewritten, a file added to or removed
from a folder), so a CA removed from a file or a folder is no longer trusted
from the next request on; the same context serves otherwise. `SSL_CERT_DIR`
may list any number of folders (separated as PATH is). Each folder's own inode
and times are checked at each call; its entries are listed again when those
have changed, else at most once per CERT_DIR_RELIST seconds, and each entry is
known by what replacing it always changes (device, inode, change time, besides
size and modification time; for a link, both the link's and its target's), so
a CA replaced under the same name counts at the first request after the next
listing. Once any of those is set, the CAs are read here and handed to OpenSSL
as data, never as paths: only regular files are read, opened without blocking,
so a FIFO or a device among them is passed over instead of holding the request
for good. Of a folder, only the names OpenSSL's lookup uses count: for each
subject hash, `<hash>.0`, `.1`, ... up to the first that is missing, is no
regular file or holds no PEM certificate. `made_tls_context` gives the context
only when no listing or making is due, for an event loop that hands that work
to a thread (`rest_async_util.tls_context_async`).

OpenSSL makes a context and loads a trust store without the interpreter, and
the C library's exit, which follows the interpreter's, frees OpenSSL's tables:
a thread still inside such a call then would crash the process. So each of
those calls passes a gate (`_in_openssl`), and an atexit hook closes it: it
waits for the calls under way (one call each, never a listing or a read) and
refuses other threads' calls from then on ("No TLS context is made: the
interpreter is exiting."). The thread running the exit handlers still makes
contexts: its calls end before the exit goes on.

The transport rule of secrets (keys, tokens): `is_secure_url` accepts https
to a named host, and plain http only to this machine; never a URL with user
info. `url_for_logs` gives what logs and errors may show of a URL: its
scheme, host, port and path, without user info, query or fragment.
"""
import atexit
import contextlib
import functools
import hashlib
import http.client
import ipaddress
import itertools
import json
import os
import re
import socket
import ssl
import stat
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

DEFAULT_TIMEOUT = 30.0
DEFAULT_RETRIES = 3
DEFAULT_BACKOFF = 0.2
RETRY_STATUSES = frozenset({502, 503, 504})


def is_loopback_host(host):
    """Whether `host` (as urlsplit gives it) names this machine."""
    if not host:
        return False
    if host.lower() == "localhost":
        return True
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    # An IPv4-mapped IPv6 address is not taken for this machine, whatever the
    # interpreter's ipaddress says of it (3.13 calls ::ffff:127.0.0.1 loopback,
    # 3.12 does not): the rule is the same on every interpreter.
    if getattr(address, "ipv4_mapped", None) is not None:
        return False
    return address.is_loopback


def _parts(url):
    """urlsplit(url), or None for a URL it cannot read (a malformed host or port)."""
    try:
        parts = urllib.parse.urlsplit(url)
        parts.port  # raises for a port that is no number
        return parts
    except ValueError:
        return None


def is_secure_url(url):
    """Whether a secret may be fetched from or sent to `url`: https to a named host,
    or plain http to this machine; never with user info in the URL."""
    parts = _parts(url) if isinstance(url, str) else None
    if parts is None or "@" in parts.netloc or not parts.hostname:
        return False
    scheme = parts.scheme.lower()
    return scheme == "https" or (scheme == "http" and is_loopback_host(parts.hostname))


def url_for_logs(url):
    """scheme://host[:port]/path of `url`: no user info, query or fragment."""
    parts = _parts(url) if isinstance(url, str) else None
    if parts is None or not parts.hostname:
        return "<an unreadable URL>"
    host = parts.hostname if ":" not in parts.hostname else f"[{parts.hostname}]"
    port = f":{parts.port}" if parts.port is not None else ""
    return f"{parts.scheme.lower()}://{host}{port}{parts.path}"


def proxy_for(url):
    """The proxy a request to `url` goes through, or None: never for this machine,
    else the environment's proxy for the URL's scheme unless NO_PROXY lists the host."""
    parts = _parts(url)
    if parts is None or not parts.hostname or is_loopback_host(parts.hostname):
        return None
    proxy = urllib.request.getproxies().get(parts.scheme.lower())
    if not proxy or urllib.request.proxy_bypass(parts.netloc.rpartition("@")[2]):
        return None
    if "://" not in proxy:
        return "http://" + proxy
    scheme = proxy.split("://", 1)[0].lower()
    if scheme != "http":
        raise ValueError(f"The proxy for {parts.scheme.lower()} requests is an {scheme}:// proxy; "
                         "only http:// proxies are supported.")
    return proxy


_TLS_CONTEXTS_KEPT = 16
_tls_contexts = {}  # what a context was made from -> the context
_tls_lock = threading.Lock()

CERT_DIR_RELIST = 1.0  # seconds a certificate folder's listing serves while the folder itself is unchanged
_FOLDERS_KEPT = 16  # folders kept besides those SSL_CERT_DIR names now
_folders = {}  # folder -> _Listing
_folders_lock = threading.Lock()
_generations = itertools.count(1)

# The names OpenSSL looks a CA up by in a certificate folder: the hash of its
# subject, a dot and a sequence number (c_rehash, update-ca-certificates).
_HASH_NAME = re.compile(r"([0-9a-f]{8})\.(0|[1-9][0-9]{0,8})")
_PEM_CERTIFICATE = re.compile(rb"-----BEGIN (?:X509 )?CERTIFICATE-----[A-Za-z0-9+/=\s]*?"
                              rb"-----END (?:X509 )?CERTIFICATE-----")
# A folder no file can ever be in (a path under a device): the trust store of a
# context whose CAs are loaded here, so that OpenSSL itself opens no file.
_NO_FOLDER = os.path.join(os.devnull, "no-certificates")


class _Listing:
    """What a certificate folder held when it was last listed: `own`, the folder's own
    identity and times; `entries`, its hash-named entries' keys; `generation`, a number
    that changes when either changes; `listed`, the monotonic time the listing ended."""

    __slots__ = ("own", "entries", "generation", "listed")

    def __init__(self, own, entries, generation, listed):
        self.own, self.entries, self.generation, self.listed = own, entries, generation, listed


def _stat_key(st):
    """What a replacement of a file changes: its device and inode (a new file), its change
    time (rewritten in place, or its times set back), size and modification time; and
    whether it is a regular file."""
    return (st.st_dev, st.st_ino, st.st_ctime_ns, st.st_size, st.st_mtime_ns, stat.S_ISREG(st.st_mode))


def _folder_own_key(path):
    try:
        return _stat_key(os.stat(path))
    except (OSError, TypeError, ValueError):
        return None


def _listing_key(path):
    """The folder's hash-named entries (the only ones OpenSSL would read) as (name, the
    entry's own key, the key of the file a link names), or None when the folder cannot be
    read. Nothing is opened: a FIFO or a device among them costs a stat, like any entry."""
    try:
        with os.scandir(path) as entries:
            listing = []
            for entry in entries:
                if not _HASH_NAME.fullmatch(entry.name):
                    continue
                try:
                    own = _stat_key(entry.stat(follow_symlinks=False))
                except OSError:
                    continue
                try:
                    target = _stat_key(os.stat(entry.path)) if entry.is_symlink() else None
                except OSError:
                    target = None  # a dangling link: it names nothing that could be trusted
                listing.append((entry.name, own, target))
        return tuple(sorted(listing))
    except (OSError, TypeError, ValueError):
        return None


def _folder_generation(path, keep, may_list=True):
    """The generation of the folder's listing. The folder's own times are checked at each
    call (an entry added, removed or renamed changes them); its entries are listed again
    when those have changed, or when the last listing is CERT_DIR_RELIST seconds old
    (a file rewritten or replaced in place changes only its own entry). None when a
    listing is due and `may_list` is false. Folders outside `keep` are forgotten first
    when the kept ones are many, so that any number of folders in `keep` stays known."""
    own = _folder_own_key(path)
    kept = _folders.get(path)
    if kept is not None and kept.own == own and time.monotonic() - kept.listed < CERT_DIR_RELIST:
        return kept.generation
    if not may_list:
        return None
    with _folders_lock:  # one listing at a time; a caller that waited for it uses it
        kept = _folders.get(path)
        if kept is not None and kept.own == own and time.monotonic() - kept.listed < CERT_DIR_RELIST:
            return kept.generation
        entries = None if own is None else _listing_key(path)
        if kept is not None and kept.own == own and kept.entries == entries:
            generation = kept.generation
        else:
            generation = next(_generations)
        if path not in _folders and len(_folders) >= _FOLDERS_KEPT:
            for other in [other for other in _folders if other not in keep]:
                del _folders[other]
        _folders[path] = _Listing(own, entries, generation, time.monotonic())
        return generation


def _cert_dir_key(cert_dir, may_list=True):
    """SSL_CERT_DIR's folders (OpenSSL reads a list, separated as PATH is) with the
    generation of each one's listing; None when one is due for a listing and `may_list`
    is false."""
    folders = tuple(dict.fromkeys(folder for folder in cert_dir.split(os.pathsep) if folder))
    keep = frozenset(folders)
    key = []
    for folder in folders:
        generation = _folder_generation(folder, keep, may_list)
        if generation is None:
            return None
        key.append((folder, generation))
    return tuple(key)


def _reset_folders_lock():
    global _folders_lock
    _folders_lock = threading.Lock()  # a forked child: the thread that held it is not there


os.register_at_fork(after_in_child=_reset_folders_lock)


def _read_regular(path):
    """The bytes of the regular file at `path` (a link followed), or None when it is no
    regular file or cannot be read. It is opened without blocking and checked before
    anything is read, so a FIFO or a device under the name never holds the caller."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | getattr(os, "O_NOCTTY", 0))
    except (OSError, TypeError, ValueError):
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):  # replaced by something else since the stat
            return None
        chunks = []
        while chunk := os.read(fd, 1 << 20):
            chunks.append(chunk)
        return b"".join(chunks)
    except OSError:
        return None
    finally:
        os.close(fd)


_openssl_state = threading.Condition()
_openssl_calls = 0  # threads inside a gated OpenSSL call
_openssl_closer = None  # the thread that closed the gate at exit


@contextlib.contextmanager
def _in_openssl():
    """Around one call that runs in OpenSSL without the interpreter (see the module's
    description): RuntimeError once the gate is closed, but on the closing thread."""
    global _openssl_calls
    with _openssl_state:
        if _openssl_closer is not None and _openssl_closer is not threading.current_thread():
            raise RuntimeError("No TLS context is made: the interpreter is exiting.")
        _openssl_calls += 1
    try:
        yield
    finally:
        with _openssl_state:
            _openssl_calls -= 1
            _openssl_state.notify_all()


def _close_openssl():
    """The atexit hook: closes the gate and waits for the calls inside it."""
    global _openssl_closer
    with _openssl_state:
        _openssl_closer = threading.current_thread()
        _openssl_state.wait_for(lambda: _openssl_calls == 0)


atexit.register(_close_openssl)


def _reset_openssl_state():
    global _openssl_state, _openssl_calls
    _openssl_state, _openssl_calls = threading.Condition(), 0  # a forked child has none of its parent's calls


os.register_at_fork(after_in_child=_reset_openssl_state)


def _certificates(data):
    """The PEM certificates in a file's bytes, as the text load_verify_locations takes
    (text around them, a comment in any encoding, is left out)."""
    return "\n".join(m.group(0).decode("ascii") for m in _PEM_CERTIFICATE.finditer(data or b""))


def _load(context, data):
    """Adds the file's certificates to the context's trust store; whether it held any."""
    text = _certificates(data)
    if not text:
        return False
    try:
        with _in_openssl():
            context.load_verify_locations(cadata=text)
        return True
    except (ssl.SSLError, ValueError):
        return False


def _load_folder(context, folder):
    """Adds the CAs of a certificate folder as OpenSSL's own lookup finds them: for each
    hash, the files .0, .1, ... in turn, up to the first that is missing, is no regular
    file or holds no certificate. Only regular files are read, each once."""
    kept = _folders.get(folder)
    if kept is not None and kept.entries is not None:
        names = {name for name, _, _ in kept.entries}
    else:
        try:
            with os.scandir(folder) as entries:
                names = {entry.name for entry in entries if _HASH_NAME.fullmatch(entry.name)}
        except (OSError, TypeError, ValueError):
            return
    for name in sorted(names):
        prefix, number = _HASH_NAME.fullmatch(name).groups()
        if number != "0":
            continue
        n = 0
        while name in names and _load(context, _read_regular(os.path.join(folder, name))):
            n += 1
            name = f"{prefix}.{n}"


def _new_context(verify, cafile, cafile_data, cert_file, cert_file_data, cert_dir):
    """A context as ssl.create_default_context makes it, with the CAs named; every file
    of them read here (_read_regular), none by OpenSSL, except the system's default
    folder when SSL_CERT_DIR is not set, and the system's defaults when nothing is set."""
    if not verify:
        with _in_openssl():
            context = ssl.create_default_context(capath=_NO_FOLDER)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        return context
    if cafile is not None:
        if not _certificates(cafile_data):
            raise ssl.SSLError(f"The CA file {cafile} holds no PEM certificate (or is no readable regular file).")
        with _in_openssl():
            return ssl.create_default_context(cadata=_certificates(cafile_data))
    if cert_file is None and cert_dir is None:
        with _in_openssl():
            return ssl.create_default_context()
    with _in_openssl():
        context = ssl.create_default_context(capath=_NO_FOLDER)
    defaults = ssl.get_default_verify_paths()
    _load(context, cert_file_data if cert_file is not None else _read_regular(defaults.openssl_cafile))
    if cert_dir is None:
        with _in_openssl():
            context.load_verify_locations(capath=defaults.openssl_capath)
    else:
        for folder in dict.fromkeys(folder for folder in cert_dir.split(os.pathsep) if folder):
            _load_folder(context, folder)
    return context


def _context(verify, cafile, may_list):
    """tls_context(verify, cafile); None when `may_list` is false and the context is not
    made yet or a CA folder is due for a listing."""
    cafile_data = cert_file = cert_file_data = cert_dir = None
    if not verify:
        key = (False,)
    elif cafile is not None:
        cafile_data = _read_regular(cafile)
        key = (True, cafile, cafile_data and hashlib.sha256(cafile_data).digest())
    else:
        cert_file, cert_dir = os.environ.get("SSL_CERT_FILE") or None, os.environ.get("SSL_CERT_DIR") or None
        cert_file_data = _read_regular(cert_file) if cert_file else None
        dir_key = _cert_dir_key(cert_dir, may_list) if cert_dir else None
        if cert_dir and dir_key is None:
            return None
        key = (True, None, cert_file, cert_file_data and hashlib.sha256(cert_file_data).digest(), cert_dir, dir_key)
    context = _tls_contexts.get(key)
    if context is not None or not may_list:
        return context
    context = _new_context(bool(verify), cafile, cafile_data, cert_file, cert_file_data, cert_dir)
    with _tls_lock:
        if len(_tls_contexts) >= _TLS_CONTEXTS_KEPT:
            _tls_contexts.clear()
        _tls_contexts[key] = context
    return context


def tls_context(verify=True, cafile=None):
    """The TLS context of a request: servers verified against the system trust
    store (as SSL_CERT_FILE and SSL_CERT_DIR name it) or `cafile`, or, when
    `verify` is false, not at all. A context is made anew when what it was made
    from has changed; the same one serves otherwise."""
    return _context(verify, cafile, True)


def made_tls_context(verify=True, cafile=None):
    """What tls_context(verify, cafile) gives, when it can be had without listing a CA
    folder or making a context; None otherwise. For a caller that must not wait for
    those (an event loop's thread: rest_async_util.tls_context_async)."""
    return _context(verify, cafile, False)


class ResponseTooLargeError(Exception):
    """The answer's body is larger than the caller accepts."""

    def __init__(self, limit):
        super().__init__(f"The response body exceeds {limit} bytes.")
        self.limit = limit


def _deadline_error(seconds):
    return TimeoutError(f"The request did not complete within {seconds} s.")


class _Clock:
    """The time left of one request call."""

    def __init__(self, seconds, per_operation):
        self.seconds = seconds
        self.per_operation = per_operation
        self.end = None if seconds is None else time.monotonic() + seconds

    def left(self):
        """Seconds a socket operation may take now; TimeoutError once the deadline has passed."""
        if self.end is None:
            return self.per_operation
        left = self.end - time.monotonic()
        if left <= 0:
            raise _deadline_error(self.seconds)
        return min(left, self.per_operation)


class _DeadlineSocket:
    """A connected socket whose every send and receive waits at most until the
    call's deadline. It closes like a socket: the underlying one stays open
    while a file made by makefile() is still open."""

    makefile = socket.socket.makefile

    def __init__(self, sock, clock):
        self._sock = sock
        self._clock = clock
        self._io_refs = 0
        self._closed = False

    def _arm(self):
        self._sock.settimeout(self._clock.left())

    def recv_into(self, *args):
        self._arm()
        return self._sock.recv_into(*args)

    def recv(self, *args):
        self._arm()
        return self._sock.recv(*args)

    def send(self, *args):
        self._arm()
        return self._sock.send(*args)

    def sendall(self, *args):
        self._arm()
        return self._sock.sendall(*args)

    def _decref_socketios(self):
        self._io_refs -= 1
        if self._closed and self._io_refs <= 0:
            self._sock.close()

    def close(self):
        self._closed = True
        if self._io_refs <= 0:
            self._sock.close()

    def __getattr__(self, name):
        return getattr(self._sock, name)


def _deadline_connection(clock):
    """socket.create_connection whose socket waits at most until the call's
    deadline, from the proxy's answer to CONNECT on."""
    def create(address, timeout, source_address=None):
        return _DeadlineSocket(socket.create_connection(address, clock.left(), source_address), clock)
    return create


class _HTTPConnection(http.client.HTTPConnection):
    def __init__(self, *args, clock, **kwargs):
        super().__init__(*args, **kwargs)
        self._create_connection = _deadline_connection(clock)


class _HTTPSConnection(http.client.HTTPSConnection):
    def __init__(self, *args, clock, **kwargs):
        super().__init__(*args, **kwargs)
        self._clock = clock
        self._create_connection = _deadline_connection(clock)

    def connect(self):
        http.client.HTTPConnection.connect(self)  # and the tunnel through a proxy
        # The handshake as a whole waits at most the time left.
        raw = self.sock._sock
        raw.settimeout(self._clock.left())
        self.sock = self._context.wrap_socket(raw, server_hostname=self._tunnel_host or self.host)
        self.sock = _DeadlineSocket(self.sock, self._clock)


class _HTTPHandler(urllib.request.HTTPHandler):
    def __init__(self, clock):
        super().__init__()
        self._clock = clock

    def http_open(self, req):
        return self.do_open(functools.partial(_HTTPConnection, clock=self._clock), req)


class _HTTPSHandler(urllib.request.HTTPSHandler):
    def __init__(self, context, clock):
        super().__init__(context=context)
        self._clock = clock

    def https_open(self, req):
        return self.do_open(functools.partial(_HTTPSConnection, clock=self._clock), req, context=self._context)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    """Hands a 3xx answer back as it is instead of following it."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def _read_body(raw, limit):
    if limit is None:
        return raw.read()
    length = raw.headers.get("Content-Length") if raw.headers is not None else None
    if length is not None and length.strip().isdigit() and int(length) > limit:
        raise ResponseTooLargeError(limit)
    body = raw.read(limit + 1)
    if len(body) > limit:
        raise ResponseTooLargeError(limit)
    return body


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
        """True for a 2xx answer; redirects and errors are not."""
        return 200 <= self.status_code < 300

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
    502, 503 or 504 answer, after `backoff` seconds doubling each time.

    `timeout` bounds each socket operation, `deadline` (when given) the whole
    request call; `ssl_context` (when given) authenticates https servers in
    place of the default one that `verify_ssl` selects; `max_body` caps the
    body of an answer."""

    def __init__(self, verify_ssl=True, retries=0, backoff=None, timeout=None, ssl_context=None, deadline=None,
                 max_body=None):
        self.verify_ssl = verify_ssl
        self.retries = retries
        self.backoff = DEFAULT_BACKOFF if backoff is None else backoff
        self.timeout = DEFAULT_TIMEOUT if timeout is None else timeout
        self.deadline = deadline
        self.max_body = max_body
        self.ssl_context = tls_context(verify=verify_ssl) if ssl_context is None else ssl_context

    def _opener(self, clock, url):
        proxy = proxy_for(url)
        proxies = {urllib.parse.urlsplit(url).scheme.lower(): proxy} if proxy else {}
        return urllib.request.build_opener(urllib.request.ProxyHandler(proxies), _NoRedirect, _HTTPHandler(clock),
                                           _HTTPSHandler(self.ssl_context, clock))

    def get(self, url, headers=None, params=None, timeout=None):
        return self.request("GET", url, headers=headers, params=params, timeout=timeout)

    def request(self, method, url, headers=None, params=None, data=None, timeout=None):
        scheme = urllib.parse.urlsplit(url).scheme.lower()
        if scheme not in ("http", "https"):
            raise ValueError(f"Only http and https URLs can be requested, not {scheme or 'a relative URL'!r}.")
        if params:
            url = url + ("&" if "?" in url else "?") + urllib.parse.urlencode(params)
        clock = _Clock(self.deadline, timeout or self.timeout)
        opener = self._opener(clock, url)
        attempt = 0
        while True:
            req = urllib.request.Request(url, data=data, headers=dict(headers or {}), method=method)
            response = None
            try:
                with opener.open(req, timeout=clock.left()) as raw:
                    response = Response(url, raw.status, raw.reason, raw.headers, _read_body(raw, self.max_body))
            except urllib.error.HTTPError as err:
                with err:
                    response = Response(url, err.code, err.reason, err.headers, _read_body(err, self.max_body))
            except (urllib.error.URLError, TimeoutError, ConnectionError):
                if attempt >= self.retries:
                    raise
            if response is not None and (response.status_code not in RETRY_STATUSES or attempt >= self.retries):
                return response
            pause = self.backoff * (2**attempt)
            if clock.end is not None and time.monotonic() + pause >= clock.end:
                raise _deadline_error(self.deadline)
            time.sleep(pause)
            attempt += 1


class RestUtil:
    """Factories of blocking HTTP sessions."""

    @classmethod
    def request(cls, verify_ssl=True, timeout=None, ssl_context=None, deadline=None, max_body=None):
        """A session that sends each request once."""
        return Session(verify_ssl=verify_ssl, retries=0, timeout=timeout, ssl_context=ssl_context, deadline=deadline,
                       max_body=max_body)

    @classmethod
    def request_with_retry(cls, verify_ssl=True, retries=None, backoff=None, timeout=None, ssl_context=None,
                           deadline=None, max_body=None):
        """A session that retries connection failures and 502, 503 and 504 answers;
        unset values follow the module's DEFAULT_* settings as they stand at the call."""
        return Session(verify_ssl=verify_ssl, retries=DEFAULT_RETRIES if retries is None else retries,
                       backoff=backoff, timeout=timeout, ssl_context=ssl_context, deadline=deadline,
                       max_body=max_body)
