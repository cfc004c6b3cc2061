"""Partition step of the unified constraint learner: rows per second.

Feeds the step 1,000,000 rows of 10 categorical and 10 continuous columns
(with their bucket-index columns) and compares it with the tests' plain
pandas version of the same algorithm (tests/drift/batch/brennix_reference.py:
a frame per chunk, groupby, apply per grouped row), measured in the same run
on a slice of the rows, whose records must be the same; and with the floor,
the bare pass over the rows in chunks.

    python benchmarks/brennix_partition.py [--rows N] [--baseline-rows N]
"""
import argparse
import pathlib
import random
import sys
import time

import pandas as pd
from more_itertools import ichunked

from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner
from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.util.constants import ColumnType

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "drift" / "batch"))
from brennix_reference import canonical, reference_partition  # noqa: E402

# Categorical columns: (name, number of distinct values, text or integer values).
CATEGORICAL = [
    ("channel", 3, str), ("region", 5, str), ("tier", 8, int), ("segment", 12, str), ("brand", 20, str),
    ("store", 30, int), ("product", 50, str), ("city", 100, str), ("zip", 200, int), ("sku", 1000, str),
]
CONTINUOUS = [f"num_{i}" for i in range(10)]
MAX_CATEGORIES = 50      # frequent categories kept per column for two-column learning
PAIR_LIMIT = 10_000      # product of distinct counts allowed for a categorical pair
BUCKETS = {name: [(float(b * 5), float(b * 5 + 5)) for b in range(20 + 2 * i)] for i, name in enumerate(CONTINUOUS)}


def make_rows(n, seed=11):
    rnd = random.Random(seed)
    values = {}
    for name, k, kind in CATEGORICAL:
        pool = [f"{name}_{j}" for j in range(k)] if kind is str else list(range(100, 100 + k))
        # skewed: a few values are frequent, the tail is long
        weights = [1.0 / (j + 1) for j in range(k)]
        values[name] = rnd.choices(pool + [None], weights + [0.02 * sum(weights)], k=n)
    for name in CONTINUOUS:
        top = BUCKETS[name][-1][1]
        column, buckets = [], []
        for _ in range(n):
            r = rnd.random()
            if r < 0.02:
                column.append(None), buckets.append(None)
            elif r < 0.03:
                column.append(float("nan")), buckets.append(float(len(BUCKETS[name])))  # the NaN bucket
            else:
                v = rnd.uniform(0, top)
                column.append(v), buckets.append(float(min(int(v // 5), len(BUCKETS[name]) - 1)))
        values[name] = column
        values[name + "_buckets"] = buckets
    names = [c[0] for c in CATEGORICAL] + CONTINUOUS + [c + "_buckets" for c in CONTINUOUS]
    return names, list(zip(*(values[c] for c in names)))


def make_learner(columns, rows):
    categories, distinct = {}, {}
    for j, (name, k, _) in enumerate(CATEGORICAL):
        counts = pd.Series([r[j] for r in rows[:200_000]]).value_counts()
        categories[name] = counts.index[:MAX_CATEGORIES].tolist()
        distinct[name] = k
    names = [c[0] for c in CATEGORICAL]
    pairs = [(a, b) for i, a in enumerate(names) for b in names[i + 1:] if distinct[a] * distinct[b] <= PAIR_LIMIT]
    return UnifiedConstraintLearner(
        columns=columns,
        bucket_columns=[c + "_buckets" for c in CONTINUOUS],
        buckets=BUCKETS,
        categorical_columns=names,
        categorical_categories=categories,
        numerical_range_columns=[DataColumn(c, ColumnType.NUMERIC_CONTINUOUS) for c in CONTINUOUS],
        catcat_distribution_columns=pairs,
    )


def bare_pass(data):
    """The floor: the rows read chunk by chunk, nothing computed."""
    n = 0
    for chunk in ichunked(data, 10000):
        n += len(list(chunk))
    return n


def timed(fn, rows):
    start = time.perf_counter()
    records = fn(iter(rows))
    return time.perf_counter() - start, records


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--baseline-rows", type=int, default=20_000,
                        help="rows given to the straightforward version (it is measured on a slice)")
    args = parser.parse_args()

    print(f"generating {args.rows:,} rows ...", flush=True)
    columns, rows = make_rows(args.rows)
    learner = make_learner(columns, rows)
    print(f"{len(CATEGORICAL)} categorical, {len(CONTINUOUS)} continuous columns; "
          f"{len(learner.catcat_distribution_columns)} categorical pairs; "
          f"{sum(len(v) for v in learner.categorical_categories.values())} frequent categories")

    base_rows = rows[: args.baseline_rows]
    same_s, _ = timed(learner, base_rows)
    print(f"compiled step:      {len(base_rows):>9,} rows in {same_s:7.2f} s = "
          f"{len(base_rows) / same_s:>10,.0f} rows/s")

    fast_s, fast_records = timed(learner, rows)
    fast_rate = args.rows / fast_s
    print(f"compiled step:      {args.rows:>9,} rows in {fast_s:7.2f} s = {fast_rate:>10,.0f} rows/s "
          f"({len(fast_records):,} records)")
    del fast_records

    base_s, base_records = timed(lambda data: reference_partition(learner, data), base_rows)
    base_rate = len(base_rows) / base_s
    print(f"reference (pandas): {len(base_rows):>9,} rows in {base_s:7.2f} s = {base_rate:>10,.0f} rows/s")
    _, same_records = timed(learner, base_rows)
    same = canonical(same_records) == canonical(base_records)
    print(f"same records as the reference on {len(base_rows):,} rows: {'yes' if same else 'NO'}")

    floor_s, _ = timed(bare_pass, rows)
    floor_rate = args.rows / floor_s
    print(f"floor (bare pass):  {args.rows:>9,} rows in {floor_s:7.2f} s = {floor_rate:>10,.0f} rows/s")
    print(f"ratio (rows/s, compiled / reference): {fast_rate / base_rate:,.1f}x; "
          f"time over the floor: {fast_s / floor_s:,.1f}x")
    if not same:
        sys.exit(1)

if __name__ == "__main__":
    main()
