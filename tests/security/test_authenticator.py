"""The authenticator facade: header parsing, platform choice from the
environment, error mapping, and end-to-end authentication on both platforms."""
import asyncio
import inspect
import logging

import aiohttp
import jwt
import pytest

from tovik_merla_utils.common.security import authenticator as A
from tovik_merla_utils.common.security.authenticator import Authenticator

pytestmark = pytest.mark.filterwarnings("ignore::async_lru.AlruCacheLoopResetWarning")


@pytest.fixture
def cloud_env(server, keys, monkeypatch):
    url = server.serve("/identity/keys", {"keys": [keys.jwk(keys.rsa, "k1")]})
    monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", url)
    return url


@pytest.fixture
def qvn_env(https_server, keys, monkeypatch, creds_file):
    url = https_server.serve("/auth/key", keys.pem(keys.rsa), ctype="text/plain")
    monkeypatch.setenv("ENABLE_QVN", "true")
    monkeypatch.setenv("QVN_IAM_PUBLIC_KEYS_URL", url)
    return url


@pytest.mark.parametrize(
    "header,token",
    [
        ("Bearer tok", "tok"),
        ("bearer tok", "tok"),
        ("  Bearer    tok  ", "tok"),
        ("\tbearer\ttok", "tok"),
        ("Bearer Bearer tok", "Bearer tok"),
        ("Bearer", ""),
        ("Bearer   ", ""),
        ("Bearer tok\nnext line", "tok"),
    ],
)
def test_header_values(cloud_env, header, token):
    assert Authenticator(header).access_token == token


# the scheme word counts only at the start of the value, as a word of its own
@pytest.mark.parametrize("header", [None, "", "BEARER tok", "tok", "Basic abc", "Basic x bearer y", "|earer tok",
                                    "Authorization: Bearer tok", "first line\nBearer tok", "Bearertok"])
def test_headers_refused_before_the_environment_is_asked(header):
    # no URL is configured: asking the environment would fail with the URL message
    with pytest.raises(ValueError, match="^The IAM token is invalid.$"):
        Authenticator(header)


def test_construction(cloud_env, qvn_env, monkeypatch):
    with pytest.raises(TypeError):  # the regular-expression search's own error
        Authenticator(b"Bearer tok")
    a = Authenticator("Bearer tok")
    assert (a.is_qvn, a.iam_public_keys_url, a.verify_exp, a._client_session) == (True, qvn_env, True, None)
    assert a._Authenticator__access_token == "tok" and a._Authenticator__iam_public_keys_url == qvn_env
    assert list(vars(a)) == ["_Authenticator__access_token", "is_qvn", "_Authenticator__iam_public_keys_url",
                             "verify_exp", "_client_session"]
    monkeypatch.setenv("ENABLE_QVN", "no")
    assert Authenticator("Bearer t", False).iam_public_keys_url == cloud_env
    monkeypatch.delenv("CLOUD_IAM_PUBLIC_KEYS_URL")
    with pytest.raises(ValueError, match="^The IAM public keys url is invalid.$"):
        Authenticator("Bearer t")

    # a failed assignment keeps the previous value
    for prop, bad, message in [("access_token", "nothing", "The IAM token is invalid."),
                               ("iam_public_keys_url", "", "The IAM public keys url is invalid.")]:
        before = getattr(a, prop)
        with pytest.raises(ValueError, match=message):
            setattr(a, prop, bad)
        assert getattr(a, prop) == before
    a.access_token = "bearer new"
    assert a.access_token == "new"
    assert str(inspect.signature(Authenticator.__init__)) == (
        "(self, bearer_token, verify_exp: 'bool' = True, client_session: 'ClientSession | None' = None)")
    assert Authenticator.__doc__ == "Class to authenticate the user token."
    assert asyncio.iscoroutinefunction(Authenticator.authenticate_async)
    assert inspect.iscoroutinefunction(a.authenticate_async)


@pytest.mark.asyncio
async def test_end_to_end_on_the_cloud(cloud_env, keys):
    claims = {"sub": "user-1", "iam_id": "iam-x", "scope": "a b"}
    token = keys.token(claims)
    a = Authenticator("Bearer " + token)
    assert isinstance(a._get_authenticator(), A.CloudTokenAuthenticator)
    expected = jwt.decode(token, options={"verify_signature": False})
    assert a.authenticate() == expected
    async with aiohttp.ClientSession() as session:
        b = Authenticator("Bearer " + token, client_session=session)
        assert await b.authenticate_async() == expected
        assert not session.closed


