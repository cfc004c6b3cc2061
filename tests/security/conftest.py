"""Real HTTP and HTTPS servers on 127.0.0.1 serving keys made in the test
(certificates too, from an authority made in the test), tokens signed with
PyJWT, and a clean state of the key caches for every test."""
import datetime
import ipaddress
import select
import socket
import socketserver
import ssl
import threading
import time

import jwt
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

from tovik_merla_utils.common.security import authenticator
from tovik_merla_utils.joblib.utils import rest_async_util, rest_util

from loopback import Server
from proxied import PROXIED_HOST


@pytest.fixture(scope="session")
def _server():
    s = Server()
    yield s
    s.close()


@pytest.fixture
def server(_server):
    _server.reset()
    yield _server
    _server.reset()


class Proxy:
    """An HTTP proxy on 127.0.0.1. It tunnels CONNECT requests to the same port on
    127.0.0.1, whatever host they name (or answers them with `connect_answer(handler)`
    when set), and answers every plain request itself with `answer` (status, body,
    content type), as a proxy in the middle would. `requests` holds (method, target)
    per request, `connections` counts the connections accepted; `release` is set
    when the proxy is reset, ending answers that wait for it."""

    def __init__(self):
        self.requests = []
        self.connections = 0
        self.connect_answer = None
        self.release = threading.Event()
        self.answer = (502, b"no route", "text/plain")
        proxy = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                proxy.connections += 1
                lines = []
                while True:
                    line = self.rfile.readline(65537)
                    if line in (b"\r\n", b"\n", b""):
                        break
                    lines.append(line.decode("latin-1").rstrip("\r\n"))
                if not lines:
                    return
                method, target, _ = lines[0].split(" ", 2)
                proxy.requests.append((method, target))
                if method == "CONNECT" and proxy.connect_answer is not None:
                    try:
                        proxy.connect_answer(self)
                    except OSError:  # the client went away
                        pass
                    return
                if method == "CONNECT":
                    port = int(target.rsplit(":", 1)[1])
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as upstream:
                        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                        self.wfile.flush()
                        self._relay(self.connection, upstream)
                    return
                status, body, ctype = proxy.answer
                self.wfile.write(f"HTTP/1.1 {status} Answered\r\nContent-Type: {ctype}\r\n"
                                 f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)

            @staticmethod
            def _relay(a, b):
                while True:
                    ready, _, _ = select.select([a, b], [], [], 5)
                    if not ready:
                        return
                    for s in ready:
                        try:
                            data = s.recv(65536)
                            if data:
                                (b if s is a else a).sendall(data)
                        except OSError:  # one side went away (a refused handshake, say)
                            return
                        if not data:
                            return

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="session")
def _proxy():
    p = Proxy()
    yield p
    p.close()


@pytest.fixture
def proxy(_proxy):
    _proxy.requests.clear()
    _proxy.connections = 0
    _proxy.connect_answer = None
    _proxy.answer = (502, b"no route", "text/plain")
    yield _proxy
    _proxy.release.set()
    _proxy.release = threading.Event()


def _certificate(subject, key, issuer=None, issuer_key=None, ca=False):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (
        x509.CertificateBuilder().subject_name(subject).issuer_name(issuer or subject).public_key(key.public_key())
        .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
    )
    # The key identifiers and a CA's key usage, as real certificates carry them:
    # the default TLS context of Python 3.13 verifies strictly and refuses a
    # chain without them.
    builder = builder.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    builder = builder.add_extension(
        x509.AuthorityKeyIdentifier.from_issuer_public_key((issuer_key or key).public_key()), critical=False)
    if ca:
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                          encipher_only=False, decipher_only=False), critical=True)
    else:
        builder = builder.add_extension(
            x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                         x509.DNSName(PROXIED_HOST)]), critical=False)
    return builder.sign(issuer_key or key, hashes.SHA256())


def _start_tls_server(directory, cert, key):
    cert_path, key_path = directory / "cert.pem", directory / "key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_path, key_path)
    return Server(tls_context=ctx)


def _name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


@pytest.fixture(scope="session")
def _tls_server(tmp_path_factory):
    key = ec.generate_private_key(ec.SECP256R1())
    s = _start_tls_server(tmp_path_factory.mktemp("tls"), _certificate(_name("127.0.0.1"), key), key)
    yield s
    s.close()


@pytest.fixture
def tls_server(_tls_server):
    """An https server with a self-signed certificate for 127.0.0.1."""
    _tls_server.reset()
    yield _tls_server
    _tls_server.reset()


