"""The batch range checks flag a missing value in a range constraint's column
by one rule, whatever dtype holds it: a float NaN, an object None and pandas'
NA (nullable, Arrow and category columns) alike; and the categorical checks
match a number by value, whatever numeric type holds it."""
import decimal
import json
import os
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings, strategies as st

from tovik_merla_utils.drift.batch.constraints.entity import DataConstraintSet
from tovik_merla_utils.drift.batch.constraints.learner import DataConstraintLearner
from tovik_merla_utils.drift.batch.constraints.nesbrin import CategoricalNumericRangeConstraint
from tovik_merla_utils.drift.batch.constraints.orrento import NumericRangeConstraint
from tovik_merla_utils.drift.batch.constraints.ulvane import CategoricalDistributionConstraint

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
import realdata  # noqa: E402


def marks(constraints, payload):
    out = {}
    for c in constraints:
        result = pd.DataFrame(index=payload.index)
        c.check_violations(payload, result)
        assert result[c.id].dtype == bool, result[c.id].dtype
        out[tuple(c.columns)] = result.index[result[c.id]].tolist()
    return out


@pytest.fixture(scope="module")
def penguin_ranges(spark):
    frame = realdata.load("penguins")
    learner = DataConstraintLearner(spark.createDataFrame(frame.astype({"sex": object}).where(frame.notna(), None)),
                                    list(frame.columns), ["species", "island", "sex"], lambda *a, **k: None)
    document = json.loads(json.dumps(learner.learn_constraints_v2(True, 0.8, 1000, 1.0, 0.01).to_json()))
    loaded = DataConstraintSet()
    loaded.from_json(document)
    ranges = [c for c in loaded.constraints.values()
              if c.name.value in ("numeric_range_constraint", "catnum_range_constraint")]
    assert ranges
    return frame, ranges


@pytest.mark.parametrize("held", [
    lambda f: f.convert_dtypes(),
    lambda f: f.convert_dtypes(dtype_backend="pyarrow"),
    lambda f: f.astype({"bill_length_mm": "Float32", "body_mass_g": "category", "year": "int64[pyarrow]"}),
], ids=["convert_dtypes", "pyarrow backend", "Float32, category and int64[pyarrow]"])
def test_public_data_set_marks_the_same_rows_in_any_dtype(penguin_ranges, held):
    frame, ranges = penguin_ranges
    expected = marks(ranges, frame)
    flagged_missing = 0
    for c in ranges:  # the rows missing the checked value (of a present category) are among those flagged
        missing = frame.index[frame[c.columns[-1]].isna() & (frame[c.columns[0]].notna() if len(c.columns) == 2
                                                             else True)].tolist()
        assert set(missing) <= set(expected[tuple(c.columns)]), c.columns
        flagged_missing += len(missing)
    assert flagged_missing
    assert marks(ranges, held(frame)) == expected


# ---------------------------------------------------------------- every dtype, generated

def numeric_range():
    c = NumericRangeConstraint()
    c.columns = ["x"]
    c.generate_id()
    c.content["ranges"] = {"0": 40, "10": 30, "20": 30, "70": 20}
    c.constraint_learned = True
    return c


def categorical_numeric_range():
    c = CategoricalNumericRangeConstraint()
    c.columns = ["s", "x"]
    c.source_column, c.target_column = "s", "x"
    c.generate_id()
    c.content.update({"source_column": "s", "target_column": "x",
                      "ranges": {"a": [{"min": 0, "max": 30, "count": 50}], "b": [{"min": 60, "max": 90, "count": 5}]}})
    c.constraint_learned = True
    return c


#: dtype -> the column of it holding integer values, None where missing
DTYPES = {
    "float64": lambda v: pd.Series(v, dtype="float64"),
    "object": lambda v: pd.Series(v, dtype=object),
    "object with NaN": lambda v: pd.Series([np.nan if x is None else x for x in v], dtype=object),
    "object with pandas NA": lambda v: pd.Series([pd.NA if x is None else x for x in v], dtype=object),
    "Float64": lambda v: pd.Series(v, dtype="Float64"),
    "Float32": lambda v: pd.Series(v, dtype="Float32"),
    "Int64": lambda v: pd.Series(v, dtype="Int64"),
    "UInt8": lambda v: pd.Series(v, dtype="UInt8"),
    "double[pyarrow]": lambda v: pd.Series(v, dtype="double[pyarrow]"),
    "int64[pyarrow]": lambda v: pd.Series(v, dtype="int64[pyarrow]"),
    "decimal[pyarrow]": lambda v: pd.Series(v, dtype=pd.ArrowDtype(pa.decimal128(6, 1))),
    "category of float64": lambda v: pd.Series(v, dtype="float64").astype("category"),
    "category of Int64": lambda v: pd.Series(v, dtype="Int64").astype("category"),
    "category of double[pyarrow]": lambda v: pd.Series(v, dtype="double[pyarrow]").astype("category"),
}


