"""Payload checks of the service distribution constraints.

Checks one 100,000-row payload with each kind of constraint and prints rows
per second, against a straightforward pandas version of the same check (the
per-value `apply`, the drop by index label and the per-key and per-pair
whole-column comparisons) measured in the same run.

A second table checks a continuous column of 1,000,000 rows (every value
distinct) with the numeric and categorical-numeric constraints, against the
per-value form of the same check (the outlier predicate called once per
distinct value, its answers spread back over the rows) and against the floor,
one bare comparison pass over the same column; the same rows must be marked.

    python benchmarks/service_constraint_checks.py [rows] [continuous rows]
"""
import sys
import time

import numpy as np
import pandas as pd

from service.core.constraints.column import DataColumn
from service.core.constraints.lumbra import CatCatDistributionConstraint
from service.core.constraints.pallix import CategoricalNumericDistributionConstraint
from service.core.constraints.tollan import NumericDistributionConstraint
from service.core.constraints.ulvane import CategoricalDistributionConstraint
from service.core.constraints.util import is_categorical_outlier, is_distribution_outlier

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
CONTINUOUS_ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
REPEAT = 3


def make_frame(rows, seed, drift=0.0):
    rng = np.random.default_rng(seed)
    city = rng.choice([f"city{i:02d}" for i in range(20)], rows)
    plan = rng.choice([f"plan{i}" for i in range(8)], rows)
    segment = rng.integers(0, 15, rows)
    amount = rng.normal(100.0 + drift, 15.0, rows) + segment * 10.0
    return pd.DataFrame({"amount": amount, "city": city, "plan": plan, "segment": segment})


def mark(result_df, scoring_ids, constraint_id):
    result_df.loc[result_df["scoring_id"].isin(scoring_ids), constraint_id] = 1


def naive_single(constraint, payload, result_df, predicate, key):
    payload = payload.dropna(subset=constraint.columns)
    conditions = payload[constraint.columns[0]].apply(lambda v: predicate(v, constraint.content.get(key)))
    if sum(conditions) == 0:
        return {}
    outliers = payload.drop(conditions[~conditions].index)
    mark(result_df, outliers["scoring_id"], constraint.id)
    return {constraint.id: True}


def naive_catnum(constraint, payload, result_df):
    payload = payload.dropna(subset=constraint.columns)
    found = False
    source, target = constraint.source_column, constraint.target_column
    for key, description in constraint.content.get("distribution", {}).items():
        value = int(key) if np.issubdtype(payload[source].dtype, np.integer) else key
        rows = payload[payload[source] == value].copy()
        if rows.empty:
            continue
        conditions = rows[target].apply(lambda v: is_distribution_outlier(v, description))
        if sum(conditions) == 0:
            continue
        outliers = rows.drop(conditions[~conditions].index)
        mark(result_df, outliers["scoring_id"], constraint.id)
        found = True
    return {constraint.id: True} if found else {}


def naive_catcat(constraint, payload, result_df):
    payload = payload.dropna(subset=constraint.columns)
    found = False
    for record in constraint.rare_combinations:
        for target in record["target_values"]:
            rows = payload[(payload[constraint.src_col_name] == record["source_value"])
                           & (payload[constraint.trgt_col_name] == target)]
            ids = rows["scoring_id"].copy()
            if len(ids):
                mark(result_df, ids, constraint.id)
                found = True
    return {constraint.id: True} if found else {}


def per_value_mask(values, description):
    """The per-value form: the predicate once per distinct value."""
    codes, uniques = pd.factorize(values)
    answers = np.fromiter((is_distribution_outlier(v, description) for v in uniques), bool, len(uniques))
    return answers[codes]


def per_value_single(constraint, payload, result_df):
    mask = per_value_mask(payload[constraint.columns[0]], constraint.content.get("distribution"))
    if mask.sum() == 0:
        return {}
    mark(result_df, payload["scoring_id"].to_numpy()[mask], constraint.id)
    return {constraint.id: True}


def per_value_catnum(constraint, payload, result_df):
    source, target = payload[constraint.source_column], payload[constraint.target_column]
    mask = np.zeros(len(payload), bool)
    for key, description in constraint.content.get("distribution", {}).items():
        rows = np.flatnonzero((source == key).to_numpy())
        if len(rows):
            mask[rows] |= per_value_mask(target.iloc[rows], description)
    if mask.sum() == 0:
        return {}
    mark(result_df, payload["scoring_id"].to_numpy()[mask], constraint.id)
    return {constraint.id: True}


