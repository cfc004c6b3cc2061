"""Cost of an SSL_CERT_DIR folder to a key fetch: the trust-store work of one
fetch (the two `rest_util.tls_context()` calls it makes: its own context and its
HTTP session's) and a whole cold key fetch from a server on 127.0.0.1, with a
folder of 1,000 and of 10,000 entries (half of them hash links, as in a system
folder), against
- the straightforward version: the folder listed at each call (what the module
  does with CERT_DIR_RELIST = 0);
- no folder at all (SSL_CERT_DIR unset);
- the floor: one bare pass of os.scandir over the same folder, names only,
  which any version that lists the folder at each fetch pays at least.
Then a burst: BURST cold key URLs at once, asynchronously, with the larger
folder and without one: seconds until all are answered, and how many failed.
Last, a folder of STALL_SIZE entries, due for a listing at each fetch: the fetch
loop's longest stall during a cold key fetch (the listing runs in a thread of
its own), against the straightforward version, the listing on the loop's own
thread, which holds it for one whole `tls_context()` call; the floor is the
loop's longest stall during a cold fetch without any folder.

    .venv/bin/python benchmarks/cert_dir_fetch.py [rounds]

SSL_CERT_FILE names an empty file during the run, so that what a CA bundle costs
(read and hashed at each call) does not hide what the folder costs.

The contenders run in turn, in batches, `rounds` batches each; each figure is
the median batch, so a burst of load elsewhere moves all of them alike or none.
"""
import asyncio
import json
import os
import statistics
import sys
import tempfile
import threading
import time

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa

from key_server import serve
from tovik_merla_utils.common.security import authenticator as A
from tovik_merla_utils.joblib.utils import rest_util

SIZES = (1_000, 10_000)
BURST = 1_100
STALL_SIZE = 100_000


def burst(token, url):
    """Seconds until BURST cold key URLs are all answered, and how many failed."""
    async def run():
        return await asyncio.gather(*(A.get_cloud_pubkey_async(token, f"{url}?n={i}") for i in range(BURST)),
                                    return_exceptions=True)
    A.get_cloud_pubkey.cache_clear()
    start = time.perf_counter()
    answers = asyncio.run(run())
    return time.perf_counter() - start, sum(isinstance(a, BaseException) for a in answers)


def loop_stall(token, url):
    """The fetch loop's longest stall, in seconds, while a cold key fetch runs: a ticker
    on the loop notes every gap between its turns."""
    gaps, stop = [], threading.Event()

    async def ticker():
        last = time.perf_counter()
        while not stop.is_set():
            await asyncio.sleep(0.0005)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now
    ticking = A._key_fetches.submit(ticker())
    time.sleep(0.05)
    A.get_cloud_pubkey.cache_clear()
    A.get_cloud_pubkey(token, url)
    stop.set()
    ticking.result(10)
    return max(gaps)


