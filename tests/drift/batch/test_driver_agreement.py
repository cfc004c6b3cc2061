"""The two batch drivers learn one constraint document from the same rows.

learn_constraints (a Spark job per constraint) and learn_constraints_v2 (one
pass) read the same column statistics and buckets; where a continuous
column's tails were discarded, both leave the tail buckets out of every
category's ranges, so that a category's range never stretches to the
column's extremes because other categories' rows lie there.
"""
import json
import os
import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner
from tovik_merla_utils.drift.batch.constraints.entity import DataConstraintSet
from tovik_merla_utils.drift.batch.constraints.learner import DataConstraintLearner

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
import realdata  # noqa: E402
from cached_frame import cached  # noqa: E402
from own_rows import assert_own_rows_pass, learned_splits  # noqa: E402
from sparkframes import is_connect, partitioned_frame  # noqa: E402

DRIVERS = ("learn_constraints", "learn_constraints_v2")


def documents(frame, features, categorical, modifier, sets=None):
    """Per driver, its document as strict JSON reads it back: the columns, the
    constraints by (name, columns), and the user inputs. Both drivers read the
    frame from the session's cache. With `sets`, each driver's set, the set
    read back from its document and the learner's split points go there."""
    out = {}
    with cached(frame) as frame:
        for driver in DRIVERS:
            learner = DataConstraintLearner(frame, list(features), list(categorical), lambda *a, **k: None)
            learned = getattr(learner, driver)(True, 0.8, 1000, modifier, 0.01)
            document = json.loads(json.dumps(learned.to_json(), allow_nan=False))
            if sets is not None:
                back = DataConstraintSet()
                back.from_json(document)
                sets[driver] = (learned, back, learned_splits(learned))
            constraints = {(c["name"], tuple(c["columns"])): c for c in document["constraints"]}
            assert len(constraints) == len(document["constraints"])
            out[driver] = {"columns": document["columns"], "constraints": constraints,
                           "user_inputs": document["user_inputs"]}
    return out


# Spark sums a column's mean and standard deviation from partial sums that
# reach the final aggregate in the order the shuffle delivers them: fixed on a
# local master, but not across a cluster's executors, where the two drivers'
# separate jobs may differ in the last digit. Compared to the digits they share.
SPARK_SUMS = ("mean", "std")


def assert_same_documents(one, two):
    def split(document):
        columns = [dict(column) for column in document["columns"]]
        sums = [column.pop(key) for column in columns for key in SPARK_SUMS if key in column]
        return {**document, "columns": columns}, sums

    (one, one_sums), (two, two_sums) = split(one), split(two)
    assert one == two
    assert one_sums == pytest.approx(two_sums, rel=1e-13, abs=0)


def category_ranges(document, source, target):
    return document["constraints"][("catnum_range_constraint", (source, target))]["content"]["ranges"]


# data set, categorical source, long-tailed continuous targets, max_ranges_modifier
PUBLIC = [
    ("fair", "occupation", ["affairs"], 1.0),           # mostly zeros, a long upper tail
    ("stocks", "symbol", ["price"], 0.05),              # a panel: one company's prices far above the others'
    ("airports", "state", ["latitude", "longitude"], 0.05),  # state codes, Alaska and Hawaii in the tails
    ("penguins", "island", ["body_mass_g", "bill_length_mm"], 0.02),
]


@pytest.mark.parametrize("name,source,targets,modifier", PUBLIC, ids=[p[0] for p in PUBLIC])
def test_public_data_set(spark, name, source, targets, modifier):
    train = realdata.load(name)[[source] + targets].dropna(subset=[source])
    sets = {}
    docs = documents(spark.createDataFrame(train), train.columns, [source], modifier, sets)
    one, two = docs["learn_constraints"], docs["learn_constraints_v2"]
    assert_same_documents(one, two)
    for learned, back, splits in sets.values():
        assert_own_rows_pass(learned, train, splits)
        assert_own_rows_pass(back, train, splits)
    columns = {c["name"]: c for c in one["columns"]}
    assert any(columns[t]["is_tails_discarded"] for t in targets)
    for target in targets:
        by_category = train[target].groupby(train[source].map(str))
        lows, highs = by_category.min(), by_category.max()
        for category, ranges in category_ranges(two, source, target).items():
            # A category's ranges stay within its own rows' extremes, widened
            # by one bucket at most: never out to another category's.
            width = columns[target]["bin_width"]
            assert ranges[0]["min"] >= lows[category] - width - 1e-9 * abs(lows[category]), (category, ranges)
            assert ranges[-1]["max"] <= highs[category] + width + 1e-9 * abs(highs[category]), (category, ranges)


