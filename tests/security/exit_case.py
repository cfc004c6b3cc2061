"""One process that exits while the key fetch is under way, run by test_fetch_thread.py
in a fresh interpreter: `python exit_case.py CASE SECONDS KEYFILE`.

CASE is how the process ends; SECONDS when, counted from the validation's start
or from the key service's receipt of the request; KEYFILE a PEM private key
made by the test. Exit status 0 is the only good outcome."""
import asyncio
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import jwt  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

from loopback import Server  # noqa: E402

case, seconds, keyfile = sys.argv[1], float(sys.argv[2]), sys.argv[3]
with open(keyfile, "rb") as f:
    private = serialization.load_pem_private_key(f.read(), None)
jwk = jwt.algorithms.RSAAlgorithm.to_jwk(private.public_key(), as_dict=True)
big = case.startswith("1 MiB") or case == "SIGTERM handler"  # the fetch thread busy reading keys
entries = [dict(jwk, kid=f"k{i}", alg="RS256", use="sig") for i in range(2200 if big else 1)]
server = Server()
exit_now = threading.Event()


def on_request(handler):
    if case == "SIGTERM handler":
        threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGTERM)).start()
    elif big:
        threading.Timer(seconds, exit_now.set).start()
    body = json.dumps({"keys": entries}).encode()
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


os.environ["CLOUD_IAM_PUBLIC_KEYS_URL"] = server.answer("/keys", on_request)
os.environ["HTTP_FETCH_DEADLINE"] = "60"  # no deadline ends a fetch here, however loaded: the exit does
from tovik_merla_utils.common.security.authenticator import Authenticator  # noqa: E402

header = "Bearer " + jwt.encode({"sub": "u", "exp": int(time.time()) + 600}, private, algorithm="RS256",
                                headers={"kid": "k0"})


# The fetch's caller keeps the documented error it may get at exit ("The
# interpreter is exiting." as its context): an uncaught one would be printed by
# its thread as the interpreter finalizes, holding stderr's buffer then (a fatal
# error where stderr is buffered).
def blocking():
    try:
        Authenticator(header).authenticate()
    except Exception:
        pass


def asynchronous():
    try:
        asyncio.run(Authenticator(header).authenticate_async())
    except Exception:
        pass


if case == "plain asyncio.run":
    assert asyncio.run(Authenticator(header).authenticate_async())["sub"] == "u"
elif case == "SIGTERM handler":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    blocking()
else:
    target = asynchronous if case.endswith("async") else blocking
    threading.Thread(target=target, daemon=True).start()
    if big:
        exit_now.wait(30)
    else:  # counted from the start of the process's first fetch
        exit_now.wait(seconds)
