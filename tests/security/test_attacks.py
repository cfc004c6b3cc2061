"""The security clients against a hostile network and hostile tokens: one row
per attack, run blocking, asynchronous and asynchronous through the caller's
own session, each with the number of requests the servers on 127.0.0.1 saw."""
import asyncio
import base64
import concurrent.futures
import json
import os
import shutil
import subprocess
import threading
import time
import traceback
import urllib.error
import warnings
from dataclasses import dataclass, field

import datetime
import logging

import aiohttp
import jwt
import pytest
import pytest_asyncio
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

from tovik_merla_utils.common.security import authenticator as A
from tovik_merla_utils.common.security.authenticator import Authenticator
from tovik_merla_utils.common.security.rasmor import TaskCredentialsClient
from tovik_merla_utils.joblib.exceptions.client_errors import DependentServiceError
from tovik_merla_utils.joblib.utils import rest_async_util, rest_util
from tovik_merla_utils.joblib.utils.rest_util import ResponseTooLargeError

from proxied import PROXIED_HOST

pytestmark = [pytest.mark.filterwarnings("ignore::async_lru.AlruCacheLoopResetWarning"),
              pytest.mark.filterwarnings("ignore::jwt.warnings.InsecureKeyLengthWarning")]  # the 1024-bit key

MODES = ["blocking", "async", "async, caller's session"]
INVALID = "The IAM token is invalid."
KEYS_FAILED = "Failed while getting IAM public keys."
URL_INVALID = "The IAM public keys url is invalid."
DEADLINE = 3.0  # seconds, HTTP_FETCH_DEADLINE where a test waits for it to pass: long enough for the request
# to reach a server that never answers, loaded or not, so that the servers' counts hold
ROOMY = 60.0  # seconds, HTTP_FETCH_DEADLINE elsewhere: a fetch from 127.0.0.1 never reaches it, however loaded
WITHIN = 10.0  # what any attack may cost a caller here, in seconds (the deadline and then some)
AT_ONCE = WITHIN / 10  # seconds: a caller answered from the cache waits no longer
STALL = 120.0  # seconds a hostile server holds a connection: an order of magnitude past WITHIN
BIG = 256 << 20


def unsigned(header, claims, signature=b"sig"):
    """A token as an attacker writes it, with any header and no real signature."""
    def part(data):
        return base64.urlsafe_b64encode(data).decode().rstrip("=")
    return ".".join([part(json.dumps(header).encode()), part(json.dumps(claims).encode()), part(signature)])


# ------------------------------------------------------------------ hostile servers

def hang(server):
    """Accepts the request and never answers."""
    def respond(handler):
        server.release.wait(STALL)
    return respond


def drip(server, interval=0.05):
    """Announces a body and sends it one byte at a time."""
    def respond(handler):
        release = server.release
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", "100000")
        handler.end_headers()
        for _ in range(100000):
            handler.wfile.write(b" ")
            if release.wait(interval):
                return
    return respond


def flood(sent, announce):
    """Sends 256 MiB of body, with or without announcing its length; records what it got out."""
    def respond(handler):
        try:
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            if announce:
                handler.send_header("Content-Length", str(BIG))
            handler.end_headers()
            chunk = b" " * (1 << 16)
            while sent["bytes"] < BIG:
                handler.wfile.write(chunk)
                sent["bytes"] += len(chunk)
        finally:
            sent["done"].set()
    return respond


def redirect(location, status=302):
    def respond(handler):
        handler.send_response(status)
        handler.send_header("Location", location)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
    return respond


# ------------------------------------------------------------------ the lab

class Lab:
    """Key sources and the platform setting of one attack."""

    def __init__(self, server, https_server, tls_server, proxy, keys, monkeypatch):
        self.http, self.https, self.self_signed, self.proxy = server, https_server, tls_server, proxy
        self.keys = keys
        self.monkeypatch = monkeypatch
        self.sent = {"bytes": 0, "done": threading.Event()}
        self.weak = None

    def count(self, path):
        """Requests the servers saw for `path`; "proxy": requests the proxy saw."""
        if path == "proxy":
            return len(self.proxy.requests)
        return sum(s.count(path) for s in (self.http, self.https, self.self_signed))

    def cloud(self, jwks=None, respond=None):
        url = (self.http.answer("/keys", respond) if respond else
               self.http.serve("/keys", {"keys": jwks if jwks is not None else [self.keys.jwk(self.keys.rsa, "k1")]}))
        self.monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", url)

    def qvn(self, url):
        self.monkeypatch.setenv("ENABLE_QVN", "true")
        self.monkeypatch.setenv("QVN_IAM_PUBLIC_KEYS_URL", url)

    def weak_key(self):
        if self.weak is None:
            self.weak = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        return self.weak


@pytest.fixture
def lab(server, https_server, tls_server, proxy, keys, monkeypatch):
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(ROOMY))
    return Lab(server, https_server, tls_server, proxy, keys, monkeypatch)


@pytest_asyncio.fixture
async def session():
    # a caller's session whose own time-outs would let a fetch run for 15 minutes
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=900)) as s:
        yield s


def auth_runner(mode, session):
    async def run(header, **kw):
        if mode == "blocking":
            return Authenticator(header, **kw).authenticate()
        if mode == "async":
            return await Authenticator(header, **kw).authenticate_async()
        return await Authenticator(header, client_session=session, **kw).authenticate_async()
    return run


# ------------------------------------------------------------------ token attacks

@dataclass
class Attack:
    id: str
    setup: object  # Lab -> the authorization header sent
    error: type
    message: str
    requests: dict  # path -> requests the servers saw
    context: type = None  # what the error keeps as its context
    repeat: int = 1  # times the attack is sent
    warm: bool = False  # a valid token was validated first
    verify_exp: object = True
    check: object = None  # Lab -> further assertions
    deadline: float = ROOMY  # HTTP_FETCH_DEADLINE


def _forged_qvn(lab, url):
    lab.qvn(url)
    return "Bearer " + lab.keys.token(key=lab.keys.rsa_other, kid=None)


def _junk_kids(lab):
    lab.cloud()
    lab.junk = [unsigned({"alg": "RS256", "kid": f"junk-{i}"}, {"sub": "x", "exp": 4102444800}) for i in range(1100)]
    return lab.junk


def _flood(announce):
    def setup(lab):
        lab.cloud(respond=flood(lab.sent, announce))
        return "Bearer " + lab.keys.token()
    return setup


def _flood_check(lab):
    assert lab.sent["done"].wait(WITHIN)
    assert lab.sent["bytes"] < 32 << 20  # the rest of the 256 MiB was never read


def _qvn_pem(pem, signer=None):
    """The on-premises key service answers `pem(lab)`; the token is signed with `signer(lab)`."""
    def setup(lab):
        lab.qvn(lab.https.serve("/auth/key", pem(lab), ctype="text/plain"))
        return "Bearer " + lab.keys.token(kid=None, key=signer(lab) if signer else None)
    return setup


def _private_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def _certificate_pem(key):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "identity service")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def _plain_http(platform, url):
    """A key URL on plain http to another host (or with user info), serving a key the attacker holds."""
    def setup(lab):
        url = make(lab)
        if platform == "cloud":
            lab.monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", url)
            return "Bearer " + lab.keys.token(key=lab.keys.rsa_other)
        return _forged_qvn(lab, url)
    make = url if callable(url) else lambda lab: url
    return setup


def _through_proxy(platform):
    """The genuine key source on plain http to 127.0.0.1, HTTP_PROXY naming a proxy
    that answers with the attacker's key."""
    def setup(lab):
        lab.monkeypatch.setenv("HTTP_PROXY", lab.proxy.url)
        if platform == "cloud":
            lab.cloud()
            lab.proxy.answer = (200, json.dumps({"keys": [lab.keys.jwk(lab.keys.rsa_other, "k1")]}).encode(),
                                "application/json")
            return "Bearer " + lab.keys.token(key=lab.keys.rsa_other)
        lab.proxy.answer = (200, lab.keys.pem(lab.keys.rsa_other).encode(), "text/plain")
        return _forged_qvn(lab, lab.http.serve("/auth/key", lab.keys.pem(lab.keys.rsa), ctype="text/plain"))
    return setup


def _junk(lab, n=100):
    return [unsigned({"alg": "RS256", "kid": f"junk-{i}"}, {"sub": "admin", "exp": 4102444800}) for i in range(n)]


def _expecting(claims, platform="cloud"):
    """Audience and issuer configured; the token carries `claims`."""
    def setup(lab):
        lab.monkeypatch.setenv("IAM_TOKEN_AUDIENCE", "model-monitor")
        lab.monkeypatch.setenv("IAM_TOKEN_ISSUER", "https://iam.example")
        good = {"aud": "model-monitor", "iss": "https://iam.example"}
        token = lab.keys.token({**good, **claims})
        for name in [k for k, v in claims.items() if v is None]:  # a claim left out
            token = jwt.encode({k: v for k, v in jwt.decode(token, options={"verify_signature": False}).items()
                                if k != name}, lab.keys.rsa, algorithm="RS256", headers={"kid": "k1"})
        if platform == "cloud":
            lab.cloud()
        else:
            lab.qvn(lab.https.serve("/auth/key", lab.keys.pem(lab.keys.rsa), ctype="text/plain"))
        return "Bearer " + token
    return setup


def _padded(lab, length):
    """A valid token in a header value of `length` characters (blanks after the token are dropped)."""
    header = "Bearer " + lab.keys.token()
    return header + " " * (length - len(header))


YEAR = 365 * 24 * 3600

