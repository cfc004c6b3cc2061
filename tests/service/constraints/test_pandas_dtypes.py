"""The service constraints on the dtypes pandas users hold: NumPy, nullable
extension types, Arrow types, pandas 3's `str` and categories over any of
them. Whatever the dtype, learning writes a strict-JSON document that checks
as the learned set does, or skips the column with a reason; the same values
give the same constraints and the same marks in any dtype, and the same
answers from the column-kind rule and every entry point that asks it."""
import datetime
import decimal
import json

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings, strategies as st

import realdata
import stata_frames
from service.core.constraints.manager import DataConstraintMgr, DataConstraintSet
from service.core.constraints.sebrin import value_kind
from service.core.entity.calvane import DriftDetectionModel, DriftException
from service.runtime.indirect_bias.utils.gostin import IndirectBiasUtil
from service.runtime.indirect_bias.utils.hallex import CoRelationsUtil
from tovik_merla_utils.drift.batch.constraints.ulvane import CategoricalDistributionConstraint as BatchCategories


def learn(frame, features, categorical=None):
    return DataConstraintMgr().learn_constraints(frame, features, categorical, progress_bar=False)


def strict_round_trip(constraints):
    text = json.dumps(constraints.to_json(), allow_nan=False)
    return json.loads(text), DataConstraintSet().from_json(json.loads(text))


def contents(document):
    return [(c["name"], c["columns"], c["content"]) for c in document["constraints"]]


def marks(constraints, payload):
    payload = payload.reset_index(drop=True).assign(scoring_id=lambda f: np.arange(len(f)))
    result = pd.DataFrame({"scoring_id": payload["scoring_id"], **{c.id: 0 for c in constraints}})
    constraints.check_violations(payload, result)
    return [result.index[result[c.id] == 1].tolist() for c in constraints]


def penguins_numpy():
    return realdata.load("penguins")


def penguins_nullable():
    return realdata.load("penguins").convert_dtypes()


def penguins_arrow():
    return realdata.load("penguins").convert_dtypes(dtype_backend="pyarrow")


def anes_objects():
    frame = stata_frames.anes96()
    return frame.astype({name: object for name in ("party", "education", "vote")}).astype(
        {"TVnews": "int64", "selfLR": "int64", "age": "int64"})


#: case -> (frame in NumPy dtypes, the same frame as users hold it, features, categorical columns)
REAL = {
    "penguins after convert_dtypes": (penguins_numpy, penguins_nullable, None, ["species", "island", "sex", "year"]),
    "penguins with the pyarrow backend": (penguins_numpy, penguins_arrow, None, ["species", "island", "sex", "year"]),
    "anes96 from read_stata": (anes_objects, stata_frames.anes96, None, ["party", "education", "vote", "TVnews"]),
}


@pytest.fixture(scope="module")
def learned_numpy_twins():
    """The constraints learned from each NumPy frame of REAL, learned once: two cases share penguins' (the
    checks leave a learned set as it was)."""
    learned = {}

    def twin(numpy_frame, features, categorical):
        key = (numpy_frame, features and tuple(features), tuple(categorical))
        if key not in learned:
            frame = numpy_frame()
            learned[key] = learn(frame, features or list(frame.columns), categorical)
        return learned[key]

    return twin


@pytest.mark.parametrize("case", REAL)
def test_public_data_in_pandas_2_dtypes_learn_as_their_numpy_twins(case, learned_numpy_twins):
    numpy_frame, user_frame, features, categorical = REAL[case]
    plain, held = numpy_frame(), user_frame()
    learned_plain = learned_numpy_twins(numpy_frame, features, categorical)
    features = features or list(plain.columns)
    learned_held = learn(held, features, categorical)
    document, back = strict_round_trip(learned_held)
    assert contents(document) == contents(strict_round_trip(learned_plain)[0])
    # either set checks either frame with the same marks, read back from JSON or not
    expected = marks(learned_plain, plain)
    for constraints in (learned_held, back):
        for payload in (plain, held):
            assert marks(constraints, payload) == expected