def continuous(numeric, catnum):
    """The numeric and categorical-numeric checks of a column of distinct values."""
    payload = make_frame(CONTINUOUS_ROWS, seed=5, drift=5.0)[["amount", "segment"]]
    payload["scoring_id"] = np.arange(CONTINUOUS_ROWS)
    description = numeric.content["distribution"]

    def floor(p, r):
        values = p["amount"].to_numpy()
        return ((values < description["lower"]) | (values > description["upper"])).sum()

    floor_time = min(timed(floor, payload)[0] for _ in range(2))
    print()
    print(f"continuous column: {CONTINUOUS_ROWS:,} rows, {payload['amount'].nunique():,} distinct values"
          f"  (best of {REPEAT}; floor: one bare comparison pass, {floor_time * 1e3:.1f} ms)")
    print(f"{'constraint':<26}{'ms':>9}{'per-value ms':>14}{'speed-up':>10}{'x floor':>9}{'marked':>9}")
    cases = [("numeric distribution", numeric, lambda p, r: per_value_single(numeric, p, r)),
             ("categorical-numeric", catnum, lambda p, r: per_value_catnum(catnum, p, r))]
    for label, constraint, per_value in cases:
        fast_time, fast_result = timed(constraint.check_violations, payload)
        slow_time, slow_result = timed(per_value, payload)
        fast_marks = fast_result.get(constraint.id, pd.Series(dtype=float)).fillna(0)
        slow_marks = slow_result.get(constraint.id, pd.Series(dtype=float)).fillna(0)
        assert fast_marks.equals(slow_marks), label  # same rows marked
        print(f"{label:<26}{fast_time * 1e3:>9.1f}{slow_time * 1e3:>14.1f}{slow_time / fast_time:>9.1f}x"
              f"{fast_time / floor_time:>8.1f}x{int(fast_marks.sum()):>9,}")


def timed(check, payload):
    best = float("inf")
    result_df = None
    for _ in range(REPEAT):
        result_df = pd.DataFrame({"scoring_id": payload["scoring_id"]})
        started = time.perf_counter()
        check(payload, result_df)
        best = min(best, time.perf_counter() - started)
    return best, result_df


def main():
    training = make_frame(50_000, seed=1)
    # Plant rare combinations: a few (city, plan) pairs that the training data lacks.
    rare = training["city"].isin(["city00", "city01", "city02"]) & training["plan"].isin(["plan0", "plan1"])
    training = training[~rare].reset_index(drop=True)
    payload = make_frame(ROWS, seed=2, drift=25.0)
    payload.loc[payload.sample(frac=0.01, random_state=3).index, "city"] = "unseen"
    payload["scoring_id"] = np.arange(ROWS)

    def column(name):
        return DataColumn(name, training[name])

    numeric = NumericDistributionConstraint()
    numeric.learn_constraints(column("amount"), training)
    categorical = CategoricalDistributionConstraint()
    categorical.learn_constraints(column("city"), training)
    catnum = CategoricalNumericDistributionConstraint()
    catnum.learn_constraints(column("segment"), column("amount"), training)
    catcat = CatCatDistributionConstraint()
    catcat.learn_constraints(column("city"), column("plan"), training)
    assert catcat.constraint_learned

    cases = [
        ("numeric distribution", numeric,
         lambda p, r: naive_single(numeric, p, r, is_distribution_outlier, "distribution")),
        ("categorical distribution", categorical,
         lambda p, r: naive_single(categorical, p, r, is_categorical_outlier, "frequency_distribution")),
        ("categorical-numeric", catnum, lambda p, r: naive_catnum(catnum, p, r)),
        ("categorical-categorical", catcat, lambda p, r: naive_catcat(catcat, p, r)),
    ]
    print(f"payload rows: {ROWS:,}  (best of {REPEAT})")
    print(f"{'constraint':<26}{'rows/s':>14}{'pandas rows/s':>16}{'speed-up':>10}{'marked':>9}")
    for label, constraint, naive in cases:
        fast_time, fast_result = timed(constraint.check_violations, payload)
        slow_time, slow_result = timed(naive, payload)
        fast_marks = fast_result.get(constraint.id, pd.Series(dtype=float)).fillna(0)
        slow_marks = slow_result.get(constraint.id, pd.Series(dtype=float)).fillna(0)
        assert fast_marks.equals(slow_marks), label  # same rows marked (the payload index is unique)
        print(f"{label:<26}{ROWS / fast_time:>14,.0f}{ROWS / slow_time:>16,.0f}"
              f"{slow_time / fast_time:>9.1f}x{int(fast_marks.sum()):>9,}")
    continuous(numeric, catnum)


if __name__ == "__main__":
    main()
