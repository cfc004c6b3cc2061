"""One process that ends while a thread runs Python code that a module called,
run by test_exit_callbacks.py in a fresh interpreter: `python exit_callbacks.py SHAPE RUN`.

SHAPE:
  callback     a daemon thread merges ranges whose is_close_to computes for seconds;
  pandas       a daemon thread finds co-related attributes in a loop (pandas called
               from the module's code);
  rows         a daemon thread finds co-related attributes on 600,000 rows in a loop
               (a second or more a call; exit_proof.py only: too big for the suite);
  started      an exit handler starts a thread that is no daemon (where threads
               still start at exit) and does not join it; the thread merges ranges
               whose is_close_to computes for seconds;
  last item    an exit handler registered before the import hands a daemon worker
               a last merge and prints the answer;
  held lock    an exit handler registered before the import takes the lock that a
               daemon worker holds around each of its merges, and says so;
  blocked      a daemon thread merges ranges whose iterator blocks until the
               interpreter finalizes (an object released then wakes it and sleeps):
               the thread asks for the interpreter back while it finalizes;
  finally      a daemon thread merges ranges whose is_close_to waits in a `try:`
               whose `finally:` rewrites a state file (40 lines); the script
               prints the file's path, and the file must stay whole, old or new;
  late import  an exit handler imports the module first and hands a daemon worker
               a merge whose is_close_to computes for seconds;
  clear        the script calls atexit._clear() while a daemon thread is inside a
               merge that computes for seconds;
  run early    the script calls atexit._run_exitfuncs(), then merges on another
               thread and prints the answer, and ends with a daemon thread inside a
               merge that computes for seconds;
  odd eq       exit handlers whose __eq__ answers for objects they do not know
               (registered before and after the import) each print their name once;
               one of them hands a daemon worker a last merge and prints the answer.
  clear after  a daemon thread calls atexit._clear() once the main thread has ended,
               while another is inside a merge that computes for seconds;
  run after    the same with atexit._run_exitfuncs();
  run in handler  an exit handler calls atexit._run_exitfuncs() (once) while a daemon
               thread is inside a merge; an earlier handler prints its name once;
  min property a daemon thread merges ranges whose `min` property blocks until the
               interpreter finalizes (then asks for the interpreter back);
  deepcopy     the same with a range's __deepcopy__, which the merge calls;
  float        a daemon thread asks the fitter's family_values for parameters from a
               generator whose value's __float__ blocks until the interpreter
               finalizes;
  array        the same through fit_families, a sample's __array__ blocking;
  audit        an audit hook refuses sys.settrace while a daemon thread is inside a
               merge that computes for seconds;
  log lock     a daemon thread logs (basicConfig's handler) from a range's
               is_close_to, which computes first, in a loop; an object released as the interpreter finalizes
               logs too (exit_proof.py only: plain CPython hangs a few runs in 20 too);
  watchdog     a daemon thread is inside a merge that computes for seconds, and a
               shutdown watchdog ends the process with os._exit(2) 1 s after the main
               thread has ended (exit_proof.py only: a bound in time).
RUN varies when the main thread finishes. A third argument `plain` runs the same
script on a plain Python stand-in of the module (the bar each shape is held to).
EXIT_MODULES in the environment imports more of the package first: `manager` (the
service learner's manager and the modules it imports) or `all` (every compiled
module); the stand-in imports none of them.
The script's own status (7) is the only good outcome."""
import atexit
import copy
import importlib
import json
import logging
import os
import queue
import sys
import tempfile
import threading
import time
import types

shape, run = sys.argv[1], int(sys.argv[2])
plain = sys.argv[3:] == ["plain"]
MODULES = {
    "manager": ["service.core.constraints.manager"],
    "all": ["tovik_merla_utils.drift.batch.constraints." + m for m in
            ("quenta", "column", "orrento", "nesbrin", "entity", "brennix", "learner")] +
           ["service.core.constraints." + m for m in ("sebrin", "tollan", "ulvane", "pallix", "lumbra")] +
           ["service.runtime.indirect_bias.utils." + m for m in ("varnok", "gostin", "hallex", "morvel")] +
           ["service.core.entity.calvane", "tovik_merla_utils.drift.jembor",
            "tovik_merla_utils.fairness.batch.utils.indirect_bias.fendar",
            "tovik_merla_utils.fairness.batch.utils.indirect_bias.kintra",
            "tovik_merla_utils.common.security.authenticator", "tovik_merla_utils.common.security.rasmor"],
}
if not plain:
    for name in MODULES.get(os.environ.get("EXIT_MODULES", "one"), []):
        importlib.import_module(name)