def test_arrow_decimals_learn_as_floats():
    frame = realdata.load("penguins").dropna()
    held = frame.assign(body_mass_g=frame["body_mass_g"].map(lambda v: decimal.Decimal(f"{v:.1f}")).astype(
        pd.ArrowDtype(pa.decimal128(8, 1))))
    learned = learn(held, ["species", "body_mass_g"], ["species"])
    document, back = strict_round_trip(learned)
    assert [c["columns"] for c in document["constraints"]] == [["body_mass_g"], ["species"], ["species", "body_mass_g"]]
    assert contents(document) == contents(strict_round_trip(learn(frame, ["species", "body_mass_g"], ["species"]))[0])
    drifted = held.head(4).assign(body_mass_g=pd.array([decimal.Decimal("99999.0")] * 4, dtype=held["body_mass_g"].dtype))
    assert marks(back, drifted)[0] == [0, 1, 2, 3]


# ---------------------------------------------------------------- values some families cannot fit

def penguin_masses():
    return realdata.load("penguins")[["species", "body_mass_g", "flipper_length_mm"]]


def masses_from_1e20(frame):  # scipy's gumbel_r fit raises TypeError on values this large
    return frame.assign(body_mass_g=frame["body_mass_g"] * 1e17)


def masses_as_decimal256(frame):
    return frame.assign(body_mass_g=pd.array(
        [None if pd.isna(v) else decimal.Decimal(int(v)) * 10 ** 17 for v in frame["body_mass_g"]],
        dtype=pd.ArrowDtype(pa.decimal256(40, 0))))


def lengths_as_sparse_int64(frame):  # pandas keeps it as Sparse[float64, <NA>]
    return frame.assign(flipper_length_mm=pd.Series(pd.arrays.SparseArray(
        frame["flipper_length_mm"].convert_dtypes()), index=frame.index))


def masses_spanning_the_doubles(frame):
    mass = frame["body_mass_g"]
    return frame.assign(body_mass_g=(mass - mass.mean()) / (mass - mass.mean()).abs().max() * 1.7e308)


@pytest.mark.parametrize("case", [masses_from_1e20, masses_as_decimal256, lengths_as_sparse_int64,
                                  masses_spanning_the_doubles], ids=lambda case: case.__name__)
def test_numbers_past_some_families_learn_a_strict_json_document(case):
    frame = case(penguin_masses())
    learned = learn(frame, list(frame.columns), ["species"])
    document, back = strict_round_trip(learned)
    assert [(c["name"], c["columns"]) for c in document["constraints"]] == [
        ("numeric_distribution_constraint", ["body_mass_g"]),
        ("numeric_distribution_constraint", ["flipper_length_mm"]),
        ("categorical_distribution_constraint", ["species"]),
        ("catnum_distribution_constraint", ["species", "body_mass_g"]),
        ("catnum_distribution_constraint", ["species", "flipper_length_mm"])]
    # the training rows fall within what was learned from them, read back from JSON or not
    assert marks(back, frame) == marks(learned, frame)
    assert marks(learned, frame)[:2] == [[], []]


# ---------------------------------------------------------------- every dtype, generated

def arrow(kind):
    return lambda values: pd.array(values, dtype=pd.ArrowDtype(kind))


