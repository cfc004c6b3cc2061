"""The service constraint manager on public data sets and on the data shapes users have.

Every case learns, writes the document through ``json.dumps``/``json.loads``,
reads it back and checks payloads with both the learned and the read-back set:
the two agree, the training rows are flagged only within the outlier share,
and values the training data never showed are flagged.
"""
import datetime
import decimal
import json

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.manager import DataConstraintMgr, DataConstraintSet
from service.core.constraints.sebrin import value_kind
from service.core.constraints.util import MAX_OUTLIER_SHARE
import realdata


def learn(frame, features, categorical=None):
    return DataConstraintMgr().learn_constraints(frame, features, categorical, progress_bar=False)


def round_trip(constraints):
    document = constraints.to_json()
    return DataConstraintSet().from_json(json.loads(json.dumps(document, allow_nan=False)))


def flagged(constraints, payload):
    """Per constraint id, the payload positions it flags."""
    payload = payload.reset_index(drop=True).assign(scoring_id=lambda f: np.arange(len(f)))
    result = pd.DataFrame({"scoring_id": payload["scoring_id"], **{c.id: 0 for c in constraints}})
    constraints.check_violations(payload, result)
    return {c.id: result.index[result[c.id] == 1].tolist() for c in constraints}


def rows_flagged(marks):
    return sorted({row for rows in marks.values() for row in rows})


def assert_checks_agree(constraints, payload):
    """The learned set and the one read back from JSON flag the same rows; returns those marks."""
    learned = flagged(constraints, payload)
    assert flagged(round_trip(constraints), payload) == learned
    return learned


def on_column(constraints, name):
    return [c for c in constraints if name in c.columns]


# ---------------------------------------------------------------- public data sets

#: Data set -> (features, categorical columns): every column but an identifier.
DATA_SETS = {
    "penguins": (["species", "island", "bill_length_mm", "bill_depth_mm", "flipper_length_mm", "body_mass_g", "sex",
                  "year"], ["species", "island", "sex"]),
    "cars": (["Miles_per_Gallon", "Cylinders", "Displacement", "Horsepower", "Weight_in_lbs", "Acceleration", "Year",
              "Origin"], ["Origin", "Cylinders"]),
    "seattle_weather": (["date", "precipitation", "temp_max", "temp_min", "wind", "weather"], ["weather"]),
    "stocks": (["symbol", "date", "price"], None),
    "airports": (["state", "country", "latitude", "longitude"], None),
    "fair": (["rate_marriage", "age", "yrs_married", "children", "religious", "educ", "occupation", "affairs"],
             ["occupation"]),
    "randhie": (["mdvis", "lncoins", "idp", "lpi", "fmde", "physlm", "disea", "hlthg", "hlthf", "hlthp"], ["idp"]),
    "breast_cancer": (["mean radius", "mean texture", "worst area", "worst smoothness", "target"], ["target"]),
}


@pytest.mark.parametrize("name", realdata.NAMES)
def test_public_data_sets(name):
    features, categorical = DATA_SETS[name]
    frame = realdata.load(name)
    if len(frame) > 5000:
        frame = frame.sample(5000, random_state=0)
    training, held_out = realdata.split(frame)
    constraints = learn(training, features, categorical)
    assert constraints

    marks = assert_checks_agree(constraints, training)
    assert len(rows_flagged(marks)) <= MAX_OUTLIER_SHARE * len(training)
    assert_checks_agree(constraints, held_out)

    drifted = training.head(20).copy()
    for constraint in constraints:
        if constraint.name.value == "numeric_distribution_constraint":
            column = constraint.columns[0]
            drifted[column] = training[column].max() + 10 * (training[column].max() - training[column].min()) + 1
        elif constraint.name.value == "categorical_distribution_constraint":
            column = constraint.columns[0]
            drifted[column] = "never seen" if value_kind(training[column].dtype) == "text" else training[column].iloc[0]
    marks = assert_checks_agree(constraints, drifted)
    for constraint in constraints:
        if constraint.name.value == "numeric_distribution_constraint" or (
                constraint.name.value == "categorical_distribution_constraint"
                and value_kind(training[constraint.columns[0]].dtype) == "text"):
            assert marks[constraint.id] == list(range(20)), constraint.columns


def test_dates_round_trip_as_iso_text():
    frame = realdata.load("stocks")
    constraints = learn(frame, ["symbol", "date"], ["date"])
    dates = on_column(constraints, "date")[0].to_json()["content"]["frequency_distribution"]
    assert "2000-01-01T00:00:00" in dates
    assert assert_checks_agree(constraints, frame) == {c.id: [] for c in constraints}
    unseen = frame.head(3).assign(date=pd.Timestamp("2031-05-04"))
    assert flagged(round_trip(constraints), unseen)[on_column(constraints, "date")[0].id] == [0, 1, 2]