def long_tailed_rows(seed, n, kind, categories):
    """`n` rows: a skewed text category (a few rare ones, some missing) and
    long-tailed reals, each category with its own scale."""
    rng = np.random.default_rng(seed)
    weights = rng.dirichlet(np.full(categories, 0.7))
    codes = rng.choice(categories, n, p=weights)
    scale = np.exp(rng.normal(0, 1.5, categories))[codes]
    if kind == "pareto":
        x = (1 - rng.random(n)) ** (-1 / 1.2) * scale
    elif kind == "lognormal":
        x = np.exp(rng.normal(0, 1.6, n)) * scale
    else:  # a mostly-zero column with a long upper tail
        x = np.where(rng.random(n) < 0.7, 0.0, rng.exponential(5, n) ** 2 * scale)
    x = [None if m else round(float(v), 6) for v, m in zip(x, rng.random(n) < 0.03)]
    c = [None if m else f"c{k}" for k, m in zip(codes, rng.random(n) < 0.02)]
    k = [int(v) for v in rng.integers(0, 3, n)]
    return list(zip(c, k, x))


# Each example runs both drivers on Spark: a few small frames. With `records`
# the unified learner offers the compact pass no columns, and the single pass
# reduces the partition step's records instead of blocks of counts (on a
# classic and a Connect session alike).
@settings(max_examples=5)
@given(seed=st.integers(0, 2**32 - 1), n=st.integers(150, 700), kind=st.sampled_from(["pareto", "lognormal", "zeros"]),
       categories=st.integers(2, 6), modifier=st.sampled_from([0.01, 0.05, 1.0]), partitions=st.integers(1, 4),
       records=st.booleans())
def test_drivers_agree_on_long_tailed_targets(spark, seed, n, kind, categories, modifier, partitions, records):
    rows = long_tailed_rows(seed, n, kind, categories)
    frame = partitioned_frame(spark, rows, "c string, k bigint, x double", partitions)
    with pytest.MonkeyPatch.context() as patch:
        if records:
            patch.setattr(UnifiedConstraintLearner, "_compact_columns", lambda self, types=None: None)
        docs = documents(frame, ["c", "k", "x"], ["c", "k"], modifier)
    assert_same_documents(docs["learn_constraints"], docs["learn_constraints_v2"])


def rows_with_an_empty_declared_column(n=120):
    """A text category, a discrete count and a real, beside a declared
    categorical column that no row fills."""
    rng = np.random.default_rng(7)
    return [(f"c{int(k)}", int(d), float(x), None)
            for k, d, x in zip(rng.integers(0, 3, n), rng.integers(0, 4, n), rng.normal(50, 10, n))]


# The empty column is the source of categorical-numeric pairs and a member of
# categorical pairs, as a text or as a number column, with and without
# two-column learning.
@pytest.mark.parametrize("empty_type", ["string", "double"])
@pytest.mark.parametrize("two_columns", [True, False])
def test_a_declared_column_without_values_gets_no_constraint(spark, empty_type, two_columns):
    frame = partitioned_frame(spark, rows_with_an_empty_declared_column(), f"c string, d bigint, x double, "
                              f"empty {empty_type}", 2)
    docs = {}
    with cached(frame) as frame:
        for driver in DRIVERS:
            learner = DataConstraintLearner(frame, ["c", "d", "x", "empty"], ["c", "d", "empty"],
                                            lambda *a, **k: None)
            ctrset = getattr(learner, driver)(two_columns, 0.8, 1000, 1.0, 0.01)
            docs[driver] = json.loads(json.dumps(ctrset.to_json(), allow_nan=False))
            # Nothing learned from no values: no constraint reads the column,
            # so a later row holding any value there is flagged by none.
            assert not [c for c in docs[driver]["constraints"] if "empty" in c["columns"]], driver
            payload = pd.DataFrame({"c": ["c0"] * 4, "d": [1] * 4, "x": [50.0] * 4, "empty": ["z", "c0", 1.0, 0]})
            for c in ctrset.constraints.values():
                result = pd.DataFrame({c.id: False}, index=payload.index)
                c._check_violations(payload, result)
                assert not result[c.id].any(), (driver, c.columns)
    one, two = ({**d, "id": None, "constraints": {(c["name"], tuple(c["columns"])): c for c in d["constraints"]}}
                for d in (docs["learn_constraints"], docs["learn_constraints_v2"]))
    assert_same_documents(one, two)