DAY = datetime.date(2021, 3, 1)
#: pandas 3's default dtype for texts (missing values as NaN), and pandas 2's dtype of the same behaviour
STR = "str" if int(pd.__version__.split(".")[0]) >= 3 else "string[pyarrow_numpy]"
#: dtype -> how a list of small integers (None for a missing value) becomes a column of it
DTYPES = {
    **{name: (lambda name: lambda v: pd.array([np.nan if x is None else x for x in v], dtype="float64").astype(
        name) if None not in v or name.startswith("float") else pd.array([0 if x is None else x for x in v],
                                                                         dtype=name))(name)
       for name in ("int8", "int16", "int32", "int64", "uint8", "uint64", "float16", "float32", "float64")},
    "bool": lambda v: np.array([bool((x or 0) % 2) for x in v]),
    "object text": lambda v: np.array([None if x is None else f"t{x}" for x in v], dtype=object),
    "object mixed": lambda v: np.array([None if x is None else (x if x % 2 else f"t{x}") for x in v], dtype=object),
    "object decimals": lambda v: np.array([None if x is None else decimal.Decimal(x) / 4 for x in v], dtype=object),
    "complex": lambda v: np.array([complex(x or 0, 1) for x in v]),
    "datetime64": lambda v: pd.to_datetime([None if x is None else DAY + datetime.timedelta(days=x) for x in v]),
    "datetime64 with zone": lambda v: pd.to_datetime(
        [None if x is None else DAY + datetime.timedelta(days=x) for x in v]).tz_localize("Asia/Kolkata"),
    "timedelta64": lambda v: pd.to_timedelta([None if x is None else x * 60 for x in v], unit="s"),
    "period": lambda v: pd.array([None if x is None else pd.Period(str(2000 + x), freq="Y") for x in v]),
    "interval": lambda v: pd.arrays.IntervalArray.from_breaks(range(len(v) + 1)),
    "sparse float": lambda v: pd.arrays.SparseArray([np.nan if x is None else float(x) for x in v]),
    # pandas keeps a sparse Int64 column as Sparse[float64, <NA>], which NumPy cannot make dense
    "sparse Int64": lambda v: pd.arrays.SparseArray(pd.array(v, dtype="Int64")),
    **{name: (lambda name: lambda v: pd.array(v, dtype=name))(name)
       for name in ("Int8", "Int64", "UInt16", "Float32", "Float64", "string", "string[pyarrow]")},
    "str": lambda v: pd.array([None if x is None else f"t{x}" for x in v], dtype=STR),
    "string[python]": lambda v: pd.array([None if x is None else f"t{x}" for x in v], dtype="string[python]"),
    "boolean": lambda v: pd.array([None if x is None else bool(x % 2) for x in v], dtype="boolean"),
    "int64[pyarrow]": arrow(pa.int64()),
    "uint8[pyarrow]": arrow(pa.uint8()),
    "double[pyarrow]": arrow(pa.float64()),
    "bool[pyarrow]": lambda v: pd.array([None if x is None else bool(x % 2) for x in v], dtype="bool[pyarrow]"),
    "string[pyarrow] (ArrowDtype)": lambda v: pd.array([None if x is None else f"t{x}" for x in v],
                                                       dtype=pd.ArrowDtype(pa.string())),
    "decimal128[pyarrow]": lambda v: pd.array([None if x is None else decimal.Decimal(x) / 4 for x in v],
                                              dtype=pd.ArrowDtype(pa.decimal128(9, 2))),
    "date32[pyarrow]": lambda v: pd.array([None if x is None else DAY + datetime.timedelta(days=x) for x in v],
                                          dtype=pd.ArrowDtype(pa.date32())),
    "timestamp[pyarrow] with zone": lambda v: pd.array(
        [None if x is None else pd.Timestamp(DAY) + pd.Timedelta(hours=x) for x in v],
        dtype=pd.ArrowDtype(pa.timestamp("us", tz="UTC"))),
    "time64[pyarrow]": lambda v: pd.array([None if x is None else datetime.time(x % 24) for x in v],
                                          dtype=pd.ArrowDtype(pa.time64("us"))),
    "duration[pyarrow]": lambda v: pd.array([None if x is None else datetime.timedelta(seconds=x) for x in v],
                                            dtype=pd.ArrowDtype(pa.duration("s"))),
    "binary[pyarrow]": lambda v: pd.array([None if x is None else b"b%d" % x for x in v],
                                          dtype=pd.ArrowDtype(pa.binary())),
    "list[pyarrow]": lambda v: pd.array([None if x is None else [x, x] for x in v],
                                        dtype=pd.ArrowDtype(pa.list_(pa.int64()))),
}
CATEGORY_OVER = ("int64", "float64", "object text", "Int64", "boolean", "string[pyarrow]", "double[pyarrow]",
                 "decimal128[pyarrow]", "datetime64", "str")