# ---------------------------------------------------------------- data shapes

N = 300
RNG = np.random.default_rng(5)
DAYS = pd.date_range("2021-03-01", periods=6, freq="D")


def base_frame(n=N):
    rng = np.random.default_rng(1)
    return pd.DataFrame({"num": rng.normal(50, 5, n), "cat": rng.choice(["a", "b", "c"], n)})


def with_holes(values, every=7, hole=np.nan):
    values = pd.Series(values, dtype=object if hole is None else None)
    values[::every] = hole
    return values


def months(n=N):
    return pd.PeriodIndex(pd.period_range("2021-01", periods=6, freq="M")[RNG.integers(0, 6, n)])


#: shape -> (column values, declared categorical, value for drifted rows or None when no value can drift,
#:           kind of constraint learned on the column or None when the column is skipped)
SHAPES = {
    "nan": (with_holes(RNG.normal(0, 1, N)), False, 1e6, "numeric_distribution_constraint"),
    "null": (with_holes(RNG.choice(["u", "v"], N), hole=None), False, "w", "categorical_distribution_constraint"),
    "nan and null": (pd.Series([None if i % 5 == 0 else np.nan if i % 5 == 1 else float(i % 9) for i in range(N)]),
                     False, 1e6, "numeric_distribution_constraint"),
    "boolean": (RNG.random(N) < 0.4, False, None, "categorical_distribution_constraint"),
    # dates, timestamps and periods move on: learned only when declared categorical
    "date": ([d.date() for d in pd.to_datetime(RNG.choice(DAYS, N))], False, None, None),
    "timestamp": (RNG.choice(DAYS, N), False, None, None),
    "timestamp with zone": (pd.DatetimeIndex(RNG.choice(DAYS, N)).tz_localize("Europe/Paris"), False, None, None),
    "categorical of timestamps": (pd.Categorical(RNG.choice(DAYS, N)), False, None, None),
    "period": (months(), False, None, None),
    "declared date": (with_holes([d.date() for d in pd.to_datetime(RNG.choice(DAYS, N))], hole=None), True,
                      datetime.date(2030, 1, 1), "categorical_distribution_constraint"),
    "declared timestamp": (RNG.choice(DAYS, N), True, pd.Timestamp("2030-01-01 12:00"),
                           "categorical_distribution_constraint"),
    "declared timestamp with zone": (pd.DatetimeIndex(RNG.choice(DAYS, N)).tz_localize("Europe/Paris"), True,
                                     pd.Timestamp("2030-01-01", tz="Europe/Paris"),
                                     "categorical_distribution_constraint"),
    "declared categorical of dates": (pd.Categorical([d.date() for d in pd.to_datetime(RNG.choice(DAYS, N))]), True,
                                      datetime.date(2030, 1, 1), "categorical_distribution_constraint"),
    "declared categorical of timestamps": (pd.Categorical(RNG.choice(DAYS, N)), True, pd.Timestamp("2030-01-01"),
                                           "categorical_distribution_constraint"),
    "declared period": (months(), True, pd.Period("2031-01", freq="M"), "categorical_distribution_constraint"),
    "declared dates and text": (pd.Series([DAYS[i % 3].date() if i % 4 else "unknown" for i in range(N)]), True,
                                datetime.date(2030, 1, 1), "categorical_distribution_constraint"),
    "-0.0": (np.array([-0.0, 1.5, 0.0, 2.5] * (N // 4)), True, 9.5, "categorical_distribution_constraint"),
    "infinity": (np.array([np.inf, 1.5, -np.inf, 2.5] * (N // 4)), True, 9.5, "categorical_distribution_constraint"),
    "timedelta": (pd.to_timedelta(RNG.normal(600, 30, N), unit="s"), False, pd.Timedelta(days=30),
                  "numeric_distribution_constraint"),
    "decimal": ([decimal.Decimal(str(round(v, 2))) for v in RNG.normal(10, 1, N)], False, decimal.Decimal("1e6"),
                "numeric_distribution_constraint"),
    "decimal and float": ([decimal.Decimal(str(round(v, 2))) if i % 2 else round(v, 2)
                           for i, v in enumerate(RNG.normal(10, 1, N))], False, 1e6,
                          "numeric_distribution_constraint"),
    "decimal nan and infinity": ([decimal.Decimal(("sNaN", "Infinity", "NaN", "-Infinity")[i % 4]) if i % 50 == 0
                                  else decimal.Decimal(str(round(v, 2))) for i, v in enumerate(RNG.normal(10, 1, N))],
                                 False, decimal.Decimal("1e6"), "numeric_distribution_constraint"),
    "int8": (RNG.integers(-50, 50, N).astype(np.int8), False, np.int8(127), "numeric_distribution_constraint"),
    "int16": (RNG.integers(0, 1000, N).astype(np.int16), False, np.int16(30000), "numeric_distribution_constraint"),
    "int32": (RNG.integers(0, 10**6, N).astype(np.int32), False, np.int32(2 * 10**9),
              "numeric_distribution_constraint"),
    "float32": (RNG.normal(0, 1, N).astype(np.float32), False, np.float32(1e6), "numeric_distribution_constraint"),
    "constant": (np.full(N, 3.5), False, 4.5, "numeric_distribution_constraint"),
    "complex": (RNG.normal(0, 1, N) + 1j, False, None, None),
    "all null": (np.full(N, np.nan), False, None, None),
    "unique strings": ([f"id-{i}" for i in range(N)], False, None, None),
}


@pytest.mark.parametrize("shape", SHAPES)
def test_data_shapes(shape):
    values, categorical, drift, kind = SHAPES[shape]
    frame = base_frame().assign(x=values)
    constraints = learn(frame, ["num", "cat", "x"], ["cat"] + (["x"] if categorical else []))
    single = [c.name.value for c in on_column(constraints, "x") if len(c.columns) == 1]
    assert single == ([kind] if kind else [])
    document = constraints.to_json()
    json.dumps(document, allow_nan=False)
    if kind is None and shape not in ("all null", "unique strings"):
        column = next(c for c in document["columns"] if c["name"] == "x")
        assert column["skip_learning"] and column["skip_learning_reason"]

    # the training rows as a payload: the learned set and the one read back from strict JSON agree, and
    # no category or combination of categories learned from them flags them
    marks = assert_checks_agree(constraints, frame)
    assert len(rows_flagged(marks)) <= MAX_OUTLIER_SHARE * len(frame)
    for constraint in constraints:
        if constraint.name.value in ("categorical_distribution_constraint", "catcat_distribution_constraint"):
            assert marks[constraint.id] == [], constraint.columns
    if drift is not None:
        drifted = frame.head(5).copy()
        dtype = frame["x"].dtype
        drifted["x"] = pd.Series([drift] * 5, dtype=object if dtype == object or dtype == "category" else dtype)
        marks = assert_checks_agree(constraints, drifted)
        assert marks[on_column(constraints, "x")[0].id] == [0, 1, 2, 3, 4]
    # a category of x with a number far from its training values
    drifted = frame.head(5).assign(num=1e6)
    marks = assert_checks_agree(constraints, drifted)
    for constraint in on_column(constraints, "num"):
        expected = [0, 1, 2, 3, 4] if constraint.columns[0] != "x" else \
            np.flatnonzero(drifted["x"].notna().to_numpy()).tolist()
        assert marks[constraint.id] == expected, constraint.columns


@pytest.mark.parametrize("name", ["amount usd", "amount.usd", "x`y", "größe €", "*"])
def test_column_names(name):
    frame = base_frame().rename(columns={"num": name})
    constraints = learn(frame, [name, "cat"], ["cat"])
    assert [c.columns for c in constraints] == [[name], ["cat"], ["cat", name]]
    drifted = frame.head(3).assign(**{name: 1e6})
    assert rows_flagged(assert_checks_agree(constraints, drifted)) == [0, 1, 2]


@pytest.mark.parametrize("rows", [0, 1])
def test_frames_without_enough_rows(rows):
    frame = base_frame().head(rows)
    constraints = learn(frame, ["num", "cat"], ["cat"])
    assert len(round_trip(constraints)) == len(constraints)
    assert rows_flagged(assert_checks_agree(constraints, frame)) == []


def test_many_distinct_strings_are_skipped():
    frame = pd.DataFrame({"key": [f"k{i:05d}" for i in range(50_000)], "num": np.arange(50_000) % 97})
    constraints = learn(frame, ["key", "num"])
    assert [c.columns for c in constraints] == [["num"]]


def test_two_hundred_columns():
    rng = np.random.default_rng(2)
    frame = pd.DataFrame(rng.normal(0, 1, (200, 200)), columns=[f"c{i}" for i in range(200)])
    constraints = learn(frame, list(frame.columns))
    assert len(constraints) == 200
    drifted = frame.head(2).assign(c199=50.0)
    marks = assert_checks_agree(constraints, drifted)
    assert marks[on_column(constraints, "c199")[0].id] == [0, 1]
