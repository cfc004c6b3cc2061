"""Cost of the C++ coroutine layer: validating a token asynchronously with warm
key caches, through the C++ `CloudTokenAuthenticator.validate_async` and
through the same steps written as a Python `async def`, in the same run; and
the floor: the bare signature and claims check (`jwt.decode` with the cached
key) that every validation has to pay.

    .venv/bin/python benchmarks/authenticate_async.py [rounds]

The three run in turn, in batches of BATCH calls, `rounds` batches each; each
figure is the median batch (and the fastest, which a loaded machine disturbs
least), so a burst of load elsewhere moves all three alike or none.
"""
import asyncio
import json
import statistics
import sys
import time

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa

from key_server import serve
from tovik_merla_utils.common.security import authenticator as A


async def python_validate_async(v):
    """The same steps as the C++ coroutine, as plain Python."""
    pubkey = await A.get_cloud_pubkey_async(v.access_token, v.iam_public_keys_url, v._client_session)
    return v._jwt_decode(pubkey)


BATCH = 100


async def measure(fn, validators, rounds):
    start = time.perf_counter()
    for _ in range(rounds):
        for v in validators:
            await fn(v)
    return (time.perf_counter() - start) / (rounds * len(validators))


async def interleaved(contenders, validators, rounds):
    """Per contender: (median, fastest) seconds per call over `rounds` batches run in turn."""
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            times[name].append(await measure(fn, validators, BATCH))
    return {name: (statistics.median(t), min(t)) for name, t in times.items()}


async def main(rounds):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    jwk = jwt.algorithms.RSAAlgorithm.to_jwk(key.public_key(), as_dict=True)
    jwk.update(kid="k1", alg="RS256")
    httpd, url = serve(json.dumps({"keys": [jwk]}).encode())
    token = jwt.encode({"sub": "u", "exp": int(time.time()) + 3600}, key, algorithm="RS256", headers={"kid": "k1"})
    validators = [A.CloudTokenAuthenticator(access_token=token, iam_public_keys_url=url)]
    await validators[0].validate_async()  # warm the cache

    cxx = lambda v: v.validate_async()  # noqa: E731
    cached_key = await A.get_cloud_pubkey_async(token, url)
    options = {"verify_iat": False, "verify_exp": True, "verify_aud": False, "require": ["exp"]}

    async def floor(v):
        return jwt.decode(v.access_token, key=cached_key, algorithms=A.ALL_ASYMMETRIC_ALGORITHMS, options=options)

    await measure(cxx, validators, 500)  # warm up
    await measure(python_validate_async, validators, 500)
    await measure(floor, validators, 500)
    t = await interleaved({"cxx": cxx, "py": python_validate_async, "floor": floor}, validators, rounds)
    httpd.shutdown()
    for label, i in (("median batch", 0), ("fastest batch", 1)):
        t_cxx, t_py, t_floor = t["cxx"][i], t["py"][i], t["floor"][i]
        print(f"{label}:")
        print(f"  validate_async, warm cache, C++ coroutine : {t_cxx * 1e6:8.1f} us/call")
        print(f"  same steps as a Python async def        : {t_py * 1e6:8.1f} us/call")
        print(f"  floor: jwt.decode with the cached key    : {t_floor * 1e6:8.1f} us/call")
        print(f"  ratio C++ / Python                       : {t_cxx / t_py:8.2f}")
        print(f"  ratio C++ / floor                        : {t_cxx / t_floor:8.2f}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 60))