ATTACKS = [
    # 1. the on-premises key source is authenticated
    Attack("on-premises key from a self-signed https server",
           lambda lab: _forged_qvn(lab, lab.self_signed.serve("/forged/key", lab.keys.pem(lab.keys.rsa_other),
                                                              ctype="text/plain")),
           Exception, KEYS_FAILED, {"/forged/key": 0}),
    *[Attack(f"{platform} key source on plain http to {url.split('/')[2]}", _plain_http(platform, url),
             ValueError, URL_INVALID, {"/keys": 0, "/auth/key": 0})
      for platform in ("cloud", "on-premises")
      for url in ("http://keys.invalid/keys", "http://127.0.0.1@keys.invalid/keys", "http://127.0.0.1.keys.invalid/k",
                  "ftp://127.0.0.1/keys")],
    # user info in a key URL is refused, on loopback too (it would travel as Basic credentials)
    *[Attack(f"{platform} key URL with user info{where}", _plain_http(platform, url),
             ValueError, URL_INVALID, {"/keys": 0, "/auth/key": 0})
      for platform in ("cloud", "on-premises")
      for where, url in [("", "https://user:pass@keys.invalid/keys"),
                         (" on loopback", lambda lab: lab.http.url("/keys").replace("//", "//user:pass@"))]],
    # loopback is never proxied: a proxy in the middle sees nothing and forges nothing
    *[Attack(f"{platform} key source on loopback with HTTP_PROXY set", _through_proxy(platform),
             ValueError, INVALID, {"/keys" if platform == "cloud" else "/auth/key": 1, "proxy": 0},
             context=jwt.InvalidSignatureError)
      for platform in ("cloud", "on-premises")],
    # 2. no network call for a token that cannot be valid
    *[Attack(f"cloud token {name}", (lambda t: lambda lab: (lab.cloud(), "Bearer " + t(lab))[1])(make),
             ValueError, INVALID, {"/keys": 0})
      for name, make in [
          ("unsigned (alg none)", lambda lab: jwt.encode({"sub": "x"}, None, algorithm="none", headers={"kid": "k1"})),
          ("signed with a shared secret", lambda lab: lab.keys.token(key="a-shared-secret-of-enough-length-32b",
                                                                     alg="HS256")),
          ("without kid", lambda lab: lab.keys.token(kid=None)),
          ("with a numeric kid", lambda lab: unsigned({"alg": "RS256", "kid": 5}, {"sub": "x"})),
          ("without alg", lambda lab: unsigned({"kid": "k1"}, {"sub": "x"})),
          ("that is no token", lambda lab: "not.a.token"),
      ]],
    Attack("on-premises token unsigned (alg none)",
           lambda lab: (lab.qvn(lab.https.serve("/auth/key", lab.keys.pem(lab.keys.rsa), ctype="text/plain")),
                        "Bearer " + jwt.encode({"sub": "x"}, None, algorithm="none"))[1],
           ValueError, INVALID, {"/auth/key": 0}),
    # 3. no fetch amplification
    Attack("1,100 tokens with unknown kids after a valid one", lambda lab: _junk_kids(lab),
           ValueError, INVALID, {"/keys": 1}, warm=True),
    Attack("one token while the key service answers 503",
           lambda lab: (lab.cloud(respond=lambda h: h.send_error(503)), "Bearer " + lab.keys.token())[1],
           Exception, KEYS_FAILED, {"/keys": 1}),
    # 4. bounded fetches
    Attack("key endpoint that never answers", lambda lab: (lab.cloud(respond=hang(lab.http)),
                                                           "Bearer " + lab.keys.token())[1],
           Exception, KEYS_FAILED, {"/keys": 1}, context=TimeoutError, deadline=DEADLINE),
    Attack("key set dripped a byte at a time", lambda lab: (lab.cloud(respond=drip(lab.http)),
                                                            "Bearer " + lab.keys.token())[1],
           Exception, KEYS_FAILED, {"/keys": 1}, context=TimeoutError, deadline=DEADLINE),
    Attack("on-premises key endpoint that never answers",
           lambda lab: (lab.qvn(lab.https.answer("/auth/key", hang(lab.https))), "Bearer " + lab.keys.token())[1],
           Exception, KEYS_FAILED, {"/auth/key": 1}, context=TimeoutError, deadline=DEADLINE),
    Attack("256 MiB key set with its length announced", _flood(True),
           Exception, KEYS_FAILED, {"/keys": 1}, context=ResponseTooLargeError, check=_flood_check),
    Attack("256 MiB key set without its length", _flood(False),
           Exception, KEYS_FAILED, {"/keys": 1}, context=ResponseTooLargeError, check=_flood_check),
    # 5. no redirects
    Attack("key set redirected to an attacker's keys",
           lambda lab: (lab.cloud(respond=redirect(lab.http.serve("/evil/keys",
                                                                  {"keys": [lab.keys.jwk(lab.keys.rsa_other, "k1")]}))),
                        "Bearer " + lab.keys.token(key=lab.keys.rsa_other))[1],
           Exception, KEYS_FAILED, {"/keys": 1, "/evil/keys": 0}),
    Attack("on-premises key redirected from https to http",
           lambda lab: _forged_qvn(lab, lab.https.answer("/auth/key", redirect(
               lab.http.serve("/evil/key", lab.keys.pem(lab.keys.rsa_other), ctype="text/plain")))),
           Exception, KEYS_FAILED, {"/auth/key": 1, "/evil/key": 0}),
    # 6. keys bound to their use
    Attack("elliptic-curve key under an RS256 token's kid",
           lambda lab: (lab.cloud([lab.keys.jwk(lab.keys.ec, "k1", alg="ES256")]), "Bearer " + lab.keys.token())[1],
           ValueError, INVALID, {"/keys": 1}, context=Exception),
    Attack("key published for encryption",
           lambda lab: (lab.cloud([dict(lab.keys.jwk(lab.keys.rsa, "k1"), use="enc")]),
                        "Bearer " + lab.keys.token())[1],
           ValueError, INVALID, {"/keys": 1}),
    Attack("1024-bit RSA key",
           lambda lab: (lab.cloud([lab.keys.jwk(lab.weak_key(), "k1")]),
                        "Bearer " + lab.keys.token(key=lab.weak_key()))[1],
           ValueError, INVALID, {"/keys": 1}, context=ValueError),
    Attack("private key published in the key set",
           lambda lab: (lab.cloud([dict(jwt.algorithms.RSAAlgorithm.to_jwk(lab.keys.rsa, as_dict=True), kid="k1")]),
                        "Bearer " + lab.keys.token())[1],
           ValueError, INVALID, {"/keys": 1}, context=ValueError),
    Attack("token algorithm other than the key's",
           lambda lab: (lab.cloud([lab.keys.jwk(lab.keys.rsa, "k1", alg="RS384")]),
                        "Bearer " + lab.keys.token(alg="RS256"))[1],
           ValueError, INVALID, {"/keys": 1}, context=jwt.InvalidAlgorithmError),
    # one strength floor for the on-premises key too; a bad answer is neither kept nor refetched at once
    Attack("on-premises 1024-bit RSA key",
           _qvn_pem(lambda lab: lab.keys.pem(lab.weak_key()), lambda lab: lab.weak_key()),
           ValueError, INVALID, {"/auth/key": 1}, context=ValueError, repeat=3),
    Attack("on-premises key served as a private key",
           _qvn_pem(lambda lab: _private_pem(lab.keys.rsa)),
           ValueError, INVALID, {"/auth/key": 1}, context=ValueError, repeat=3),
    Attack("on-premises answer holding two keys, the attacker's first",
           _qvn_pem(lambda lab: lab.keys.pem(lab.keys.rsa_other) + lab.keys.pem(lab.keys.rsa),
                    lambda lab: lab.keys.rsa_other),
           ValueError, INVALID, {"/auth/key": 1}, context=ValueError, repeat=3),
    Attack("on-premises certificate in place of a key",
           _qvn_pem(lambda lab: _certificate_pem(lab.keys.rsa)),
           ValueError, INVALID, {"/auth/key": 1}, context=ValueError, repeat=3),
    Attack("on-premises maintenance page answered with 200",
           _qvn_pem(lambda lab: "<html><body>Down for maintenance</body></html>"),
           Exception, KEYS_FAILED, {"/auth/key": 1}, context=ValueError, repeat=3),
    Attack("20 forged tokens against a cached on-premises key",
           lambda lab: [_forged_qvn(lab, lab.https.serve("/auth/key", lab.keys.pem(lab.keys.rsa),
                                                         ctype="text/plain"))] * 20,
           ValueError, INVALID, {"/auth/key": 1}, context=jwt.InvalidSignatureError, warm=True),
    # failures are not an amplifier
    Attack("100 junk tokens while the key service answers 503",
           lambda lab: (lab.cloud(respond=lambda h: h.send_error(503)), _junk(lab))[1],
           Exception, KEYS_FAILED, {"/keys": 1}),
    Attack("100 junk tokens while the on-premises key service answers 503",
           lambda lab: (lab.qvn(lab.https.answer("/auth/key", lambda h: h.send_error(503))), _junk(lab))[1],
           Exception, KEYS_FAILED, {"/auth/key": 1}),
    # bounded token size
    Attack("8 MiB junk token", lambda lab: (lab.cloud(), "Bearer " + "a" * (8 << 20))[1],
           ValueError, INVALID, {"/keys": 0}),
    Attack("valid token in a header value of 16 KiB and one character",
           lambda lab: (lab.cloud(), _padded(lab, (16 << 10) + 1))[1], ValueError, INVALID, {"/keys": 0}),
    # audience, issuer and issue time, once configured
    Attack("token for another audience", _expecting({"aud": "billing"}),
           ValueError, INVALID, {"/keys": 1}, context=jwt.InvalidAudienceError),
    Attack("token without an audience", _expecting({"aud": None}),
           ValueError, INVALID, {"/keys": 1}, context=jwt.MissingRequiredClaimError),
    Attack("token from another issuer", _expecting({"iss": "https://evil.example"}),
           ValueError, INVALID, {"/keys": 1}, context=jwt.InvalidIssuerError),
    Attack("token issued a year ahead", _expecting({"iat": int(time.time()) + YEAR}),
           ValueError, INVALID, {"/keys": 1}, context=jwt.ImmatureSignatureError),
    Attack("on-premises token for another audience", _expecting({"aud": "billing"}, "on-premises"),
           ValueError, INVALID, {"/auth/key": 1}, context=jwt.InvalidAudienceError),
    Attack("on-premises token issued a year ahead", _expecting({"iat": int(time.time()) + YEAR}, "on-premises"),
           ValueError, INVALID, {"/auth/key": 1}, context=jwt.ImmatureSignatureError),
    # 7. claims
    Attack("token without exp",
           lambda lab: (lab.cloud(), "Bearer " + jwt.encode({"sub": "x"}, lab.keys.rsa, algorithm="RS256",
                                                            headers={"kid": "k1"}))[1],
           ValueError, INVALID, {"/keys": 1}, context=jwt.MissingRequiredClaimError, verify_exp=False),
    Attack("expired token with verify_exp None",
           lambda lab: (lab.cloud(), "Bearer " + lab.keys.token(expired=True))[1],
           ValueError, "The IAM Token expired.", {"/keys": 1}, verify_exp=None),
    # 8. one answer for every bad token
    Attack("bad signature", lambda lab: (lab.cloud(), "Bearer " + lab.keys.token(key=lab.keys.rsa_other))[1],
           ValueError, INVALID, {"/keys": 1}, context=jwt.InvalidSignatureError),
    # a failed signature may refetch the cloud key set, at most once per cool-down
    Attack("20 forged tokens under a cached kid",
           lambda lab: (lab.cloud(), ["Bearer " + lab.keys.token({"n": i}, key=lab.keys.rsa_other)
                                      for i in range(20)])[1],
           ValueError, INVALID, {"/keys": 1}, context=jwt.InvalidSignatureError, warm=True),
    Attack("token not yet valid (nbf)",
           lambda lab: (lab.cloud(), "Bearer " + lab.keys.token({"nbf": int(time.time()) + 3600}))[1],
           ValueError, INVALID, {"/keys": 1}, context=jwt.ImmatureSignatureError),
    Attack("unknown kid", lambda lab: (lab.cloud(), "Bearer " + lab.keys.token(kid="nobody"))[1],
           ValueError, INVALID, {"/keys": 1}),
    Attack("on-premises bad signature",
           lambda lab: _forged_qvn(lab, lab.https.serve("/auth/key", lab.keys.pem(lab.keys.rsa), ctype="text/plain")),
           ValueError, INVALID, {"/auth/key": 1}, context=jwt.InvalidSignatureError),
    Attack("scheme word after another scheme", lambda lab: (lab.cloud(), "Basic x bearer " + lab.keys.token())[1],
           ValueError, INVALID, {"/keys": 0}),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("attack", ATTACKS, ids=lambda a: a.id)
async def test_token_attack(attack, mode, lab, session):
    run = auth_runner(mode, session)
    lab.monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(attack.deadline))
    headers = attack.setup(lab)
    headers = headers if isinstance(headers, list) else [headers] * attack.repeat
    valid = "Bearer " + lab.keys.token()
    if attack.warm:
        assert (await run(valid))["sub"] == "user-1"
    started = time.monotonic()
    for header in headers:
        with pytest.raises(attack.error) as info:
            await run("Bearer " + header if not header.startswith(("Bearer", "Basic")) else header,
                      verify_exp=attack.verify_exp)
        assert str(info.value) == attack.message and type(info.value) is attack.error
        if attack.context:
            assert isinstance(info.value.__context__, attack.context), info.value.__context__
    assert time.monotonic() - started < WITHIN
    assert {path: lab.count(path) for path in attack.requests} == attack.requests
    if attack.warm:  # the valid token's key stayed cached
        assert (await run(valid))["sub"] == "user-1"
        assert {path: lab.count(path) for path in attack.requests} == attack.requests
    if attack.check:
        attack.check(lab)


