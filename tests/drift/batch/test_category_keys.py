"""How the batch categorical checks match a payload value to a learned category.

A number matches a learned number of equal value whatever numeric type holds
either; a float32 category has one key on both drivers; a timestamp without a
zone learned in any session zone does not flag its own training rows.
"""
import datetime
import decimal
import json
import os
import sys
import tempfile

import numpy as np
import pandas as pd
import pytest

from tovik_merla_utils.drift.batch.constraints.entity import DataConstraintSet
from tovik_merla_utils.drift.batch.constraints.learner import DataConstraintLearner
from tovik_merla_utils.drift.batch.constraints.lumbra import CatCatDistributionConstraint
from tovik_merla_utils.drift.batch.constraints.nesbrin import CategoricalNumericRangeConstraint
from tovik_merla_utils.drift.batch.constraints.ulvane import CategoricalDistributionConstraint

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
import realdata  # noqa: E402

DRIVERS = ("learn_constraints", "learn_constraints_v2")
CATEGORICAL = ("categorical_distribution_constraint",)


def learn(frame, features, categorical, driver):
    learner = DataConstraintLearner(frame, list(features), list(categorical), lambda *a, **k: None)
    document = json.loads(json.dumps(getattr(learner, driver)(True, 0.8, 1000, 1.0, 0.01).to_json()))
    back = DataConstraintSet()
    back.from_json(document)
    return back, document


def flagged(ctrset, payload, kinds=None):
    """Rows of `payload` flagged per constraint (rows missing a value left out)."""
    out = {}
    for c in ctrset.constraints.values():
        if kinds and c.name.value not in kinds:
            continue
        rows = payload.dropna(subset=c.columns)
        result = pd.DataFrame(index=rows.index)
        c.check_violations(rows, result)
        out[(c.name.value, tuple(c.columns))] = sorted(rows.index[result[c.id].to_numpy(dtype=bool)])
    return out


def contents(document, name):
    return {tuple(c["columns"]): c["content"] for c in document["constraints"] if c["name"] == name}


# ---------------------------------------------------------------- stored keys against payload types

def ulvane(keys):
    c = CategoricalDistributionConstraint()
    c.columns = ["x"]
    c.generate_id()
    c.content["frequency_distribution"] = {k: 10 for k in keys}
    c.constraint_learned = True
    return c


def nesbrin(keys):
    c = CategoricalNumericRangeConstraint()
    c.columns = ["x", "y"]
    c.source_column, c.target_column = "x", "y"
    c.generate_id()
    c.content.update({"source_column": "x", "target_column": "y",
                      "ranges": {k: [{"min": 0, "max": 10, "count": 5}] for k in keys}})
    c.constraint_learned = True
    return c


def lumbra(source, target):
    c = CatCatDistributionConstraint()
    c.columns = ["x", "z"]
    c.source_column, c.target_column = "x", "z"
    c.generate_id()
    c.content.update({"source_column": "x", "target_column": "z",
                      "rare_combinations": [{"source_value": source, "target_values": [target]}]})
    c.constraint_learned = True
    return c


def marks(constraint, payload):
    result = pd.DataFrame(index=payload.index)
    constraint.check_violations(payload, result)
    return result.index[result[constraint.id].to_numpy(dtype=bool)].tolist()


TWELVE = {  # the value 12 (and 0.5, 2.41 as a float32) as payloads hold them
    "int64": pd.Series([12, 7], dtype="int64"),
    "int8": pd.Series([12, 7], dtype="int8"),
    "uint16": pd.Series([12, 7], dtype="uint16"),
    "float64": pd.Series([12.0, 7.0]),
    "float32": pd.Series([12.0, 7.0], dtype="float32"),
    "float16": pd.Series([12.0, 7.0], dtype="float16"),
    "Int64 with NA": pd.Series([12, 7, None], dtype="Int64"),
    "Float64": pd.Series([12.0, 7.0], dtype="Float64"),
    "int64[pyarrow]": pd.Series([12, 7], dtype="int64[pyarrow]"),
    "double[pyarrow]": pd.Series([12.0, 7.0], dtype="double[pyarrow]"),
    "category of Int64": pd.Series([12, 7], dtype="Int64").astype("category"),
    "object of decimals": pd.Series([decimal.Decimal("12.00"), decimal.Decimal("7")], dtype=object),
    "object of NumPy scalars": pd.Series([np.uint8(12), np.float32(7)], dtype=object),
    "object of ints and floats": pd.Series([12, 7.0], dtype=object),
}


