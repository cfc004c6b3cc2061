"""The per-URL key cache (key_cache.hpp) through the module's key fetchers, on
the blocking and the asynchronous path: lifespan, failure cool-down shared by
both paths, and the grace period of expired keys. Single flight and the
refetch cool-downs are exercised through the facade in test_attacks.py."""
import logging
import re

import pytest

from tovik_merla_utils.common.security import authenticator as A

FAILED = "^Failed while getting IAM public keys.$"


async def get_key(path, mode, keys, url):
    """The cached value for `url`: the cloud key of kid k1 or the on-premises PEM text."""
    if path == "cloud":
        token = keys.token()
        return A.get_cloud_pubkey(token, url) if mode == "blocking" else await A.get_cloud_pubkey_async(token, url)
    return A.get_qvn_pubkey(url) if mode == "blocking" else await A.get_qvn_pubkey_async(url)


def serve_keys(path, server, keys, key=None, status=200):
    key = key or keys.rsa
    if path == "cloud":
        return server.serve("/keys", {"keys": [keys.jwk(key, "k1")]}, status=status)
    return server.serve("/keys", keys.pem(key), status=status, ctype="text/plain")


PATHS = [("cloud", "blocking"), ("cloud", "async"), ("on-premises", "blocking"), ("on-premises", "async")]


@pytest.mark.asyncio
@pytest.mark.parametrize("path,mode", PATHS)
async def test_lifespan(path, mode, server, keys, monkeypatch):
    url = serve_keys(path, server, keys)
    first = await get_key(path, mode, keys, url)
    assert await get_key(path, mode, keys, url) is first
    assert server.count("/keys") == 1
    monkeypatch.setattr(A, "KEY_CACHE_TTL", 0)  # every entry has expired ...
    monkeypatch.setattr(A, "KEY_GRACE_PERIOD", 0)  # ... and serves no more while it is replaced
    for expected in (2, 3):
        assert await get_key(path, mode, keys, url) is not first
        assert server.count("/keys") == expected


@pytest.mark.asyncio
@pytest.mark.parametrize("path,mode", PATHS)
async def test_failure_cool_down_is_shared_by_both_paths(path, mode, server, keys, monkeypatch):
    url = serve_keys(path, server, keys, status=503)
    other = "async" if mode == "blocking" else "blocking"
    raised = []
    for m in (mode, other, mode):
        with pytest.raises(Exception, match=FAILED) as info:
            await get_key(path, m, keys, url)
        raised.append(info.value)
    assert server.count("/keys") == 1
    # each caller gets an error of its own, with the first failure's reason as context
    assert len({id(e) for e in raised}) == 3
    assert all(str(e.__context__) == "The key service answered 503 Service Unavailable." for e in raised)

    serve_keys(path, server, keys)  # the service recovers; its URL waits out the cool-down
    with pytest.raises(Exception, match=FAILED):
        await get_key(path, other, keys, url)
    monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", 0)
    await get_key(path, mode, keys, url)
    await get_key(path, other, keys, url)
    assert server.count("/keys") == 2


@pytest.mark.asyncio
@pytest.mark.parametrize("path,mode", PATHS)
async def test_grace_period_is_bounded(path, mode, server, keys, monkeypatch, caplog):
    url = serve_keys(path, server, keys)
    kept = await get_key(path, mode, keys, url)
    serve_keys(path, server, keys, status=503)
    monkeypatch.setattr(A, "KEY_CACHE_TTL", 0)
    monkeypatch.setattr(A, "KEY_FAILURE_COOLDOWN", 0)  # every call tries the service again
    with caplog.at_level(logging.WARNING, logger=A.__name__):
        for _ in range(2):  # answered at once, each time with one refetch in the background
            assert await get_key(path, mode, keys, url) is kept
            assert A._key_fetches.wait_idle(5)
    warnings = [r.getMessage() for r in caplog.records if r.name == A.__name__]
    left = [int(re.search(r"stay in use for at most (\d+) s more", w).group(1)) for w in warnings]
    assert len(left) == 2 and all(3540 <= s <= 3600 for s in left), warnings  # the grace period, less its use
    assert server.count("/keys") == 3  # one warning line per failed refetch

    monkeypatch.setattr(A, "KEY_GRACE_PERIOD", 0)
    with pytest.raises(Exception, match=FAILED):
        await get_key(path, mode, keys, url)

    serve_keys(path, server, keys, key=keys.rsa_other)  # back, with a new key
    assert await get_key(path, mode, keys, url) != kept
    assert server.count("/keys") == 5