# ------------------------------------------------------------------ what still works

@pytest.mark.asyncio
@pytest.mark.parametrize("mode", MODES)
async def test_valid_tokens_cost_one_fetch_per_url(mode, lab, session, private_ca):
    run = auth_runner(mode, session)
    lab.cloud([{"kty": "RSA", "no": "kid"}, lab.keys.jwk(lab.keys.rsa, "k1")])  # an entry without kid is skipped
    for i in range(20):
        assert (await run("Bearer " + lab.keys.token({"n": i})))["sub"] == "user-1"
    assert lab.count("/keys") == 1

    # a rotated key is found by one refetch once the cooldown is over
    lab.http.serve("/keys", {"keys": [lab.keys.jwk(lab.keys.rsa_other, "k2")]})
    rotated = "Bearer " + lab.keys.token(kid="k2", key=lab.keys.rsa_other)
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        await run(rotated)  # within the cooldown of the first fetch
    lab.monkeypatch.setattr(A, "KEY_REFETCH_COOLDOWN", 0)
    assert (await run(rotated))["sub"] == "user-1"
    assert lab.count("/keys") == 2

    # the on-premises key behind a private CA named by QVN_IAM_CA_FILE
    lab.qvn(lab.https.serve("/auth/key", lab.keys.pem(lab.keys.rsa), ctype="text/plain"))
    for i in range(20):
        assert (await run("Bearer " + lab.keys.token({"uid": i})))["iam_id"] == i
    assert lab.count("/auth/key") == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("outcome", ["keys", "503"])
@pytest.mark.parametrize("mode", ["blocking", "async", "a loop per thread", "blocking and loops"])
async def test_one_fetch_in_flight_per_url(mode, outcome, lab):
    """Concurrent callers share one fetch and its outcome, a failure as well as the keys:
    on one event loop, in threads, in threads that each run a loop per call
    (asyncio.run), and in both paths at once."""
    arrived, go = threading.Event(), threading.Event()

    def slow_keys(handler):
        arrived.set()
        go.wait(WITHIN)
        if outcome == "503":
            handler.send_error(503)
            return
        body = json.dumps({"keys": [lab.keys.jwk(lab.keys.rsa, "k1")]}).encode()
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    async def outcome_of(auth, asynchronous):
        try:
            return (await auth.authenticate_async() if asynchronous else auth.authenticate())["sub"]
        except Exception as exc:
            return str(exc)

    lab.cloud(respond=slow_keys)
    lab.monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(WITHIN))
    tokens = ["Bearer " + lab.keys.token({"n": i}) for i in range(8 if mode == "async" else 32)]
    if mode != "async":
        ready = threading.Barrier(len(tokens) + 1)
        results = {}

        def call(i):
            ready.wait()
            asynchronous = mode == "a loop per thread" or (mode == "blocking and loops" and i % 2 == 1)
            results[i] = asyncio.run(outcome_of(Authenticator(tokens[i]), asynchronous))

        threads = [threading.Thread(target=call, args=(i,)) for i in range(len(tokens))]
        for t in threads:
            t.start()
        ready.wait()
        assert arrived.wait(WITHIN)
        go.set()
        for t in threads:
            t.join(WITHIN)
        results = list(results.values())
    else:
        async def release_on_arrival():
            assert await asyncio.get_running_loop().run_in_executor(None, arrived.wait, WITHIN)
            go.set()

        *results, _ = await asyncio.gather(*(outcome_of(Authenticator(t), True) for t in tokens),
                                           release_on_arrival())
    assert results == ["user-1" if outcome == "keys" else KEYS_FAILED] * len(tokens)
    assert lab.count("/keys") == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", MODES)
async def test_on_premises_key_rotation(mode, lab, session):
    run = auth_runner(mode, session)
    old, new = lab.keys.rsa, lab.keys.rsa_other
    lab.qvn(lab.https.serve("/auth/key", lab.keys.pem(old), ctype="text/plain"))
    assert (await run("Bearer " + lab.keys.token({"uid": 1}, key=old)))["iam_id"] == 1
    lab.https.serve("/auth/key", lab.keys.pem(new), ctype="text/plain")  # the service rotates its key
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        await run("Bearer " + lab.keys.token(key=new))  # within the cool-down of the first fetch
    assert lab.count("/auth/key") == 1
    lab.monkeypatch.setattr(A, "KEY_REFETCH_COOLDOWN", 0)
    assert (await run("Bearer " + lab.keys.token({"uid": 2}, key=new)))["iam_id"] == 2
    assert lab.count("/auth/key") == 2
    lab.monkeypatch.setattr(A, "KEY_REFETCH_COOLDOWN", 30)
    for _ in range(5):  # the new key stays cached; a token of the old key refetches nothing so soon
        assert (await run("Bearer " + lab.keys.token({"uid": 3}, key=new)))["iam_id"] == 3
        with pytest.raises(ValueError, match=f"^{INVALID}$"):
            await run("Bearer " + lab.keys.token(key=old))
    assert lab.count("/auth/key") == 2


MAINTENANCE = "<html><body>Down for maintenance</body></html>"


def _platform(lab, platform, body=None, status=200):
    """Points the platform at its key path, answering `body` (or the real keys)."""
    if platform == "cloud":
        if body is None:
            lab.cloud()
        else:
            lab.monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL",
                                   lab.http.serve("/keys", body, status=status, ctype="text/html"))
        return "/keys"
    pem = lab.keys.pem(lab.keys.rsa)
    lab.qvn(lab.https.serve("/auth/key", pem if body is None else body, status=status, ctype="text/plain"))
    return "/auth/key"


