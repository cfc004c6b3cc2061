"""Both batch drivers on wide frames, against a plain pass of the same statistics.

A wide frame like the feature tables models are trained on: two categorical
columns (a 0/1 integer declared categorical and a text of two values) beside
W numeric ones (normal doubles, seeded), R rows, made once per width in a
Spark application of Spark's default driver settings (local[4], 1 GB heap),
cached and counted. For each width of --widths and each row count of --rows:

  pass   a plain mapInPandas pass computing, per numeric column, count, min,
         max, mean, standard deviation and its 101 percentiles of every
         partition (a quantile sketch of the partition), merged in the driver
  v2     learn_constraints_v2 (two-column learning on)
  v1     learn_constraints, up to --v1-max-width columns (it runs jobs per
         constraint)

Where both drivers run, their documents are compared as JSON text. The
pass runs beside every learning call (before and after it: its time is
the mean of the two) and each figure is printed as seconds, Spark jobs and its
ratio to the pass. Times are wall clock on whatever else the machine runs:
compare the ratios, not the seconds. A call that fails (an error raised to
Python) is printed as such and the session is asked a query after it.

With --phases, v2's call is also printed phase by phase, each as seconds and
its ratio to the pass, from the times of the learner's own log lines:
statistics (up to the column typing), typing, buckets (the bucket columns'
planning), counting (the counting pass) and assembly (the documents).

    python benchmarks/batch_wide.py [--rows 252,20000] [--widths 25,100,400,750,1500,2000] [--phases]
"""
import argparse
import json
import os
import sys
import time

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from batch_learner import Meter  # noqa: E402


def wide_frame(spark, rows, width, partitions):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(width * 1_000_003 + rows)
    data = {"gender": rng.integers(0, 2, rows), "class": rng.choice(["PD", "control"], rows)}
    for j in range(width):
        data[f"f{j}"] = rng.normal(j % 7, 1 + j % 3, rows)
    frame = spark.createDataFrame(pd.DataFrame(data)).repartition(partitions).cache()
    assert frame.count() == rows
    return frame, ["gender", "class"]


def plain_pass(frame, numeric):
    """Per numeric column: count, min, max, mean, standard deviation and percentiles, in one pass."""
    import numpy as np
    import pandas as pd

    grid = np.linspace(0, 100, 101)

    def partition(batches):
        import pickle

        parts = [b[numeric].to_numpy(dtype="float64") for b in batches]
        values = np.concatenate(parts) if parts else np.empty((0, len(numeric)))
        present = ~np.isnan(values)
        count = present.sum(axis=0)
        filled = np.where(present, values, 0.0)
        stats = {
            "count": count, "sum": filled.sum(axis=0), "squares": (filled * filled).sum(axis=0),
            "min": np.nanmin(values, axis=0) if len(values) else None,
            "max": np.nanmax(values, axis=0) if len(values) else None,
            "quantiles": np.nanpercentile(values, grid, axis=0) if len(values) else None,
        }
        yield pd.DataFrame({"block": [pickle.dumps(stats)]})

    import pickle

    blocks = [pickle.loads(r[0]) for r in frame.select(*numeric).mapInPandas(partition, "block binary").collect()]
    count = sum(b["count"] for b in blocks)
    total = sum(b["sum"] for b in blocks)
    squares = sum(b["squares"] for b in blocks)
    mean = total / count
    return {"count": count, "mean": mean, "std": np.sqrt((squares - count * mean * mean) / (count - 1)),
            "min": np.min([b["min"] for b in blocks if b["min"] is not None], axis=0),
            "max": np.max([b["max"] for b in blocks if b["max"] is not None], axis=0)}


PHASES = [("statistics", "Computing column statistics: Start"), ("typing", "Adding bucketed columns"),
          ("buckets", "Calling partition function and collecting results: Start"),
          ("counting", "Calling partition function and collecting results: Complete")]


