"""Both batch drivers on public data sets and on the data shapes users have.

Each document is written, sent through JSON and read back, then checked on
pandas payloads: training rows are flagged only as far as the tail and
outlier rules allow, and rows with drifted values are flagged.
"""
import datetime
import decimal
import json
import os
import sys

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import functions as F

from service.core.constraints.sebrin import value_kind
from tovik_merla_utils.drift.batch.constraints.entity import DataConstraintSet
from tovik_merla_utils.drift.batch.constraints.learner import DataConstraintLearner

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
import realdata  # noqa: E402
from cached_frame import cached  # noqa: E402
from own_rows import RANGE_KINDS, assert_own_rows_pass, learned_splits  # noqa: E402


def learn(frame, features, categorical, driver="learn_constraints_v2", two_columns=True):
    learner = DataConstraintLearner(frame, list(features), list(categorical), lambda *a, **k: None)
    ctrset = getattr(learner, driver)(two_columns, 0.8, 1000, 1.0, 0.01)
    document = json.loads(json.dumps(ctrset.to_json()))
    back = DataConstraintSet()
    back.from_json(document)
    assert json.loads(json.dumps(back.to_json())) == document
    back.learned_splits = learned_splits(ctrset)  # the buckets, which the document leaves out
    return back, document


def flagged(ctrset, payload, kinds=None):
    """Rows of `payload` flagged per constraint (missing values left out)."""
    out = {}
    for c in ctrset.constraints.values():
        if kinds and c.name.value not in kinds:
            continue
        rows = payload.dropna(subset=c.columns)
        result = pd.DataFrame(index=rows.index)
        c.check_violations(rows, result)
        out[(c.name.value, tuple(c.columns))] = int(result[c.id].sum())
    return out


def columns_of(document):
    cols = document["columns"]
    return {c["name"]: c for c in (cols.values() if isinstance(cols, dict) else cols)}


# ---------------------------------------------------------------- public data sets

def categorical_of(frame):
    return [c for c in frame.columns if value_kind(frame[c].dtype) in ("text", "category", "boolean")]


@pytest.mark.parametrize("name", realdata.NAMES)
def test_public_data_set(spark, name):
    train, held_out = realdata.split(realdata.load(name))
    categorical = categorical_of(train)
    ctrset, document = learn(spark.createDataFrame(train), train.columns, categorical)
    assert document["constraints"], name
    for column in columns_of(document).values():
        assert not column["skip_learning"] or column.get("skip_learning_reason")
    assert_own_rows_pass(ctrset, train)
    # Held-out rows of the same data are no more unusual than training rows.
    for key, count in flagged(ctrset, held_out, RANGE_KINDS).items():
        assert count <= 0.1 * len(held_out) + 2, (key, count)
    # Every learned numeric range flags a value far above its column.
    numeric = [c for c in ctrset.constraints.values() if c.name.value == "numeric_range_constraint"]
    assert numeric or name in ("seattle_weather", "stocks")
    drifted = train.head(5).copy()
    for c in numeric:
        drifted[c.columns[0]] = train[c.columns[0]].max() * 10 + 1e6
    for c in numeric:
        assert flagged(ctrset, drifted)[(c.name.value, tuple(c.columns))] == 5


def test_per_constraint_driver_agrees_on_a_column_of_mostly_zeros(spark):
    # occupation -> affairs: the lower tail statistic of affairs is its minimum
    train, held_out = realdata.split(realdata.load("fair")[["occupation", "affairs"]])
    categorical = ["occupation"]
    with cached(spark.createDataFrame(train)) as frame:
        one, doc_one = learn(frame, train.columns, categorical, "learn_constraints")
        two, doc_two = learn(frame, train.columns, categorical)
    assert columns_of(doc_one) == columns_of(doc_two)
    ranges = lambda doc: {tuple(c["columns"]) for c in doc["constraints"] if c["name"] in RANGE_KINDS}  # noqa: E731
    assert ranges(doc_one) == ranges(doc_two) and ranges(doc_one)
    for ctrset in (one, two):
        assert_own_rows_pass(ctrset, train)
        for key, count in flagged(ctrset, held_out, RANGE_KINDS).items():
            assert count <= 0.05 * len(held_out) + 2, (key, count)