ROWS = 40


@st.composite
def columns(draw):
    name = draw(st.sampled_from(sorted(DTYPES) + [f"category of {n}" for n in CATEGORY_OVER]))
    values = draw(st.lists(st.one_of(st.none(), st.integers(0, 9)), min_size=ROWS, max_size=ROWS))
    if name.startswith("category of "):
        return name, pd.Series(DTYPES[name[len("category of "):]](values)).astype("category")
    return name, pd.Series(DTYPES[name](values))


@settings(max_examples=80)
@given(column=columns(), declared=st.booleans())
def test_every_dtype_learns_a_strict_json_document_or_says_why_not(column, declared):
    name, values = column
    rng = np.random.default_rng(len(name))
    frame = pd.DataFrame({"num": rng.normal(10, 2, ROWS), "cat": rng.choice(["a", "b"], ROWS), "x": values})
    learned = learn(frame, ["num", "cat", "x"], ["cat", "x"] if declared else ["cat"])
    document, back = strict_round_trip(learned)
    entry = next(c for c in document["columns"] if c["name"] == "x")
    on_x = [c for c in document["constraints"] if c["columns"] == ["x"]]
    assert on_x or entry.get("skip_learning_reason") or values.notna().sum() == 0, (name, entry)
    # the training rows: the set read back from strict JSON marks what the learned set marks, and no
    # category (or pair of categories) learned from them flags them
    expected = marks(learned, frame)
    assert marks(back, frame) == expected, name
    for constraint, rows in zip(learned, expected):
        if constraint.name.value in ("categorical_distribution_constraint", "catcat_distribution_constraint"):
            assert rows == [], (name, constraint.columns)


# ---------------------------------------------------------------- one column-kind rule

#: What each dtype of DTYPES holds, by the one rule every module asks.
KINDS = {
    **{name: "integer" for name in ("int8", "int16", "int32", "int64", "uint8", "uint64", "Int8", "Int64", "UInt16",
                                    "int64[pyarrow]", "uint8[pyarrow]")},
    **{name: "real" for name in ("float16", "float32", "float64", "Float32", "Float64", "double[pyarrow]",
                                 "decimal128[pyarrow]", "sparse float", "sparse Int64")},
    **{name: "boolean" for name in ("bool", "boolean", "bool[pyarrow]")},
    **{name: "text" for name in ("object text", "object mixed", "object decimals", "string", "string[pyarrow]", "str",
                                 "string[python]", "string[pyarrow] (ArrowDtype)")},
    **{name: "time" for name in ("datetime64", "datetime64 with zone", "period", "date32[pyarrow]",
                                 "timestamp[pyarrow] with zone", "time64[pyarrow]")},
    **{name: "other" for name in ("complex", "timedelta64", "interval", "duration[pyarrow]", "binary[pyarrow]",
                                  "list[pyarrow]")},
}


def test_the_kind_rule_names_every_dtype_by_its_values():
    assert set(KINDS) == set(DTYPES)
    for name, make in DTYPES.items():
        dtype = pd.Series(make([1, None, 2])).dtype
        assert (value_kind(dtype), value_kind(dtype, categories=True)) == (KINDS[name],) * 2, name
    for name in CATEGORY_OVER:
        dtype = pd.Series(DTYPES[name]([1, None, 2])).astype("category").dtype
        assert (value_kind(dtype), value_kind(dtype, categories=True)) == ("category", KINDS[name]), name
    sparse_flags = pd.arrays.SparseArray([True, False, False]).dtype
    assert value_kind(sparse_flags) == "boolean"
    # a category dtype whose categories are not known (as astype("category") takes it) tells nothing of its values
    assert (value_kind(pd.CategoricalDtype()), value_kind(pd.CategoricalDtype(), categories=True)) == (
        "category", "other")


