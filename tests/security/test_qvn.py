"""On-premises validation: the service credential against the credential file,
JSON Web Tokens against the identity service's one PEM key, fetched over https
from a server whose certificate a private CA made in the test signed."""
import logging
import ssl

import aiohttp
import jwt
import pytest

from tovik_merla_utils.common.security import authenticator as A
from tovik_merla_utils.joblib.utils.constants import SERVICE_ID

pytestmark = pytest.mark.filterwarnings("ignore::async_lru.AlruCacheLoopResetWarning")

SERVICE_RECORD = {
    "name": "internal-service", "email": "internal-service", "sub": "internal-service", "sub_type": SERVICE_ID,
    "iam_id": "internal-service", "account": {"bss": "internal-service"},
}


def qvn(token, url, **kw):
    return A.QVNTokenAuthenticator(access_token=token, iam_public_keys_url=url, **kw)


@pytest.fixture
def server(https_server):
    """The on-premises key service, trusted through QVN_IAM_CA_FILE."""
    return https_server


@pytest.fixture
def key_url(server, keys):
    return server.serve("/auth/key", keys.pem(keys.rsa), ctype="text/plain")


def test_module_constants():
    assert A.INTERNAL_SERVICE == "internal-service"
    assert A.QVNTokenAuthenticator.__doc__ == "Class to authenticate the access token in QVN environment."


@pytest.mark.asyncio
async def test_service_credential(creds_file, server, recording_async_util, monkeypatch):
    monkeypatch.setattr(A, "RestAsyncUtil", recording_async_util)
    token = "vesk-s3cr3t/with any text"
    creds_file.write_text(token)
    unreachable = "http://127.0.0.1:9/unreachable"
    for verify_exp in (True, False, None):
        assert qvn(token, unreachable, verify_exp=verify_exp).validate() == SERVICE_RECORD
    assert await qvn(token, unreachable).validate_async() == SERVICE_RECORD
    assert server.requests == [] and recording_async_util.clients == []  # no request, no retry client

    creds_file.write_text(token + "\n")  # a trailing line break is part of the credential
    with pytest.raises(ValueError, match="^The service access token is invalid.$"):
        qvn(token, unreachable).validate()
    with pytest.raises(ValueError, match="^The service access token is invalid.$"):
        await qvn(token, unreachable).validate_async()

    creds_file.unlink()
    with pytest.raises(FileNotFoundError):
        qvn(token, unreachable).validate()
    with pytest.raises(FileNotFoundError):
        await qvn(token, unreachable).validate_async()

    with pytest.raises(TypeError, match=r"^Argument 'service_creds' has incorrect type \(expected str, got bytes\)$"):
        qvn(token, unreachable)._validate_service_credentials(token.encode())


@pytest.mark.parametrize("token", ["VESK-abc", " vesk-abc", "abc"])
def test_other_tokens_are_never_compared_with_the_file(creds_file, key_url, server, token):
    creds_file.write_text(token)  # even equal to the file's content
    with pytest.raises(ValueError, match="^The IAM token is invalid.$"):
        qvn(token, key_url).validate()
    assert server.requests == []  # not a token: no key is fetched for it


@pytest.mark.asyncio
async def test_token_record(key_url, keys, server):
    claims = {"username": "ann", "email": "a@x", "sub": "s", "uid": "u1", "role": "admin", "aud": "any"}
    token = keys.token(claims)
    record = qvn(token, key_url).validate()
    decoded = jwt.decode(token, options={"verify_signature": False})
    assert record == {"name": "ann", "email": "a@x", "sub": "s", "iam_id": "u1", "account": {"bss": "u1"},
                      "iat": decoded["iat"], "exp": decoded["exp"]}
    assert list(record) == ["name", "email", "sub", "iam_id", "account", "iat", "exp"]
    assert await qvn(token, key_url).validate_async() == record

    bare = jwt.encode({"exp": 4102444800}, keys.rsa, algorithm="RS256")
    assert qvn(bare, key_url).validate() == {"name": None, "email": None, "sub": None, "iam_id": None,
                                              "account": {"bss": None}, "iat": None, "exp": 4102444800}
    es = keys.token({"sub": "ec"}, key=keys.ec, alg="ES256")
    ec_url = server.serve("/auth/ec", keys.pem(keys.ec), ctype="text/plain")
    assert qvn(es, ec_url).validate()["sub"] == "ec"
    with pytest.raises(TypeError, match=r"^Argument 'pubkey' has incorrect type \(expected str, got bytes\)$"):
        qvn(token, key_url)._validate_jwt_token(b"key")


