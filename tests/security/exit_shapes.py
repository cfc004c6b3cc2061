"""One process that ends while threads are inside the authenticator, run by
test_fetch_thread.py in a fresh interpreter: `python exit_shapes.py SHAPE MODE RUN KEYFILE`.

SHAPE is what the threads do when the main thread finishes:
  refetch   daemon threads validate in a loop while the keys are refetched at
            their lifespan (which is 0: every validation starts a refetch);
  flights   100 daemon threads each wait for a key URL of its own, which the
            service answers after 8 s, beside four busy application threads;
  cold      1,100 key URLs, none fetched yet, asked for at once (a daemon thread
            per 11 URLs, or one event loop for all); the script ends as the
            first requests reach the service;
  listing   a key fetch lists a CA folder (SSL_CERT_DIR) of many entries (in a
            thread of its own, which the fetch thread awaits),
            beside four busy application threads, when the script ends;
  filter    a logging filter on the grace warning (logged on the fetch thread)
            returns as the interpreter exits;
  at exit   an atexit handler registered before the import validates while the
            flight of its URL is in progress; it prints how long it waited;
  waiter    the same, but the handler joins a daemon thread that was already waiting
            for that flight (blocking, or on an event loop of its own: MODE), and
            prints that thread's outcome;
  exit wait the fetch thread does not end at exit; the script prints "held" once it
            is held, and the test measures how long exit takes from there;
  fork      the main thread forks inside `with cloud_pubkey_cache_lock:` while daemon
            threads validate; the child leaves the `with`, validates and exits (its
            status is the script's).
MODE is "blocking" or "async": how the threads validate. RUN varies when the
main thread finishes. Exit status 0 is the only good outcome."""
import asyncio
import atexit
import json
import logging
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import jwt  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

from loopback import Server  # noqa: E402

shape, mode, run, keyfile = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
with open(keyfile, "rb") as f:
    private = serialization.load_pem_private_key(f.read(), None)
jwk = dict(jwt.algorithms.RSAAlgorithm.to_jwk(private.public_key(), as_dict=True), kid="k1", alg="RS256", use="sig")
body = json.dumps({"keys": [jwk]}).encode()
token = jwt.encode({"sub": "u", "exp": int(time.time()) + 600}, private, algorithm="RS256", headers={"kid": "k1"})
header = "Bearer " + token
server = Server()
requests = threading.Semaphore(0)  # one release per request the service received
failing = threading.Event()
slow = threading.Event()


def keys(handler):
    requests.release()
    if slow.is_set():
        server.release.wait(8)
    if failing.is_set():
        handler.send_response(500)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        return
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def served(count, timeout=60):
    """Waits until the service has seen `count` more requests; on a machine too loaded
    for that, the process ends all the same (an exit as good as any other)."""
    for _ in range(count):
        if not requests.acquire(timeout=timeout):
            return


def daemon(target, *args):
    threading.Thread(target=target, args=args, daemon=True).start()


def busy():
    while True:
        sum(range(1000))


# A validation on a thread of the script's own answers, or gets the documented
# error (at exit too: "The interpreter is exiting." as its context), which the
# thread keeps: an uncaught one would be printed by the thread as the interpreter
# finalizes, holding stderr's buffer then (a fatal error where stderr is buffered).
def validation():
    try:
        A.Authenticator(header).authenticate()
        return "answered"
    except Exception as exc:
        return f"{type(exc).__name__}: {exc}"


async def validation_async():
    try:
        await A.Authenticator(header).authenticate_async()
        return "answered"
    except Exception as exc:
        return f"{type(exc).__name__}: {exc}"


if shape in ("at exit", "waiter"):  # registered before the import: runs after the module's exit hook
    def last_handler():
        started = time.monotonic()
        if shape == "at exit":
            outcome = validation()
        else:
            waiter.join()
            outcome = waiter.outcome
        print(outcome, round(time.monotonic() - started, 3))
    atexit.register(last_handler)

os.environ["CLOUD_IAM_PUBLIC_KEYS_URL"] = server.answer("/keys", keys)
os.environ["HTTP_FETCH_DEADLINE"] = "10"
from tovik_merla_utils.common.security import authenticator as A  # noqa: E402


def warm():
    """Fills the key cache. On a machine too loaded for the fetch to end within its
    deadline the run goes on without it: the exit that follows is as good as any."""
    try:
        A.Authenticator(header).authenticate()
    except Exception:
        pass