@pytest.mark.asyncio
async def test_end_to_end_on_premises(qvn_env, keys, creds_file):
    creds_file.write_text("vesk-abc")
    assert Authenticator("Bearer vesk-abc").authenticate()["sub_type"] == A.SERVICE_ID
    token = keys.token({"username": "ann", "uid": "u1"})
    a = Authenticator("Bearer " + token)
    assert isinstance(a._get_authenticator(), A.QVNTokenAuthenticator)
    assert a.authenticate()["account"] == {"bss": "u1"}
    assert (await a.authenticate_async())["name"] == "ann"


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", ["blocking", "async"])
async def test_error_mapping(cloud_env, keys, server, mode):
    async def run(header, url=None):
        a = Authenticator(header)
        if url:
            a.iam_public_keys_url = url
        return a.authenticate() if mode == "blocking" else await a.authenticate_async()

    invalid = "The IAM token is invalid."
    cases = [
        (keys.token(expired=True), None, ValueError, "The IAM Token expired.", jwt.ExpiredSignatureError),
        (keys.token(key="a-shared-secret-of-enough-length-32b", alg="HS256"), None, ValueError, invalid, None),
        (keys.token(kid=None), None, ValueError, invalid, None),
        (keys.token(key=keys.rsa_other), None, ValueError, invalid, jwt.InvalidSignatureError),
        (keys.token({"x": 1}), server.url("/missing"), Exception, "Failed while getting IAM public keys.", None),
    ]
    for token, url, error, message, context in cases:
        with pytest.raises(error) as info:
            await run("Bearer " + token, url)
        assert str(info.value) == message
        if context:
            assert isinstance(info.value.__context__, context) and info.value.__cause__ is None

    # a type error anywhere in validation becomes an invalid token
    a = Authenticator("Bearer x")
    a._Authenticator__access_token = 42
    with pytest.raises(ValueError, match="^The IAM token is invalid.$") as info:
        a.authenticate() if mode == "blocking" else await a.authenticate_async()
    assert isinstance(info.value.__context__, TypeError)


HOSTILE_KID = 'k1"\n[ERROR] forged line \u202e' + "x" * 200


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", ["blocking", "async"])
async def test_an_invalid_token_tells_why(cloud_env, keys, mode, caplog):
    """Each reason for "The IAM token is invalid." is the error's context and a debug log
    line, showing the token's "kid" (escaped, cut short) and nothing else of it."""
    secret = {"sub": "user-1", "note": "s3cr3t-claim"}
    cases = [
        ("Token " + keys.token(secret), 'The authorization header value does not begin with "Bearer ".'),
        ("Bearer not-a-token", "The token is not a JSON Web Token: 3 dot-separated segments expected, 1 found."),
        ("Bearer e30.e30.e30.e30", "The token is not a JSON Web Token: 3 dot-separated segments expected, 4 found."),
        ("Bearer bm90IGpzb24.e30.sig", "The token is not a JSON Web Token: its header is not base64url-encoded JSON."),
        ("Bearer " + keys.token(secret, kid=None), 'The token\'s header has no "kid".'),
        ("Bearer " + keys.token(secret, kid="nobody"), 'Unable to find a signing key that matches: "nobody"'),
        ("Bearer " + keys.token(secret, kid=HOSTILE_KID),
         'Unable to find a signing key that matches: "k1\\"\\n[ERROR] forged line \\u202e' + "x" * 39
         + '"... (225 characters)'),
        ("Bearer " + keys.token(secret, key="a-shared-secret-of-enough-length-32b", alg="HS256"),
         'The algorithm "HS256" is not allowed.'),
    ]
    for header, reason in cases:
        caplog.clear()
        with caplog.at_level(logging.DEBUG, logger=A.__name__), pytest.raises(ValueError) as info:
            a = Authenticator(header)
            a.authenticate() if mode == "blocking" else await a.authenticate_async()
        assert str(info.value) == "The IAM token is invalid." and info.value.__cause__ is None
        assert type(info.value.__context__) is ValueError and str(info.value.__context__) == reason, header
        assert info.value.__context__.__context__ is None
        lines = [r.getMessage() for r in caplog.records if r.name == A.__name__]
        assert lines == ["The IAM token is invalid: " + reason]
        assert "\n" not in lines[0] and "s3cr3t" not in lines[0]


@pytest.mark.asyncio
async def test_unawaited_authenticate_async_does_nothing(cloud_env, keys, server, monkeypatch):
    built = []

    class Counting(A.CloudTokenAuthenticator):
        def __init__(self, **kw):
            built.append(kw)
            super().__init__(**kw)

    monkeypatch.setattr(A, "CloudTokenAuthenticator", Counting)
    a = Authenticator("Bearer " + keys.token())
    coro = a.authenticate_async()
    coro.close()
    assert built == [] and server.requests == []
    await a.authenticate_async()
    assert list(built[0]) == ["access_token", "iam_public_keys_url", "verify_exp", "client_session"]


def test_declared_types_show_in_signatures():
    from tovik_merla_utils.common.security.rasmor import TaskCredentialsClient

    session = "client_session: 'ClientSession | None' = None"
    validator = f"(self, access_token, iam_public_keys_url, verify_exp: 'bool' = True, {session})"
    for function, text in [
        (A.CloudTokenAuthenticator.__init__, validator),
        (A.QVNTokenAuthenticator.__init__, validator),
        (A._parse_kid_from_access_token, "(access_token: 'str')"),
        (A.get_cloud_pubkey_async, f"(access_token: 'str', iam_public_keys_url: 'str', {session})"),
        (A.get_qvn_pubkey_async, f"(iam_public_keys_url: 'str', {session})"),
        (TaskCredentialsClient.__init__, f"(self, bearer_token, account_id, iam_id, {session})"),
        (A.get_cloud_pubkey, "(access_token, iam_public_keys_url)"),  # nothing declared, nothing shown
    ]:
        assert str(inspect.signature(function)) == text, function
    assert inspect.signature(A.get_qvn_pubkey_async).parameters["client_session"].annotation == "ClientSession | None"