@pytest.mark.asyncio
@pytest.mark.parametrize("platform", ["cloud", "on-premises"])
@pytest.mark.parametrize("mode", MODES)
async def test_recovery_after_a_maintenance_page(mode, platform, lab, session):
    run = auth_runner(mode, session)
    valid = "Bearer " + lab.keys.token()
    path = _platform(lab, platform, MAINTENANCE)
    for _ in range(3):
        with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
            await run(valid)
    assert lab.count(path) == 1  # nothing cached, no fetch within the failure cool-down
    _platform(lab, platform)  # the service is back
    with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
        await run(valid)
    lab.monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", 0)
    for _ in range(5):
        assert (await run(valid))["sub"] == "user-1"
    assert lab.count(path) == 2


@pytest.mark.asyncio
@pytest.mark.parametrize("platform", ["cloud", "on-premises"])
@pytest.mark.parametrize("mode", MODES)
async def test_grace_period(mode, platform, lab, session, caplog):
    run = auth_runner(mode, session)
    valid = "Bearer " + lab.keys.token()
    path = _platform(lab, platform)
    assert (await run(valid))["sub"] == "user-1"
    lab.monkeypatch.setattr(A, "KEY_CACHE_TTL", 0)  # the keys have expired ...
    _platform(lab, platform, "unavailable", status=503)  # ... and the service is down
    with caplog.at_level(logging.WARNING, logger=A.__name__):
        for _ in range(3):
            assert (await run(valid))["sub"] == "user-1"
        assert A._key_fetches.wait_idle(WITHIN)  # the refetch in the background
    warnings = [r.getMessage() for r in caplog.records if r.name == A.__name__]
    assert len(warnings) == 1 and "could not be fetched again" in warnings[0], warnings
    assert lab.count(path) == 2  # one refetch, then the failure cool-down
    lab.monkeypatch.setattr(A, "KEY_GRACE_PERIOD", 0)  # the grace period is over
    with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
        await run(valid)


def test_the_grace_warning_is_logged_outside_the_cache_lock(lab):
    """A log handler that takes its time (or validates a token itself) holds up no
    other caller: the warning is emitted once the cache's lock is released."""
    lab.cloud()
    valid = "Bearer " + lab.keys.token()
    assert Authenticator(valid).authenticate()["sub"] == "user-1"
    entered, release, inside = threading.Event(), threading.Event(), []

    class SlowHandler(logging.Handler):
        def emit(self, record):
            entered.set()
            inside.append(Authenticator(valid).authenticate()["sub"])  # a handler that validates
            release.wait(WITHIN)

    handler = SlowHandler(logging.WARNING)
    A.logger.addHandler(handler)
    try:
        lab.monkeypatch.setattr(A, "KEY_CACHE_TTL", 0)  # the keys have expired ...
        lab.cloud(respond=lambda h: h.send_error(503))  # ... and the service is down
        assert Authenticator(valid).authenticate()["sub"] == "user-1"  # the refetch fails in the background
        assert entered.wait(WITHIN)  # the handler holds the fetch thread
        started = time.monotonic()
        assert Authenticator(valid).authenticate()["sub"] == "user-1"
        assert asyncio.run(Authenticator(valid).authenticate_async())["sub"] == "user-1"
        waited = time.monotonic() - started
    finally:
        release.set()
        A.logger.removeHandler(handler)
    assert A._key_fetches.wait_idle(WITHIN)
    assert waited < AT_ONCE and inside == ["user-1"]


def test_holding_the_public_lock_across_a_cold_validation(lab):
    """The fetch stores its keys under the cache's lock: a caller that holds the lock
    across a validation needing a fetch gets the failure after the deadline and its
    second of slack (not held until the lock is released), and the next validation,
    without the lock, succeeds."""
    lab.monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(DEADLINE))
    lab.cloud()
    lab.monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", 0)
    valid = "Bearer " + lab.keys.token()
    started = time.monotonic()
    with A.cloud_pubkey_cache_lock:
        with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
            Authenticator(valid).authenticate()
    assert DEADLINE + 1.0 <= time.monotonic() - started < DEADLINE + 1.0 + WITHIN
    assert A._key_fetches.wait_idle(WITHIN)
    lab.monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(ROOMY))  # a fetch now, if any, ends on its own
    assert Authenticator(valid).authenticate()["sub"] == "user-1"


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", MODES)
async def test_expected_audience_issuer_and_leeway(mode, lab, session):
    run = auth_runner(mode, session)
    lab.cloud()
    ahead = {"aud": "model-monitor", "iss": "https://iam.example", "iat": int(time.time()) + 30}
    assert (await run("Bearer " + lab.keys.token(ahead)))["sub"] == "user-1"  # unchecked by default
    lab.monkeypatch.setenv("IAM_TOKEN_AUDIENCE", "model-monitor")
    lab.monkeypatch.setenv("IAM_TOKEN_ISSUER", "https://iam.example")
    with pytest.raises(ValueError, match=f"^{INVALID}$") as info:
        await run("Bearer " + lab.keys.token(ahead))
    assert isinstance(info.value.__context__, jwt.ImmatureSignatureError)
    lab.monkeypatch.setenv("IAM_TOKEN_LEEWAY", "60")  # clocks may differ by a minute
    assert (await run("Bearer " + lab.keys.token(ahead)))["aud"] == "model-monitor"
    assert (await run("Bearer " + lab.keys.token({**ahead, "exp": int(time.time()) - 30})))["sub"] == "user-1"
    assert lab.count("/keys") == 1


@pytest.mark.parametrize("value,leeway", [(None, 0.0), ("30", 30.0), ("2.5", 2.5), ("-5", 0.0), ("abc", 0.0),
                                          ("1e9", 0.0), ("nan", 0.0)])
def test_leeway_setting(value, leeway, monkeypatch):
    from tovik_merla_utils.joblib.utils.environment import Environment
    if value is not None:
        monkeypatch.setenv("IAM_TOKEN_LEEWAY", value)
    monkeypatch.setenv("IAM_TOKEN_AUDIENCE", "")  # empty counts as unset
    assert Environment.get_iam_token_leeway() == leeway
    assert Environment.get_iam_token_checks() == (None if value is None else (None, None, leeway))


# ------------------------------------------------------------------ the key fetch owns its transport and its flight

@pytest.mark.asyncio
async def test_key_fetch_never_uses_the_callers_session(lab):
    # a caller's session that trusts any certificate and carries the application's credentials
    trusting = aiohttp.ClientSession(connector=aiohttp.TCPConnector(ssl=False),
                                     headers={"Authorization": "Bearer app-secret"})
    async with trusting:
        # an impostor with a self-signed certificate serving its own key set
        url = lab.self_signed.serve("/keys", {"keys": [lab.keys.jwk(lab.keys.rsa_other, "k1")]})
        lab.monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", url)
        forged = "Bearer " + lab.keys.token(key=lab.keys.rsa_other)
        with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
            await Authenticator(forged, client_session=trusting).authenticate_async()
        # nothing reached the cache for the blocking path or callers without a session
        with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
            Authenticator(forged).authenticate()
        with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
            await Authenticator(forged).authenticate_async()
        assert lab.self_signed.count("/keys") == 0  # no handshake completed

        # an application-wide session with default TLS, headers and cookies still works, and keeps them
        A.get_cloud_pubkey.cache_clear()
        lab.cloud()
        async with aiohttp.ClientSession(headers={"Authorization": "Bearer app-secret", "X-App": "monitor"},
                                         cookies={"sid": "app-cookie"}) as app:
            for i in range(5):
                assert (await Authenticator("Bearer " + lab.keys.token({"n": i}),
                                            client_session=app).authenticate_async())["sub"] == "user-1"
            assert not app.closed
        assert not trusting.closed
    [(_, sent)] = [r for r in lab.http.requests if r[0] == "/keys"]
    assert not {"authorization", "x-app", "cookie"} & {name.lower() for name in sent}


@pytest.mark.asyncio
async def test_the_shared_fetch_outlives_its_first_caller(lab):
    """A first caller whose per-request session closes when it disconnects fails no one."""
    arrived, go = threading.Event(), threading.Event()

    def slow_keys(handler):
        arrived.set()
        go.wait(WITHIN)
        body = json.dumps({"keys": [lab.keys.jwk(lab.keys.rsa, "k1")]}).encode()
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    lab.cloud(respond=slow_keys)
    lab.monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(WITHIN))
    per_request = aiohttp.ClientSession()
    first = asyncio.ensure_future(
        Authenticator("Bearer " + lab.keys.token(), client_session=per_request).authenticate_async())
    assert await asyncio.get_running_loop().run_in_executor(None, arrived.wait, WITHIN)
    first.cancel()  # the caller disconnects, and its session goes with it
    await per_request.close()
    async with aiohttp.ClientSession() as other:
        callers = asyncio.gather(*(Authenticator("Bearer " + lab.keys.token({"n": i}),
                                                 client_session=other if i % 2 else None).authenticate_async()
                                   for i in range(20)))
        go.set()
        assert [r["sub"] for r in await callers] == ["user-1"] * 20
    with pytest.raises(asyncio.CancelledError):
        await first
    assert lab.count("/keys") == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("loops", ["one loop", "a loop per call"])