@pytest.mark.parametrize("driver", ["learn_constraints", "learn_constraints_v2"])
def test_r_style_dotted_names(spark, driver):
    train = realdata.load("autos")[["fuel", "fuel.sys", "comp.ratio", "price"]]
    with cached(spark.createDataFrame(train)) as frame:
        ctrset, document = learn(frame, train.columns, ["fuel", "fuel.sys"], driver)
    learned = {tuple(c["columns"]) for c in document["constraints"]}
    assert {("fuel.sys",), ("comp.ratio",), ("fuel.sys", "price"), ("comp.ratio", "price")} <= learned, learned
    assert_own_rows_pass(ctrset, train)
    drifted = train[train["fuel.sys"] == "idi"].head(3).assign(**{"comp.ratio": 30.0, "price": 1e6})
    counts = flagged(ctrset, drifted)
    assert counts[("categorical_distribution_constraint", ("comp.ratio",))] == 3
    assert counts[("catnum_range_constraint", ("fuel.sys", "price"))] == 3


def test_wide_table_learns_each_column_as_a_narrow_one(spark):
    # pd_speech's first 200 numeric features beside its two categories: more features than Spark's object
    # aggregation keeps in its map (the statistics job pads for them), and each column learns in the wide frame
    # what it learns in a narrow one
    speech = realdata.load("pd_speech").drop(columns="rownames")
    numeric = [c for c in speech.columns if c not in ("gender", "class")][:200]
    train = speech[["gender", "class", *numeric]]
    narrow = ["gender", "class", *numeric[:3], numeric[100], numeric[-1]]
    with cached(spark.createDataFrame(train)) as frame:
        ctrset, document = learn(frame, train.columns, ["gender", "class"], two_columns=False)
        _, narrow_document = learn(frame.select(*narrow), narrow, ["gender", "class"], two_columns=False)
    wide_columns = columns_of(document)
    assert len(wide_columns) == 202 and len(document["constraints"]) == 202
    assert {name: wide_columns[name] for name in narrow} == columns_of(narrow_document)
    assert ([c for c in document["constraints"] if c["columns"][0] in narrow]
            == narrow_document["constraints"])
    assert_own_rows_pass(ctrset, train)


def test_wide_frames_learn_every_column_and_leave_the_session_working(spark):
    # The statistics are one job of a fixed size whatever the width: a frame of 1,500 numeric columns learns
    # every column, and the session answers a query afterwards.
    rng = np.random.default_rng(71)
    rows, width = 40, 1500
    train = pd.DataFrame(rng.normal(size=(rows, width)), columns=[f"f{j}" for j in range(width)])
    train["group"] = rng.choice(["a", "b"], rows)
    with cached(spark.createDataFrame(train)) as frame:
        ctrset, document = learn(frame, train.columns, ["group"], two_columns=False)
    assert len(columns_of(document)) == width + 1
    learned = {c["columns"][0] for c in document["constraints"]}
    assert learned == set(train.columns), sorted(set(train.columns) - learned)[:5]
    assert_own_rows_pass(ctrset, train)
    assert spark.range(5).count() == 5


# ---------------------------------------------------------------- data shapes

N = 400
RNG = np.random.default_rng(3)
X = RNG.normal(size=N)
C = [str(v) for v in RNG.choice(["a", "b", "c"], N)]


def rows_with(values, spark_type, name="v"):
    def build(spark):
        data = [(float(x), c, v) for x, c, v in zip(X, C, values)]
        return spark.createDataFrame(data, f"x double, c string, `{name.replace('`', '``')}` {spark_type}")
    return build


def pandas_with(**columns):
    """The Spark frame of a pandas frame, and that pandas frame."""
    def build(spark):
        frame = pd.DataFrame({"x": X, "c": C})
        for name, values in columns.items():
            frame[name] = values
        return spark.createDataFrame(frame), frame
    return build


def with_nan(share_step=7):
    values = RNG.normal(size=N)
    values[::share_step] = np.nan
    return values


def null_and_nan():
    values = [None if i % 7 == 0 else float("nan") if i % 11 == 0 else float(v) for i, v in enumerate(X * 3)]
    return values


DAYS = [datetime.date(2021, 3, 1) + datetime.timedelta(days=i % 30) for i in range(N)]
HOURS = [datetime.datetime(2021, 3, 1) + datetime.timedelta(hours=i % 20) for i in range(N)]
MIDNIGHTS = [datetime.datetime.combine(day, datetime.time()) for day in DAYS]