@pytest.mark.parametrize("keys", [["12.0", "3.0"], ["12", "3"], ["12.00", "3.00"]],
                         ids=["learned from a double", "from an integer", "from a decimal"])
@pytest.mark.parametrize("held", sorted(TWELVE))
def test_a_number_matches_its_key_whatever_type_holds_it(keys, held):
    payload = pd.DataFrame({"x": TWELVE[held]})
    payload["y"] = 5.0
    payload["z"] = "t"
    # row 0 (12) is a learned category, row 1 (7) is not
    assert marks(ulvane(keys), payload) == [1]
    assert marks(nesbrin(keys), payload.assign(y=[50.0] * len(payload))) == [0]
    source = json.loads(keys[0])  # as the document holds a rare combination's value
    assert marks(lumbra(source, "t"), payload) == [0]


@pytest.mark.parametrize("keys, payload, expected", [
    # float32 keys: the shortest text (now written) and the widened double (earlier documents)
    (["2.41"], pd.Series([2.41, 2.5], dtype="float32"), [1]),
    (["2.4100000858306885"], pd.Series([2.41, 2.5], dtype="float32"), [1]),
    (["2.41"], pd.Series([2.41, 2.5], dtype="float32").astype("float64"), [1]),
    (["2.41"], pd.Series([2.41, 2.5], dtype="Float32"), [1]),
    (["0.09455999732017517"], pd.Series([0.09456, 0.1], dtype="float32"), [1]),
    # a double key and a float32 payload of the same text
    (["0.1"], pd.Series([0.1, 0.2], dtype="float32"), [1]),
    # equal value only: 2**53 + 1 is not the double 2**53, True is not 1, texts are not numbers
    (["9007199254740992.0"], pd.Series([2**53 + 1, 2**53], dtype="int64"), [0]),
    (["1", "0"], pd.Series([True, False, True]), [0, 1, 2]),
    (["12"], pd.Series(["12", "12.0", 12.0], dtype=object), [1]),
    (["1_000", "nan", "inf"], pd.Series([1000, float("inf"), -np.inf]), [0, 2]),
    # 0.0 and -0.0 are one value; Decimal keys keep their exact value
    (["-0.0"], pd.Series([0.0, 0, decimal.Decimal("0.00")], dtype=object), []),
    (["0.10"], pd.Series([decimal.Decimal("0.1"), 0.1, np.float32(0.1), decimal.Decimal("0.11")], dtype=object), [3]),
], ids=["float32 shortest", "float32 widened", "float32 widened in a double", "Float32", "widened, 0.09456",
        "double key, float32 payload", "2**53 + 1", "booleans", "texts", "number-like texts", "signed zero",
        "decimals"])
def test_stored_number_keys(keys, payload, expected):
    frame = pd.DataFrame({"x": payload, "y": 50.0})
    assert marks(ulvane(keys), frame) == expected
    assert marks(nesbrin(keys), frame) == sorted(set(range(len(frame))) - set(expected))


# ---------------------------------------------------------------- real data: learned in one type, checked in another

@pytest.fixture(scope="module")
def fair():
    """Affairs survey: years of schooling, marriage ratings and counts held as doubles."""
    frame = realdata.load("fair")[["rate_marriage", "educ", "children", "religious", "occupation", "age"]]
    return realdata.split(frame)


