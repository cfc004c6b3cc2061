"""The service learner (DataConstraintMgr().learn_constraints) at width.

Generated frames, seeded: text columns of 6 values each and log-normal
numeric columns, categorical columns declared, two-column learning on. The
shapes (--shapes, rows x text x numeric) default to the issue's table
(2,000 x 10 x 10, 20,000 x 10 x 10, 2,000 x 20 x 10) and the wide ones:
2,000 x 40 x 35 and the housing table's 2,051 x 40 x 35.

Per shape, in one run and on the same frame:

  this build    learning as installed, CPU seconds of the process (threads
                included) and wall seconds
  1 thread      the same with util.CONCURRENT_FITS off: every native step
                in the caller's thread
  previous      the same learning with the previous build's fitting path
                swapped in: the copy below (`previous_fit_best`) of how each
                sample was fitted before, a frozen distribution per family,
                the Weibull families through scipy's default simplex search
                (`fmin`) on scipy's own likelihood and the KS statistic by
                NumPy
  straightforward  the previous fits without the cache of the last fitted
                sample: remove_outliers and get_best_distribution each fit
                what they are handed (on shapes of at most
                --straightforward-up-to constraints: it is the slowest)

The documents of all must be equal (the constraint ids aside), value for value;
the ratio is the previous wall time over this build's.

Then, per shape, on the samples the learning fitted (each category's values of
each numeric column, thinned as the learner thins them), the cost of one best
fit (the 12 candidate families and their KS statistics), this build's (CPU and
wall, with the native steps on threads of their own, and CPU in one thread) and
the previous one's, against the floor: the per-value work every fit needs at
least, sorting the sample and one normal cdf over it.

    python benchmarks/service_learner.py [--shapes 2000x40x35,2051x40x35] [--samples 400]

The wide shapes take the previous build about 7 CPU minutes each.
"""
import argparse
import json
import math
import resource
import time
import warnings

import numpy as np
import pandas as pd
from scipy import special, stats

from service.core.constraints import util
from service.core.constraints.manager import DataConstraintMgr

DEFAULT_SHAPES = "2000x10x10,20000x10x10,2000x20x10,2000x40x35,2051x40x35"


def generated(rows, texts, numbers, seed=0):
    rng = np.random.default_rng(seed)
    columns = {f"t{i}": rng.choice([f"v{j}" for j in range(6)], rows) for i in range(texts)}
    columns.update({f"n{i}": rng.lognormal(3.0, 1.0, rows) for i in range(numbers)})
    return pd.DataFrame(columns)


# ---------------------------------------------------------------- the previous build's fitting path


def previous_ks_statistic(cdf, data):
    n = data.size
    ranks = np.arange(1, n + 1) / n
    return float(max(np.max(ranks - cdf), np.max(cdf - (ranks - 1.0 / n))))


class PreviousReflected:
    """The distribution of -X for a frozen distribution of X."""

    def __init__(self, frozen):
        self.frozen = frozen

    def cdf(self, x):
        return self.frozen.sf(-np.asarray(x))

    def sf(self, x):
        return self.frozen.cdf(-np.asarray(x))

    def ppf(self, q):
        return -self.frozen.isf(q)

    def isf(self, q):
        return -self.frozen.ppf(q)


def previous_fit_family(name, data):
    low, high = data[0], data[-1]
    span = high - low
    if name == "uniform":
        return (low, span)
    if name == "expon":
        return (low, data.mean() - low)
    if name == "gamma":
        skew = float(stats.skew(data))
        if not skew > 0:
            return None
        a = 4.0 / skew ** 2
        scale = data.std() / math.sqrt(a)
        loc = min(data.mean() - a * scale, low - 1e-3 * span)
        return (a, loc, scale)
    if name == "lognorm":
        q_low, q_mid, q_high = np.percentile(data, [5, 50, 95])
        if not q_low + q_high - 2.0 * q_mid > 0:
            return None
        loc = min((q_low * q_high - q_mid ** 2) / (q_low + q_high - 2.0 * q_mid), low - 1e-3 * span)
        return stats.lognorm.fit(data, floc=loc)
    if name == "weibull_min":
        return stats.weibull_min.fit(data, floc=low - 1e-3 * span)
    if name == "weibull_max":
        return stats.weibull_max.fit(data, floc=high + 1e-3 * span)
    if name == "t":
        q1, median, q3 = np.percentile(data, [25, 50, 75])
        if not q3 > q1:
            return None
        best = None
        for df in util.T_DEGREES:
            scale = (q3 - q1) / (2.0 * stats.t.ppf(0.75, df))
            statistic = previous_ks_statistic(stats.t.cdf(data, df, median, scale), data)
            if best is None or statistic < best[0]:
                best = (statistic, (df, median, scale))
        return best[1]
    return getattr(stats, name).fit(data)


def previous_fit_best(data):
    fits = []
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for name in util.CANDIDATE_DISTRIBUTIONS:
            family, reflected = util._family(name)
            if family.shapes and data.size < util.MIN_SHAPE_VALUES:
                continue
            try:
                if reflected:
                    parameters = previous_fit_family(family.name, -data[::-1])
                else:
                    parameters = previous_fit_family(name, data)
                if parameters is None or not all(math.isfinite(p) for p in parameters) or parameters[-1] <= 0:
                    continue
                frozen = family(*parameters)
                if reflected:
                    frozen = PreviousReflected(frozen)
                statistic = previous_ks_statistic(frozen.cdf(data), data)
            except Exception:
                continue
            if math.isfinite(statistic):
                fits.append((name, tuple(float(p) for p in parameters), frozen, statistic))
    if not fits:
        return None
    best = min(fit[3] for fit in fits)
    margin = util.PREFERENCE_MARGIN / math.sqrt(data.size)
    return next(fit for fit in fits if fit[3] <= best + margin)