def with_zone(spark):
    """The midnights as a pandas column with a zone: the session's own."""
    return pandas_with(v=pd.to_datetime(MIDNIGHTS).tz_localize(spark.conf.get("spark.sql.session.timeZone")))(spark)


def signed_zeros():
    """Reals from 0.0 to 5.0 whose minimum is 0.0, some of them -0.0."""
    values = np.round(RNG.uniform(0, 5, N), 2)
    values[:5] = 0.0
    values[200::40] = -0.0
    return values


def declared(shape):
    return shape == "boolean" or shape.endswith("declared categorical")

# shape -> (frame builder, the column under test, its drifted payload value or
# None when it is skipped, its expected skip reason's start)
SHAPES = {
    "nan": (pandas_with(v=with_nan()), "v", 1e9, None),
    "null": (rows_with([None if i % 7 == 0 else float(v) for i, v in enumerate(X * 3)], "double"), "v", 1e9, None),
    "null and nan": (rows_with(null_and_nan(), "double"), "v", 1e9, None),
    "boolean": (pandas_with(v=RNG.random(N) > 0.3), "v", None, None),
    "date": (rows_with(DAYS, "date"), "v", None, "Columns of Spark type date are not learned"),
    "timestamp": (rows_with(HOURS, "timestamp"), "v", None, "Columns of Spark type timestamp are not learned"),
    "timestamp without a zone": (rows_with(HOURS, "timestamp_ntz"), "v", None,
                                 "Columns of Spark type timestamp_ntz are not learned"),
    "date, declared categorical": (rows_with(DAYS, "date"), "v", datetime.date(1999, 1, 1), None),
    "timestamp, declared categorical": (rows_with(MIDNIGHTS, "timestamp"), "v", "1999-01-01", None),
    "timestamp without a zone, declared categorical": (rows_with(MIDNIGHTS, "timestamp_ntz"), "v", "1999-01-01",
                                                       None),
    "timestamp with a zone, declared categorical": (with_zone, "v", None, None),
    "signed zeros": (pandas_with(v=signed_zeros()), "v", 1e9, None),
    "decimal": (rows_with([decimal.Decimal(f"{v:.2f}") for v in X * 100], "decimal(10,2)"), "v", 1e9, None),
    "int8": (rows_with([int(v) for v in RNG.integers(-100, 100, N)], "tinyint"), "v", 10**6, None),
    "int16": (rows_with([int(v) for v in RNG.integers(-3000, 3000, N)], "smallint"), "v", 10**6, None),
    "int32": (rows_with([int(v) for v in RNG.integers(-10**6, 10**6, N)], "int"), "v", 10**9, None),
    "float32": (pandas_with(v=RNG.normal(size=N).astype(np.float32)), "v", 1e9, None),
    "name with a space": (pandas_with(**{"v w": X * 2}), "v w", 1e9, None),
    "name with a dot": (pandas_with(**{"amount.usd": X * 2}), "amount.usd", 1e9, None),
    "name with a backtick": (pandas_with(**{"x`y": X * 2}), "x`y", 1e9, None),
    "unicode name": (pandas_with(**{"größe €": X * 2}), "größe €", 1e9, None),
    "name *": (pandas_with(**{"*": np.round(RNG.uniform(0, 5, N), 2)}), "*", 1e9, None),
    "one row": (lambda spark: spark.createDataFrame([(1.0, "a", 2.0)], "x double, c string, v double"), "v", None,
                "Sparse data."),
    "constant": (pandas_with(v=np.full(N, 3.5)), "v", None, None),
    "all null": (rows_with([None] * N, "double"), "v", None, None),
    "50k distinct strings": (lambda spark: spark.createDataFrame(
        pd.DataFrame({"x": RNG.normal(size=50_000), "c": "a", "v": [f"id{i}" for i in range(50_000)]})),
        "v", None, "The number of unique values["),
    "binary": (rows_with([bytearray(b"ab")] * N, "binary"), "v", None, "Columns of Spark type binary"),
    "array": (rows_with([[1, 2]] * N, "array<int>"), "v", None, "Columns of Spark type array<int>"),
}


# Shapes whose training rows, checked as pandas payloads, are flagged by no
# constraint at all (the others by ranges only as far as the tail rule allows).
UNFLAGGED = {"signed zeros", "name *"} | {shape for shape in SHAPES if declared(shape) and shape != "boolean"}