@pytest.mark.asyncio
async def test_decode_checks(key_url, keys):
    expired = keys.token(expired=True)
    with pytest.raises(jwt.ExpiredSignatureError):
        qvn(expired, key_url).validate()
    assert qvn(expired, key_url, verify_exp=False).validate()["sub"] == "user-1"
    with pytest.raises(jwt.ExpiredSignatureError):
        await qvn(expired, key_url).validate_async()
    for token in (keys.token(key="a-shared-secret-of-enough-length-32b", alg="HS256"),
                  jwt.encode({"sub": "x"}, None, algorithm="none")):
        with pytest.raises(ValueError, match="^The IAM token is invalid.$"):  # refused before any fetch
            qvn(token, key_url).validate()
    with pytest.raises(jwt.InvalidSignatureError):
        qvn(keys.token(key=keys.rsa_other), key_url).validate()
    with pytest.raises(jwt.MissingRequiredClaimError):  # a token must expire
        qvn(jwt.encode({"sub": "x"}, keys.rsa, algorithm="RS256"), key_url, verify_exp=False).validate()


def test_blocking_cache_is_per_url_and_keeps_no_failures(server, key_url, keys, monkeypatch):
    qvn(keys.token({"n": 1}), key_url).validate()
    qvn(keys.token({"n": 2}), key_url).validate()
    assert server.count("/auth/key") == 1  # the key does not depend on the token

    down = server.serve("/auth/down", "no", status=503, ctype="text/plain")
    for cooldown, expected in ((A.KEY_FAILURE_COOLDOWN, 1), (A.KEY_FAILURE_COOLDOWN, 1), (0, 2)):
        monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", cooldown)
        with pytest.raises(Exception, match="^Failed while getting IAM public keys.$"):
            qvn(keys.token(), down).validate()
        assert server.count("/auth/down") == expected  # not cached; fetched again once the cool-down is over

    bad = server.serve("/auth/bad", b"\xff\xfe", ctype="text/plain")
    with pytest.raises(Exception, match="^Failed while getting IAM public keys.$") as info:
        qvn(keys.token(), bad).validate()
    context = info.value.__context__  # the decoding error's message, not the body it held
    assert type(context) is ValueError and "can't decode" in str(context)


@pytest.mark.asyncio
async def test_async_fetch(server, key_url, keys, recording_async_util, monkeypatch):
    monkeypatch.setattr(A, "RestAsyncUtil", recording_async_util)
    token = keys.token()
    async with aiohttp.ClientSession() as one, aiohttp.ClientSession() as two:
        await qvn(token, key_url, client_session=one).validate_async()
        await qvn(keys.token({"n": 2}), key_url, client_session=one).validate_async()
        assert server.count("/auth/key") == 1
        await qvn(token, key_url, client_session=two).validate_async()  # the key is cached per URL
        qvn(token, key_url).validate()  # for the blocking path as well
        assert server.count("/auth/key") == 1
        assert not one.closed and not two.closed
    assert recording_async_util.closes == [1]  # a client of its own, never the caller's session

    for path, body, status, context in [("/auth/gone", "x", 404, Exception),
                                        ("/auth/bin", b"\xff", 200, ValueError)]:
        url = server.serve(path, body, status=status, ctype="text/plain")
        with pytest.raises(Exception, match="^Failed while getting IAM public keys.$") as info:
            await qvn(token, url).validate_async()
        assert isinstance(info.value.__context__, context)
    assert recording_async_util.closes == [1, 1, 1]
    with pytest.raises(TypeError, match="Argument 'iam_public_keys_url' has incorrect type"):
        await qvn(token, 5).validate_async()


@pytest.mark.asyncio
async def test_certificate_verification(tls_server, server, keys, monkeypatch, caplog):
    token = keys.token()
    monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", 0)  # each path and setting is tried at once
    # a self-signed certificate is not trusted: nothing is fetched over the failed handshake
    untrusted = tls_server.serve("/auth/key", keys.pem(keys.rsa), ctype="text/plain")
    with pytest.raises(Exception, match="^Failed while getting IAM public keys.$") as info:
        qvn(token, untrusted).validate()
    assert isinstance(info.value.__context__, ConnectionError)
    assert isinstance(info.value.__context__.__context__, ssl.SSLCertVerificationError)
    with pytest.raises(Exception, match="^Failed while getting IAM public keys.$") as info:
        await qvn(token, untrusted).validate_async()
    assert isinstance(info.value.__context__.__context__, ssl.SSLCertVerificationError)
    assert tls_server.requests == []

    # only the explicit setting switches verification off, with one warning per process
    monkeypatch.setenv("QVN_IAM_VERIFY_SSL", "flase")  # not a boolean: verification stays on
    with pytest.raises(Exception, match="^Failed while getting IAM public keys.$"):
        qvn(token, untrusted).validate()
    monkeypatch.setenv("QVN_IAM_VERIFY_SSL", "false")
    with caplog.at_level(logging.WARNING, logger=A.__name__):
        assert qvn(token, untrusted).validate()["sub"] == "user-1"
        A.get_qvn_pubkey.cache_clear()
        assert (await qvn(token, untrusted).validate_async())["sub"] == "user-1"
    warnings = [r for r in caplog.records if r.name == A.__name__]
    assert len(warnings) == 1 and "switched off" in warnings[0].getMessage()
    assert tls_server.count("/auth/key") == 2