#: dtypes of one kind that hold the same values, missing ones included; the first is the reference. (A category
#: of numbers or booleans is coded by the co-relation model, as a category; a category of texts holds texts.)
TWINS = {
    "text": ["object text", "string", "string[pyarrow]", "str", "string[python]", "string[pyarrow] (ArrowDtype)",
             "category of object text", "category of str"],
    "integer": ["Int64", "Int8", "int64[pyarrow]"],
    "real": ["Float64", "float64", "double[pyarrow]", "sparse float", "sparse Int64"],
    "boolean": ["boolean", "bool[pyarrow]"],
}


def twin(name, values):
    if name.startswith("category of "):
        return twin(name[len("category of "):], values).astype("category")
    if name in ("string", "string[pyarrow]"):  # these take the texts themselves
        values = [None if x is None else f"t{x}" for x in values]
    return pd.Series(DTYPES[name](values))


def drift_model():
    try:
        return DriftDetectionModel("label", ["x"])
    except DriftException:  # a scikit-learn the model's version gate refuses
        return None


def answers(column, kind):
    """What each entry point answers for a frame whose column x is `column`."""
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"num": rng.normal(10, 2, ROWS), "x": column, "y": np.arange(ROWS) % 2})
    out = {"kind": value_kind(column.dtype, categories=True)}
    # service: learn, strict JSON, check the training rows and rows whose number lies far out
    learned = learn(frame, ["num", "x"], ["x"] if kind != "real" else None)
    document, back = strict_round_trip(learned)
    payload = frame.assign(num=np.where(np.arange(ROWS) % 4 == 0, 1e4, frame["num"]))
    out["service"] = (contents(document), marks(back, frame), marks(back, payload))
    # batch: a categorical check of the payload's values against keys learned from them
    if kind != "real":
        batch = BatchCategories()
        batch.columns, batch.id, batch.constraint_learned = ["x"], "c", True
        keys = sorted({str(v) for v in column.dropna().astype(object)})
        batch.content = {"frequency_distribution": {key: 1 for key in keys[1:]}}
        out["batch"] = batch.check_violations(payload, pd.DataFrame(index=payload.index))["c"].tolist()
    # pandas indirect bias: distinct values and the co-relation model's coded frame
    distinct = IndirectBiasUtil.get_distinct_attribute_values(frame, "x")
    out["distinct"] = [v["feature_value"] for v in distinct] if kind != "real" or len(frame) < 5 else len(distinct)
    final, _, coded = CoRelationsUtil.pre_processing_df(frame, "x", "y")
    out["coded"] = (coded, [None if v != v else v for v in final["x"].tolist()])
    # drift model scoring: predictions in other letter case are the training labels
    model = drift_model()
    if model is not None and kind == "text" and column.notna().any():
        model.training_labels = np.unique(column.dropna().astype(object).to_numpy())
        predictions = np.array([str(v).upper() for v in column.dropna()])
        out["scoring"] = model._validate_score_predictions(predictions, len(predictions)).tolist()
    return out


@settings(max_examples=25)
@given(kind=st.sampled_from(sorted(TWINS)),
       values=st.lists(st.one_of(st.none(), st.integers(0, 5)), min_size=ROWS, max_size=ROWS))
def test_the_same_values_in_every_dtype_of_a_kind_answer_alike(kind, values):
    reference, *others = TWINS[kind]
    expected = answers(twin(reference, values), kind)
    assert expected["kind"] == kind
    for name in others:
        assert answers(twin(name, values), kind) == expected, name
