"""The exit shapes, many fresh interpreters each: a long probe, not part of the suite.

    taskset -c 2-7 python tests/exit_proof.py [--python PATH]... [--runs 30] [--busy 18]
                                              [--jobs 6] [--shape TEXT]... [--modules one]...
                                              [--timeout 120]

For each interpreter (--python, default this one; each has the package installed),
each shape of exit_callbacks.py (also on its plain Python stand-in of the module,
the bar: "(plain)"), security/exit_shapes.py and security/exit_case.py runs --runs times, --jobs at a time, beside --busy processes that only compute
(pinned where this script is: 18 on six cores is three per processor). Prints, per
shape, how many runs ended as the shape wants (its status and what its exit
handler prints), crashed (a signal, or a fatal error printed), hung (still running
after TIMEOUT seconds) or ended otherwise, how many printed "Exception ignored"
(an error the interpreter could only report) and the longest run. The first failure
of each shape (else its first "Exception ignored") is written out in full under the folder it names. --shape keeps the
shapes whose name holds one of the texts; --modules (one, manager, all: EXIT_MODULES of
exit_callbacks.py) runs the callback shapes with each set of the package's modules loaded."""
import argparse
import concurrent.futures
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SECURITY = os.path.join(HERE, "security")
TIMEOUT = 120.0  # seconds (--timeout): a run still going then counts as hung
KEYS_FAILED = "Exception: Failed while getting IAM public keys."


def shapes(runs, modules=("one",)):
    """(name, argv of run i, status wanted, output check, environment)."""
    from test_exit_callbacks import SHAPES

    found = []
    only_here = {"rows": SHAPES["pandas"], "log lock": SHAPES["callback"], "watchdog": SHAPES["callback"]}
    for shape, check in {**SHAPES, **only_here}.items():
        for plain in ([], ["plain"]) if shape not in ("pandas", "rows") else ([],):
            for chosen in (modules if not plain else ["one"]):
                found.append((f"callbacks: {shape}" + (" (plain)" if plain else "") +
                              (f" [{chosen}]" if chosen != "one" else ""),
                              lambda i, s=shape, p=plain: [os.path.join(HERE, "exit_callbacks.py"), s, str(i), *p], 7,
                              check, {"EXIT_MODULES": chosen}))
    for shape in ("refetch", "flights", "cold", "filter", "listing", "at exit", "waiter", "fork"):
        for mode in ("blocking", "async"):
            check = (lambda out: out.startswith(KEYS_FAILED)) if shape in ("at exit", "waiter") else (lambda out: True)
            env = {"SSL_CERT_DIR": "{certs}"} if shape == "listing" else {}
            found.append((f"key fetch: {shape}, {mode}",
                          lambda i, s=shape, m=mode: [os.path.join(SECURITY, "exit_shapes.py"), s, m, str(i), "{key}"],
                          0, check, env))
    spread = max(runs - 1, 1)
    for case, delay in [("exit into the first fetch", lambda i: i * 0.020 / spread),
                        ("1 MiB key set, blocking", lambda i: 0.010 + i * 0.030 / spread),
                        ("1 MiB key set, async", lambda i: 0.010 + i * 0.030 / spread),
                        ("SIGTERM handler", lambda i: 0.010 + i * 0.030 / spread),
                        ("plain asyncio.run", lambda i: 0.0)]:
        found.append((f"fetch thread: {case}",
                      lambda i, c=case, d=delay: [os.path.join(SECURITY, "exit_case.py"), c, str(d(i)), "{key}"],
                      0, lambda out: True, {}))
    return found


def fixtures(folder):
    """A private key and a CA folder of 3,000 entries (listed longer than any exit wait)."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    key = os.path.join(folder, "key.pem")
    with open(key, "wb") as f:
        f.write(rsa.generate_private_key(public_exponent=65537, key_size=2048).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    certs = os.path.join(folder, "certs")
    os.mkdir(certs)
    for i in range(3_000):
        open(os.path.join(certs, f"{i:08x}.0"), "w").close()
    return {"key": key, "certs": certs}


def outcome(python, argv, wanted, check, env, timeout=TIMEOUT):
    """(kind, seconds, what it printed): kind is ok, crash, hang, status N or output."""
    started = time.monotonic()
    try:
        done = subprocess.run([python, "-X", "faulthandler", *argv], capture_output=True, text=True, timeout=timeout,
                              env={**os.environ, **env})
    except subprocess.TimeoutExpired as e:
        return "hang", timeout, f"{e.stdout or ''}\n{e.stderr or ''}"
    seconds = time.monotonic() - started
    printed = f"status {done.returncode}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}"
    if done.returncode < 0 or "Fatal Python error" in done.stderr:
        return "crash", seconds, printed
    if done.returncode != wanted:
        return f"status {done.returncode}", seconds, printed
    if not check(done.stdout):
        return "output", seconds, printed
    return "ok", seconds, printed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--shape", action="append")
    parser.add_argument("--modules", action="append", choices=["one", "manager", "all"])
    parser.add_argument("--timeout", type=float, default=TIMEOUT)
    args = parser.parse_args()
    pythons = args.python or [sys.executable]
    folder = tempfile.mkdtemp(prefix="exit-proof-")
    made = fixtures(folder)
    chosen = [s for s in shapes(args.runs, args.modules or ["one"]) if not args.shape or any(t in s[0] for t in args.shape)]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # stopped: the busy processes end too
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.busy)]
    try:
        for python in pythons:
            version = subprocess.run([python, "-c", "import sys; print(sys.version.split()[0])"],
                                     capture_output=True, text=True, check=True).stdout.strip()
            print(f"== {python} ({version}), {args.runs} runs a shape, {args.jobs} at a time, {args.busy} busy processes",
                  flush=True)
            for name, argv, wanted, check, env in chosen:
                def one(i):
                    filled = [a.format(**made) for a in argv(i)]
                    return outcome(python, filled, wanted, check, {k: v.format(**made) for k, v in env.items()},
                                   args.timeout)
                with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
                    results = list(pool.map(one, range(args.runs)))
                counts = {}
                for kind, _, _ in results:
                    counts[kind] = counts.get(kind, 0) + 1
                line = ", ".join(f"{n} {kind}" for kind, n in sorted(counts.items(), key=lambda kv: kv[0] != "ok"))
                noisy = [r for r in results if "Exception ignored" in r[2]]
                print(f"{name:45} {line:22} {len(noisy):2} ignored  longest {max(s for _, s, _ in results):5.1f} s",
                      flush=True)
                failed = next((r for r in results if r[0] != "ok"), None) or next(iter(noisy), None)
                if failed:
                    path = os.path.join(folder, name.replace(" ", "_").replace(":", "").replace(",", "") + f"-{version}.txt")
                    with open(path, "w") as f:
                        f.write(failed[2])
                    print(f"    first failure: {path}", flush=True)
    finally:
        for p in busy:
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