@pytest.fixture(scope="session")
def private_ca(tmp_path_factory):
    """A certificate authority made for the run: (PEM file of its certificate, key, certificate)."""
    key = ec.generate_private_key(ec.SECP256R1())
    cert = _certificate(_name("Test Private CA"), key, ca=True)
    path = tmp_path_factory.mktemp("ca") / "ca.pem"
    path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return str(path), key, cert


@pytest.fixture(scope="session")
def _https_server(tmp_path_factory, private_ca):
    _, ca_key, ca_cert = private_ca
    key = ec.generate_private_key(ec.SECP256R1())
    cert = _certificate(_name("127.0.0.1"), key, issuer=ca_cert.subject, issuer_key=ca_key)
    s = _start_tls_server(tmp_path_factory.mktemp("https"), cert, key)
    yield s
    s.close()


@pytest.fixture
def https_server(_https_server, private_ca, monkeypatch):
    """An https server whose certificate for 127.0.0.1 the private CA signed, with
    the CA trusted for the on-premises key service (QVN_IAM_CA_FILE)."""
    monkeypatch.setenv("QVN_IAM_CA_FILE", private_ca[0])
    _https_server.reset()
    yield _https_server
    _https_server.reset()


class Keys:
    """Signing keys made for the test run, their public forms and a token maker."""

    def __init__(self):
        self.rsa = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.rsa_other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.ec = ec.generate_private_key(ec.SECP256R1())

    @staticmethod
    def jwk(private_key, kid, alg="RS256"):
        algo = jwt.algorithms.RSAAlgorithm if alg.startswith("RS") else jwt.algorithms.ECAlgorithm
        doc = algo.to_jwk(private_key.public_key(), as_dict=True)
        doc.update(kid=kid, alg=alg, use="sig")
        return doc

    @staticmethod
    def pem(private_key):
        return private_key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()

    def token(self, claims=None, kid="k1", key=None, alg="RS256", expired=False, **extra_headers):
        payload = {"sub": "user-1", "iat": int(time.time()), "exp": int(time.time()) + (-60 if expired else 600)}
        payload.update(claims or {})
        headers = dict(extra_headers)
        if kid is not None:
            headers["kid"] = kid
        return jwt.encode(payload, key if key is not None else self.rsa, algorithm=alg, headers=headers)


@pytest.fixture(scope="session")
def keys():
    return Keys()


@pytest.fixture(autouse=True)
def clean_state(monkeypatch):
    """Empty key caches, no retry back-off, and no platform settings from the machine."""
    for name in ("get_cloud_pubkey", "get_qvn_pubkey", "get_cloud_pubkey_async", "get_qvn_pubkey_async"):
        getattr(authenticator, name).cache_clear()
    monkeypatch.setattr(rest_util, "DEFAULT_BACKOFF", 0)
    monkeypatch.setattr(rest_async_util, "DEFAULT_BACKOFF", 0)
    for var in ("ENABLE_QVN", "CLOUD_IAM_PUBLIC_KEYS_URL", "QVN_IAM_PUBLIC_KEYS_URL", "QVN_IAM_VERIFY_SSL",
                "QVN_IAM_CA_FILE", "HTTP_FETCH_DEADLINE", "GATEWAY_URL"):
        monkeypatch.delenv(var, raising=False)
    for var in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
        monkeypatch.delenv(var, raising=False)
        monkeypatch.delenv(var.upper(), raising=False)
    yield
    # a fetch a test left in flight (a refetch in the background, say) ends before the next test counts requests
    authenticator._key_fetches.wait_idle(10)


class RecordingRestAsyncUtil:
    """The real retry clients, with a record of how each was obtained and closed."""

    def __init__(self):
        self.clients = []
        recorder = self

        class Client(rest_async_util.RetryClient):
            closes = 0

            async def close(self):
                type(self).closes += 1
                self.close_calls = getattr(self, "close_calls", 0) + 1
                await super().close()

        self.Client = Client

        def get_retry_client(*args, **kwargs):
            recorder.clients.append((args, kwargs))
            client = recorder.Client(*args, **kwargs)
            recorder.instances.append(client)
            return client

        self.instances = []
        self.get_retry_client = get_retry_client

    @property
    def closes(self):
        return [getattr(c, "close_calls", 0) for c in self.instances]


@pytest.fixture
def recording_async_util():
    return RecordingRestAsyncUtil()


@pytest.fixture
def creds_file(tmp_path, monkeypatch):
    """Points the service-credential file setting at a file under tmp_path."""
    path = tmp_path / "service-credentials"
    monkeypatch.setattr(authenticator, "VESK_SERVICE_CREDENTIALS_PATH", str(path))
    return path