# ---------------------------------------------------------------- wide frames

def wide_rows(width, n=600, seed=71):
    """`n` rows of three text categories (one with missing values; "u0" of
    `b` never comes with "w0" of `c`, a rare pair), a discrete count and
    `width` continuous columns: normal, long-tailed (tails cut), whole
    numbers and columns with missing values and NaN."""
    rng = np.random.default_rng(seed + width)
    b = [f"u{int(k)}" for k in rng.choice(6, n, p=[0.4, 0.3, 0.15, 0.1, 0.04, 0.01])]
    c = [f"w{int(k)}" for k in rng.choice(3, n, p=[0.6, 0.2, 0.2])]
    c = [f"w{int(rng.integers(1, 3))}" if (u, w) == ("u0", "w0") else w for u, w in zip(b, c)]
    texts = [[None if rng.random() < 0.05 else f"t{int(k)}" for k in rng.integers(0, 4, n)], b, c]
    columns = [texts[0], texts[1], texts[2], [int(k) for k in rng.integers(0, 5, n)]]
    for j in range(width):
        kind = j % 4
        if kind == 0:
            x = rng.normal(10 * j, j + 1, n)
        elif kind == 1:
            x = (1 - rng.random(n)) ** (-1 / 1.3) * (j + 1)
        elif kind == 2:
            x = np.round(rng.normal(100, 30, n))
        else:
            x = rng.exponential(3, n)
            x[rng.random(n) < 0.04] = np.nan
        values = [float(v) for v in x]
        if kind == 2:
            values = [int(v) for v in x]
        if kind == 3:
            values = [None if i % 17 == 0 else v for i, v in enumerate(values)]
        columns.append(values)
    schema = "a string, b string, c string, k bigint, " + ", ".join(
        f"x{j} {'bigint' if j % 4 == 2 else 'double'}" for j in range(width))
    return list(zip(*columns)), schema


class ConstraintJobs:
    """A progress callback that puts the Spark jobs after the column
    statistics (the bucket columns and the constraints' counts) in a job
    group of their own, on a classic session, and counts them."""

    def __init__(self, spark, group):
        self.sc = None if is_connect(spark) else spark.sparkContext
        self.group = group

    def __call__(self, *args, status=None, **kwargs):
        if self.sc and status == "Data Drift: Column Stats calculated.":
            self.sc.setJobGroup(self.group, self.group)

    def count(self):
        self.sc.setLocalProperty("spark.jobGroup.id", None)
        return len(self.sc.statusTracker().getJobIdsForGroup(self.group))


def document_text(ctrset):
    """The set's document as JSON text, without the set's random id. The
    categories of a categorical-numeric range constraint stand in ascending
    order: the per-constraint driver writes them so, the single pass in the
    order the rows first show them; JSON reads both as one object."""
    document = ctrset.to_json()
    document.pop("id")
    for constraint in document["constraints"]:
        if constraint["name"] == "catnum_range_constraint":
            ranges = constraint["content"]["ranges"]
            constraint["content"]["ranges"] = {key: ranges[key] for key in sorted(ranges)}
    return json.dumps(document, allow_nan=False, default=str)


CONSTRAINT_JOBS = {}


def first_difference(a, b):
    """Where two long texts part, with a little of each around it (pytest's own diff
    of texts this long takes many minutes)."""
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return (f"the texts part at character {at} of {len(a)} and {len(b)}: "
            f"{a[max(0, at - 120):at + 120]!r} != {b[max(0, at - 120):at + 120]!r}")