if shape == "refetch":
    warm()  # from now on every validation refetches in the background
    A.KEY_CACHE_TTL = 0
    served(1)

    def blocking():
        while True:
            A.Authenticator(header).authenticate()

    async def validating():
        while True:
            await A.Authenticator(header).authenticate_async()

    for _ in range(4):
        daemon(blocking if mode == "blocking" else lambda: asyncio.run(validating()))
    served(1 + run % 5)
    time.sleep(run % 7 * 0.003)

elif shape == "flights":
    slow.set()

    def blocking(url):
        try:
            A.get_cloud_pubkey(token, url)
        except Exception:
            pass

    async def waiting(url):
        try:
            await A.get_cloud_pubkey_async(token, url)
        except Exception:
            pass

    for i in range(100):
        url = server.answer(f"/keys/{i}", keys)
        daemon(blocking if mode == "blocking" else lambda url=url: asyncio.run(waiting(url)), url)
    for _ in range(4):
        daemon(busy)
    served(5)  # flights in progress, others still starting
    time.sleep(run % 4 * 0.5)

elif shape == "cold":
    urls = [server.answer(f"/cold/{i}", keys) for i in range(1100)]

    def blocking(urls):
        for url in urls:
            try:
                A.get_cloud_pubkey(token, url)
            except Exception:
                pass

    async def gathering():
        await asyncio.gather(*(A.get_cloud_pubkey_async(token, url) for url in urls), return_exceptions=True)

    if mode == "blocking":
        for i in range(100):
            daemon(blocking, urls[i::100])
    else:
        daemon(lambda: asyncio.run(gathering()))
    served(1 + run % 4 * 40)

elif shape == "listing":
    for _ in range(4):
        daemon(busy)
    if mode == "blocking":
        daemon(validation)
    else:
        daemon(lambda: asyncio.run(validation_async()))
    time.sleep(0.2 + run % 3 * 0.1)  # the listing takes far longer beside the busy threads

elif shape == "filter":
    warm()
    served(1)
    A.KEY_CACHE_TTL = 0  # in its grace period: the next validation refetches in the background
    failing.set()
    entered, ending = threading.Event(), threading.Event()

    class Holding(logging.Filter):
        def filter(self, record):
            entered.set()
            if run % 2:  # returns once the interpreter finalizes
                while not sys.is_finalizing():
                    time.sleep(0.001)
            else:  # returns as the main thread ends
                ending.wait()
                time.sleep(run % 5 * 0.001)
            return True

    A.logger.addFilter(Holding())
    if mode == "blocking":
        daemon(validation)
    else:
        daemon(lambda: asyncio.run(validation_async()))
    entered.wait(60)
    ending.set()

elif shape == "at exit":
    slow.set()
    if mode == "blocking":
        daemon(validation)
    else:
        daemon(lambda: asyncio.run(validation_async()))
    served(1)

elif shape == "waiter":
    slow.set()
    if mode == "blocking":
        waiter = threading.Thread(target=lambda: setattr(waiter, "outcome", validation()), daemon=True)
    else:
        waiter = threading.Thread(target=lambda: setattr(waiter, "outcome", asyncio.run(validation_async())),
                                  daemon=True)
    waiter.start()
    served(1)

elif shape == "exit wait":
    from tovik_merla_utils.joblib.utils.rest_async_util import BackgroundLoop
    BackgroundLoop.EXIT_WAIT = float(os.environ.get("EXIT_SHAPES_EXIT_WAIT", BackgroundLoop.EXIT_WAIT))
    warm()
    served(1)
    A.KEY_CACHE_TTL = 0
    failing.set()
    entered = threading.Event()

    class Hanging(logging.Filter):  # holds the fetch thread past any exit wait
        def filter(self, record):
            entered.set()
            threading.Event().wait()

    A.logger.addFilter(Hanging())
    if mode == "blocking":
        A.Authenticator(header).authenticate()
    else:
        asyncio.run(A.Authenticator(header).authenticate_async())
    entered.wait(60)
    print("held", flush=True)

elif shape == "fork":
    warm()
    served(1)
    for _ in range(2):
        daemon(lambda: [validation() for _ in iter(int, 1)])
    time.sleep(run % 7 * 0.003)
    pid = None
    try:
        with A.cloud_pubkey_cache_lock:
            pid = os.fork()
    except BaseException:
        if pid == 0:
            os._exit(3)  # leaving the `with` raised in the child
        raise
    if pid == 0:
        code = 4
        try:
            outcome = validation() if mode == "blocking" else asyncio.run(validation_async())
            code = 0 if outcome == "answered" else 5
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))