# ---------------------------------------------------------------- measuring


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measured(fn):
    cpu, wall = cpu_seconds(), time.perf_counter()
    result = fn()
    return result, cpu_seconds() - cpu, time.perf_counter() - wall


def documents(constraints):
    document = json.loads(json.dumps(constraints.to_json(), allow_nan=False))
    return [{key: value for key, value in entry.items() if key != "id"} for entry in document["constraints"]]


def learn(frame):
    features = list(frame.columns)
    categorical = [name for name in features if name.startswith("t")]
    util._last_fit = (None, None)
    return DataConstraintMgr().learn_constraints(frame, features, categorical, progress_bar=False)


def with_fit_best(fit_best, fn, cached=True, concurrent=False):
    """fn() with ``fit_best`` fitting each sample; the native steps of a fit
    run ahead on threads of their own only when ``concurrent`` (the previous
    path has none, and must not pay for steps it never reads)."""
    saved, saved_best, saved_concurrent = util._fit_best, util._best_fit, util.CONCURRENT_FITS
    util._fit_best = fit_best
    util.CONCURRENT_FITS = concurrent
    if not cached:
        util._best_fit = fit_best
    try:
        return fn()
    finally:
        util._fit_best, util._best_fit, util.CONCURRENT_FITS = saved, saved_best, saved_concurrent
        util._last_fit = (None, None)


def recording(samples):
    current = util._fit_best

    def fit_best(data):
        samples.append(data.copy())
        return current(data)

    return fit_best


def per_fit(fn, samples):
    """CPU and wall milliseconds per sample of fn(sample)."""
    cpu, wall = cpu_seconds(), time.perf_counter()
    for data in samples:
        fn(data)
    return (cpu_seconds() - cpu) / len(samples) * 1e3, (time.perf_counter() - wall) / len(samples) * 1e3


def floor(data):
    sorted_ = np.sort(data)
    special.ndtr((sorted_ - sorted_.mean()) / sorted_.std())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--shapes", default=DEFAULT_SHAPES, help="rows x text x numeric, comma-separated")
    parser.add_argument("--samples", type=int, default=400, help="fitted samples timed per shape")
    parser.add_argument("--straightforward-up-to", type=int, default=250, metavar="CONSTRAINTS",
                        help="learn the straightforward way on shapes of at most this many constraints")
    args = parser.parse_args()
    load = " ".join("%.1f" % value for value in __import__("os").getloadavg())
    print(f"load average at start: {load}; CPU seconds include every thread of the process")
    print(f"{'shape':>14} {'constraints':>11} {'this CPU':>9} {'wall':>7} {'1 thread CPU':>12} {'wall':>7} "
          f"{'previous CPU':>12} {'wall':>7} {'ratio':>6} {'straightforward CPU':>19} {'ratio':>6}  documents")
    fits = []
    for shape in args.shapes.split(","):
        rows, texts, numbers = (int(part) for part in shape.split("x"))
        frame = generated(rows, texts, numbers)
        samples = []
        current, cpu, wall = measured(
            lambda: with_fit_best(recording(samples), lambda: learn(frame), concurrent=util.CONCURRENT_FITS))
        single, single_cpu, single_wall = measured(lambda: with_fit_best(util._fit_best, lambda: learn(frame)))
        previous, old_cpu, old_wall = measured(lambda: with_fit_best(previous_fit_best, lambda: learn(frame)))
        same = documents(current) == documents(previous) == documents(single)
        plain = "-"
        if len(current) <= args.straightforward_up_to:
            naive, naive_cpu, _ = measured(
                lambda: with_fit_best(previous_fit_best, lambda: learn(frame), cached=False))
            same = same and documents(naive) == documents(current)
            plain = f"{naive_cpu:>19.1f} {naive_cpu / cpu:>5.1f}x"
        print(f"{shape:>14} {len(current):>11} {cpu:>9.1f} {wall:>7.1f} {single_cpu:>12.1f} {single_wall:>7.1f} "
              f"{old_cpu:>12.1f} {old_wall:>7.1f} {old_wall / wall:>5.1f}x {plain:>26}  "
              f"{'equal' if same else 'DIFFERENT'}", flush=True)
        step = max(1, len(samples) // args.samples)
        fits.append((shape, samples[::step][:args.samples]))
    print()
    print(f"{'shape':>14} {'samples':>7} {'ms per best fit: this CPU':>26} {'wall':>6} {'1 thread':>9} "
          f"{'previous':>9} {'floor':>7} {'wall vs previous':>17} {'vs floor':>9}")
    for shape, samples in fits:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            this, this_wall = per_fit(util._fit_best, samples)
            single, _ = with_fit_best(util._fit_best, lambda: per_fit(util._fit_best, samples))
            previous, _ = per_fit(previous_fit_best, samples)
            floor_ms, _ = per_fit(floor, samples)
        print(f"{shape:>14} {len(samples):>7} {this:>26.2f} {this_wall:>6.2f} {single:>9.2f} {previous:>9.2f} "
              f"{floor_ms:>7.3f} {previous / this_wall:>16.1f}x {this_wall / floor_ms:>8.0f}x", flush=True)


if __name__ == "__main__":
    main()