async def test_caller_timeouts_do_not_multiply_fetches(loops, lab):
    """Callers that give up before the fetch deadline leave the fetch running; once it
    times out it is a failure, and the cool-down holds the next callers."""
    lab.monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(DEADLINE))
    lab.cloud(respond=hang(lab.http))

    async def impatient(header):
        try:
            await asyncio.wait_for(Authenticator("Bearer " + header).authenticate_async(), 0.05)
        except TimeoutError:
            return "gave up"
        except Exception as exc:
            return str(exc)

    outcomes = []
    for header in _junk(lab, 20):
        if loops == "one loop":
            outcomes.append(await impatient(header))
        else:  # asyncio.run in a thread: the loop, and the fetch it started, end with the call
            outcomes.append(await asyncio.get_running_loop().run_in_executor(None, asyncio.run, impatient(header)))
    assert outcomes[0] == "gave up" and set(outcomes) <= {"gave up", KEYS_FAILED}
    valid = "Bearer " + lab.keys.token()
    with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
        await Authenticator(valid).authenticate_async()  # the fetch in flight, or its failure
    with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
        Authenticator(valid).authenticate()  # within the cool-down
    assert lab.count("/keys") == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", MODES)
async def test_https_key_url_through_a_proxy(mode, lab, session, private_ca):
    """https key URLs go through HTTPS_PROXY, tunnelled: the certificate is still checked end to end."""
    run = auth_runner(mode, session)
    lab.monkeypatch.setenv("HTTPS_PROXY", lab.proxy.url)
    lab.https.serve("/auth/key", lab.keys.pem(lab.keys.rsa), ctype="text/plain")
    target = f"{PROXIED_HOST}:{lab.https.base.rsplit(':', 1)[1]}"
    lab.qvn(f"https://{target}/auth/key")
    for i in range(3):
        assert (await run("Bearer " + lab.keys.token({"uid": i}, kid=None)))["iam_id"] == i
    assert lab.proxy.requests == [("CONNECT", target)] and lab.https.count("/auth/key") == 1

    # the proxy tunnels to a server whose certificate nobody trusts: refused
    lab.self_signed.serve("/auth/key", lab.keys.pem(lab.keys.rsa_other), ctype="text/plain")
    target = f"{PROXIED_HOST}:{lab.self_signed.base.rsplit(':', 1)[1]}"
    lab.qvn(f"https://{target}/auth/key")
    with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
        await run("Bearer " + lab.keys.token(key=lab.keys.rsa_other, kid=None))
    assert lab.proxy.requests[1:] == [("CONNECT", target)] and lab.self_signed.count("/auth/key") == 0

    # the credentials client through the same tunnel (a caller's session keeps its own settings)
    if mode != "async, caller's session":
        lab.monkeypatch.setenv("SSL_CERT_FILE", private_ca[0])  # the gateway's certificate is the private CA's
        lab.monkeypatch.setenv("GATEWAY_URL", f"https://{PROXIED_HOST}:{lab.https.base.rsplit(':', 1)[1]}")
        lab.https.serve(PATH, {"api_key": "k"})
        assert await get_apikey(mode, session, TaskCredentialsClient(TOKEN, "acc-1", "iam-1")) == "k"
        assert lab.proxy.requests[2][0] == "CONNECT" and lab.https.count(PATH) == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("platform", ["cloud", "on-premises"])
@pytest.mark.parametrize("mode", MODES)
async def test_logs_and_errors_hold_no_secrets(mode, platform, lab, session, caplog):
    run = auth_runner(mode, session)
    secret = "s3cret-9f1c"
    path = ("/keys" if platform == "cloud" else "/auth/key") + f"?sig={secret}"
    origin = lab.http if platform == "cloud" else lab.https

    def answer(body, status=200):
        url = origin.serve(path, body, status=status, ctype="text/plain")
        if platform == "cloud":
            lab.monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", url)
        else:
            lab.qvn(url)

    valid = "Bearer " + lab.keys.token(kid="k1" if platform == "cloud" else None)
    good = json.dumps({"keys": [lab.keys.jwk(lab.keys.rsa, "k1")]}) if platform == "cloud" else lab.keys.pem(lab.keys.rsa)
    answer(good)
    assert (await run(valid))["sub"] == "user-1"
    lab.monkeypatch.setattr(A, "KEY_CACHE_TTL", 0)
    answer("unavailable", status=503)
    with caplog.at_level(logging.WARNING, logger=A.__name__):
        assert (await run(valid))["sub"] == "user-1"  # the grace period, with one warning
        assert A._key_fetches.wait_idle(WITHIN)
    [warning] = [r.getMessage() for r in caplog.records if r.name == A.__name__]
    assert f" {origin.base}{path.split('?')[0]} " in warning and secret not in warning

    # answers that are not what was asked for: their bodies stay out of the errors, replays included
    lab.monkeypatch.setattr(A, "KEY_CACHE_TTL", 7200)
    for body in [f"<p>{secret}</p>".encode(), secret.encode() + b"\xff"]:
        A.get_cloud_pubkey.cache_clear()
        A.get_qvn_pubkey.cache_clear()
        answer(body)
        for _ in range(2):
            with pytest.raises(Exception, match=f"^{KEYS_FAILED}$") as info:
                await run(valid)
            assert not any(secret in text for text in held_texts(info.value))
    assert origin.count(path) == 4


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", MODES)
async def test_cloud_key_replaced_under_the_same_kid(mode, lab, session):
    run = auth_runner(mode, session)
    lab.cloud()
    assert (await run("Bearer " + lab.keys.token()))["sub"] == "user-1"
    lab.http.serve("/keys", {"keys": [lab.keys.jwk(lab.keys.rsa_other, "k1")]})  # new key material, same kid
    rotated = "Bearer " + lab.keys.token(key=lab.keys.rsa_other)
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        await run(rotated)  # within the cool-down of the first fetch
    assert lab.count("/keys") == 1
    lab.monkeypatch.setattr(A, "KEY_REFETCH_COOLDOWN", 0)
    assert (await run(rotated))["sub"] == "user-1"
    assert lab.count("/keys") == 2

    # an entry that was unusable when fetched and is fixed since
    lab.monkeypatch.setattr(A, "KEY_REFETCH_COOLDOWN", 30)
    broken = {k: v for k, v in lab.keys.jwk(lab.keys.rsa, "k2").items() if k != "n"}
    lab.http.serve("/keys", {"keys": [lab.keys.jwk(lab.keys.rsa_other, "k1"), broken]})
    A.get_cloud_pubkey.cache_clear()
    second = "Bearer " + lab.keys.token(kid="k2")
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        await run(second)
    lab.http.serve("/keys", {"keys": [lab.keys.jwk(lab.keys.rsa_other, "k1"), lab.keys.jwk(lab.keys.rsa, "k2")]})
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        await run(second)  # within the cool-down
    assert lab.count("/keys") == 3
    lab.monkeypatch.setattr(A, "KEY_REFETCH_COOLDOWN", 0)
    assert (await run(second))["sub"] == "user-1"
    assert (await run(rotated))["sub"] == "user-1"
    assert lab.count("/keys") == 4


@pytest.mark.asyncio
@pytest.mark.parametrize("name", ["QVNTokenAuthenticator", "CloudTokenAuthenticator"])
async def test_validators_cap_the_token_length(name, lab, creds_file):
    token = "vesk-" + "a" * (8 << 20)
    creds_file.write_text(token)  # even a file that matches does not admit it
    validator = getattr(A, name)(access_token=token, iam_public_keys_url=lab.http.url("/keys"))
    # the private helpers too: the service credential helper is handed the very token it would match
    helpers = ([lambda: validator._validate_service_credentials(token),
                lambda: validator._validate_jwt_token(lab.keys.pem(lab.keys.rsa))]
               if name == "QVNTokenAuthenticator" else [lambda: validator._jwt_decode(lab.keys.rsa.public_key())])
    for validate in (validator.validate, validator.validate_async, *helpers):
        with pytest.raises(ValueError, match=f"^{INVALID}$"):
            result = validate()
            if asyncio.iscoroutine(result):
                await result
    assert lab.http.requests == []


# ------------------------------------------------------------------ credentials attacks

PATH = "/quillon/v2/credentials/acc-1?iam_id=iam-1"
TOKEN = "caller-token-4b1d"


@pytest.fixture
def gateway(lab):
    lab.monkeypatch.setenv("GATEWAY_URL", lab.http.base)
    return lab.http


async def get_apikey(mode, session, client):
    if mode == "blocking":
        return client.get_apikey()
    if mode == "async":
        return await client.get_apikey_async()
    client._client_session = session
    return await client.get_apikey_async()


@dataclass
class CredentialsAttack:
    id: str
    setup: object  # Lab -> None
    errors: dict  # "blocking" / "async" -> (error class, message pattern)
    requests: dict  # path -> requests the servers saw
    contexts: dict = field(default_factory=dict)
    deadline: float = ROOMY  # HTTP_FETCH_DEADLINE


ASYNC_FAILED = "^Failed to get task credentials api key. "
BLOCKING_FAILED = "^Getting apiKey has failed$"
SECRET = "api-key-in-a-broken-answer-5e2c"


def held_locals(exc):
    """What the frames of the tracebacks in the error's context and cause chain hold as
    local variables (reprs, and the attributes of the objects they name)."""
    seen, pending, texts = [], [exc.__context__, exc.__cause__], []
    while pending:
        exc = pending.pop()
        if exc is None or any(exc is s for s in seen):
            continue
        seen.append(exc)
        tb = exc.__traceback__
        while tb is not None:
            for value in tb.tb_frame.f_locals.values():
                texts += [repr(value), repr(getattr(value, "__dict__", ""))]
            tb = tb.tb_next
        pending += [exc.__context__, exc.__cause__]
    return texts