@pytest.mark.parametrize("shape", SHAPES)
def test_data_shape(spark, shape):
    build, column, drifted_value, reason = SHAPES[shape]
    built = build(spark)
    frame, given = built if isinstance(built, tuple) else (built, None)
    categorical = ["c"] + (["v"] if declared(shape) else [])
    ctrset, document = learn(frame, frame.columns, categorical)
    described = columns_of(document)[column]
    if reason:
        assert described["skip_learning"] and described["skip_learning_reason"].startswith(reason), described
    elif described["skip_learning"]:
        assert described.get("skip_learning_reason"), described
    training = frame.toPandas()
    # The training rows as Spark hands them over, as the caller gave them, and
    # with dates and timestamps held as pandas holds them (datetime64).
    payloads = [training] + ([given] if given is not None else [])
    if shape in UNFLAGGED and given is None:
        payloads.append(training.assign(**{column: pd.to_datetime(training[column])}))
    for rows in payloads:
        assert_own_rows_pass(ctrset, rows)
        assert not any(flagged(ctrset, rows, ("categorical_distribution_constraint",)).values())
        if shape in UNFLAGGED:
            assert not any(flagged(ctrset, rows).values()), flagged(ctrset, rows)
    own = [c for c in ctrset.constraints.values() if c.columns[-1] == column and len(c.columns) == 1]
    if shape in UNFLAGGED:
        assert own and not described["skip_learning"], document["constraints"]
    if drifted_value is None:
        return
    assert own, document["constraints"]
    payload = training.dropna(subset=[column]).head(3).copy()
    payload[column] = pd.Series([drifted_value] * len(payload), index=payload.index, dtype=object)
    if "timestamp" in shape:
        payload[column] = pd.to_datetime(payload[column])
    for c in own:
        assert flagged(ctrset, payload)[(c.name.value, tuple(c.columns))] == len(payload), (c.name.value, shape)


def test_float32_minimum_row_is_in_range_for_both_drivers(spark):
    values = np.random.default_rng(4).normal(size=200).astype(np.float32)
    values[17] = np.float32(-3.4890921115875244)  # its shortest text, -3.489092, lies above it
    with cached(spark.createDataFrame(pd.DataFrame({"v": values, "c": ["a", "b"] * 100}))) as frame:
        training = frame.toPandas()
        for driver in ("learn_constraints", "learn_constraints_v2"):
            ctrset, document = learn(frame, ["v", "c"], ["c"], driver)
            v = columns_of(document)["v"]
            assert v["min"] == float(values.min()) and v["max"] == float(values.max())
            assert not any(flagged(ctrset, training, RANGE_KINDS).values())


@pytest.mark.parametrize("driver", ["learn_constraints", "learn_constraints_v2"])
@pytest.mark.parametrize("features", [["*"], ["*", "w"]], ids=["one bucketizer per column", "one for all columns"])
def test_signed_zeros_in_a_column_named_star_are_bucketed(spark, driver, features):
    training = pd.DataFrame({"*": signed_zeros(), "w": np.round(RNG.uniform(0, 5, N), 2)})
    with cached(spark.createDataFrame(training)) as frame:
        ctrset, document = learn(frame, features, [], driver)
    assert [c["columns"] for c in document["constraints"]] == [[name] for name in features]
    assert not any(flagged(ctrset, training).values())


@pytest.mark.parametrize("driver", ["learn_constraints", "learn_constraints_v2"])
@pytest.mark.parametrize("day_type", ["date", "timestamp"])
def test_declared_dates_in_rare_combinations(spark, driver, day_type):
    # Day 0 goes with "b" in 3 % of its rows where independence would give
    # 40 %: a rare combination whose source values are days.
    rng = np.random.default_rng(5)
    days = rng.integers(0, 4, 2000)
    kinds = np.where((days == 0) & (rng.random(2000) < 0.97), "a", rng.choice(["a", "b"], 2000))
    training = pd.DataFrame({"d": pd.to_datetime("2021-03-01") + pd.to_timedelta(days, unit="D"), "t": kinds})
    with cached(spark.createDataFrame(training).withColumn("d", F.col("d").cast(day_type))) as frame:
        ctrset, document = learn(frame, ["d", "t"], ["d", "t"], driver)
    rare = [c for c in document["constraints"] if c["name"] == "catcat_distribution_constraint"]
    assert rare and rare[0]["content"]["rare_combinations"][0]["source_value"].startswith("2021-03-01"), rare
    counts = flagged(ctrset, training)
    rare_rows = int(((days == 0) & (kinds == "b")).sum())
    assert counts == {(c.name.value, tuple(c.columns)): rare_rows if len(c.columns) == 2 else 0
                      for c in ctrset.constraints.values()}, counts


