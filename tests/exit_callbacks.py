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
               daemon worker holds around each of its merges, and says so.
RUN varies when the main thread finishes. The script's own status (7) is the only
good outcome."""
import atexit
import queue
import sys
import threading
import time

shape, run = sys.argv[1], int(sys.argv[2])
inside = threading.Event()

if shape in ("last item", "held lock"):  # registered first: runs after the module's own hook
    items, answers, lock = queue.Queue(), queue.Queue(), threading.Lock()

    def last():
        if shape == "last item":
            items.put(None)
            print(answers.get(timeout=60))
        else:
            with lock:
                print("lock taken")
    atexit.register(last)

from tovik_merla_utils.drift.batch.constraints.quenta import Range, merge_ranges  # noqa: E402


class Computing(Range):
    """A range whose closeness takes `seconds` of computation."""
    seconds = 3.0

    def is_close_to(self, another_range, threshold=1):
        inside.set()
        end = time.monotonic() + self.seconds
        while time.monotonic() < end:
            sum(range(300))
        return False


def computing(seconds):
    class Ranges(Computing):
        pass
    Ranges.seconds = seconds
    return [Ranges(bounds=(i, i + 0.5), count=1) for i in range(3)]


def daemon(target):
    threading.Thread(target=target, daemon=True).start()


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

elif shape == "last item":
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

inside.wait(60)
time.sleep(run % 4 * 0.05)
sys.exit(7)