def held_texts(exc):
    """The repr of the error, its context and cause chain, and everything they hold."""
    seen, pending, texts = [], [exc], []
    while pending:
        exc = pending.pop()
        if exc is None or any(exc is s for s in seen):
            continue
        seen.append(exc)
        for value in [exc, *exc.args, *vars(exc).values()]:
            texts += [repr(value), repr(getattr(value, "__dict__", ""))]
        texts += [repr(getattr(exc, name, None)) for name in ("doc", "object", "obj")]  # decode errors' input
        pending += [exc.__context__, exc.__cause__]
    return texts
CREDENTIALS_ATTACKS = [
    CredentialsAttack(
        "redirect to another host",
        lambda lab: lab.http.answer(PATH, redirect(lab.https.serve("/steal", {"api_key": "stolen"}), status=307)),
        {"blocking": (DependentServiceError, "^Getting apiKey has failed$"),
         "async": (Exception, ASYNC_FAILED + "Status: 307, Response: Temporary Redirect$")},
        {PATH: 1, "/steal": 0}),
    CredentialsAttack(
        "gateway that never answers", lambda lab: lab.http.answer(PATH, hang(lab.http)),
        {"blocking": (DependentServiceError, BLOCKING_FAILED),
         "async": (Exception, ASYNC_FAILED + "The request did not complete in time.$")},
        {PATH: 1}, {"blocking": TimeoutError, "async": TimeoutError}, deadline=DEADLINE),
    CredentialsAttack(
        "answer larger than 64 KiB", lambda lab: lab.http.serve(PATH, {"api_key": "k", "pad": "x" * (256 << 10)}),
        {"blocking": (DependentServiceError, BLOCKING_FAILED),
         "async": (Exception, ASYNC_FAILED + "The response body exceeds 65536 bytes.$")},
        {PATH: 1}, {"blocking": ResponseTooLargeError, "async": ResponseTooLargeError}),
    # a failure names what failed, not where, and keeps no part of the answer
    CredentialsAttack(
        "gateway refusing connections", lambda lab: lab.monkeypatch.setenv("GATEWAY_URL", "http://127.0.0.1:9"),
        {"blocking": (DependentServiceError, BLOCKING_FAILED),
         "async": (Exception, ASYNC_FAILED + "The gateway could not be reached.$")},
        {PATH: 0}, {"blocking": ConnectionError, "async": ConnectionError}),
    CredentialsAttack(
        "answer that is not JSON", lambda lab: lab.http.serve(PATH, f"<p>{SECRET}</p>", ctype="text/html"),
        {"blocking": (DependentServiceError, BLOCKING_FAILED),
         "async": (Exception, ASYNC_FAILED + "The answer is not a JSON object.$")},
        {PATH: 1}, {"blocking": ValueError, "async": ValueError}),
    CredentialsAttack(
        "answer that is not UTF-8", lambda lab: lab.http.serve(PATH, SECRET.encode() + b"\xff"),
        {"blocking": (DependentServiceError, BLOCKING_FAILED),
         "async": (Exception, ASYNC_FAILED + "The answer is not a JSON object.$")},
        {PATH: 1}, {"blocking": ValueError, "async": ValueError}),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("attack", CREDENTIALS_ATTACKS, ids=lambda a: a.id)
async def test_credentials_attack(attack, mode, lab, gateway, session):
    lab.monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(attack.deadline))
    attack.setup(lab)
    kind = "blocking" if mode == "blocking" else "async"
    error, pattern = attack.errors[kind]
    started = time.monotonic()
    with pytest.raises(error, match=pattern) as info:
        await get_apikey(mode, session, TaskCredentialsClient(TOKEN, "acc-1", "iam-1"))
    assert time.monotonic() - started < WITHIN
    if kind in attack.contexts:
        assert isinstance(info.value.__context__, attack.contexts[kind]), info.value.__context__
    assert "127.0.0.1" not in str(info.value)
    assert not any(SECRET in text or TOKEN in text for text in held_texts(info.value) + held_locals(info.value))
    assert not isinstance(info.value.__context__, urllib.error.URLError)  # nor urllib's error, which holds frames
    assert {path: lab.count(path) for path in attack.requests} == attack.requests
    assert all(TOKEN not in json.dumps(h) for p, h in lab.https.requests)  # the token went nowhere else


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "args",
    [(TOKEN, "", "iam-1"), (TOKEN, ".", "iam-1"), (TOKEN, "..", "iam-1"), (TOKEN, "acc-1", ""),
     (TOKEN, "acc-1", "."), (TOKEN, "acc-1", ".."), ("tok\r\nX-Injected: 1", "acc-1", "iam-1"),
     ("tok\x00", "acc-1", "iam-1"), ("tok\n", "acc-1", "iam-1"), ("tok\x7f", "acc-1", "iam-1"),
     # characters a header cannot carry, and values that are not text
     ("tok\u2028", "acc-1", "iam-1"), ("tok\x85", "acc-1", "iam-1"), ("tok\u20ac", "acc-1", "iam-1"),
     # Latin-1 would go out as Latin-1 blocking and as UTF-8 asynchronously
     ("tok\xe9", "acc-1", "iam-1"), ("tok\xa0", "acc-1", "iam-1"),
     (None, "acc-1", "iam-1"), (b"tok", "acc-1", "iam-1"), (TOKEN, None, "iam-1"), (TOKEN, 7, "iam-1"),
     (TOKEN, "acc-1", None), (TOKEN, "acc-1", ["iam-1"])],
    ids=repr,
)
async def test_credentials_refused_before_any_request(args, mode, gateway, session):
    gateway.serve("/quillon/v2/?iam_id=iam-1", {"api_key": "other endpoint"})
    with pytest.raises(ValueError, match=r"^The (account id|IAM id|bearer token) is invalid\.$"):
        await get_apikey(mode, session, TaskCredentialsClient(*args))
    assert gateway.requests == []


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("failure", ["status", "connection", "time-out"])
async def test_credentials_errors_do_not_carry_the_token(failure, mode, gateway, session, lab):
    """Neither in the errors nor in the local variables of their tracebacks' frames."""
    if failure == "status":
        gateway.serve(PATH, {"error": "no"}, status=401)
    elif failure == "connection":
        lab.monkeypatch.setenv("GATEWAY_URL", "http://127.0.0.1:9")  # nothing listens there
    else:
        lab.monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(DEADLINE))
        gateway.answer(PATH, hang(gateway))
    with pytest.raises(Exception) as info:
        await get_apikey(mode, session, TaskCredentialsClient(TOKEN, "acc-1", "iam-1"))
    assert not any(TOKEN in text for text in held_texts(info.value) + held_locals(info.value))