@pytest.fixture
def session_zone(spark):
    """Sets the session's time zone for one test and puts the old one back."""
    key = "spark.sql.session.timeZone"
    old = spark.conf.get(key)
    yield lambda zone: spark.conf.set(key, zone)
    spark.conf.set(key, old)


@pytest.mark.parametrize("driver, zone", [("learn_constraints", "Asia/Kolkata"),
                                          ("learn_constraints_v2", "America/New_York"),
                                          ("learn_constraints_v2", "UTC")])
def test_zoned_timestamps_are_keyed_by_utc_in_every_session(spark, session_zone, driver, zone):
    # model years at midnight in Berlin, learned in a session of another zone
    cars = realdata.load("cars")[["Year", "Origin", "Horsepower"]]
    cars["Year"] = cars["Year"].dt.tz_localize("Europe/Berlin")
    train, _ = realdata.split(cars)
    session_zone(zone)
    with cached(spark.createDataFrame(train)) as frame:
        ctrset, document = learn(frame, train.columns, ["Year", "Origin"], driver)

    utc_walls = {t.tz_convert("UTC").tz_localize(None).isoformat() for t in train["Year"]}
    content = {c["name"]: c["content"] for c in document["constraints"] if c["columns"][0] == "Year"}
    assert set(content["categorical_distribution_constraint"]["frequency_distribution"]) == utc_walls
    # (the single pass writes these keys as str() gives them, "1969-12-31 23:00:00")
    assert {pd.Timestamp(k).isoformat() for k in content["catnum_range_constraint"]["ranges"]} == utc_walls
    # the same instants in any zone, and as UTC wall times without one
    for year in (train["Year"], train["Year"].dt.tz_convert("Asia/Kolkata"),
                 train["Year"].dt.tz_convert("UTC").dt.tz_localize(None)):
        counts = {key: n for key, n in flagged(ctrset, train.assign(Year=year)).items() if "Year" in key[1]}
        assert len(counts) >= 2 and not any(counts.values()), counts
    drifted = train.head(3).assign(Year=pd.Timestamp("1999-01-01", tz="Europe/Berlin"))
    assert flagged(ctrset, drifted)[("categorical_distribution_constraint", ("Year",))] == 3

    # Keys stored as the values' own wall times, as sessions in their zone wrote them, still match.
    own_wall = {t.tz_convert("UTC").tz_localize(None).isoformat(): t.tz_localize(None) for t in train["Year"]}
    for text in (pd.Timestamp.isoformat, str):
        earlier = json.loads(json.dumps(document))
        for c in earlier["constraints"]:
            if c["columns"] == ["Year"]:
                c["content"]["frequency_distribution"] = {
                    text(own_wall[k]): v for k, v in c["content"]["frequency_distribution"].items()}
        ctrset = DataConstraintSet()
        ctrset.from_json(earlier)
        assert not any(flagged(ctrset, train, ("categorical_distribution_constraint",)).values())


def test_missing_feature_column_is_named(spark):
    frame = spark.createDataFrame([(1.0,)], "x double")
    learner = DataConstraintLearner(frame, ["x", "nope"], [], lambda *a, **k: None)
    with pytest.raises(ValueError, match=r"Feature columns \['nope'\] are not columns of the training data"):
        learner.learn_constraints_v2(False, 0.8, 1000, 1.0, 0.01)


def test_wide_frame(spark):
    rng = np.random.default_rng(9)
    frame = pd.DataFrame({f"f{i}": rng.normal(size=300) for i in range(200)})
    frame["kind"] = [str(v) for v in rng.choice(["p", "q"], 300)]
    ctrset, document = learn(spark.createDataFrame(frame), frame.columns, ["kind"], two_columns=False)
    assert len(document["constraints"]) == 201
    assert_own_rows_pass(ctrset, frame)