class PhaseClock:
    """Times of the learner's log lines that end each phase of a v2 call (INFO on its logger for the call)."""

    def __init__(self):
        import logging

        self.logger = logging.getLogger("tovik_merla_utils.drift.batch.constraints.learner")
        self.marks = {}

    def __enter__(self):
        import logging

        clock = self

        class Mark(logging.Handler):
            def emit(self, record):
                message = record.getMessage()
                for name, start in PHASES:
                    if message.startswith(start) and name not in clock.marks:
                        clock.marks[name] = time.perf_counter()

        self.handler, self.level = Mark(), self.logger.level
        self.logger.addHandler(self.handler)
        self.logger.setLevel(logging.INFO)
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.end = time.perf_counter()
        self.logger.removeHandler(self.handler)
        self.logger.setLevel(self.level)

    def seconds(self):
        out, last = [], self.start
        for name, _ in PHASES:
            if name not in self.marks:
                return []
            out.append((name, self.marks[name] - last))
            last = self.marks[name]
        return out + [("assembly", self.end - last)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="252,20000")
    parser.add_argument("--widths", default="25,100,400,750,1500,2000")
    parser.add_argument("--v1-max-width", type=int, default=100)
    parser.add_argument("--partitions", type=int, default=4)
    parser.add_argument("--master", default="local[4]")
    parser.add_argument("--phases", action="store_true", help="print v2's call phase by phase")
    args = parser.parse_args()

    from pyspark.sql import SparkSession

    spark = SparkSession.builder.master(args.master).appName("batch-wide").config("spark.ui.enabled", "false") \
        .getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    from tovik_merla_utils.drift.batch.constraints.learner import DataConstraintLearner

    meter = Meter(spark)
    heap = spark.sparkContext._jvm.java.lang.Runtime.getRuntime().maxMemory() / 2**20
    load = os.getloadavg()
    print(f"master={args.master} heap={heap:.0f} MiB partitions={args.partitions} "
          f"load={load[0]:.1f},{load[1]:.1f},{load[2]:.1f}")
    print(f"{'rows':>7} {'width':>6} {'driver':>6} {'seconds':>9} {'jobs':>5} {'pass s':>8} {'x pass':>7}")
    for rows in [int(r) for r in args.rows.split(",")]:
        for width in [int(w) for w in args.widths.split(",")]:
            frame, categorical = wide_frame(spark, rows, width, args.partitions)
            numeric = [c for c in frame.columns if c not in categorical]
            plain_pass(frame, numeric)  # warm the workers
            drivers = ["learn_constraints_v2"] + (["learn_constraints"] if width <= args.v1_max_width else [])
            documents = {}
            for driver in drivers:
                before = meter(lambda: plain_pass(frame, numeric))[0]
                learner = DataConstraintLearner(frame, list(frame.columns), categorical, lambda *a, **k: None)
                clock = PhaseClock() if args.phases and driver.endswith("v2") else None
                try:
                    if clock:
                        with clock:
                            seconds, jobs, _, ctrset = meter(
                                lambda: getattr(learner, driver)(True, 0.8, 1000, 1.0, 0.01))
                    else:
                        seconds, jobs, _, ctrset = meter(lambda: getattr(learner, driver)(True, 0.8, 1000, 1.0, 0.01))
                    failed = None
                    documents[driver] = json.dumps({k: v for k, v in ctrset.to_json().items() if k != "id"})
                except Exception as error:  # noqa: BLE001 - printed, and the session asked again
                    seconds, jobs, failed = float("nan"), 0, f"{type(error).__name__}: {str(error)[:120]}"
                after = meter(lambda: plain_pass(frame, numeric))[0]
                floor = (before + after) / 2
                name = "v2" if driver.endswith("v2") else "v1"
                print(f"{rows:>7} {width:>6} {name:>6} {seconds:>9.1f} {jobs:>5} {floor:>8.1f} "
                      f"{seconds / floor:>7.1f}" + (f"  FAILED {failed}" if failed else ""), flush=True)
                if clock and not failed:
                    print("    " + "  ".join(f"{phase} {sec:.1f} s ({sec / floor:.1f}x)"
                                             for phase, sec in clock.seconds()), flush=True)
                if failed:
                    assert spark.range(10).count() == 10, "the session no longer answers"
            if len(documents) == 2:
                same = documents["learn_constraints"] == documents["learn_constraints_v2"]
                print(f"{rows:>7} {width:>6} v1 = v2 as JSON text: {'yes' if same else 'NO'}", flush=True)
            frame.unpersist()
    load = os.getloadavg()
    print(f"load at the end: {load[0]:.1f},{load[1]:.1f},{load[2]:.1f}")


if __name__ == "__main__":
    main()
