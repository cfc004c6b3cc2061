"""Detection quality of the service numeric and categorical-numeric distribution constraints.

Learns the constraints with ``DataConstraintMgr`` on 70 % of each table and
checks three kinds of payload:

* the training rows themselves (every flag is a false alarm),
* the clean held-out 30 % (flags here are false alarms too, unless the
  held-out value lies outside everything training saw),
* the held-out rows with one value moved beyond the training extremes by
  10 %, 50 % and 5x the training range (these should be caught).

For the numeric kind, row i has its value in numeric column ``i % d`` moved,
alternately above the maximum and below the minimum. For the
categorical-numeric kind, row i has the target value of pair ``i % p`` moved
beyond the extremes of its own category's training values (rows whose
category is not learned are left out). A moved row is caught when the
constraint on that column (pair) flags it.

Next to each figure is the plain training min-max rule measured in the same
run: values outside the column's (the category's) training [min, max] are
flagged. The last table gives the mean over the data sets for both kinds
together (a row is flagged when any of their constraints flags it).

Tables: scikit-learn's bundled breast cancer, wine, diabetes (raw), iris and
the house-price table shipped in its data directory, plus a generated frame
with skewed, heavy-tailed, bounded and multi-modal columns.

    python benchmarks/detection_quality.py [seed ...]
"""
import sys
import time
from importlib import resources

import numpy as np
import pandas as pd
from sklearn import datasets

from service.core.constraints.constants import ConstraintName
from service.core.constraints.manager import DataConstraintMgr

MOVES = (0.1, 0.5, 5.0)
SEEDS = [int(s) for s in sys.argv[1:]] or [0, 1, 2]
NUMERIC = ConstraintName.TOLLAN
CATNUM = ConstraintName.CAT_NUM_DISTRIBUTION_CONSTRAINT


def sklearn_table(loader, label):
    bunch = loader(as_frame=True)
    frame = bunch.frame.copy()
    frame = frame.rename(columns={"target": label})
    return frame


def house_prices():
    path = resources.files("sklearn.datasets").joinpath("data", "boston_house_prices.csv")
    with resources.as_file(path) as csv:
        return pd.read_csv(csv, skiprows=1)


def generated(rows=5000, seed=42):
    rng = np.random.default_rng(seed)
    segment = rng.choice(["a", "b", "c", "d"], rows, p=[0.4, 0.3, 0.2, 0.1])
    shift = pd.Series(segment).map({"a": 0.0, "b": 1.0, "c": 2.0, "d": 4.0}).to_numpy()
    mixture = np.where(rng.random(rows) < 0.6, rng.normal(10, 1.5, rows), rng.normal(25, 3, rows))
    return pd.DataFrame({
        "segment": segment,
        "lognormal": rng.lognormal(3.0 + 0.2 * shift, 0.8, rows),
        "exponential": rng.exponential(2.0 + shift, rows),
        "gamma": rng.gamma(2.0, 3.0, rows) + 5.0 * shift,
        "student_t": rng.standard_t(3, rows) * 2.0 + 50.0 + shift,
        "pareto": (rng.pareto(3.0, rows) + 1.0) * 100.0,
        "age": rng.integers(18, 91, rows).astype(float),
        "beta": rng.beta(0.8, 0.5, rows) * 100.0,
        "percent": np.clip(rng.normal(95 - 5 * shift, 4, rows), None, 100.0),
        "bimodal": mixture + shift,
        "normal": rng.normal(0.0, 1.0, rows) + shift,
        "count": rng.poisson(3.0 + shift, rows).astype(float),
    })


def tables():
    yield "breast cancer", sklearn_table(datasets.load_breast_cancer, "diagnosis"), ["diagnosis"]
    yield "wine", sklearn_table(datasets.load_wine, "cultivar"), ["cultivar"]
    yield "diabetes", sklearn_table(lambda **kw: datasets.load_diabetes(scaled=False, **kw), "progression"), ["sex"]
    yield "iris", sklearn_table(datasets.load_iris, "species"), ["species"]
    yield "house prices", house_prices(), ["CHAS", "RAD"]
    yield "generated", generated(), ["segment"]