inside = threading.Event()
items, answers, lock = queue.Queue(), queue.Queue(), threading.Lock()


def last():
    items.put(None)
    print(answers.get(timeout=60))


if shape in ("last item", "held lock"):  # registered first: runs after the module's own hook
    def before():
        if shape == "last item":
            last()
        else:
            with lock:
                print("lock taken")
    atexit.register(before)


class Named:
    """An exit handler whose __eq__ answers for objects it does not know."""
    def __init__(self, name, eq, then=None):
        self.name, self.eq, self.then = name, eq, then

    def __call__(self):
        print(self.name, flush=True)
        if self.then:
            self.then()

    def __eq__(self, other):
        return self.eq(self, other)

    __hash__ = object.__hash__


if shape == "odd eq":
    atexit.register(Named("anything", lambda self, other: True))
    atexit.register(Named("attribute", lambda self, other: self.name == other.name, last))


def stand_in():
    """The module's Range and merge_ranges in plain Python."""
    class Range:
        def __init__(self, bounds, count):
            self.min, self.max = bounds
            self.count = count

        def is_close_to(self, another_range, threshold=1):
            return another_range.min - self.max <= threshold

        def merge(self, another_range):
            self.min, self.max = min(self.min, another_range.min), max(self.max, another_range.max)
            self.count += another_range.count

        def __repr__(self):
            return repr({"min": self.min, "max": self.max, "count": self.count})

    def merge_ranges(ranges):
        given = sorted(list(ranges), key=lambda r: r.min)
        merged = [copy.deepcopy(given[0])]
        for r in given[1:]:
            if merged[-1].is_close_to(r, 0.5):
                merged[-1].merge(r)
            else:
                merged.append(copy.deepcopy(r))
        return merged
    return Range, merge_ranges


def module():
    if plain:
        return stand_in()
    from tovik_merla_utils.drift.batch.constraints.quenta import Range, merge_ranges
    return Range, merge_ranges


if shape != "late import":
    Range, merge_ranges = module()
if shape == "odd eq":
    atexit.register(Named("isinstance", lambda self, other: isinstance(other, Named) and other.name == self.name))


def computing(seconds):
    Range, _ = module()

    class Computing(Range):
        """A range whose closeness takes `seconds` of computation."""
        def is_close_to(self, another_range, threshold=1):
            inside.set()
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                sum(range(300))
            return False
    return [Computing(bounds=(i, i + 0.5), count=1) for i in range(3)]


def daemon(target):
    threading.Thread(target=target, daemon=True).start()


def woken_at_finalization():
    """An event set once the interpreter finalizes, by an object released then (with a
    module of its own), which gives the interpreter up for a while after setting it."""
    woken = threading.Event()

    class WakesAtFinalization:
        def __del__(self, woken=woken, sleep=time.sleep):  # the script's names may be gone by then
            woken.set()
            sleep(0.5)  # the interpreter given up: a woken thread asks for it back

    sys.modules["exit_waker"] = types.ModuleType("exit_waker")
    sys.modules["exit_waker"].held = WakesAtFinalization()
    return woken


def fitter():
    """The fitter's family_values and fit_families, or stand-ins that convert their
    arguments as they do."""
    if plain:
        import numpy as np

        def family_values(name, parameters, method, x):
            return [float(p) for p in tuple(parameters)] and 0.5

        def fit_families(samples, min_shape_values, t_degrees, threads=0):
            return [np.asarray(s) for s in tuple(samples)] and []
        return family_values, fit_families
    from service.core.constraints.sebrin import family_values, fit_families
    return family_values, fit_families


if shape == "callback":
    daemon(lambda: merge_ranges(computing(3.0)))