# Both drivers at widths a feature table has: the same document text, and a
# number of Spark jobs for the per-constraint driver's constraints that does
# not grow with the columns (a count for every constraint kind, not for every
# column or pair).
@pytest.mark.parametrize("width", [25, 100, 400])
def test_drivers_learn_the_same_text_at_width(spark, width):
    rows, schema = wide_rows(width)
    features = ["a", "b", "c", "k"] + [f"x{j}" for j in range(width)]
    texts = {}
    with cached(partitioned_frame(spark, rows, schema, 3)) as frame:
        for driver in DRIVERS:
            progress = ConstraintJobs(spark, f"{driver}-{width}")
            learner = DataConstraintLearner(frame, features, ["a", "b", "c", "k"], progress)
            ctrset = getattr(learner, driver)(True, 0.8, 1000, 1.0, 0.01)
            texts[driver] = document_text(ctrset)
            if driver == "learn_constraints" and progress.sc:
                CONSTRAINT_JOBS[width] = progress.count()
            assert not [c for c in ctrset.columns.values() if "_frame_memo" in vars(c)]
    kinds = {c["name"] for c in json.loads(texts["learn_constraints"])["constraints"]}
    assert kinds == {"numeric_range_constraint", "catnum_range_constraint", "categorical_distribution_constraint",
                     "catcat_distribution_constraint"}
    same = texts["learn_constraints"] == texts["learn_constraints_v2"]
    assert same, first_difference(texts["learn_constraints"], texts["learn_constraints_v2"])
    if CONSTRAINT_JOBS:
        assert len(set(CONSTRAINT_JOBS.values())) == 1 and CONSTRAINT_JOBS[width] <= 8, CONSTRAINT_JOBS



def typed_rows(n=1000, seed=5):
    """Categories of every kind of Spark type, two of them related (`s` "a"
    never comes with `i` 0, a rare pair), beside two continuous columns."""
    import datetime
    import decimal

    rng = np.random.default_rng(seed)
    rows = []
    for r in range(n):
        s = "abc"[int(rng.integers(0, 3))]
        i = int(rng.integers(1, 4)) if s == "a" else int(rng.integers(0, 4))
        rows.append((None if r % 23 == 0 else s, i, bool(r % 3), float(np.float32([0.1, 0.7, 2.5][r % 3])),
                     decimal.Decimal(["1.50", "2.25", "10.00"][r % 3]),
                     datetime.date(2020, 1, 1 + r % 4), datetime.datetime(2021, 5, 1, r % 3, 30, 0, 250),
                     None if r % 13 == 0 else float(rng.normal(50, 10)), int(rng.integers(0, 10_000))))
    return rows, ("s string, i int, flag boolean, f float, dec decimal(6,2), day date, at timestamp, x double, "
                  "y bigint")


# The per-constraint driver counts each kind's rows in one job for all of its
# columns or pairs: every constraint it learns is the one its own job learns,
# whatever the type of its categories.
def test_counted_together_as_each_constraint_alone(spark):
    from tovik_merla_utils.drift.batch.util.constraint_utils import settle_category_keys

    rows, schema = typed_rows()
    categorical = ["s", "i", "flag", "f", "dec", "day", "at"]
    with cached(partitioned_frame(spark, rows, schema, 3)) as frame:
        learner = DataConstraintLearner(frame, categorical + ["x", "y"], categorical, lambda *a, **k: None)
        ctrset = learner.learn_constraints(True, 0.8, 10**6, 1.0, 0.01)
        names = [c.name.value for c in ctrset.constraints.values()]
        assert {"numeric_range_constraint", "catnum_range_constraint", "catcat_distribution_constraint"} <= set(names)
        types = dict(frame.dtypes)
        zone = spark.conf.get("spark.sql.session.timeZone")
        for constraint in ctrset.constraints.values():
            if constraint.name.value == "categorical_distribution_constraint":
                continue
            alone = type(constraint)()
            columns = [ctrset.columns[name] for name in constraint.columns]
            if len(columns) == 1:
                alone.learn_constraints(columns[0], learner.training_data)
            else:
                alone.learn_constraints(source_column=columns[0], target_column=columns[1],
                                        training_data=learner.training_data, total_rows=len(rows))
            settle_category_keys([alone], types, zone)
            assert json.dumps(alone.to_json(), default=str) == json.dumps(constraint.to_json(), default=str), \
                constraint.columns