def split(frame, seed):
    train = frame.sample(frac=0.7, random_state=seed)
    return train.reset_index(drop=True), frame.drop(train.index).reset_index(drop=True)


class MinMax:
    """The plain training min-max rule, per numeric column and per learned category."""

    def __init__(self, train, numeric, pairs):
        self.numeric = {c: (train[c].min(), train[c].max()) for c in numeric}
        threshold = len(train) * 0.02
        self.pairs = {}
        for source, target in pairs:
            counts = train[source].value_counts()
            kept = counts[counts >= threshold].index
            groups = train[train[source].isin(kept)].groupby(source)[target]
            self.pairs[source, target] = {k: (v.min(), v.max()) for k, v in groups if v.notna().any()}

    def numeric_flags(self, frame, column):
        low, high = self.numeric[column]
        values = frame[column]
        return ((values < low) | (values > high)).to_numpy()

    def pair_flags(self, frame, pair):
        source, target = pair
        ranges = self.pairs[pair]
        low = frame[source].map({k: v[0] for k, v in ranges.items()})
        high = frame[source].map({k: v[1] for k, v in ranges.items()})
        values = frame[target]
        return ((values < low) | (values > high)).fillna(False).to_numpy(dtype=bool)


def constraint_flags(constraints, frame):
    """Per constraint, the payload rows it marks (a bool array)."""
    payload = frame.copy()
    payload["scoring_id"] = np.arange(len(payload))
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    for constraint in constraints.values():
        constraint.check_violations(payload, result)
    return {key: (result[c.id].fillna(0).to_numpy() > 0 if c.id in result else np.zeros(len(frame), bool))
            for key, c in constraints.items()}