elif shape == "pandas":
    import numpy as np
    import pandas as pd
    from service.runtime.indirect_bias.utils.hallex import CoRelationsUtil

    class Text:
        """A text whose hash takes a while (pandas, called by the module, hashes each
        value): one call takes seconds, longer than any exit wait."""
        def __init__(self, text):
            self.text = text

        def __hash__(self):
            inside.set()
            end = time.perf_counter() + 0.0005
            while time.perf_counter() < end:
                pass
            return hash(self.text)

        def __eq__(self, other):
            return isinstance(other, Text) and other.text == self.text

        def __lt__(self, other):
            return self.text < other.text

        def __str__(self):
            return self.text

    rng = np.random.default_rng(run)
    sex = rng.choice(["male", "female"], 3000)
    frame = pd.DataFrame({"sex": sex, "approved": rng.integers(0, 2, 3000),
                          "job": np.where(sex == "male", "a", "b"), "age": rng.integers(18, 80, 3000),
                          "city": pd.Series([Text(t) for t in rng.choice([f"c{i}" for i in range(40)], 3000)],
                                             dtype=object)})

    def finding():
        while True:
            CoRelationsUtil.find_co_related_attributes(frame, "sex", "approved")
    daemon(finding)

elif shape == "rows":
    import numpy as np
    import pandas as pd
    from service.runtime.indirect_bias.utils.hallex import CoRelationsUtil

    rows = 600_000
    rng = np.random.default_rng(run)
    sex = rng.choice(["male", "female"], rows)
    frame = pd.DataFrame({"sex": sex, "approved": rng.integers(0, 2, rows), "job": np.where(sex == "male", "a", "b"),
                          "age": rng.integers(18, 80, rows), "city": rng.choice([f"c{i}" for i in range(40)], rows),
                          "name": rng.choice([f"person {i}" for i in range(50_000)], rows),
                          "income": rng.normal(50_000, 1_000, rows)})

    def finding():
        while True:
            inside.set()
            CoRelationsUtil.find_co_related_attributes(frame, "sex", "approved")
    daemon(finding)
    inside.wait(60)
    time.sleep(run % 6 * 0.25)  # somewhere in the first call or the second

elif shape == "started":
    def start_at_exit():
        try:
            threading.Thread(target=lambda: merge_ranges(computing(3.0))).start()
        except RuntimeError:  # 3.12: no thread starts once the interpreter exits
            return
        inside.wait(30)
    atexit.register(start_at_exit)
    inside.set()

elif shape in ("last item", "odd eq"):
    def worker():
        inside.set()
        while True:
            items.get()
            answers.put(merge_ranges([Range(bounds=(0, 1), count=5), Range(bounds=(1.1, 2), count=5)]))
    daemon(worker)

elif shape == "held lock":
    def worker():
        while True:
            with lock:  # around a batch of merges
                for _ in range(3):
                    merge_ranges(computing(0.1))
            time.sleep(0.001)
    daemon(worker)

elif shape == "blocked":
    woken = woken_at_finalization()

    class Ranges:
        """The caller's collection of ranges, whose iterator blocks."""
        def __len__(self):
            return 1

        def __iter__(self):
            inside.set()
            woken.wait(60)
            yield Range(bounds=(0, 1), count=1)
    daemon(lambda: merge_ranges(Ranges()))

elif shape == "finally":
    state = os.path.join(tempfile.mkdtemp(prefix="exit-state-"), "state.json")
    with open(state, "w") as f:
        json.dump([f"old {i}" for i in range(40)], f, indent=0)
    print(f"state {state}", flush=True)
    Range, _ = module()

    class Saving(Range):
        def is_close_to(self, another_range, threshold=1):
            try:
                inside.set()
                while True:
                    time.sleep(0.01)
            finally:
                with open(state, "w") as f:  # rewritten line by line
                    f.write("[\n")
                    for i in range(40):
                        f.write(f'"new {i}"' + (",\n" if i < 39 else "\n"))
                        f.flush()
                        time.sleep(0.01)
                    f.write("]\n")
    daemon(lambda: merge_ranges([Saving(bounds=(i, i + 0.5), count=1) for i in range(3)]))

