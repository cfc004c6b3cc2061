"""The service learner (DataConstraintMgr().learn_constraints) at width.

Generated frames, seeded: text columns of 6 values each and log-normal
numeric columns, categorical columns declared, two-column learning on. The
shapes (--shapes, rows x text x numeric) default to 2,000 x 10 x 10,
20,000 x 10 x 10, 2,000 x 20 x 10 and the wide 2,000 x 40 x 35.

Per shape, in one run and on the same frame:

  this build       learning as installed, CPU seconds of the process (threads
                   included) and wall seconds
  1 thread         the same with util.FIT_THREADS = 1: every fit in the
                   caller's thread
  straightforward  the same learning with the fitter swapped for
                   scipy_fits.py (the same rules by scipy's public API, one
                   sample after the other), on shapes of at most
                   --straightforward-up-to constraints
  previous         with --previous-python (an interpreter with the previous
                   build installed), the same learning in that interpreter

(the ratios: their time over this build's) and how the documents compare with this build's: descriptions whose family
differs (with the largest gap between the two KS statistics at a change) and
whose bounds differ by more than 1e-9 of the observed range.

Then, per shape, on samples the learning fitted (each category's values of
each numeric column, thinned as the learner thins them), the CPU cost of one
best fit (the 12 families, their log-likelihoods and KS statistics, and the
preference rule) in one thread, this build's and the straightforward one's,
against the floor: the per-value work every fit needs at least, sorting the
sample and one normal cdf over it.

    python benchmarks/service_learner.py [--shapes 2000x40x35] [--previous-python /path/to/python]
"""
import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

import numpy as np
import pandas as pd
from scipy import special

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import scipy_fits  # noqa: E402

from service.core.constraints import util  # noqa: E402
from service.core.constraints.manager import DataConstraintMgr  # noqa: E402

DEFAULT_SHAPES = "2000x10x10,20000x10x10,2000x20x10,2000x40x35"

#: Run by the previous build's interpreter: the same frame learned, its document and timings as JSON.
PREVIOUS = """
import json, resource, sys, time
import numpy as np, pandas as pd
from service.core.constraints.manager import DataConstraintMgr
rows, texts, numbers = (int(part) for part in sys.argv[1].split("x"))
rng = np.random.default_rng(0)
columns = {f"t{i}": rng.choice([f"v{j}" for j in range(6)], rows) for i in range(texts)}
columns.update({f"n{i}": rng.lognormal(3.0, 1.0, rows) for i in range(numbers)})
frame = pd.DataFrame(columns)
usage = resource.getrusage(resource.RUSAGE_SELF)
cpu, wall = usage.ru_utime + usage.ru_stime, time.perf_counter()
learned = DataConstraintMgr().learn_constraints(frame, list(frame.columns),
                                                [c for c in frame.columns if c.startswith("t")], progress_bar=False)
usage = resource.getrusage(resource.RUSAGE_SELF)
cpu, wall = usage.ru_utime + usage.ru_stime - cpu, time.perf_counter() - wall
print(json.dumps({"cpu": cpu, "wall": wall, "document": learned.to_json()}))
"""


def generated(rows, texts, numbers, seed=0):
    rng = np.random.default_rng(seed)
    columns = {f"t{i}": rng.choice([f"v{j}" for j in range(6)], rows) for i in range(texts)}
    columns.update({f"n{i}": rng.lognormal(3.0, 1.0, rows) for i in range(numbers)})
    return pd.DataFrame(columns)


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measured(fn):
    cpu, wall = cpu_seconds(), time.perf_counter()
    result = fn()
    return result, cpu_seconds() - cpu, time.perf_counter() - wall


def learn(frame):
    features = list(frame.columns)
    categorical = [name for name in features if name.startswith("t")]
    util._last_fit = (None, None)
    return DataConstraintMgr().learn_constraints(frame, features, categorical, progress_bar=False).to_json()


def with_util(fn, **attributes):
    saved = {name: getattr(util, name) for name in attributes}
    for name, value in attributes.items():
        setattr(util, name, value)
    try:
        return fn()
    finally:
        for name, value in saved.items():
            setattr(util, name, value)


def descriptions(document):
    """Per constraint (by its columns) and key, the descriptions of a document."""
    out = {}
    for constraint in document["constraints"]:
        distribution = constraint["content"].get("distribution")
        if not distribution:
            continue
        columns = tuple(constraint["columns"])
        if "name" in distribution and "lower" in distribution:
            out[columns] = distribution
        else:
            out.update({columns + (key,): value for key, value in distribution.items()})
    return out


def compared(document, other):
    """(descriptions, family changes, largest KS gap at a change, bounds moved) of ``other`` against ``document``."""
    ours, theirs = descriptions(document), descriptions(other)
    if set(ours) != set(theirs):
        return "different constraints"
    changes, gap, moved, largest = 0, 0.0, 0, 0.0
    for key, mine in ours.items():
        their = theirs[key]
        if mine["name"] != their["name"]:
            changes += 1
            gap = max(gap, abs(mine["statistic"] - their["statistic"]))
        span = max(mine["observed"][1] - mine["observed"][0], 1e-300)
        move = max(abs(mine[side] - their[side]) / span for side in ("lower", "upper"))
        moved += move > 1e-9
        largest = max(largest, move)
    return (f"{len(ours)} samples, {changes} family changes (KS gap <= {gap:.2g}), {moved} bounds moved by more "
            f"than 1e-9 of the range (largest move {largest:.2g} of it)")