@pytest.mark.asyncio
async def test_a_cancelled_service_credential_read_closes_its_file(lab, creds_file):
    creds_file.write_text("vesk-s3cr3t")
    lab.qvn(lab.http.url("/unused"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        for _ in range(3):
            task = asyncio.ensure_future(Authenticator("Bearer vesk-s3cr3t").authenticate_async())
            await asyncio.sleep(0)  # the file is being opened in a worker thread
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        await asyncio.gather(*(asyncio.all_tasks() - {asyncio.current_task()}))  # the reads end on their own
        import gc
        gc.collect()
    assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []
    assert lab.http.requests == []


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("base", ["http://gateway.invalid", "http://user:pass@{loopback}", "https://user:pass@gw.invalid"])
async def test_gateway_url_follows_the_transport_rule(base, mode, gateway, session, lab):
    """The caller's token goes in clear to no host but this machine, and never with user info."""
    lab.monkeypatch.setenv("GATEWAY_URL", base.format(loopback=gateway.base.split("//")[1]))
    gateway.serve(PATH, {"api_key": "k"})
    with pytest.raises(ValueError, match=r"^The gateway url is invalid\.$"):
        await get_apikey(mode, session, TaskCredentialsClient(TOKEN, "acc-1", "iam-1"))
    assert gateway.requests == []


# ------------------------------------------------------------------ proxies, the whole deadline, trust read at each request

PROXY_SECRET = "PASS-7c1e"


def _answer_407(handler):
    handler.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                        b"Content-Length: 0\r\n\r\n")


def _trickle_connect(proxy):
    """Answers CONNECT one byte per 0.5 s (for two minutes), and never tunnels."""
    def respond(handler):
        release = proxy.release
        for byte in b"HTTP/1.1 200 Connection established\r\nX-Pad: " + b"x" * 200:
            handler.wfile.write(bytes([byte]))
            handler.wfile.flush()
            if release.wait(0.5):
                return
    return respond


PROXY_CASES = [
    # (id, proxy URL scheme, CONNECT answer, connections the proxy accepts (or a function of client and mode))
    ("proxy asking for other credentials (407)", "http", lambda proxy: _answer_407, 1),
    ("proxy named by an https:// URL", "https", None, 0),
    ("proxy trickling its CONNECT answer", "http", _trickle_connect, 1),
    # the tunnel opens and the server's certificate is refused (a connection failure, which the retrying
    # asynchronous credentials client tries again); aiohttp's error holds a connection key naming the proxy
    ("proxy tunnelling to a server nobody trusts", "http", None,
     lambda client, mode: rest_async_util.DEFAULT_ATTEMPTS if (client, mode) == ("credentials", "async") else 1),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("client", ["key fetch", "credentials"])
@pytest.mark.parametrize("mode", ["blocking", "async"])
@pytest.mark.parametrize("case", PROXY_CASES, ids=lambda c: c[0])
async def test_hostile_or_refused_proxy(case, mode, client, lab, proxy):
    """Within the deadline, on both paths, with the proxy's password in no error text,
    context or cause chain (nor in a logged traceback); an https:// proxy is refused
    before anything is sent to it."""
    _, scheme, connect_answer, connections = case
    proxy.connect_answer = connect_answer(proxy) if connect_answer else None
    # Only the deadline ends the trickle, two minutes early; the other cases end on their own, before
    # a deadline no loaded machine reaches, so that each attempt the count expects is made.
    lab.monkeypatch.setenv("HTTP_FETCH_DEADLINE", str(DEADLINE if connect_answer is _trickle_connect else ROOMY))
    port = proxy.url.rsplit(":", 1)[1]
    lab.monkeypatch.setenv("HTTPS_PROXY", f"{scheme}://user:{PROXY_SECRET}@127.0.0.1:{port}")
    origin = f"https://{PROXIED_HOST}:{lab.https.base.rsplit(':', 1)[1]}"
    started = time.monotonic()
    if client == "key fetch":
        lab.monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", origin + "/keys")
        with pytest.raises(Exception, match=f"^{KEYS_FAILED}$") as info:
            await auth_runner(mode, None)("Bearer " + lab.keys.token())
    else:
        lab.monkeypatch.setenv("GATEWAY_URL", origin)
        with pytest.raises(Exception, match=BLOCKING_FAILED if mode == "blocking" else ASYNC_FAILED) as info:
            await get_apikey(mode, None, TaskCredentialsClient(TOKEN, "acc-1", "iam-1"))
    assert time.monotonic() - started < WITHIN
    logged = "".join(traceback.format_exception(info.value))
    encoded = base64.b64encode(f"user:{PROXY_SECRET}".encode()).decode()
    assert not any(PROXY_SECRET in text or encoded in text for text in [logged, *held_texts(info.value)])
    if callable(connections):
        connections = connections(client, mode)
    assert proxy.connections == connections and lab.https.requests == []


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", ["blocking", "async"])
async def test_trust_is_read_when_each_request_starts(mode, lab, private_ca, tmp_path):
    """A CA file rewritten in place, and SSL_CERT_FILE set after start-up, count from
    the next request on, for key fetches and the credentials client alike."""
    run = auth_runner(mode, None)
    ca_pem = open(private_ca[0]).read()
    ca_file = tmp_path / "platform-ca.pem"
    ca_file.write_text(ca_pem)
    lab.monkeypatch.setenv("QVN_IAM_CA_FILE", str(ca_file))
    lab.monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", 0)
    lab.qvn(lab.https.serve("/auth/key", lab.keys.pem(lab.keys.rsa), ctype="text/plain"))
    valid = "Bearer " + lab.keys.token(kid=None)
    for trusted in (ca_pem, _certificate_pem(lab.keys.rsa_other), ca_pem):  # the platform rotates its CA, and back
        A.get_qvn_pubkey.cache_clear()
        ca_file.write_text(trusted)
        if trusted == ca_pem:
            assert (await run(valid))["sub"] == "user-1"
        else:  # the CA removed from the file is no longer trusted
            with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
                await run(valid)
    assert lab.https.count("/auth/key") == 2

    # the system trust store, as SSL_CERT_FILE names it when each request starts
    lab.monkeypatch.delenv("ENABLE_QVN")
    lab.monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL",
                           lab.https.serve("/keys", {"keys": [lab.keys.jwk(lab.keys.rsa, "k1")]}))
    lab.monkeypatch.setenv("GATEWAY_URL", lab.https.base)
    lab.https.serve(PATH, {"api_key": "k"})
    for cert_file in (None, private_ca[0], None):
        A.get_cloud_pubkey.cache_clear()
        if cert_file:
            lab.monkeypatch.setenv("SSL_CERT_FILE", cert_file)
            assert (await run("Bearer " + lab.keys.token()))["sub"] == "user-1"
            assert await get_apikey(mode, None, TaskCredentialsClient(TOKEN, "acc-1", "iam-1")) == "k"
        else:
            lab.monkeypatch.delenv("SSL_CERT_FILE", raising=False)
            with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
                await run("Bearer " + lab.keys.token())
            with pytest.raises(Exception, match=BLOCKING_FAILED if mode == "blocking" else ASYNC_FAILED):
                await get_apikey(mode, None, TaskCredentialsClient(TOKEN, "acc-1", "iam-1"))
    assert lab.https.count("/keys") == 1 and lab.https.count(PATH) == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", ["blocking", "async"])
async def test_a_ca_removed_from_the_cert_dir_is_trusted_no_more(mode, lab, private_ca, tmp_path):
    """SSL_CERT_DIR is read when each request starts: a CA added to the folder is
    trusted from the next fetch on, and one removed from it no longer is."""
    openssl = shutil.which("openssl")
    if openssl is None:
        pytest.skip("the hash name of a CA in a certificate folder comes from openssl")
    hashed = subprocess.run([openssl, "x509", "-hash", "-noout", "-in", private_ca[0]], capture_output=True,
                            text=True, check=True).stdout.strip()
    folder = tmp_path / "certs"
    folder.mkdir()
    lab.monkeypatch.setenv("SSL_CERT_DIR", str(folder))
    lab.monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "no-such-file.pem"))  # the folder alone
    lab.monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL",
                           lab.https.serve("/keys", {"keys": [lab.keys.jwk(lab.keys.rsa, "k1")]}))
    lab.monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", 0)
    run = auth_runner(mode, None)
    valid = "Bearer " + lab.keys.token()
    for trusted in (True, False, True, False):
        A.get_cloud_pubkey.cache_clear()
        if trusted:
            shutil.copy(private_ca[0], folder / f"{hashed}.0")
            assert (await run(valid))["sub"] == "user-1"
        else:
            os.remove(folder / f"{hashed}.0")
            with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
                await run(valid)
    assert lab.https.count("/keys") == 2


# ------------------------------------------------------------------ the SSL_CERT_DIR folders' key and cost

def _impostor_ca_pem(ca_cert):
    """A CA with the subject of `ca_cert` (so the same hash name in a folder) and a key of its own."""
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(ca_cert.subject).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.PEM)


class CertFolders:
    """The private CA and an impostor with its subject, as PEM texts of one size (text
    before a PEM block is skipped), the hash name they take in a folder, and key fetches
    that trust SSL_CERT_DIR alone."""

    def __init__(self, lab, private_ca, tmp_path):
        openssl = shutil.which("openssl")
        if openssl is None:
            pytest.skip("the hash name of a CA in a certificate folder comes from openssl")
        self.name = subprocess.run([openssl, "x509", "-hash", "-noout", "-in", private_ca[0]],
                                   capture_output=True, text=True, check=True).stdout.strip() + ".0"
        real, impostor = open(private_ca[0], "rb").read(), _impostor_ca_pem(private_ca[2])
        size = max(len(real), len(impostor)) + 2
        self.real, self.impostor = (b"#" * (size - len(pem) - 1) + b"\n" + pem for pem in (real, impostor))
        self.tmp_path = tmp_path
        lab.monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "no-such-file.pem"))  # the folders alone
        lab.monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", 0)
        self.lab = lab

    def folder(self, name):
        path = self.tmp_path / name
        path.mkdir()
        return path


@pytest.fixture
def cert_folders(lab, private_ca, tmp_path):
    return CertFolders(lab, private_ca, tmp_path)


STAMP = 1_700_000_000 * 10**9  # the modification time every CA file keeps, in ns


def _put(path, data):
    """Writes `data` over the file at `path` (the same file), with the kept modification time."""
    time.sleep(0.02)  # the change time the write leaves is a clock tick past the last change's
    with open(path, "r+b" if os.path.exists(path) else "wb") as f:
        f.write(data)
        f.truncate()
    os.utime(path, ns=(STAMP, STAMP))


def _in_place(folder, name, data, store):
    _put(folder / name, data)


def _renamed_over(folder, name, data, store):  # what rsync -a and install -p do
    staged = folder / (".staged-" + name)
    _put(staged, data)
    os.replace(staged, folder / name)


def _link_target_rewritten(folder, name, data, store):
    _put(store / "ca.pem", data)
    if not os.path.islink(folder / name):
        os.symlink(store / "ca.pem", folder / name)


def _link_repointed(folder, name, data, store):  # what ln -sfn does
    target = store / f"ca-{len(os.listdir(store))}.pem"
    _put(target, data)
    os.symlink(target, store / "link")
    os.replace(store / "link", folder / name)


@pytest.mark.asyncio
@pytest.mark.parametrize("replace", [_in_place, _renamed_over, _link_target_rewritten, _link_repointed],
                         ids=["rewritten in place", "renamed over", "link target rewritten", "link re-pointed"])