elif shape == "late import":
    import pandas  # noqa: F401  (first imported at exit, its concurrent.futures fails on 3.13)

    def worker():
        items.get()()
    daemon(worker)

    def hand_over():
        _, merge = module()
        inside.clear()  # set by the script: now by the merge
        items.put(lambda: merge(computing(3.0)))
        inside.wait(30)
    atexit.register(hand_over)
    inside.set()

elif shape == "clear":
    daemon(lambda: merge_ranges(computing(3.0)))
    inside.wait(60)
    atexit._clear()

elif shape == "run early":
    atexit._run_exitfuncs()
    done = queue.Queue()
    threading.Thread(target=lambda: done.put(merge_ranges([Range(bounds=(0, 1), count=5)])), daemon=True).start()
    print(done.get(timeout=30), flush=True)
    daemon(lambda: merge_ranges(computing(3.0)))

elif shape in ("clear after", "run after"):
    def after_the_end():
        threading.main_thread().join()
        atexit._clear() if shape == "clear after" else atexit._run_exitfuncs()
    daemon(after_the_end)
    daemon(lambda: merge_ranges(computing(3.0)))

elif shape == "run in handler":
    atexit.register(lambda: print("earlier", flush=True))
    ran = []

    def running_them():
        if not ran:
            ran.append(True)
            atexit._run_exitfuncs()
    atexit.register(running_them)
    daemon(lambda: merge_ranges(computing(3.0)))

elif shape in ("min property", "deepcopy"):
    woken = woken_at_finalization()

    class Late(Range):
        """A range whose `min` (or deep copy) blocks until the interpreter finalizes."""
        blocking = False

        if shape == "min property":
            @property
            def min(self):
                if Late.blocking:
                    inside.set()
                    woken.wait(60)
                return self._min

            @min.setter
            def min(self, value):
                self._min = value
        else:
            def __deepcopy__(self, memo):
                inside.set()
                woken.wait(60)
                return Range(bounds=(self.min, self.max), count=self.count)
    late = [Late(bounds=(i, i + 0.5), count=1) for i in range(3)]
    Late.blocking = True
    daemon(lambda: merge_ranges(late))

elif shape in ("float", "array"):
    woken = woken_at_finalization()
    family_values, fit_families = fitter()

    class Late:
        """A number (or sample) whose conversion blocks until the interpreter finalizes."""
        def __float__(self):
            inside.set()
            woken.wait(60)
            return 1.0

        def __array__(self, dtype=None, copy=None):
            import numpy as np
            inside.set()
            woken.wait(60)
            return np.array([1.0, 2.0, 3.0])
    if shape == "float":
        daemon(lambda: family_values("norm", (x for x in [Late(), 1.0]), "cdf", 0.5))
    else:
        daemon(lambda: fit_families((x for x in [Late()]), 10, [5.0]))

elif shape == "audit":
    def no_tracing(event, args):
        if event == "sys.settrace":
            raise RuntimeError("no tracing here")
    sys.addaudithook(no_tracing)
    daemon(lambda: merge_ranges(computing(3.0)))

elif shape == "log lock":
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    log = logging.getLogger("exit shape")
    Range, _ = module()

    class Logging(Range):
        def is_close_to(self, another_range, threshold=1):
            inside.set()
            sum(range(20_000))  # a callback that computes, then says so
            log.info("closeness of %s", self.min)
            return False

    class LogsAtFinalization:
        def __del__(self, info=log.info):
            info("released")

    sys.modules["exit_logger"] = types.ModuleType("exit_logger")
    sys.modules["exit_logger"].held = LogsAtFinalization()

    def logging_merges():
        while True:
            merge_ranges([Logging(bounds=(i, i + 0.5), count=1) for i in range(3)])
    daemon(logging_merges)

elif shape == "watchdog":
    def watchdog():
        threading.main_thread().join()
        time.sleep(1.0)
        os._exit(2)
    daemon(watchdog)
    daemon(lambda: merge_ranges(computing(3.0)))

inside.wait(60)
time.sleep(run % 4 * 0.05)
sys.exit(7)
