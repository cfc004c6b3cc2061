"""Batch constraint learner on a real local Spark session."""
import datetime
import json
import logging
import math
import re

import numpy as np
import pandas as pd
import pytest

from sparkframes import is_connect, map_partitions, partitioned_frame
from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner
from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.constraints.entity import DataConstraintSet
from tovik_merla_utils.drift.batch.constraints.learner import (
    ColStatsComputer,
    ConstraintLearner,
    DataConstraintLearner,
    SingleColCtrLearner,
    TwoColCtrLearner,
)
from tovik_merla_utils.drift.batch.util.constants import ColumnType

LOGGER = "tovik_merla_utils.drift.batch.constraints.learner"
ISO = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?"


class Progress:
    """A progress callback that records its calls."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append(args if args else kwargs)

    @property
    def statuses(self):
        return [c["status"] for c in self.calls if isinstance(c, dict)]


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def off(kind, *columns):
    """An override switching both constraints of `columns` off."""
    return {"constraint_kind": kind, "columns": list(columns),
            "learn_distribution_constraint": False, "learn_range_constraint": False}


# ---------------------------------------------------------------- frames

@pytest.fixture(scope="module")
def training(spark):
    """A realistic training frame: integers, reals, text, nulls, a skewed
    categorical, a discrete numeric, an id-like text and a mostly-zero (sparse)
    real column."""
    rng = np.random.default_rng(7)
    n = 3000
    city = rng.choice(list("ABCDE"), size=n, p=[0.6, 0.25, 0.1, 0.04, 0.01]).astype(object)
    city[rng.random(n) < 0.03] = None
    # 'z' is common overall but nearly absent from city A: a rare combination.
    segment = np.where(city == "A", rng.choice(["x", "y", "z"], size=n, p=[0.6, 0.395, 0.005]),
                       rng.choice(["x", "y", "z"], size=n, p=[0.1, 0.2, 0.7])).astype(object)
    # Bounded spreads: the range checks drop isolated tail buckets holding a
    # negligible share of rows by design, which heavy tails would provoke.
    income = np.round(rng.uniform(20_000, 120_000, size=n), 2)
    income_col = [None if rng.random() < 0.05 else float(v) for v in income]
    rows = [
        (int(a), inc, float(s), c, g, int(r), f"user_{i}", float(f))
        for i, (a, inc, s, c, g, r, f) in enumerate(zip(
            rng.integers(18, 95, size=n), income_col, np.round(rng.uniform(0, 100, size=n), 2), city, segment,
            rng.integers(1, 6, size=n), np.where(rng.random(n) < 0.85, 0.0, rng.random(n))))
    ]
    schema = ("age long, income double, score double, city string, segment string, rooms long, "
              "user string, flat double")
    return spark.createDataFrame(rows, schema).repartition(2).cache()


FEATURES = ["user", "segment", "score", "rooms", "income", "flat", "city", "age"]
CATEGORICALS = ["segment", "city", "user"]


def run(driver, frame, two=True, overrides=None, **kw):
    progress = Progress()
    lr = DataConstraintLearner(frame, list(FEATURES), list(CATEGORICALS), progress)
    args = dict(enable_two_col_learner=two, categorical_unique_threshold=0.8, max_distinct_categories=100,
                max_ranges_modifier=4.0, tail_discard_threshold=0.01)
    args.update(kw)
    if overrides is not None:
        args["user_overrides"] = overrides
    ctrset = getattr(lr, driver)(**args)
    return lr, ctrset, progress


def kinds(ctrset):
    return [c.name.value for c in ctrset.constraints.values()]


def columns_of(ctrset, name):
    return [tuple(c.columns) for c in ctrset.constraints.values() if c.name.value == name]


EXPECTED_ORDER = ["categorical_distribution_constraint", "numeric_range_constraint",
                  "catnum_range_constraint", "catcat_distribution_constraint"]


def assert_in_kind_order(ctrset):
    ranks = [EXPECTED_ORDER.index(k) for k in kinds(ctrset)]
    assert ranks == sorted(ranks)


def assert_no_range_violation(ctrset, frame):
    """The set's range constraints accept every training row that holds their
    values (a missing value is a violation of its own for these checks)."""
    training_rows = frame.select(FEATURES).toPandas()
    checked = 0
    for c in ctrset.constraints.values():
        if c.name.value in ("numeric_range_constraint", "catnum_range_constraint"):
            payload = training_rows.dropna(subset=c.columns)
            result = pd.DataFrame({c.id: False}, index=payload.index)
            c._check_violations(payload, result)
            assert not result[c.id].any(), (c.columns, payload[result[c.id]].head())
            checked += 1
    assert checked >= 3


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.INFO)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


@pytest.fixture(scope="module")
def learned(training):
    """Each driver run once on the realistic frame, with its log lines."""
    out = {}
    logger = logging.getLogger(LOGGER)
    for driver in ("learn_constraints", "learn_constraints_v2"):
        capture, level = Capture(), logger.level
        logger.addHandler(capture)
        logger.setLevel(logging.INFO)
        try:
            out[driver] = run(driver, training) + (capture.lines,)
        finally:
            logger.removeHandler(capture)
            logger.setLevel(level)
    return out


# ---------------------------------------------------------------- end to end, one test per driver

@pytest.mark.parametrize("driver", ["learn_constraints", "learn_constraints_v2"])
def test_driver_end_to_end(training, learned, driver):
    lr, ctrset, progress, log = learned[driver]

    cols = ctrset.columns
    assert list(cols) == sorted(FEATURES)
    assert cols["city"].dtype == ColumnType.CATEGORICAL
    assert cols["rooms"].dtype == ColumnType.NUMERIC_DISCRETE
    assert cols["age"].dtype == ColumnType.NUMERIC_CONTINUOUS
    assert cols["user"].skip_learning and cols["user"].skip_learning_reason.startswith(
        "The number of unique values[")
    assert cols["flat"].sparse

    assert_in_kind_order(ctrset)
    assert columns_of(ctrset, "categorical_distribution_constraint") == [("city",), ("rooms",), ("segment",)]
    assert columns_of(ctrset, "numeric_range_constraint") == [("age",), ("income",), ("score",)]
    assert set(columns_of(ctrset, "catnum_range_constraint")) <= {
        (s, t) for s in ("city", "rooms", "segment") for t in ("age", "income", "score")}
    assert ("city", "segment") in columns_of(ctrset, "catcat_distribution_constraint")

    doc = ctrset.to_json()
    assert list(doc) == ["id", "version", "columns", "constraints", "user_inputs"]
    assert doc["user_inputs"] == {
        "enable_two_col_learner": True, "categorical_unique_threshold": 0.8, "max_distinct_categories": 100,
        "max_ranges_modifier": 4.0, "tail_discard_threshold": 0.01, "user_overrides": []}
    loaded = DataConstraintSet()
    loaded.from_json(json.loads(json.dumps(doc)))
    assert list(loaded.constraints) == list(ctrset.constraints)
    assert loaded.to_json()["constraints"] == json.loads(json.dumps(doc))["constraints"]

    assert_no_range_violation(ctrset, training)
    assert set(lr.training_data.columns) == set(training.columns) | {
        "age_buckets", "income_buckets", "score_buckets"}
    # The bucket columns are Spark ML's Bucketizer's, invalid values kept.
    from pyspark.ml.feature import Bucketizer
    ranged = ["age", "income", "score"]
    expected = Bucketizer(splitsArray=[[float(p) for p in ctrset.columns[n].splits] for n in ranged],
                          inputCols=ranged, outputCols=[f"{n}_expected" for n in ranged],
                          handleInvalid="keep").transform(training)
    assert (lr.training_data.select(*[f"{n}_buckets" for n in ranged]).collect()
            == expected.select(*[f"{n}_expected" for n in ranged]).collect())
    assert lr.summary_df is ctrset.summary_stats


    assert progress.statuses[0] == "Data Drift: Summary Stats Calculated"
    assert progress.calls[1:9] == [(f"Computing stats for column: {n}",) for n in sorted(FEATURES)]
    assert progress.statuses[1] == "Data Drift: Column Stats calculated."
    assert "[SPARK-OP] 3000 rows in training data." in log
    assert "Adding bucketed columns to training data" in log
    assert [m for m in log if m.startswith(" - Added column")] == [
        f" - Added column {n} buckets transformation." for n in ("age", "income", "score")]
    if driver == "learn_constraints":
        assert progress.statuses[2:] == [
            "Data Drift: (3/3) CategoricalDistributionConstraint columns processed",
            "Data Drift: (3/3) NumericRangeConstraint columns processed",
            "Data Drift: (5/9) CategoricalNumericRangeConstraint columns processed",
            "Data Drift: (9/9) CategoricalNumericRangeConstraint columns processed",
            "Data Drift: (3/3) CatCatDistributionConstraint columns processed",
        ]
        assert any(re.fullmatch(r"\(2/3\) : income,numeric_range_constraint,[0-9.e-]+", m) for m in log)
    else:
        assert len(progress.statuses) == 2
        assert "Bucket Columns: ['age_buckets', 'income_buckets', 'score_buckets']" in log
        for phase in ("Computing column statistics", "Learning constraints",
                      "Calling partition function and collecting results"):
            assert any(re.fullmatch(f"{phase}: Start, {ISO}.", m) for m in log)
            assert any(re.fullmatch(f"{phase}: Complete, {ISO}.", m) for m in log)
        assert "Categorical Columns identified: ['city', 'rooms', 'segment']" in log
        assert "Numerical Columns identified: ['age', 'income', 'score']" in log
        assert log[-1].startswith("Learning constraints: Complete, ")


@pytest.mark.parametrize("driver", ["learn_constraints", "learn_constraints_v2"])
def test_bucket_inputs_never_take_a_columns_name(spark, driver):
    # A dotted or floating column is bucketized through a copy of its own; the frame's columns named like such a
    # copy, in any case, keep their values and get their own buckets.
    rng = np.random.default_rng(3)
    names = ["a.b", "__bucket_input_0", "__BUCKET_INPUT_0_", "n"]
    train = pd.DataFrame({name: rng.normal(j * 10, 1 + j, 300) for j, name in enumerate(names)})
    frame = spark.createDataFrame(train)
    lr = DataConstraintLearner(frame, list(names), [], lambda *a, **k: None)
    ctrset = getattr(lr, driver)(True, 0.8, 100, 4.0, 0.01)
    ranged = sorted(names)  # the set's order of columns
    assert lr.training_data.columns == names + [f"{n}_buckets" for n in ranged]
    from pyspark.ml.feature import Bucketizer
    renamed = frame.toDF(*[f"c{j}" for j in range(len(names))])
    inputs = [f"c{names.index(n)}" for n in ranged]
    expected = Bucketizer(splitsArray=[[float(p) for p in ctrset.columns[n].splits] for n in ranged],
                          inputCols=inputs, outputCols=[f"{c}_expected" for c in inputs],
                          handleInvalid="keep").transform(renamed)
    assert [tuple(r) for r in lr.training_data.collect()] == [tuple(r) for r in expected.collect()]
    assert columns_of(ctrset, "numeric_range_constraint") == sorted((n,) for n in names)


def test_both_drivers_learn_the_same_constraints(learned):
    one_by_one, one_pass = learned["learn_constraints"][1], learned["learn_constraints_v2"][1]
    assert list(one_by_one.constraints) == list(one_pass.constraints)
    for cid, c in one_by_one.constraints.items():
        if c.name.value == "catcat_distribution_constraint":
            assert c.content == one_pass.constraints[cid].content


# ---------------------------------------------------------------- faults mended

@pytest.mark.parametrize("first,second", [("learn_constraints", "learn_constraints_v2"),
                                          ("learn_constraints_v2", "learn_constraints_v2")])
def test_second_call_starts_from_the_callers_frame(training, first, second):
    lr, first_set, _ = run(first, training, two=False)
    args = dict(first_set.user_inputs)
    second_set = getattr(lr, second)(**args)
    cols = lr.training_data.columns
    assert len(cols) == len(set(cols)) == len(training.columns) + 3
    assert list(second_set.columns) == list(first_set.columns)
    assert list(second_set.constraints) == list(first_set.constraints)
    # The caller may hand in a frame that already holds bucket columns.
    other = DataConstraintLearner(lr.training_data, list(FEATURES), list(CATEGORICALS), Progress())
    third = other.learn_constraints_v2(**args)
    assert list(third.constraints) == list(first_set.constraints)
    assert len(other.training_data.columns) == len(set(other.training_data.columns))


@pytest.mark.parametrize("driver", ["learn_constraints", "learn_constraints_v2"])
def test_user_overrides_apply_in_both_forms(training, driver):
    overrides = [
        off("single_column", "city"),
        off("single_column", "age"),
        off("two_column", "city", "segment"),
        off("two_column", "segment", "score"),
    ]
    _, ctrset, _ = run(driver, training, overrides=overrides)
    present = {(c.name.value, tuple(c.columns)) for c in ctrset.constraints.values()}
    for absent in [("categorical_distribution_constraint", ("city",)), ("numeric_range_constraint", ("age",)),
                   ("catcat_distribution_constraint", ("city", "segment")),
                   ("catnum_range_constraint", ("segment", "score"))]:
        assert absent not in present
    assert ("numeric_range_constraint", ("income",)) in present
    assert ctrset.user_inputs["user_overrides"] is overrides


@pytest.mark.parametrize("driver", ["learn_constraints", "learn_constraints_v2"])
def test_empty_frame_fails_before_column_statistics(spark, driver):
    frame = spark.createDataFrame([], "a double, c string")
    progress = Progress()
    lr = DataConstraintLearner(frame, ["a", "c"], ["c"], progress)
    with pytest.raises(ValueError, match="without rows"):
        getattr(lr, driver)(True, 0.8, 100, 1.0, 0.01)
    assert progress.statuses == ["Data Drift: Summary Stats Calculated"]
    assert lr.constraint_set.columns == {} or len(lr.constraint_set.columns) == 0
    with pytest.raises(ValueError, match="without rows"):
        ColStatsComputer(DataConstraintSet(), frame, None, ["a"], [], progress).compute_stats(0, 0.5, 10, 1.0, 0.01)


@pytest.mark.parametrize("driver", ["learn_constraints", "learn_constraints_v2"])
def test_omitted_overrides_are_a_new_list_per_call(spark, driver):
    frame = spark.createDataFrame([(float(i % 7), "ab"[i % 2]) for i in range(60)], "a double, c string")
    lr = DataConstraintLearner(frame, ["a", "c"], ["c"], Progress())
    first = getattr(lr, driver)(False, 0.8, 100, 1.0, 0.01)
    second = getattr(lr, driver)(False, 0.8, 100, 1.0, 0.01)
    assert first.user_inputs["user_overrides"] == [] == second.user_inputs["user_overrides"]
    assert first.user_inputs["user_overrides"] is not second.user_inputs["user_overrides"]


# ---------------------------------------------------------------- entry checks and arguments

@pytest.mark.parametrize("driver", ["learn_constraints", "learn_constraints_v2"])
@pytest.mark.parametrize("args,message", [
    ((True, 0.8, True, 1.0, 0.01), "Argument 'max_distinct_categories' has incorrect type (expected int, got bool)"),
    ((True, 0.8, 10.0, 1.0, 0.01), "Argument 'max_distinct_categories' has incorrect type (expected int, got float)"),
    ((True, "x", None, 1.0, 0.01), "must be real number, not str"),
    ((True, 0.8, None, 1.0, None), "must be real number, not NoneType"),
])
def test_driver_entry_checks_fail_before_any_work(training, driver, args, message):
    lr = DataConstraintLearner(training, ["age"], [], Progress())
    with pytest.raises(TypeError) as err:
        getattr(lr, driver)(*args)
    assert str(err.value) == message
    assert not hasattr(lr, "summary_df") and lr.training_data is training


@pytest.mark.parametrize("driver", ["learn_constraints", "learn_constraints_v2"])
def test_driver_records_arguments_as_passed(spark, driver):
    frame = spark.createDataFrame([(float(i % 9), "abc"[i % 3]) for i in range(90)], "a double, c string")
    lr = DataConstraintLearner(frame, ["a", "c"], ["c"], Progress())
    for flag in (None, 1):
        rec = getattr(lr, driver)(flag, np.float32(0.75), 50, {"a": 2}, 0).user_inputs
        assert list(rec) == ["enable_two_col_learner", "categorical_unique_threshold", "max_distinct_categories",
                             "max_ranges_modifier", "tail_discard_threshold", "user_overrides"]
        assert rec["enable_two_col_learner"] is flag
        assert type(rec["categorical_unique_threshold"]) is float and rec["categorical_unique_threshold"] == 0.75
        assert type(rec["tail_discard_threshold"]) is float and rec["tail_discard_threshold"] == 0.0
        assert rec["max_ranges_modifier"] == {"a": 2}


@pytest.mark.parametrize("cls,args", [
    (DataConstraintLearner, ("df", "fc", "cc", None)),
    (ColStatsComputer, (None, "df", None, "fc", "cc", None)),
    (SingleColCtrLearner, (None, "df", "fc", "cc", None)),
    (TwoColCtrLearner, (None, "df", "fc", "cc", None)),
    (ConstraintLearner, (None, "df", "fc", "cc", None)),
])
def test_constructors_take_exact_lists(cls, args):
    def call(features, categoricals):
        values = [features if a == "fc" else categoricals if a == "cc" else a for a in args]
        return cls(*values)

    assert call(["b"], ["a"]).callback is None
    for features, categoricals, message in [
        (("a",), ("b",), "Argument 'feature_columns' has incorrect type (expected list, got tuple)"),
        (["a"], None, "Argument 'categorical_columns' has incorrect type (expected list, got NoneType)"),
        (type("L", (list,), {})(), [], "Argument 'feature_columns' has incorrect type (expected list, got L)"),
    ]:
        with pytest.raises(TypeError) as err:
            call(features, categoricals)
        assert str(err.value) == message
    with pytest.raises(TypeError) as err:
        cls(*args[:-1])
    assert str(err.value) == f"__init__() takes exactly {len(args) + 1} positional arguments ({len(args)} given)"


def test_declared_types_are_annotations():
    import inspect

    modifier = "max_ranges_modifier: 'Union[float, dict]'"
    driver = ("(enable_two_col_learner: 'bool', categorical_unique_threshold: 'float', "
              f"max_distinct_categories: 'int', {modifier}, tail_discard_threshold: 'float', user_overrides=[])")
    lists = "feature_columns: 'list', categorical_columns: 'list'"
    for function, text in [
        (DataConstraintLearner.learn_constraints, "(self, " + driver[1:]),
        (DataConstraintLearner.learn_constraints_v2, "(self, " + driver[1:]),
        (DataConstraintLearner.__init__, f"(self, training_data, {lists}, callback)"),
        (DataConstraintLearner._DataConstraintLearner__compute_summary_df,
         "(self, tail_discard_threshold: 'float' = 0.01)"),
        (ColStatsComputer.compute_stats,
         "(self, total_rows: 'int', categorical_unique_threshold: 'float', max_distinct_categories: 'int', "
         f"{modifier}, tail_discard_threshold: 'float')"),
        (SingleColCtrLearner.__init__, f"(self, ctrset, training_data, {lists}, callback)"),
        (TwoColCtrLearner._learn_constraints_helper,
         "(self, src_col, tgt_col, constraint, total_rows=None, is_learn_constraint: 'bool' = False)"),
        (TwoColCtrLearner.learn_constraints,
         "(self, total_rows: 'int', max_distinct_categories: 'int', user_overrides=[])"),
        (ConstraintLearner.learn_constraints,
         "(self, bucket_columns, buckets, enable_two_col_learner: 'bool', max_distinct_categories: 'int', "
         "user_overrides=[])"),
    ]:
        assert str(inspect.signature(function)) == text, function


def test_constructor_sorts_and_derives_numerical_columns(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    features, categoricals = ["b", "A", "a", "b"], ["a", "zz"]
    lr = DataConstraintLearner("frame", features, categoricals, print)
    assert lr.feature_columns == ["A", "a", "b", "b"] and lr.feature_columns is not features
    assert lr.categorical_columns == ["a", "zz"]
    assert lr.numerical_columns == ["A", "b", "b"]
    assert features == ["b", "A", "a", "b"]
    assert messages(caplog) == ["******** Numerical Columns [3]: ['A', 'b', 'b'] ********"]
    derived = SingleColCtrLearner("set", "df", features, categoricals, None)
    assert derived.feature_columns is features and not hasattr(derived, "numerical_columns")
    assert list(vars(derived)) == ["constraint_set", "training_data", "feature_columns", "categorical_columns",
                                   "callback"]


# ---------------------------------------------------------------- summary table

def test_summary_table(spark, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    x = [0.0] + [0.5] * 10 + [5.0] * 5 + [9.5] * 10 + [10.0]
    flat = [1.0] * 25 + [2.0, 3.0]  # quartiles equal, spread above zero
    rows = [(v, 3.0 if i == 0 else None, f) for i, (v, f) in enumerate(zip(x, flat))]
    frame = spark.createDataFrame(rows, "x double, one double, flat double")
    lr = DataConstraintLearner(frame, ["x", "one", "flat"], [], None)
    df = lr._DataConstraintLearner__compute_summary_df()
    assert list(df.index) == ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max", "1%", "99%",
                              "width", "iqr", "bin_width", "bins", "expected"]
    assert df.index.name == "summary" and list(df.columns) == ["flat", "one", "x"]
    assert (df.dtypes == np.float64).all()
    assert df["x"][["count", "width", "iqr", "expected"]].tolist() == [27.0, 10.0, 9.0, 1.0]
    assert df["x"]["bin_width"] == pytest.approx(2.0) and df["x"]["bins"] == pytest.approx(5.0)
    one = df["one"]
    assert one["count"] == 1 and math.isnan(one["stddev"]) and one["iqr"] == 0 and one["bin_width"] == 0
    assert math.isnan(one["bins"]) and math.isnan(one["expected"])
    assert df["flat"][["bin_width", "bins", "expected"]].tolist() == [0.0, math.inf, 0.0]
    logged = json.loads(messages(caplog)[-1])
    assert logged["index"] == list(df.index) and logged["columns"] == list(df.columns)

    with_tails = lr._DataConstraintLearner__compute_summary_df(tail_discard_threshold=0)
    assert list(with_tails.index[8:10]) == ["0%", "100%"]
    empty = DataConstraintLearner(frame, ["x"], ["x"], None)._DataConstraintLearner__compute_summary_df()
    assert empty.empty and isinstance(empty, pd.DataFrame)
    with pytest.raises(TypeError):
        lr._DataConstraintLearner__compute_summary_df("text")


# ---------------------------------------------------------------- column statistics

def test_column_statistics_typing_and_skip_rules(spark, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    n = 1000
    rows = [(float(i), i % 40, None, f"k{i % 600}", "pq"[i % 2], f"m{i % 120}") for i in range(n)]
    frame = spark.createDataFrame(rows, "cont double, disc long, empty double, ratio string, ok string, many string")
    features = ["cont", "disc", "empty", "many", "ok", "ratio"]
    lr = DataConstraintLearner(frame, features, ["many", "ok", "ratio"], None)
    summary = lr._DataConstraintLearner__compute_summary_df(0.01)
    progress = Progress()
    ctrset = DataConstraintSet()
    ColStatsComputer(ctrset, frame, summary, lr.feature_columns, lr.categorical_columns, progress).compute_stats(
        n, 0.5, 100, 1.0, 0.01)
    cols = ctrset.columns
    assert list(cols) == features
    assert cols["cont"].dtype == ColumnType.NUMERIC_CONTINUOUS and not cols["cont"].skip_learning
    assert cols["disc"].dtype == ColumnType.NUMERIC_DISCRETE and cols["disc"].summary is not None
    assert cols["empty"].dtype == ColumnType.NUMERIC_DISCRETE and cols["empty"].approx_count_distinct == 1
    assert cols["ok"].summary is None and not cols["ok"].skip_learning
    ratio = cols["ratio"]
    assert ratio.skip_learning and ratio.skip_learning_reason == (
        f"The number of unique values[{ratio.approx_count_distinct}] is too high for total count [1000]. Try to "
        "reduce the number of unique values in the column or increase the categorical_unique_threshold [0.5].")
    many = cols["many"]
    assert many.skip_learning and many.skip_learning_reason == (
        f"The number of unique values[{many.approx_count_distinct}] is too high. Try to reduce the number of "
        "unique values in the column or increase the max_distinct_categories [100].")
    assert progress.calls == [(f"Computing stats for column: {f}",) for f in features] + [
        {"status": "Data Drift: Column Stats calculated."}]
    log = messages(caplog)
    assert "[SPARK-OP] Calculating approx distinct count in feature columns." in log
    counts = next(m for m in log if m.startswith("[SPARK-OP] Calculated"))
    assert re.fullmatch(r"\[SPARK-OP\] Calculated approx distinct count in feature columns\. \{'cont': \d+, "
                        r"'disc': \d+, 'empty': 0, 'many': \d+, 'ok': 2, 'ratio': \d+\}", counts)
    assert f"ratio: {ratio.skip_learning_reason}" in log


@pytest.mark.parametrize("threshold,max_categories,message", [
    (0, 10, "categorical_unique_threshold must be between 0 and 1"),
    (1, 10, "categorical_unique_threshold must be between 0 and 1"),
    (0.5, 0, "max_distinct_categories must be greater than 0"),
])
def test_column_statistics_limits(spark, threshold, max_categories, message):
    frame = spark.createDataFrame([(float(i), "ab"[i % 2]) for i in range(50)], "b double, c string")
    summary = DataConstraintLearner(frame, ["b"], [], None)._DataConstraintLearner__compute_summary_df()
    ctrset, progress = DataConstraintSet(), Progress()
    computer = ColStatsComputer(ctrset, frame, summary, ["b", "c"], ["c"], progress)
    with pytest.raises(ValueError, match=f"^{message}$"):
        computer.compute_stats(50, threshold, max_categories, 1.0, 0.01)
    assert list(ctrset.columns) == ["b"] and len(progress.calls) == 1
    # Limits are only tested once a categorical or discrete column is reached.
    ColStatsComputer(DataConstraintSet(), frame, summary, ["b"], [], Progress()).compute_stats(
        50, threshold, max_categories, 1.0, 0.01)
    with pytest.raises(TypeError, match="Argument 'total_rows' has incorrect type"):
        computer.compute_stats(50.0, 0.5, 10, 1.0, 0.01)


# ---------------------------------------------------------------- the per-constraint learners (no Spark work)

def column(name, dtype, sparse=False, skip=False, approx=1):
    c = DataColumn(name, dtype)
    c.sparse, c.skip_learning, c.approx_count_distinct = sparse, skip, approx
    return c


def make_set(*cols):
    s = DataConstraintSet()
    for c in cols:
        s.add_cl(c)
    return s


CAT, DISC, CONT = ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE, ColumnType.NUMERIC_CONTINUOUS


def test_single_column_learner_progress_and_lines(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    cols = [column(f"c{i}", CAT if i < 4 else DISC) for i in range(5)] + [
        column(f"n{i}", CONT) for i in range(7)] + [column("sp", CONT, sparse=True), column("sk", CAT, skip=True)]
    overrides = [off("single_column", c.name) for c in cols]
    progress = Progress()
    ctrset = make_set(*cols)
    SingleColCtrLearner(ctrset, None, [], [], progress).learn_constraints(overrides)
    assert len(ctrset.constraints) == 0
    assert progress.statuses == [
        "Data Drift: (5/5) CategoricalDistributionConstraint columns processed",
        "Data Drift: (5/5) CategoricalDistributionConstraint columns processed",
        "Data Drift: (5/7) NumericRangeConstraint columns processed",
        "Data Drift: (7/7) NumericRangeConstraint columns processed",
    ]
    log = messages(caplog)
    assert log.count("(#/total) : Column,Constraint,Time(ms)") == 2
    assert re.fullmatch(r"\(5/5\) : c4,categorical_distribution_constraint,\d+(\.\d+)?(e-?\d+)?", log[5])
    assert re.fullmatch(r"\(1/7\) : n0,numeric_range_constraint,\d+(\.\d+)?(e-?\d+)?", log[7])
    assert len(log) == 2 + 5 + 7

    progress = Progress()
    SingleColCtrLearner(make_set(), None, [], [], progress).learn_constraints()
    assert progress.statuses == ["Data Drift: (0/0) CategoricalDistributionConstraint columns processed",
                                 "Data Drift: (0/0) NumericRangeConstraint columns processed"]


def test_single_column_learner_gates_on_its_own_flag(spark):
    frame = spark.createDataFrame([("a",), ("b",), ("a",)], "c string")
    c = column("c", CAT)
    c.compute_stats(frame, 3, 10, 0.01)
    ctrset = make_set(c)
    # Only the distribution flag counts for a categorical column.
    range_off = [{"constraint_kind": "single_column", "columns": ["c"], "learn_range_constraint": False}]
    SingleColCtrLearner(ctrset, frame, [], [], Progress()).learn_constraints(user_overrides=range_off)
    assert kinds(ctrset) == ["categorical_distribution_constraint"]
    dist_off = [{"constraint_kind": "single_column", "columns": ["c"], "learn_distribution_constraint": False}]
    ctrset = make_set(c)
    SingleColCtrLearner(ctrset, frame, [], [], Progress()).learn_constraints(user_overrides=dist_off)
    assert kinds(ctrset) == []


def test_two_column_learner_pair_rules(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    cols = [column("b", CAT, approx=10), column("a", DISC, approx=20), column("c", CAT, approx=9),
            column("y", CONT), column("x", CONT), column("s", CAT, sparse=True), column("k", CONT, skip=True)]
    pairs = [("a", "b"), ("a", "c"), ("b", "c")] + [(s, t) for s in "abc" for t in "xy"]
    overrides = [off("two_column", *p) for p in pairs]
    progress = Progress()
    ctrset = make_set(*cols)
    TwoColCtrLearner(ctrset, None, [], [], progress).learn_constraints(
        total_rows=100, max_distinct_categories=199, user_overrides=overrides)
    log = messages(caplog)
    assert log[0] == ("******** CatNum Range Columns [6]: [('a', 'x'), ('a', 'y'), ('b', 'x'), ('b', 'y'), "
                      "('c', 'x'), ('c', 'y')] ********")
    assert log[1] == "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"
    assert re.fullmatch(r"\(1/6\) : a,x,catnum_range_constraint,[0-9.e-]+", log[2])
    assert log[8] == "******** CatCat Distribution Columns [3]: [('a', 'b'), ('a', 'c'), ('b', 'c')] ********"
    assert log[9] == "Skipping combination '('a', 'b')' from constraint learning process as it has 200 unique values."
    assert log[10] == "******** CatCat Distribution Columns [2]: [('a', 'c'), ('b', 'c')] ********"
    assert re.fullmatch(r"\(2/2\) : b,c,catcat_distribution_constraint,[0-9.e-]+", log[-1])
    assert progress.statuses == [
        "Data Drift: (5/6) CategoricalNumericRangeConstraint columns processed",
        "Data Drift: (6/6) CategoricalNumericRangeConstraint columns processed",
        "Data Drift: (2/2) CatCatDistributionConstraint columns processed",
    ]
    assert len(ctrset.constraints) == 0
    with pytest.raises(TypeError, match="Argument 'max_distinct_categories' has incorrect type"):
        TwoColCtrLearner(ctrset, None, [], [], progress).learn_constraints(100, True)


def test_two_column_learner_with_no_categorical_column(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    progress = Progress()
    TwoColCtrLearner(make_set(column("x", CONT)), None, [], [], progress).learn_constraints(10, 10)
    assert messages(caplog)[0] == "******** CatNum Range Columns [0]: [] ********"
    assert messages(caplog).count("******** CatCat Distribution Columns [0]: [] ********") == 2
    assert progress.statuses == ["Data Drift: (0/0) CategoricalNumericRangeConstraint columns processed",
                                 "Data Drift: (0/0) CatCatDistributionConstraint columns processed"]


# ---------------------------------------------------------------- the single-pass learner

def test_single_pass_categories_and_pairs(spark, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    # 350 present values of `c`: 7 rows (exactly 2 %) is frequent, 6 rows is not.
    values = ["a"] * 337 + ["b"] * 7 + ["c"] * 6 + [None] * 20
    rows = [(v, "pq"[i % 2], float(i % 100)) for i, v in enumerate(values)]
    frame = spark.createDataFrame(rows, "c string, d string, x double")
    lr = DataConstraintLearner(frame, ["c", "d", "x"], ["c", "d"], Progress())
    ctrset = lr.learn_constraints_v2(True, 0.8, 12, 1.0, 0.01)
    log = messages(caplog)
    assert "Combinations identified: {'c': ['a', 'b'], 'd': ['p', 'q']}" in log
    assert "******** CatCat Distribution Columns [1]: [('c', 'd')] ********" in log
    assert "Combinations identified: [('c', 'd')]" in log
    assert "Complete!!!" in log
    assert_in_kind_order(ctrset)
    assert columns_of(ctrset, "catnum_range_constraint") == [("c", "x"), ("d", "x")]

    caplog.clear()
    lr.learn_constraints_v2(True, 0.8, 5, 1.0, 0.01)
    assert "Skipping combination '('c', 'd')' from constraint learning process as it has 6 unique values." in \
        messages(caplog)
    assert "Combinations identified: []" in messages(caplog)


# ---------------------------------------------------------------- one constraint set, three ways

def direct_use(lr, max_distinct_categories=100):
    """The unified learner used directly on the frame and columns that
    learn_constraints_v2 left on `lr`: its partition step over the selected
    rows, then its four reductions, as the single-pass form describes them."""
    usable = [c for c in lr.constraint_set.columns.values() if not (c.sparse or c.skip_learning)]
    dist = [c for c in usable if c.dtype in (ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE)]
    ranges = [c for c in usable if c not in dist]
    bucket_columns = [f"{c.name}_buckets" for c in ranges]
    buckets = {}
    for c in ranges:
        points = [p.item() if isinstance(p, np.generic) else p for p in c.splits]
        buckets[c.name] = list(zip(points[:-1], points[1:]))
    categories = {}
    for c in dist:
        counts = c.value_counts
        categories[c.name] = counts[counts >= 0.02 * int(counts.sum())].index.tolist()
    pairs = [(a.name, b.name) for i, a in enumerate(dist) for b in dist[i + 1:]
             if a.approx_count_distinct * b.approx_count_distinct <= max_distinct_categories]
    columns = list(lr.feature_columns) + bucket_columns
    unified = UnifiedConstraintLearner(columns, bucket_columns, buckets, [c.name for c in dist], categories, ranges,
                                       pairs)
    result = map_partitions(lr.training_data.select(columns), unified)
    ctrset = DataConstraintSet()
    for c in (unified.get_ulvane(dist) + unified.get_orrentos(result, buckets) + unified.get_nesbrins(result)
              + unified.get_lumbras(result)):
        ctrset.add_ctr(c)
    return ctrset


def test_drivers_and_direct_use_learn_one_constraint_set(learned):
    lr, one_pass = learned["learn_constraints_v2"][:2]
    one_by_one = learned["learn_constraints"][1]
    direct = direct_use(lr)

    def documents(ctrset):
        return json.dumps([c.to_json() for c in ctrset.constraints.values()])

    assert documents(one_pass) == documents(direct)
    # The per-constraint form learns the same constraints; its categorical-
    # numeric ranges come from another merging of the buckets.
    assert list(one_by_one.constraints) == list(one_pass.constraints)
    for cid, c in one_by_one.constraints.items():
        if c.name.value != "catnum_range_constraint":
            assert json.dumps(c.to_json()) == json.dumps(one_pass.constraints[cid].to_json())


def layered_rows(seed=11, n=36_000):
    """Rows whose categories and values first show up, and last show up, in
    different chunks and partitions: `late` only in the last third, `gap`
    without any `n` in its first rows, `n` missing in the first 10,000 rows,
    `level` 1 only in the first half, and rare combinations: `a` rarely
    flagged, `d` never beside `level` 1 or 2."""
    rng = np.random.default_rng(seed)
    rows = []
    for i in range(n):
        src = str(rng.choice(["a", "b", "c", "d"], p=[0.45, 0.3, 0.2, 0.05]))
        if i >= 2 * n // 3 and rng.random() < 0.1:
            src = "late"
        if rng.random() < 0.04:
            src = "gap"
        if rng.random() < 0.02:
            src = None
        flag = bool(rng.random() < (0.02 if src == "a" else 0.5))
        level = int(rng.integers(1 if i < n // 2 else 2, 6))
        if src == "d" and level < 3:
            src = "b"
        grade = float(rng.choice([0.5, 1.5, 2.5]))
        x = None if rng.random() < 0.05 else float(np.round(rng.normal(50, 10), 3))
        m = int(rng.integers(0, 400))
        nn = None if i < 10_000 or (src == "gap" and i < 20_000) else int(rng.integers(-200, 200))
        rows.append((src, flag, level, grade, x, m, nn, datetime.date(2020, 1, 1 + level)))
    return rows


LAYERED_SCHEMA = "src string, flag boolean, level bigint, grade double, x double, m bigint, n bigint, day date"


@pytest.fixture(scope="module")
def layered(spark):
    return layered_rows()


@pytest.mark.parametrize("partitions,categoricals", [
    (3, ["src", "flag"]),          # several chunks per partition
    (40, ["src", "flag"]),         # counts merged on the executors in two rounds
    (2, ["src", "flag", "day"]),   # a date category: the partition step's records
])
def test_single_pass_equals_direct_use_across_chunks_and_partitions(spark, layered, caplog, partitions,
                                                                    categoricals):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    frame = partitioned_frame(spark, layered, LAYERED_SCHEMA, partitions).cache()
    features = ["src", "flag", "level", "grade", "x", "m", "n"] + (["day"] if "day" in categoricals else [])
    lr = DataConstraintLearner(frame, features, categoricals, Progress())
    one_pass = lr.learn_constraints_v2(True, 0.8, 100, 1.0, 0.01)
    counted = any(m.endswith("bytes of merged counts") for m in messages(caplog))
    assert counted == ("day" not in categoricals)
    direct = direct_use(lr)
    assert set(kinds(one_pass)) == set(EXPECTED_ORDER)
    rare = next(c for c in one_pass.constraints.values() if c.columns == ["level", "src"])
    assert rare.content["rare_combinations"] == [{"source_value": 2, "target_values": ["d"]},
                                                 {"source_value": 1, "target_values": ["d", "late"]}]
    documents = [[c.to_json() for c in s.constraints.values()] for s in (one_pass, direct)]
    assert json.dumps(documents[0], default=str) == json.dumps(documents[1], default=str)
    assert documents[0] == documents[1]
    frame.unpersist()


# ---------------------------------------------------------------- folded statistics jobs

def test_folded_statistics_equal_the_separate_jobs(spark):
    rng = np.random.default_rng(5)
    n = 2000
    rows = [(None if i % 17 == 0 else f"k{i % 7}", bool(i % 3), int(i % 9), int(i % 6) * 10**10, int(i % 4) - 2,
             int(i % 5), [0.5, 1.5, float("nan"), None][i % 4], float(np.float32([0.1, 0.7, 2.5][i % 3])),
             None if i % 11 == 0 else float(rng.normal(0, 5)), f"{rng.uniform(0, 100):.2f}")
            for i in range(n)]
    schema = ("s string, b boolean, i int, l bigint, sh smallint, ti tinyint, d double, f float, x double, "
              "dec string")
    frame = spark.createDataFrame(rows, schema).selectExpr("*", "cast(dec as decimal(10,2)) as amount").drop("dec")
    frame = frame.repartition(3).cache()
    assert frame.count() == n
    features = frame.columns
    # Spark's jobs are counted on a classic session, whose SparkContext tells them.
    sc = None if is_connect(spark) else spark.sparkContext
    if sc:
        sc.setJobGroup("folded", "folded")
    lr = DataConstraintLearner(frame, list(features), ["s", "b"], Progress())
    ctrset = lr.learn_constraints_v2(False, 0.8, 100, 1.0, 0.01)
    if sc:
        jobs = len(sc.statusTracker().getJobIdsForGroup("folded"))
        sc.setLocalProperty("spark.jobGroup.id", None)

    separate = DataConstraintLearner(frame, list(features), ["s", "b"], Progress())
    pd.testing.assert_frame_equal(lr.summary_df, separate._DataConstraintLearner__compute_summary_df(0.01))
    counted = []
    # every column's own distinct count, in one aggregation
    approx = frame.select([F_approx(name, spark_type).alias(name) for name, spark_type in frame.dtypes]).first()
    for name, column in ctrset.columns.items():
        assert column.approx_count_distinct == max(approx[name], 1)
        if column.dtype in (ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE) and not column.skip_learning:
            own = DataColumn(name, column.dtype)
            own.compute_stats(frame, n, 10, 0.01)
            pd.testing.assert_series_equal(column.value_counts, own.value_counts)
            assert column.count == own.count and type(column.count) is int
            counted.append(name)
    assert counted == ["b", "d", "f", "i", "l", "s", "sh", "ti"]
    # One aggregation and one value-count job before the pass, not one per column
    # (Spark may run each stage of a query as a job of its own).
    assert sc is None or jobs <= 8
    frame.unpersist()


# Spark's object aggregation (percentile_approx's) keeps a task's first keys in a map and sorts the
# rest once it holds this many: lowered here, a few columns are as many as thousands are by default.
OBJECT_MAP_KEYS = "spark.sql.objectHashAggregate.sortBased.fallbackThreshold"


def one_aggregation(frame, names):
    """Each column's statistics from one aggregation over the whole frame, as the learner asks Spark for them."""
    from pyspark.sql import functions as F

    out = []
    for name, spark_type in frame.dtypes:
        if name not in names:
            continue
        v = F.nanvl(F.col(name), F.lit(None).cast("double")) if spark_type in ("float", "double") else F.col(name)
        shares = F.array(*[F.lit(s) for s in (0.25, 0.5, 0.75, 0.01, 0.99)])
        out += [F.count(v).cast("double"), F.avg(v).cast("double"), F.stddev_samp(v).cast("double"),
                F.min(v).cast("double"), F.max(v).cast("double"),
                F.percentile_approx(v, shares, 10000).cast("array<double>"), F.approx_count_distinct(v)]
    return list(frame.agg(*out).first())