def previous_build(python, shape):
    proc = subprocess.run([python, "-c", PREVIOUS, shape], capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def recorded_samples(frame, count):
    """Thinned sorted samples as the learner fits them: each numeric column's and category's values."""
    samples = []
    texts = [name for name in frame.columns if name.startswith("t")]
    for name in frame.columns:
        if name.startswith("n"):
            samples.append(util._fit_sample(frame[name].to_numpy()))
            for text in texts:
                for _, group in frame.groupby(text)[name]:
                    samples.append(util._fit_sample(group.to_numpy()))
    step = max(1, len(samples) // count)
    return samples[::step][:count]


def per_fit(fn, samples):
    """CPU milliseconds per sample of fn(sample)."""
    cpu = cpu_seconds()
    for data in samples:
        fn(data)
    return (cpu_seconds() - cpu) / len(samples) * 1e3


def best_fit(fitter):
    def fit(data):
        found = fitter.fit_families([data], min_shape_values=util.MIN_SHAPE_VALUES, t_degrees=util.T_DEGREES,
                                    threads=1)
        return util._preferred(found[0], data.size)
    return fit


def floor(data):
    sorted_ = np.sort(data)
    special.ndtr((sorted_ - sorted_.mean()) / sorted_.std())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--shapes", default=DEFAULT_SHAPES, help="rows x text x numeric, comma-separated")
    parser.add_argument("--samples", type=int, default=300, help="fitted samples timed per shape")
    parser.add_argument("--straightforward-up-to", type=int, default=250, metavar="CONSTRAINTS",
                        help="learn the straightforward way on shapes of at most this many constraints")
    parser.add_argument("--previous-python", help="an interpreter with the previous build installed")
    args = parser.parse_args()
    load = " ".join("%.1f" % value for value in os.getloadavg())
    print(f"load average at start: {load}; {os.cpu_count()} CPUs; CPU seconds include every thread of the process")
    print(f"{'shape':>14} {'constraints':>11} {'this CPU':>9} {'wall':>6} {'1 thread CPU':>12} {'wall':>6} "
          f"{'straightforward CPU':>19} {'ratio':>6} {'previous CPU':>12} {'wall':>6} {'ratio':>6}")
    comparisons = []
    for shape in args.shapes.split(","):
        rows, texts, numbers = (int(part) for part in shape.split("x"))
        frame = generated(rows, texts, numbers)
        current, cpu, wall = measured(lambda: learn(frame))
        single, single_cpu, single_wall = measured(lambda: with_util(lambda: learn(frame), FIT_THREADS=1))
        assert descriptions(single) == descriptions(current), "one thread changed a description"
        plain = f"{'-':>19} {'-':>6}"
        if len(current["constraints"]) <= args.straightforward_up_to:
            naive, naive_cpu, _ = measured(lambda: with_util(lambda: learn(frame), fit_families=scipy_fits.fit_families,
                                                             family_values=scipy_fits.family_values))
            plain = f"{naive_cpu:>19.1f} {naive_cpu / cpu:>5.0f}x"
            comparisons.append((shape, "straightforward", compared(current, naive)))
        old = f"{'-':>12} {'-':>6} {'-':>6}"
        if args.previous_python:
            previous = previous_build(args.previous_python, shape)
            old = f"{previous['cpu']:>12.1f} {previous['wall']:>6.1f} {previous['wall'] / wall:>5.1f}x"
            comparisons.append((shape, "previous build", compared(current, previous["document"])))
        print(f"{shape:>14} {len(current['constraints']):>11} {cpu:>9.1f} {wall:>6.1f} {single_cpu:>12.1f} "
              f"{single_wall:>6.1f} {plain} {old}", flush=True)
    print()
    for shape, against, text in comparisons:
        print(f"{shape:>14} against the {against}: {text}")
    print()
    print(f"{'shape':>14} {'samples':>7} {'CPU ms per best fit: this':>26} {'straightforward':>15} {'ratio':>6} "
          f"{'floor':>7} {'vs floor':>9}")
    for shape in args.shapes.split(","):
        rows, texts, numbers = (int(part) for part in shape.split("x"))
        samples = recorded_samples(generated(rows, texts, numbers), args.samples)
        this = per_fit(best_fit(util), samples)
        naive = per_fit(best_fit(scipy_fits), samples[:max(1, len(samples) // 10)])
        floor_ms = per_fit(floor, samples)
        print(f"{shape:>14} {len(samples):>7} {this:>26.3f} {naive:>15.2f} {naive / this:>5.0f}x {floor_ms:>7.3f} "
              f"{this / floor_ms:>8.0f}x", flush=True)


if __name__ == "__main__":
    main()
