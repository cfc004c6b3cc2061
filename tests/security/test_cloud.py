"""Cloud token validation: key selection from the identity service's key set,
the blocking and asynchronous fetchers with their caches, and the decode."""
import asyncio
import base64
import json

import aiohttp
import jwt
import pytest
from cryptography.hazmat.primitives.asymmetric import rsa
from hypothesis import given, settings, strategies as st

from tovik_merla_utils.common.security import authenticator as A

pytestmark = pytest.mark.filterwarnings("ignore::async_lru.AlruCacheLoopResetWarning")

CLAIMS = {"sub": "user-1", "iam_id": "iam-1", "account": {"bss": "acc"}, "aud": "anything", "custom": [1, 2]}


def cloud(token, url, **kw):
    return A.CloudTokenAuthenticator(access_token=token, iam_public_keys_url=url, **kw)


def test_module_constants_and_class():
    assert A.ALL_ASYMMETRIC_ALGORITHMS == ["RS256", "RS384", "RS512", "ES256", "ES384", "ES512"]
    assert A.CloudTokenAuthenticator.__doc__ == "Class to authenticate the access token in Cloud environment."
    v = cloud("t", "u")
    assert vars(v) == {"access_token": "t", "iam_public_keys_url": "u", "verify_exp": True, "_client_session": None}


@pytest.mark.parametrize("shape", ["jwks", "bare list"])
@pytest.mark.asyncio
async def test_validate_returns_the_claims_unchanged(server, keys, shape):
    jwks = [keys.jwk(keys.rsa_other, "k0"), keys.jwk(keys.rsa, "k1")]
    url = server.serve("/keys", {"keys": jwks} if shape == "jwks" else jwks)
    token = keys.token(dict(CLAIMS, iat=4102444800))  # "iat" in the future and any "aud" are not checked
    claims = cloud(token, url).validate()
    assert claims == jwt.decode(token, options={"verify_signature": False})
    assert await cloud(token, url).validate_async() == claims


@pytest.mark.parametrize(
    "answer",
    [{"keys": []}, {}, {"keys": None}, {"other": [1]}, "a string", 5, None, []],
    ids=repr,
)
def test_no_matching_key_is_an_invalid_token(keys, answer):
    with pytest.raises(ValueError, match="^The IAM token is invalid.$"):
        A._parse_cloud_pubkey(answer, "k1")


def test_key_selection(keys):
    first, second = keys.jwk(keys.rsa, "k1"), keys.jwk(keys.rsa_other, "k1")
    chosen = A._parse_cloud_pubkey([{"no": "kid"}, first, second, "junk"], "k1")
    assert isinstance(chosen, jwt.PyJWK) and chosen.algorithm_name == "RS256"
    assert chosen.key.public_numbers() == keys.rsa.public_key().public_numbers()  # first in answer order
    # entries for other uses are skipped, so the next entry with the kid counts
    assert A._parse_cloud_pubkey([dict(second, use="enc"), first], "k1").key.public_numbers() == \
        keys.rsa.public_key().public_numbers()
    assert A._parse_cloud_pubkey([{k: v for k, v in first.items() if k != "use"}], "k1")  # "use" is optional
    weak = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    unusable = {
        "elliptic-curve key": keys.jwk(keys.ec, "k1", alg="ES256"),
        "null n": dict(first, n=None),
        "null e": dict(first, e=None),
        "unknown algorithm": dict(first, alg="HS999"),
        "1024-bit RSA": keys.jwk(weak, "k1"),
    }
    for name, key in unusable.items():
        with pytest.raises(ValueError, match="^The IAM token is invalid.$") as info:
            A._parse_cloud_pubkey([key], "k1")
        assert info.value.__context__ is not None, name
    for skipped in (dict(first, use="enc"), dict(first, use=None), dict(first, kid=1)):
        with pytest.raises(ValueError, match="^The IAM token is invalid.$"):
            A._parse_cloud_pubkey([skipped], "k1")


@settings(max_examples=100)
@given(st.text(max_size=150) | st.text(st.characters(codec="ascii"), min_size=60, max_size=70))
def test_an_unknown_kid_is_shown_safely(kid):
    """Whatever the "kid", the reason that names it is one line of printable ASCII, from
    which its first 64 characters read back exactly, and the cut is said."""
    with pytest.raises(ValueError, match="^The IAM token is invalid.$") as info:
        A._parse_cloud_pubkey({"keys": []}, kid)
    reason = str(info.value.__context__)
    prefix = "Unable to find a signing key that matches: "
    assert reason.startswith(prefix) and reason.isascii() and reason.isprintable()
    shown = reason[len(prefix):]
    if len(kid) > 64:
        shown, _, rest = shown.rpartition("... (")
        assert rest == f"{len(kid)} characters)"
    assert json.loads(shown) == kid[:64]