HELD = {
    "as learned": lambda f: f,
    "convert_dtypes": lambda f: f.convert_dtypes(),
    "pyarrow backend": lambda f: f.convert_dtypes(dtype_backend="pyarrow"),
    "int64": lambda f: f.astype({c: "int64" for c in ("rate_marriage", "educ", "religious", "occupation")}),
    "int8 and float32": lambda f: f.astype({"educ": "int8", "rate_marriage": "float32", "children": "float32"}),
    "decimals": lambda f: f.assign(educ=[decimal.Decimal(int(v)) for v in f["educ"]]),
    "category": lambda f: f.astype({"educ": "category", "occupation": "Int64"}),
}


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("learned_as", ["float64", "Int64"])
def test_public_set_flags_the_same_rows_whatever_the_payload_types(spark, fair, driver, learned_as):
    train, held_out = fair
    if learned_as == "Int64":  # the integral columns arrive as Spark longs: keys "12", not "12.0"
        train, held_out = train.convert_dtypes(), held_out.convert_dtypes()
        frame = spark.createDataFrame(train.astype({c: "int64" for c in train.columns if train[c].dtype == "Int64"}))
    else:
        frame = spark.createDataFrame(train)
    categorical = ["rate_marriage", "educ", "religious", "occupation"]
    ctrset, document = learn(frame, train.columns, categorical, driver)
    keys = contents(document, "categorical_distribution_constraint")[("educ",)]["frequency_distribution"]
    assert ("12" in keys) == (learned_as == "Int64") and ("12.0" in keys) == (learned_as == "float64")

    assert not any(flagged(ctrset, train, CATEGORICAL).values())
    expected = flagged(ctrset, held_out)
    assert expected[("categorical_distribution_constraint", ("educ",))] == []
    for name, holds in HELD.items():
        assert not any(flagged(ctrset, holds(train), CATEGORICAL).values()), name
        assert flagged(ctrset, holds(held_out)) == expected, name
    drifted = held_out.head(3).assign(educ=13.0)
    assert flagged(ctrset, drifted, CATEGORICAL)[("categorical_distribution_constraint", ("educ",))] == \
        sorted(drifted.index)


# ---------------------------------------------------------------- float32 columns

@pytest.fixture(scope="module")
def fair_float32():
    """The affairs survey as a Stata file holds it, every number a float32: a
    continuous share (affairs) beside few-valued codes."""
    frame = realdata.load("fair")[["rate_marriage", "educ", "religious", "affairs", "yrs_married"]]
    frame["educ"] = frame["educ"] / 10  # schooling in decades: 0.9, 1.2, 1.4, ... (no float32 holds them exactly)
    frame["religious"] = frame["religious"] / 3
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "fair.dta")
        frame.astype("float32").to_stata(path, write_index=False)
        frame = pd.read_stata(path)
    assert (frame.dtypes == "float32").all()
    return realdata.split(frame)


@pytest.mark.parametrize("arrow", [False, True], ids=["Arrow off (Spark doubles)", "Arrow on (Spark floats)"])
def test_float32_categories_have_one_key_on_both_drivers(spark, session, fair_float32, arrow):
    train, held_out = fair_float32
    session(None, arrow)
    frame = spark.createDataFrame(train)
    categorical = ["rate_marriage", "educ", "religious"]
    learned = {driver: learn(frame, train.columns, categorical, driver) for driver in DRIVERS}
    shortest = {str(v) for v in train["educ"].unique()}
    assert "1.2" in shortest
    for driver, (ctrset, document) in learned.items():
        frequencies = contents(document, "categorical_distribution_constraint")
        assert set(frequencies[("educ",)]["frequency_distribution"]) == shortest, driver
        ranges = contents(document, "catnum_range_constraint")
        assert any(columns[0] == "educ" for columns in ranges), driver
        for columns, content in ranges.items():
            assert set(content["ranges"]) <= {str(v) for v in train[columns[0]].unique()}, (driver, columns)
        # training rows are not flagged, whatever float width holds them
        for holds in (train, train.astype("float64"), train.astype("Float32"), train.astype("double[pyarrow]")):
            assert not any(flagged(ctrset, holds, CATEGORICAL).values()), driver
    (v1, v1_doc), (v2, v2_doc) = learned.values()
    for name in ("categorical_distribution_constraint", "catnum_range_constraint"):
        assert contents(v1_doc, name) == contents(v2_doc, name), name
    assert flagged(v1, held_out) == flagged(v2, held_out)

    # a document written before, keyed by the widened doubles, still matches
    earlier = json.loads(json.dumps(v2_doc))
    for c in earlier["constraints"]:
        if c["name"] == "categorical_distribution_constraint":
            c["content"]["frequency_distribution"] = {
                repr(float(np.float32(k))): n for k, n in c["content"]["frequency_distribution"].items()}
    assert "1.2000000476837158" in json.dumps(earlier)
    stored = DataConstraintSet()
    stored.from_json(earlier)
    assert not any(flagged(stored, train, CATEGORICAL).values())