@pytest.mark.parametrize("map_keys", [None, "4"], ids=["default", "few keys"])
def test_statistics_are_those_of_one_aggregation_over_the_frame(spark, map_keys):
    # Partitions of more rows than a percentile sketch keeps exactly, so that the order in which Spark merges
    # sums and sketches shows in the last bits: with more features than the object aggregation's map holds
    # (few keys), each feature's statistics are still those of one aggregation over the frame, bit for bit.
    rng = np.random.default_rng(11)
    n = 22_000
    data = {"s": rng.choice(["a", "b", "c"], n)}
    for j in range(4):
        data[f"x{j}"] = rng.lognormal(j, 1.5, n)
    data["x1"][::17] = np.nan
    data["k"] = rng.integers(0, 40, n)
    data["big"] = rng.integers(-10**15, 10**15, n)
    data["f"] = rng.normal(0, 3, n).astype("float32")
    frame = spark.createDataFrame(pd.DataFrame(data))
    frame = frame.withColumn("amount", (frame["x0"] * 100).cast("decimal(14,4)")).repartition(2).cache()
    assert frame.count() == n
    previous = spark.conf.get(OBJECT_MAP_KEYS, None)
    try:
        if map_keys:
            spark.conf.set(OBJECT_MAP_KEYS, map_keys)
        lr = DataConstraintLearner(frame, list(frame.columns), ["s"], Progress())
        ctrset = lr.learn_constraints_v2(False, 0.8, 100, 1.0, 0.01)
    finally:
        if previous is None:
            spark.conf.unset(OBJECT_MAP_KEYS)
        else:
            spark.conf.set(OBJECT_MAP_KEYS, previous)
    numerical = list(lr.summary_df.columns)
    assert numerical == ["amount", "big", "f", "k", "x0", "x1", "x2", "x3"]
    expected = one_aggregation(frame, numerical)
    table = lr.summary_df
    for i, name in enumerate(n for n, _ in frame.dtypes if n in numerical):
        count, mean, stddev, low, high, quantiles, distinct = expected[7 * i:7 * i + 7]
        got = [table.at[label, name] for label in ("count", "mean", "stddev", "min", "max")]
        assert got == [count, mean, stddev, low, high], name
        assert [table.at[label, name] for label in ("25%", "50%", "75%", "1%", "99%")] == quantiles, name
        assert ctrset.columns[name].approx_count_distinct == distinct, name
    frame.unpersist()


def F_approx(name, spark_type):
    """Distinct count of the present values: NaN is missing, as null is."""
    from pyspark.sql import functions
    column = functions.col(name)
    if spark_type in ("float", "double"):
        column = functions.nanvl(column, functions.lit(None).cast("double"))
    return functions.approx_count_distinct(column)