def make_folder(root, entries):
    """`entries` entries: certificate-like files and hash links to them."""
    folder = os.path.join(root, f"certs-{entries}")
    os.mkdir(folder)
    for i in range(entries // 2):
        name = f"ca-{i}.pem"
        with open(os.path.join(folder, name), "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n")
        os.symlink(name, os.path.join(folder, f"{i:08x}.0"))
    return folder


def per_call(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def interleaved(contenders, rounds):
    """Per contender: median seconds per call over `rounds` batches run in turn."""
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, (setup, fn, calls) in contenders.items():
            setup()
            times[name].append(per_call(fn, calls))
    return {name: statistics.median(t) for name, t in times.items()}


def main(rounds):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    jwk = jwt.algorithms.RSAAlgorithm.to_jwk(key.public_key(), as_dict=True)
    jwk.update(kid="k1", alg="RS256")
    httpd, url = serve(json.dumps({"keys": [jwk]}).encode())
    token = jwt.encode({"sub": "u", "exp": int(time.time()) + 3600}, key, algorithm="RS256", headers={"kid": "k1"})
    shipped_relist = rest_util.CERT_DIR_RELIST

    def trust_store_of_a_fetch():
        rest_util.tls_context()
        rest_util.tls_context()

    def cold_fetch():
        A.get_cloud_pubkey.cache_clear()
        A.get_cloud_pubkey(token, url)

    with tempfile.TemporaryDirectory() as root:
        empty = os.path.join(root, "empty.pem")
        open(empty, "w").close()
        os.environ["SSL_CERT_FILE"] = empty
        for entries in SIZES:
            folder = make_folder(root, entries)

            def with_folder(relist):
                def setup():
                    os.environ["SSL_CERT_DIR"] = folder
                    rest_util.CERT_DIR_RELIST = relist
                return setup

            def without_folder():
                os.environ.pop("SSL_CERT_DIR", None)
                rest_util.CERT_DIR_RELIST = shipped_relist

            def floor():
                with os.scandir(folder) as listing:
                    for _ in listing:
                        pass
            cheap = 200
            costly = max(2, 20_000 // entries)
            t = interleaved({
                "store": (with_folder(shipped_relist), trust_store_of_a_fetch, cheap),
                "store, listed each call": (with_folder(0), trust_store_of_a_fetch, costly),
                "store, no folder": (without_folder, trust_store_of_a_fetch, cheap),
                "floor": (without_folder, floor, costly),
                "fetch": (with_folder(shipped_relist), cold_fetch, 40),
                "fetch, listed each call": (with_folder(0), cold_fetch, costly),
                "fetch, no folder": (without_folder, cold_fetch, 40),
            }, rounds)
            os.environ.pop("SSL_CERT_DIR", None)
            rest_util.CERT_DIR_RELIST = shipped_relist
            print(f"{entries} entries in the folder (median batch):")
            print(f"  trust store of a fetch, as shipped       : {t['store'] * 1e6:10.1f} us")
            print(f"  same, the folder listed at each call     : {t['store, listed each call'] * 1e6:10.1f} us")
            print(f"  same, no folder                          : {t['store, no folder'] * 1e6:10.1f} us")
            print(f"  floor: one bare os.scandir pass          : {t['floor'] * 1e6:10.1f} us")
            print(f"  cold key fetch, as shipped               : {t['fetch'] * 1e6:10.1f} us")
            print(f"  same, the folder listed at each call     : {t['fetch, listed each call'] * 1e6:10.1f} us")
            print(f"  same, no folder                          : {t['fetch, no folder'] * 1e6:10.1f} us")
            print(f"  ratio store: shipped / listed each call  : {t['store'] / t['store, listed each call']:10.3g}")
            print(f"  ratio store: shipped / floor             : {t['store'] / t['floor']:10.3g}")
            print(f"  ratio store: shipped / no folder         : {t['store'] / t['store, no folder']:10.3g}")
            print(f"  ratio fetch: shipped / listed each call  : {t['fetch'] / t['fetch, listed each call']:10.3g}")
            print(f"  ratio fetch: shipped / no folder         : {t['fetch'] / t['fetch, no folder']:10.3g}")
            if entries == SIZES[-1]:
                for label, setup in (("with the folder", with_folder(shipped_relist)), ("no folder", without_folder)):
                    setup()
                    seconds, failed = burst(token, url)
                    print(f"  burst of {BURST} cold key URLs, {label:15}: {seconds:8.2f} s, {failed} failed")
                os.environ.pop("SSL_CERT_DIR", None)
        folder = make_folder(root, STALL_SIZE)
        stalls, straight, floors = [], [], []
        for _ in range(max(3, rounds // 5)):
            os.environ["SSL_CERT_DIR"] = folder
            rest_util.CERT_DIR_RELIST = 0  # every fetch lists the folder
            stalls.append(loop_stall(token, url))
            straight.append(per_call(rest_util.tls_context, 1))  # what a listing on the loop would hold it
            os.environ.pop("SSL_CERT_DIR", None)
            rest_util.CERT_DIR_RELIST = shipped_relist
            floors.append(loop_stall(token, url))
        stall, straight, floor = (statistics.median(t) for t in (stalls, straight, floors))
        print(f"{STALL_SIZE} entries in the folder, listed at each fetch (median of {len(stalls)}):")
        print(f"  fetch loop's longest stall, as shipped   : {stall * 1e3:10.1f} ms")
        print(f"  same, the listing on the loop's thread   : {straight * 1e3:10.1f} ms")
        print(f"  floor: the longest stall, no folder      : {floor * 1e3:10.1f} ms")
        print(f"  ratio: shipped / listing on the loop     : {stall / straight:10.3g}")
        print(f"  ratio: shipped / floor                   : {stall / floor:10.3g}")
    httpd.shutdown()


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 15)