# ---------------------------------------------------------------- timestamps and the session zone

@pytest.fixture
def session(spark):
    """Sets the session's time zone and Arrow use for one test and puts the old ones back."""
    keys = ("spark.sql.session.timeZone", "spark.sql.execution.arrow.pyspark.enabled")
    old = [spark.conf.get(k) for k in keys]

    def set_(zone, arrow):
        if zone:
            spark.conf.set(keys[0], zone)
        spark.conf.set(keys[1], "true" if arrow else "false")

    yield set_
    for key, value in zip(keys, old):
        spark.conf.set(key, value)


def cars_frame(spark, train, how, directory):
    if how == "spark.read csv":
        path = os.path.join(directory, "cars.csv")
        train.assign(Year=train["Year"].map(lambda t: t.isoformat())).to_csv(path, index=False)
        return spark.read.csv(path, header=True, inferSchema=True)
    return spark.createDataFrame(train)


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("zone", ["UTC", "America/Los_Angeles"])
@pytest.mark.parametrize("how", ["Arrow on", "Arrow off", "spark.read csv"])
@pytest.mark.parametrize("zoned", [False, True], ids=["naive", "zoned"])
def test_timestamps_in_any_session_zone_do_not_flag_their_training_rows(spark, session, driver, zone, how, zoned,
                                                                        tmp_path):
    if zoned and how == "spark.read csv":
        pytest.skip("a CSV file holds wall times")
    cars = realdata.load("cars")[["Year", "Origin", "Horsepower"]]
    if zoned:
        cars["Year"] = cars["Year"].dt.tz_localize("Europe/Berlin")
    train, held_out = realdata.split(cars)
    session(zone, how == "Arrow on")
    frame = cars_frame(spark, train, how, tmp_path)
    ctrset, document = learn(frame, train.columns, ["Year", "Origin"], driver)
    year = [c for c in document["constraints"] if c["columns"][0] == "Year"]
    assert len(year) >= 2
    assert all(c["content"].get("naive_time_zone") == (None if zone == "UTC" else zone) for c in year)
    for rows in (train, held_out):
        counts = {key: n for key, n in flagged(ctrset, rows, CATEGORICAL).items() if key[1] == ("Year",)}
        assert counts and not any(counts.values()), counts
    drifted = train.head(3).assign(Year=train["Year"].iloc[0] - pd.Timedelta(days=4000))
    assert len(flagged(ctrset, drifted, CATEGORICAL)[("categorical_distribution_constraint", ("Year",))]) == 3


def test_stored_documents_without_a_zone_read_naive_payloads_as_utc():
    # keys of instants at midnight UTC, as documents of earlier rounds hold them
    c = ulvane(["1970-01-01T00:00:00", "1971-01-01T00:00:00"])
    payload = pd.DataFrame({"x": pd.to_datetime(["1970-01-01 00:00", "1970-12-31 16:00", "1970-01-01 01:00"])})
    assert marks(c, payload) == [1, 2]
    c.content["naive_time_zone"] = "America/Los_Angeles"  # the payload's wall times read in LA too
    assert marks(c, payload) == [2]
    # a zoned payload matches by its UTC wall time only
    zoned = pd.DataFrame({"x": pd.to_datetime(["1971-01-01 00:00"]).tz_localize("UTC")})
    assert marks(c, zoned) == []
    # wall times the zone passes twice match either instant
    c = ulvane([datetime.datetime(2021, 11, 7, 8, 30).isoformat(), datetime.datetime(2021, 11, 7, 9, 30).isoformat()])
    c.content["naive_time_zone"] = "America/Los_Angeles"
    assert marks(c, pd.DataFrame({"x": pd.to_datetime(["2021-11-07 01:30", "2021-11-07 02:30"])})) == [1]