def moved_frames(test, train, numeric, pairs, minmax):
    """Per move factor: (numeric frame, its columns per row, pair frame, its pairs per row, rows kept)."""
    out = {}
    test = test.astype({c: float for c in numeric})  # moved values are real numbers
    numeric = [c for c in numeric if train[c].max() > train[c].min()]
    for factor in MOVES:
        frame = test.copy()
        columns = []
        for i in range(len(frame)):
            column = numeric[i % len(numeric)]
            low, high = minmax.numeric[column]
            up = (i // len(numeric)) % 2 == 0
            frame.loc[i, column] = high + factor * (high - low) if up else low - factor * (high - low)
            columns.append(column)
        pair_frame, pair_of, kept = test.copy(), [], []
        usable = [p for p in pairs if any(h > l for l, h in minmax.pairs[p].values())]
        for i in range(len(pair_frame)):
            if not usable:
                break
            pair = usable[i % len(usable)]
            source, target = pair
            bounds = minmax.pairs[pair].get(pair_frame.loc[i, source])
            if bounds is None or not bounds[1] > bounds[0]:
                continue
            low, high = bounds
            up = (i // len(usable)) % 2 == 0
            pair_frame.loc[i, target] = high + factor * (high - low) if up else low - factor * (high - low)
            pair_of.append(pair)
            kept.append(i)
        out[factor] = (frame, columns, pair_frame, pair_of, np.array(kept, dtype=int))
    return out


def measure(name, frame, categorical, seed):
    train, test = split(frame, seed)
    features = list(frame.columns)
    started = time.perf_counter()
    learned = DataConstraintMgr().learn_constraints(train, features, categorical, False)
    learn_time = time.perf_counter() - started
    numeric = [c for c in features if c not in categorical]
    pairs = [(s, t) for s in categorical for t in numeric]
    constraints = {}
    for c in learned:
        if c.name is NUMERIC:
            constraints[c.columns[0]] = c
        elif c.name is CATNUM:
            constraints[tuple(c.columns)] = c
    minmax = MinMax(train, numeric, pairs)

    def flags(frame_):
        ours = constraint_flags(constraints, frame_)
        zero = np.zeros(len(frame_), bool)
        ours_num = {c: ours.get(c, zero) for c in numeric}
        ours_pair = {p: ours.get(p, zero) for p in pairs}
        ref_num = {c: minmax.numeric_flags(frame_, c) for c in numeric}
        ref_pair = {p: minmax.pair_flags(frame_, p) for p in pairs}
        return ours_num, ours_pair, ref_num, ref_pair

    def any_of(masks, n):
        return np.logical_or.reduce(list(masks.values())) if masks else np.zeros(n, bool)

    rows = {}
    for label, data in (("train", train), ("held-out", test)):
        on, op, rn, rp = flags(data)
        n = len(data)
        rows[label] = {
            "numeric": (any_of(on, n).mean(), any_of(rn, n).mean()),
            "catnum": (any_of(op, n).mean(), any_of(rp, n).mean()),
            "both": ((any_of(on, n) | any_of(op, n)).mean(), (any_of(rn, n) | any_of(rp, n)).mean()),
        }
    for factor, (num_frame, columns, pair_frame, pair_of, kept) in moved_frames(
            test, train, numeric, pairs, minmax).items():
        on, _, rn, _ = flags(num_frame)
        _, op, _, rp = flags(pair_frame)
        num_ours = np.array([on[c][i] for i, c in enumerate(columns)], bool)
        num_ref = np.array([rn[c][i] for i, c in enumerate(columns)], bool)
        pair_ours = np.array([op[p][i] for i, p in zip(kept, pair_of)], bool)
        pair_ref = np.array([rp[p][i] for i, p in zip(kept, pair_of)], bool)
        share = (lambda a: a.mean() if len(a) else float("nan"))
        rows[factor] = {
            "numeric": (share(num_ours), share(num_ref)),
            "catnum": (share(pair_ours), share(pair_ref)),
            "both": (share(np.concatenate([num_ours, pair_ours])), share(np.concatenate([num_ref, pair_ref]))),
        }
    return rows, learn_time, len(train), len(numeric), sum(isinstance(k, tuple) for k in constraints)


def pct(x):
    return "   -  " if np.isnan(x) else f"{100 * x:5.1f}%"


def main():
    columns = ["train", "held-out"] + list(MOVES)
    header = f"{'data set':<14}{'kind':<9}" + "".join(
        f"{('+%g%%' % (100 * c) if c < 1 else '+%gx' % c) if not isinstance(c, str) else c:>18}" for c in columns)
    print("flagged share: ours / plain training min-max rule (train and held-out: false alarms;"
          f" moves: caught), mean over splits with seeds {SEEDS}")
    print(header)
    totals = {}
    for name, frame, categorical in tables():
        runs = [measure(name, frame, categorical, seed) for seed in SEEDS]
        for kind in ("numeric", "catnum", "both"):
            cells = ""
            for c in columns:
                ours, ref = (np.nanmean([run[0][c][kind][i] for run in runs]) for i in (0, 1))
                cells += f"{pct(ours):>9}/{pct(ref):<8}"
                totals.setdefault((kind, c), []).append((ours, ref))
            print(f"{name if kind == 'numeric' else '':<14}{kind:<9}{cells}")
        _, _, n_train, n_numeric, n_pairs = runs[0]
        print(f"{'':<14}({n_train} training rows, {n_numeric} numeric columns, {n_pairs} learned"
              f" categorical-numeric pairs, learned in {np.mean([run[1] for run in runs]):.1f}s)")
    print()
    print("mean over data sets")
    print(header)
    for kind in ("numeric", "catnum", "both"):
        cells = "".join(
            f"{pct(np.nanmean([v[0] for v in totals[kind, c]])):>9}/{pct(np.nanmean([v[1] for v in totals[kind, c]])):<8}"
            for c in columns)
        print(f"{'':<14}{kind:<9}{cells}")
    both = {c: (np.nanmean([v[0] for v in totals["both", c]]), np.nanmean([v[1] for v in totals["both", c]]))
            for c in columns}
    print()
    print(f"target (both kinds): training flagged <= 1 %: {pct(both['train'][0])}"
          f" {'ok' if both['train'][0] <= 0.01 else 'MISSED'};"
          f" held-out flagged <= min-max {pct(both['held-out'][1])}: {pct(both['held-out'][0])}"
          f" {'ok' if both['held-out'][0] <= both['held-out'][1] else 'MISSED'};"
          f" +10 % caught >= 95 %: {pct(both[0.1][0])} {'ok' if both[0.1][0] >= 0.95 else 'MISSED'}")


if __name__ == "__main__":
    main()