def test_key_identifier_from_the_token(keys):
    assert A._parse_kid_from_access_token(keys.token(kid="abc")) == "abc"
    numeric_kid = ".".join(base64.urlsafe_b64encode(json.dumps(part).encode()).decode().rstrip("=")
                           for part in ({"alg": "RS256", "kid": 7}, {"sub": "x"})) + ".c2ln"
    for token in (keys.token(kid=None), numeric_kid,
                  keys.token(key="a-shared-secret-of-enough-length-32b", alg="HS256"),
                  jwt.encode({"sub": "x"}, None, algorithm="none", headers={"kid": "k1"})):
        with pytest.raises(ValueError, match="^The IAM token is invalid.$") as info:
            A._parse_kid_from_access_token(token)
        assert info.value.__cause__ is None
    with pytest.raises(ValueError, match="^The IAM token is invalid.$"):
        A._parse_kid_from_access_token("not a token")
    for unreadable in ("e30.e30.e30.e30", "bm90IGpzb24.e30.sig", "W10.e30.sig", "é.e30.sig"):
        with pytest.raises(ValueError, match="^The IAM token is invalid.$"):  # segments, JSON, object, ASCII
            A._parse_kid_from_access_token(unreadable)
    with pytest.raises(TypeError, match=r"^Argument 'access_token' has incorrect type \(expected str, got bytes\)$"):
        A._parse_kid_from_access_token(b"x.y.z")


@pytest.mark.asyncio
async def test_token_without_kid_fails_before_any_request(server, keys, recording_async_util, monkeypatch):
    url = server.serve("/keys", {"keys": [keys.jwk(keys.rsa, "k1")]})
    token = keys.token(kid=None)
    with pytest.raises(ValueError, match="^The IAM token is invalid.$"):
        cloud(token, url).validate()
    monkeypatch.setattr(A, "RestAsyncUtil", recording_async_util)
    with pytest.raises(ValueError, match="^The IAM token is invalid.$"):
        await cloud(token, url).validate_async()
    assert server.count("/keys") == 0 and recording_async_util.clients == []


def test_blocking_cache_is_per_url_and_keeps_no_failures(server, keys, monkeypatch):
    url = server.serve("/keys", {"keys": [keys.jwk(keys.rsa, "k1")]})
    first, second = keys.token({"n": 1}), keys.token({"n": 2})
    cloud(first, url).validate()
    cloud(first, url).validate()
    cloud(second, url).validate()  # same URL, another token: the cached key set answers
    assert server.count("/keys") == 1

    failing = server.serve("/down", "gone", status=404, ctype="text/plain")
    for cooldown, expected in ((A.KEY_FAILURE_COOLDOWN, 1), (A.KEY_FAILURE_COOLDOWN, 1), (0, 2)):
        monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", cooldown)
        with pytest.raises(Exception, match="^Failed while getting IAM public keys.$"):
            cloud(first, failing).validate()
        assert server.count("/down") == expected  # not cached; fetched again once the cool-down is over

    with pytest.raises(ValueError, match="^The IAM token is invalid.$"):  # no key with that kid
        cloud(keys.token(kid="other"), url).validate()
    assert server.count("/keys") == 1  # an unknown kid so soon after the fetch refetches nothing


@pytest.mark.asyncio
async def test_async_failures_become_the_generic_error_and_the_client_is_closed(
    server, keys, recording_async_util, monkeypatch
):
    monkeypatch.setattr(A, "RestAsyncUtil", recording_async_util)
    token = keys.token()
    cases = {
        "/status": ("boom", 500, "text/plain", Exception),
        "/notjson": (b"<html>", 200, "application/json", ValueError),
    }
    for path, (body, status, ctype, context) in cases.items():
        url = server.serve(path, body, status=status, ctype=ctype)
        with pytest.raises(Exception, match="^Failed while getting IAM public keys.$") as info:
            await cloud(token, url).validate_async()
        assert type(info.value) is Exception and isinstance(info.value.__context__, context), path
        assert info.value.__cause__ is None
    # a key set without a usable key for the token is the token's failure, not the key service's
    for path, jwks in [("/nomatch", [keys.jwk(keys.rsa, "other")]), ("/ec", [keys.jwk(keys.ec, "k1", alg="ES256")])]:
        url = server.serve(path, {"keys": jwks})
        with pytest.raises(ValueError, match="^The IAM token is invalid.$"):
            await cloud(token, url).validate_async()
    url = server.serve("/keys", {"keys": [keys.jwk(keys.rsa, "k1")]})
    assert (await cloud(token, url).validate_async())["sub"] == "user-1"
    assert recording_async_util.closes == [1] * 5  # after every failure and after the success
    assert all(kw.keys() == {"client_session", "attempts", "ssl_context"} and kw["client_session"] is None
               and kw["attempts"] == 1 for _, kw in recording_async_util.clients)

    with pytest.raises(TypeError, match="Argument 'iam_public_keys_url' has incorrect type"):
        await A.get_cloud_pubkey_async(token, None)