@settings(max_examples=150)
@given(dtype=st.sampled_from(sorted(DTYPES)),
       values=st.lists(st.one_of(st.none(), st.integers(0, 99)), min_size=1, max_size=30),
       sources=st.lists(st.sampled_from(["a", "b", "c", None]), min_size=30, max_size=30))
def test_a_missing_value_is_a_violation_in_every_dtype(dtype, values, sources):
    sources = sources[:len(values)]
    plain = pd.DataFrame({"s": pd.Series(sources, dtype=object), "x": pd.Series(values, dtype="float64")})
    held = plain.assign(x=DTYPES[dtype](values))
    checks = [numeric_range(), categorical_numeric_range()]
    expected = marks(checks, plain)
    missing = [i for i, v in enumerate(values) if v is None]
    assert set(missing) <= set(expected[("x",)])
    assert {i for i in missing if sources[i] in ("a", "b")} <= set(expected[("s", "x")])
    assert marks(checks, held) == expected


# ---------------------------------------------------------------- every numeric type, generated

def categorical(keys):
    c = CategoricalDistributionConstraint()
    c.columns = ["x"]
    c.generate_id()
    c.content["frequency_distribution"] = {k: 1 for k in keys}
    c.constraint_learned = True
    return c


def categorical_source_range(keys):
    c = CategoricalNumericRangeConstraint()
    c.columns = ["x", "y"]
    c.source_column, c.target_column = "x", "y"
    c.generate_id()
    c.content.update({"source_column": "x", "target_column": "y",
                      "ranges": {k: [{"min": 0, "max": 30, "count": 50}] for k in keys}})
    c.constraint_learned = True
    return c


#: numeric types -> the column of them holding the given numbers (small integers and halves)
NUMBER_TYPES = {
    **{name: make for name, make in DTYPES.items() if not name.startswith("object")},
    "int8": lambda v: pd.Series(v, dtype="int8"),
    "uint16": lambda v: pd.Series(v, dtype="uint16"),
    "int64": lambda v: pd.Series(v, dtype="int64"),
    "float32": lambda v: pd.Series(v, dtype="float32"),
    "float16": lambda v: pd.Series(v, dtype="float16"),
    "Int8": lambda v: pd.Series(v, dtype="Int8"),
    "float[pyarrow]": lambda v: pd.Series(v, dtype="float[pyarrow]"),
    "uint8[pyarrow]": lambda v: pd.Series(v, dtype="uint8[pyarrow]"),
    "object of ints": lambda v: pd.Series([int(x) for x in v], dtype=object),
    "object of decimals": lambda v: pd.Series([decimal.Decimal(x) for x in v], dtype=object),
    "object of NumPy scalars": lambda v: pd.Series([np.int16(x) if i % 2 else np.float32(x)
                                                    for i, x in enumerate(v)], dtype=object),
    "category of int64": lambda v: pd.Series(v, dtype="int64").astype("category"),
}


@settings(max_examples=200)
@given(learned=st.sampled_from(["int64", "float64", "decimal"]),
       held=st.sampled_from(sorted(NUMBER_TYPES)),
       known=st.sets(st.integers(0, 40), min_size=1, max_size=8),
       values=st.lists(st.integers(0, 40), min_size=1, max_size=30),
       targets=st.lists(st.sampled_from([5.0, 50.0]), min_size=30, max_size=30))
def test_a_number_flags_the_same_rows_in_every_numeric_type(learned, held, known, values, targets):
    # Keys as the learner writes them from a Spark column of the learned type.
    key = {"int64": str, "float64": lambda k: str(float(k)), "decimal": lambda k: f"{k}.00"}[learned]
    keys = [key(k) for k in sorted(known)]
    plain = pd.DataFrame({"x": pd.Series(values, dtype="float64"), "y": targets[:len(values)]})
    checks = [categorical(keys), categorical_source_range(keys)]
    expected = marks(checks, plain)
    assert expected[("x",)] == [i for i, v in enumerate(values) if v not in known]
    assert marks(checks, plain.assign(x=NUMBER_TYPES[held](values))) == expected