@pytest.mark.parametrize("mode", ["blocking", "async"])
async def test_a_ca_replaced_under_its_name_counts(mode, replace, cert_folders, monkeypatch):
    """A CA in the folder replaced by another of the same name, size and modification time
    (rewritten in place, renamed over, through a hash link) is the one trusted from the next
    listing on: the old one is trusted no more."""
    lab = cert_folders.lab
    monkeypatch.setattr(rest_util, "CERT_DIR_RELIST", 0)  # every request lists the folder
    folder, store = cert_folders.folder("certs"), cert_folders.folder("store")
    lab.monkeypatch.setenv("SSL_CERT_DIR", str(folder))
    lab.monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL",
                           lab.https.serve("/keys", {"keys": [lab.keys.jwk(lab.keys.rsa, "k1")]}))
    run = auth_runner(mode, None)
    valid = "Bearer " + lab.keys.token()
    for pem in (cert_folders.real, cert_folders.impostor, cert_folders.real, cert_folders.impostor):
        A.get_cloud_pubkey.cache_clear()
        replace(folder, cert_folders.name, pem, store)
        if pem is cert_folders.real:
            assert (await run(valid))["sub"] == "user-1"
        else:
            with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
                await run(valid)
    assert lab.https.count("/keys") == 2


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", ["blocking", "async"])
async def test_every_folder_of_a_cert_dir_list_is_watched(mode, cert_folders):
    """SSL_CERT_DIR=dirA:dirB: a CA removed from either folder is trusted no more."""
    lab = cert_folders.lab
    first, second = cert_folders.folder("a"), cert_folders.folder("b")
    lab.monkeypatch.setenv("SSL_CERT_DIR", f"{first}{os.pathsep}{second}")
    lab.monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL",
                           lab.https.serve("/keys", {"keys": [lab.keys.jwk(lab.keys.rsa, "k1")]}))
    run = auth_runner(mode, None)
    valid = "Bearer " + lab.keys.token()
    trusted = 0
    for holding in ({first}, set(), {second}, set(), {first, second}, {second}, set()):
        A.get_cloud_pubkey.cache_clear()
        for folder in (first, second):
            path = folder / cert_folders.name
            if folder in holding and not path.exists():
                path.write_bytes(cert_folders.real)
            elif folder not in holding and path.exists():
                path.unlink()
        if holding:
            trusted += 1
            assert (await run(valid))["sub"] == "user-1"
        else:
            with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
                await run(valid)
    assert lab.https.count("/keys") == trusted


@pytest.mark.asyncio
async def test_a_burst_lists_the_cert_folder_about_once_a_second(cert_folders, monkeypatch):
    """Concurrent cold key URLs and credentials calls, blocking and asynchronous, all
    served, while the folder (hundreds of entries) is listed about once a second and the
    same TLS context serves; a CA rewritten in place counts once the listing is a period old."""
    lab = cert_folders.lab
    lab.monkeypatch.setenv("HTTP_FETCH_DEADLINE", "30")  # a loaded machine serves the burst in its time
    folder = cert_folders.folder("certs")
    for i in range(300):
        (folder / f"other-{i}.txt").write_text("not a certificate")
    _put(folder / cert_folders.name, cert_folders.real)
    lab.monkeypatch.setenv("SSL_CERT_DIR", str(folder))
    lab.monkeypatch.setenv("GATEWAY_URL", lab.https.base)
    lab.https.serve(PATH, {"api_key": "k"})
    jwks = {"keys": [lab.keys.jwk(lab.keys.rsa, "k1")]}
    urls = [lab.https.serve(f"/keys/{i}", jwks) for i in range(120)]
    token = lab.keys.token()
    listings = []
    scandir = os.scandir
    monkeypatch.setattr(os, "scandir", lambda path=".": (listings.append(path) if os.fspath(path) == str(folder)
                                                         else None, scandir(path))[1])
    client = TaskCredentialsClient(TOKEN, "acc-1", "iam-1")

    def blocking(url):
        return A.get_cloud_pubkey(token, url)
    connecting = asyncio.Semaphore(12)  # what the test server's listening queue takes at once

    async def bounded(call):
        async with connecting:
            return await call()
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        threaded = [pool.submit(blocking, url) for url in urls[:20]] + [pool.submit(client.get_apikey)
                                                                         for _ in range(10)]
        answers = await asyncio.gather(*(bounded(lambda url=url: A.get_cloud_pubkey_async(token, url))
                                         for url in urls[20:]),
                                       *(bounded(client.get_apikey_async) for _ in range(30)))
        answers += [f.result() for f in threaded]
    elapsed = time.monotonic() - started
    assert sum(a == "k" for a in answers) == 40 and len(answers) == 160
    assert lab.https.count(PATH) == 40 and all(lab.https.count(f"/keys/{i}") == 1 for i in range(120))
    # about once a second (besides the first listing), against two per fetch before
    assert 1 <= len(listings) <= 2 + elapsed / rest_util.CERT_DIR_RELIST
    assert rest_util.tls_context() is rest_util.tls_context()

    _put(folder / cert_folders.name, cert_folders.impostor)  # the folder itself stays as it was
    time.sleep(rest_util.CERT_DIR_RELIST * 1.2)
    with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
        A.get_cloud_pubkey(token, lab.https.serve("/keys/late", jwks))


def _release(fifo):
    """Ends a read that a FIFO holds, should one have begun: a writer comes and goes."""
    try:
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:  # nobody reads it
        pass


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", ["blocking", "async"])
async def test_special_files_among_the_cas_are_never_read(mode, cert_folders, monkeypatch):
    """FIFOs and a link to an endless device under hash names (and a FIFO as SSL_CERT_FILE)
    are passed over, never read: the CA under its own name is trusted; with a FIFO in its
    place (where OpenSSL's lookup stops) the fetch fails at once, as without the CA."""
    lab = cert_folders.lab
    monkeypatch.setattr(rest_util, "CERT_DIR_RELIST", 0)  # every request lists the folder
    folder = cert_folders.folder("certs")
    fifos = [folder / "0badc0de.0", cert_folders.tmp_path / "bundle.pem", folder / cert_folders.name]
    for fifo in fifos[:2]:
        os.mkfifo(fifo)
    os.symlink("/dev/zero", folder / "deadbeef.0")
    (folder / cert_folders.name).write_bytes(cert_folders.real)
    lab.monkeypatch.setenv("SSL_CERT_DIR", str(folder))
    lab.monkeypatch.setenv("SSL_CERT_FILE", str(fifos[1]))
    lab.monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL",
                           lab.https.serve("/keys", {"keys": [lab.keys.jwk(lab.keys.rsa, "k1")]}))
    header = "Bearer " + lab.keys.token()

    def validate():
        A.get_cloud_pubkey.cache_clear()
        if mode == "blocking":
            return asyncio.to_thread(lambda: Authenticator(header).authenticate())
        return Authenticator(header).authenticate_async()
    try:
        assert (await asyncio.wait_for(validate(), WITHIN))["sub"] == "user-1"
        os.remove(fifos[2])
        os.mkfifo(fifos[2])
        with pytest.raises(Exception, match=f"^{KEYS_FAILED}$"):
            await asyncio.wait_for(validate(), WITHIN)
    finally:
        for fifo in fifos:
            _release(fifo)
    assert lab.https.count("/keys") == 1


def test_any_number_of_cert_folders_keeps_one_context(cert_folders, monkeypatch):
    """SSL_CERT_DIR naming 20 folders (more than the listings kept of other values): each
    is listed once per period, one context serves, and the CA in the last one is trusted."""
    lab = cert_folders.lab
    monkeypatch.setattr(rest_util, "CERT_DIR_RELIST", 60)  # no period ends during the test
    folders = [cert_folders.folder(f"certs-{i}") for i in range(20)]
    (folders[-1] / cert_folders.name).write_bytes(cert_folders.real)
    lab.monkeypatch.setenv("SSL_CERT_DIR", os.pathsep.join(map(str, folders)))
    listed = []
    scandir = os.scandir
    monkeypatch.setattr(os, "scandir", lambda path=".": (listed.append(os.fspath(path)), scandir(path))[1])
    context = rest_util.tls_context()
    assert all(rest_util.tls_context() is context for _ in range(5))
    assert sorted(listed) == sorted(map(str, folders))
    url = lab.https.serve("/keys", {"keys": [lab.keys.jwk(lab.keys.rsa, "k1")]})
    assert A.get_cloud_pubkey(lab.keys.token(), url).key_id == "k1"


@pytest.mark.asyncio
async def test_the_fetch_loop_runs_on_while_a_cert_folder_is_listed(cert_folders, monkeypatch):
    """A key fetch lists the CA folder (2,000 entries) and makes its context in a thread of
    their own, which the credentials client's own session joins: the fetch loop and the
    caller's loop serve other work meanwhile, and both calls end once the listing does.
    Every listing is due at once (as on a machine slow enough that a second has passed):
    the client the credentials call makes takes the context it waited for, and lists
    nothing on the caller's loop."""
    lab = cert_folders.lab
    folder = cert_folders.folder("certs")
    for i in range(2_000):
        (folder / f"{i:08x}.0").touch()
    (folder / cert_folders.name).write_bytes(cert_folders.real)
    lab.monkeypatch.setenv("SSL_CERT_DIR", str(folder))
    url = lab.https.serve("/keys", {"keys": [lab.keys.jwk(lab.keys.rsa, "k1")]})
    gate, threads = threading.Event(), []
    listing = rest_util._listing_key

    def held(path):
        threads.append(threading.current_thread().name)
        gate.wait(WITHIN)
        return listing(path)
    monkeypatch.setattr(rest_util, "_listing_key", held)
    monkeypatch.setattr(rest_util, "CERT_DIR_RELIST", 0.0)
    lab.monkeypatch.setenv("GATEWAY_URL", lab.https.base)
    lab.https.serve(PATH, {"api_key": "k"})
    fetch = asyncio.ensure_future(A.get_cloud_pubkey_async(lab.keys.token(), url))
    try:
        for _ in range(int(WITHIN / 0.01)):
            if threads:
                break
            await asyncio.sleep(0.01)
        apikey = asyncio.ensure_future(TaskCredentialsClient(TOKEN, "acc-1", "iam-1").get_apikey_async())
        served = A._key_fetches.submit(asyncio.sleep(0.05, "served"))
        assert await asyncio.wait_for(asyncio.wrap_future(served), WITHIN) == "served"
        assert not fetch.done() and not apikey.done()
    finally:
        gate.set()
    assert (await asyncio.wait_for(fetch, WITHIN)).key_id == "k1"
    assert await asyncio.wait_for(apikey, WITHIN) == "k"
    assert threads == ["tls-context"]