@pytest.mark.asyncio
async def test_async_cache_with_a_callers_session(server, keys, recording_async_util, monkeypatch):
    monkeypatch.setattr(A, "RestAsyncUtil", recording_async_util)
    url = server.serve("/keys", {"keys": [keys.jwk(keys.rsa, "k1")]})
    token = keys.token()
    async with aiohttp.ClientSession() as one, aiohttp.ClientSession() as two:
        await cloud(token, url, client_session=one).validate_async()
        await cloud(token, url, client_session=one).validate_async()
        await cloud(token, url, client_session=two).validate_async()  # another session: the same entry
        assert server.count("/keys") == 1
        # a burst of calls with a cold cache shares one in-flight fetch
        A.get_cloud_pubkey_async.cache_clear()
        tokens = [keys.token({"burst": i}) for i in range(5)]
        results = await asyncio.gather(*(A.get_cloud_pubkey_async(t, url, one) for t in tokens))
        assert len({id(r) for r in results}) == 1 and server.count("/keys") == 2
        assert not one.closed and not two.closed
    # the fetches ran on clients of their own, never on the caller's session, and closed them
    assert recording_async_util.closes == [1, 1]
    assert all(kw["client_session"] is None for _, kw in recording_async_util.clients)


@pytest.mark.asyncio
async def test_decode_checks(server, keys):
    url = server.serve("/keys", {"keys": [keys.jwk(keys.rsa, "k1")]})
    expired = keys.token(expired=True)
    with pytest.raises(jwt.ExpiredSignatureError):
        cloud(expired, url).validate()
    assert cloud(expired, url, verify_exp=False).validate()["sub"] == "user-1"
    assert (await cloud(expired, url, verify_exp=False).validate_async())["sub"] == "user-1"

    hs = keys.token(key="a-shared-secret-of-enough-length-32b", alg="HS256")
    none = jwt.encode({"sub": "x"}, None, algorithm="none", headers={"kid": "k1"})
    for token in (hs, none):
        with pytest.raises(ValueError, match="^The IAM token is invalid.$"):
            cloud(token, url).validate()

    forged = keys.token(key=keys.rsa_other)  # right kid, wrong signer
    with pytest.raises(jwt.InvalidSignatureError):
        cloud(forged, url).validate()
    with pytest.raises(jwt.InvalidAlgorithmError):  # the key declares RS256
        cloud(keys.token(alg="RS512"), url).validate()


@pytest.mark.parametrize("url,accepted", [
    ("https://127.0.0.1:9/keys", True),
    ("http://127.0.0.1:9/keys", True),
    ("http://127.8.9.10:9/keys", True),
    ("http://[::1]:9/keys", True),
    ("http://LOCALHOST:9/keys", True),
    ("http://keys.example:9/keys", False),
    ("http://127.0.0.1@keys.example/keys", False),
    ("http://localhost.keys.example/keys", False),
    ("http://0.0.0.0:9/keys", False),
    ("http://[::ffff:7f00:1]:9/keys", False),
    ("file:///etc/passwd", False),
    ("https:///keys", False),
    ("http://[::1/keys", False),
    ("//127.0.0.1:9/keys", False),
])
def test_key_url_schemes_and_hosts(url, accepted, keys, monkeypatch):
    """https anywhere, plain http only to this machine; decided before any request."""
    monkeypatch.setenv("HTTP_FETCH_DEADLINE", "0.5")
    message = "^Failed while getting IAM public keys.$" if accepted else "^The IAM public keys url is invalid.$"
    for fetch in (lambda: A.get_cloud_pubkey(keys.token(), url), lambda: A.get_qvn_pubkey(url)):
        with pytest.raises(Exception, match=message) as info:
            fetch()
        assert (type(info.value) is Exception) == accepted  # nothing listens on port 9
