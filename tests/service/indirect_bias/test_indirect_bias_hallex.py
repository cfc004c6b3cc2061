"""Co-related attribute finder and its thresholds."""
import inspect
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from service.runtime.indirect_bias.utils import hallex, varnok
from service.runtime.indirect_bias.utils.hallex import CoRelationsUtil
from service.runtime.utils.errors import MissingColumnError

FEATURES = list("pqrstuvwxyz")


class Fixed(CoRelationsUtil):
    """The finder with a model whose coefficients and quality are given."""

    coefficients = []
    quality = 0.9

    @classmethod
    def find_correlation_coefficient(cls, dataset, protected_attribute, target, pa_type):
        return list(cls.coefficients), cls.quality


def select(coefficients, quality=0.9, categorical=True):
    cls = type("Case", (Fixed,), {"coefficients": coefficients, "quality": quality})
    columns = FEATURES[: len(coefficients)] + ["pa", "y"]
    frame = pd.DataFrame([[0] * len(columns)], columns=columns)
    return cls.co_related_attributes_identifier(frame, None, ["pa"] if categorical else [], "pa", "y")


def records(*pairs):
    return [{"feature": f, "correlation_value": v} for f, v in pairs]


@pytest.mark.parametrize(
    "coefficients, expected",
    [
        # tau = mean + stdev: q's 0.25 would pass the threshold but is no candidate
        ([4, 2, 1, 0.5, 0.3, 0.2], records(("p", 0.5))),
        ([5, 4, 3, 2, 1], records(("p", 0.3333), ("q", 0.2667))),
        # cumulative fallback stops at the candidate that reaches 0.75
        ([245, 245, 245, 100, 100, 65], records(("p", 0.245), ("q", 0.245), ("r", 0.245), ("s", 0.1))),
        # stable sort: equal shares keep the column order
        ([100, 245, 245, 245, 100, 65], records(("q", 0.245), ("r", 0.245), ("s", 0.245), ("p", 0.1))),
        # five candidates of 0.1333 total 0.6665 < 0.75
        ([12, 12, 12, 12, 12, 10, 10, 10], []),
        # six candidates of 0.14: only five are kept, 0.7 < 0.75
        ([14, 14, 14, 14, 14, 14, 4, 4, 4, 4], []),
        # equal shares: stdev 0, no share exceeds tau
        ([3, 3, 3, 3], []),
        # a share of 0.24996 rounds to 0.25 and is selected on its own
        ([24996, 24000, 20000, 15000, 10000, 6004], records(("p", 0.25))),
        # coefficients without weight select nothing
        ([0, 0, 0], []),
    ],
)
def test_selection(coefficients, expected):
    result = select(coefficients)
    assert result == expected
    for record in result:
        assert list(record) == ["feature", "correlation_value"] and type(record["correlation_value"]) is float


def test_quality_gates():
    coefficients = [4, 2, 1, 0.5, 0.3, 0.2]
    assert select(coefficients, quality=0.75) == records(("p", 0.5))
    assert select(coefficients, quality=0.7499) == []
    assert select(coefficients, quality=1, categorical=False) == records(("p", 0.5))
    assert select(coefficients, quality=np.float64(1.0001), categorical=False) == []
    # an error that cannot be measured does not pass the gate
    assert select(coefficients, quality=math.nan, categorical=False) == []


def test_thresholds_are_read_at_each_selection(monkeypatch):
    assert (varnok.MODEL_ACCURACY_THRESHOLD, varnok.CO_RELATED_ATTR_COEFF_THRESHOLD,
            varnok.CUMULATIVE_CO_RELATION_COEFF_THRESHOLD) == (0.75, 0.25, 0.75)
    assert all(type(getattr(varnok, n)) is float for n in dir(varnok) if n.isupper())
    coefficients = [12, 12, 12, 12, 12, 10, 10, 10]
    assert select(coefficients) == []
    monkeypatch.setattr(varnok, "CO_RELATED_ATTR_COEFF_THRESHOLD", 0.1)
    assert select(coefficients) == records(*[(f, 0.1333) for f in "pqrst"])
    monkeypatch.setattr(varnok, "CO_RELATED_ATTR_COEFF_THRESHOLD", 0.25)
    monkeypatch.setattr(varnok, "CUMULATIVE_CO_RELATION_COEFF_THRESHOLD", 0.5)
    assert select(coefficients) == records(*[(f, 0.1333) for f in "pqrs"])
    monkeypatch.setattr(varnok, "MODEL_ACCURACY_THRESHOLD", 0.95)
    assert select(coefficients) == []


def mixed_frame():
    return pd.DataFrame({
        "city": ["b", "a", None, "b", "c"],
        "age": np.array([30, 40, 50, 60, 70], dtype=np.int64),
        "flag": [True, False, True, False, True],
        "small": np.array([1, 2, 3, 4, 5], dtype=np.int32),
        "score": [0.5, 1.5, 2.5, 3.5, 4.5],
        "label": ["x", "y", "x", "y", "x"],
        "count": np.array([5, 4, 3, 2, 1], dtype=np.int64),
    })


def test_pre_processing_orders_and_encodes_columns():
    frame = mixed_frame()
    before = frame.copy()
    final, headers, obj_headers = CoRelationsUtil.pre_processing_df(frame, "city", "count")
    # numbers of every width first (integers, then reals), then texts and booleans as codes
    assert list(final.columns) == ["age", "small", "count", "score", "city", "flag", "label"]
    assert headers == ["city", "age", "flag", "small", "score", "label"]
    assert obj_headers == ["city", "flag", "label"]
    assert final["flag"].tolist() == [1, 0, 1, 0, 1]
    assert final["city"].tolist() == [1, 0, -1, 1, 2]
    assert final["label"].tolist() == [0, 1, 0, 1, 0]
    assert final.index.equals(frame.index)
    pd.testing.assert_frame_equal(frame, before)
    with pytest.raises(MissingColumnError, match="target .missing. is not a column"):
        CoRelationsUtil.pre_processing_df(frame, "city", "missing")


def test_kind_of_protected_attribute():
    assert CoRelationsUtil.category_finder("city", ["city", "label"]) == "categorical"
    assert CoRelationsUtil.category_finder("age", ["city", "label"]) == "continuous"
    frame = CoRelationsUtil.pre_processing_df(mixed_frame(), "city", "count")[0]
    assert CoRelationsUtil.find_correlation_coefficient(frame, "age", "count", "other") is None


@pytest.fixture(scope="module")
def synthetic():
    rng = np.random.default_rng(7)
    n = 400
    a, b, noise = rng.normal(size=n), rng.normal(size=n), rng.normal(size=n)
    return pd.DataFrame({
        "a": a,
        "b": b,
        "noise": noise,
        "units": rng.integers(0, 5, size=n).astype(np.int64),
        "region": rng.choice(["n", "s"], size=n),
        "seen": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 90, n), unit="D"),  # no feature
        "group": np.where(a + 0.05 * noise > 0, "high", "low"),
        "level": 3 * a + b + 0.01 * noise,
        "binary": (a > 0).astype(np.int64),
        "outcome": rng.integers(0, 2, size=n),
    })


def test_categorical_protected_attribute_end_to_end(synthetic):
    frame = synthetic.drop(columns=["level", "binary"])
    result = CoRelationsUtil.find_co_related_attributes(frame, "group", "outcome")
    assert [r["feature"] for r in result] == ["a"]
    assert 0.5 < result[0]["correlation_value"] <= 1
    coefficients, accuracy = CoRelationsUtil.find_correlation_coefficient(
        CoRelationsUtil.pre_processing_df(frame, "group", "outcome")[0], "group", "outcome", "categorical")
    assert type(coefficients) is list and len(coefficients) == 5 and min(coefficients) >= 0
    assert accuracy >= 0.9


def test_continuous_protected_attribute_end_to_end(synthetic):
    frame = synthetic.drop(columns=["group", "binary"])
    result = CoRelationsUtil.find_co_related_attributes(frame, "level", "outcome")
    assert result == records(("a", pytest.approx(0.75, abs=2e-3)))
    # an int64 attribute with only 0 and 1 is continuous and fitted linearly
    frame = synthetic.drop(columns=["group", "level"])
    final, _, obj_headers = CoRelationsUtil.pre_processing_df(frame, "binary", "outcome")
    assert CoRelationsUtil.category_finder("binary", obj_headers) == "continuous"
    coefficients, error = CoRelationsUtil.find_correlation_coefficient(final, "binary", "outcome", "continuous")
    assert len(coefficients) == 5 and 0 < error < 1


def test_constant_test_part_gives_no_usable_error(synthetic):
    frame = synthetic.drop(columns=["group", "binary"]).copy()
    frame.loc[frame.index[-80:], "level"] = 2.0
    final, _, _ = CoRelationsUtil.pre_processing_df(frame, "level", "outcome")
    _, error = CoRelationsUtil.find_correlation_coefficient(final, "level", "outcome", "continuous")
    assert error == math.inf
    assert CoRelationsUtil.find_co_related_attributes(frame, "level", "outcome") == []


@pytest.mark.parametrize("huge", [
    np.finfo(float).max * np.random.default_rng(5).uniform(0.5, 1.0, 400),  # its mean overflows
    1.5e308 * np.random.default_rng(5).choice([-1.0, 1.0], 400),  # its deviation overflows
], ids=["near the largest double", "of both signs"])
def test_logistic_fit_takes_features_near_the_largest_double(synthetic, huge):
    # The same column 2 ** 1000 times smaller gives the same model, its own coefficient 2 ** 1000 times larger.
    fits = []
    for scale in (1.0, 2.0 ** -1000):
        frame = synthetic.drop(columns=["level", "binary"]).assign(huge=huge * scale)
        final = CoRelationsUtil.pre_processing_df(frame, "group", "outcome")[0]
        coefficients, accuracy = CoRelationsUtil.find_correlation_coefficient(final, "group", "outcome", "categorical")
        at = [c for c in final.columns if c not in ("group", "outcome")].index("huge")
        coefficients[at] *= 2.0 ** 1000 * scale
        fits.append((coefficients, accuracy, CoRelationsUtil.find_co_related_attributes(frame, "group", "outcome")))
    (coefficients, accuracy, found), (reference, reference_accuracy, reference_found) = fits
    assert coefficients == pytest.approx(reference, rel=1e-6) and 0 < reference[at] < 1e-5
    assert accuracy == reference_accuracy >= 0.9
    assert found == reference_found == records(("a", pytest.approx(0.9, abs=0.02)))


@pytest.fixture(scope="module")
def fit_with(synthetic):
    """The logistic model's coefficients (by feature) and accuracy with one more column "extra" (None: without)."""
    frame = synthetic.drop(columns=["level", "binary"])
    cache = {}

    def fit(extra, key=None):
        if key in cache:
            return cache[key]
        data = frame if extra is None else frame.assign(extra=extra)
        final = CoRelationsUtil.pre_processing_df(data, "group", "outcome")[0]
        coefficients, accuracy = CoRelationsUtil.find_correlation_coefficient(final, "group", "outcome", "categorical")
        names = [c for c in final.columns if c not in ("group", "outcome")]
        result = dict(zip(names, coefficients)), accuracy
        if key is not None:
            cache[key] = result
        return result
    return fit


SHAPE = np.random.default_rng(3).normal(size=400)
SHAPE /= np.abs(SHAPE).max()  # times 2 ** 1023 at most: every scale stays finite


@settings(max_examples=40)
@given(exponent=st.integers(-1074, 1023), negate=st.booleans(), ties=st.booleans())
def test_logistic_fit_answers_for_features_at_every_scale(fit_with, exponent, negate, ties):
    shape = np.sign(SHAPE) if ties else SHAPE
    coefficients, accuracy = fit_with(np.ldexp(-shape if negate else shape, exponent))
    assert all(math.isfinite(c) for c in coefficients.values()) and accuracy >= 0.9
    others = {name: c for name, c in coefficients.items() if name != "extra"}
    if exponent <= -40:
        # a column this small moves no score: the model is the one without it
        reference, reference_accuracy = fit_with(None, key="without")
        assert others == pytest.approx(reference, rel=1e-6) and accuracy == reference_accuracy
        if exponent >= -1000:  # and its own coefficient scales with it (a power of two is exact)
            base = fit_with(np.ldexp(shape, -40), key=("small", ties))[0]["extra"]
            assert coefficients["extra"] == pytest.approx(math.ldexp(base, exponent + 40), rel=1e-6)
    elif exponent >= 40:
        # a column this large is all but free of the penalty: one model, its coefficient scaled back
        reference = fit_with(np.ldexp(shape, 40), key=("large", ties))[0]
        assert others == pytest.approx({k: v for k, v in reference.items() if k != "extra"}, rel=1e-6)
        assert math.ldexp(coefficients["extra"], exponent - 40) == pytest.approx(reference["extra"], rel=1e-6)


@pytest.mark.parametrize("zeros", [np.full(400, -0.0), np.where(SHAPE > 0, 0.0, -0.0)], ids=["-0.0", "both zeros"])
def test_logistic_fit_of_a_column_of_zeros_is_the_fit_without_it(fit_with, zeros):
    coefficients, accuracy = fit_with(zeros)
    reference, reference_accuracy = fit_with(None, key="without")
    assert coefficients.pop("extra") == 0.0
    assert coefficients == pytest.approx(reference, rel=1e-9) and accuracy == reference_accuracy


@pytest.mark.parametrize("protected, dropped", [
    ("group", ["b", "noise", "units", "region", "level", "binary"]),  # logistic
    ("level", ["b", "noise", "units", "region", "group", "binary"]),  # linear
])
def test_a_single_feature_selects_nothing(synthetic, protected, dropped):
    frame = synthetic.drop(columns=dropped)
    final, _, obj_headers = CoRelationsUtil.pre_processing_df(frame, protected, "outcome")
    pa_type = CoRelationsUtil.category_finder(protected, obj_headers)
    coefficients, _ = CoRelationsUtil.find_correlation_coefficient(final, protected, "outcome", pa_type)
    assert len(coefficients) == 1 and coefficients[0] > 0  # a good model, one attribute
    assert CoRelationsUtil.find_co_related_attributes(frame, protected, "outcome") == []
    assert select([5]) == [] and select([5], categorical=False) == []


@pytest.mark.parametrize("test_part, accuracy", [("low", 1.0), ("high", 0.0), ("mixed", 0.5)])
def test_one_class_in_the_ordered_training_part_selects_nothing(synthetic, test_part, accuracy):
    # frames sorted by group: the first 80 rows, the training part, are all "low"
    frame = synthetic.drop(columns=["level", "binary"]).head(100).copy()
    tail = {"low": ["low"] * 20, "high": ["high"] * 20, "mixed": ["low", "high"] * 10}[test_part]
    frame["group"] = ["low"] * 80 + tail
    final, _, obj_headers = CoRelationsUtil.pre_processing_df(frame, "group", "outcome")
    coefficients, got = CoRelationsUtil.find_correlation_coefficient(final, "group", "outcome", "categorical")
    # the constant model: no attribute weighs anything, every test row is predicted "low"
    assert coefficients == [0.0] * 5 and got == accuracy
    assert CoRelationsUtil.find_co_related_attributes(frame, "group", "outcome") == []


def test_bad_data_errors_name_the_column(synthetic):
    frame = synthetic.drop(columns=["level", "binary"])
    with pytest.raises(ValueError, match="protected attribute 'seen' is of a dtype the co-relation model cannot take"):
        CoRelationsUtil.find_co_related_attributes(frame, "seen", "outcome")  # timestamps: not prepared
    # a KeyError as a frame lookup raises, and a ValueError as before; its text is the message, unquoted
    for caught in (KeyError, ValueError):
        with pytest.raises(caught) as error:
            CoRelationsUtil.find_co_related_attributes(frame, "absent", "outcome")
        assert str(error.value) == "The protected attribute 'absent' is not a column of the dataset."
    with pytest.raises(ValueError):  # scikit-learn's own: no row to train on
        CoRelationsUtil.find_co_related_attributes(frame.head(1), "group", "outcome")


def test_rows_missing_a_model_value_are_left_out(synthetic, caplog):
    complete = synthetic.drop(columns=["group", "binary", "seen"])
    holes = complete.copy()
    holes.loc[3, "b"] = np.nan  # a number feature
    holes.loc[5, "level"] = np.nan  # the continuous protected attribute
    holes.loc[7, "outcome"] = np.nan  # the target: not a model column, the row stays
    with caplog.at_level("INFO", logger=hallex.__name__):
        result = CoRelationsUtil.find_co_related_attributes(holes, "level", "outcome")
    assert [r.getMessage() for r in caplog.records] == [
        "Left out 2 of 400 rows missing a value in the columns of the co-relation model of 'level'."]
    kept = holes.drop(index=[3, 5])
    assert result == CoRelationsUtil.find_co_related_attributes(kept, "level", "outcome")

    text = synthetic.drop(columns=["level", "binary"]).astype({"group": object})
    text.loc[text.index[:10], "group"] = None  # a missing category is no class of the protected attribute
    final, _, obj_headers = CoRelationsUtil.pre_processing_df(text, "group", "outcome")
    assert (final["group"] == -1).sum() == 10
    assert CoRelationsUtil.find_co_related_attributes(text, "group", "outcome") == \
        CoRelationsUtil.find_co_related_attributes(text.iloc[10:], "group", "outcome")

    empty = complete.copy()
    empty["b"] = np.nan
    with pytest.raises(ValueError, match=r"each of the 400 rows misses a value in one of the columns \["):
        CoRelationsUtil.find_co_related_attributes(empty, "level", "outcome")


def test_records_and_names():
    assert CoRelationsUtil.get_co_relation_information({}) == []
    assert CoRelationsUtil.get_co_relation_information({"a": 0.5, 3: 0.25}) == records(("a", 0.5), (3, 0.25))
    stored = records(("a", 0.5), ("b", 0.3)) + [{"correlation_value": 0.1}]
    assert CoRelationsUtil.get_co_related_attributes_list(stored) == ["a", "b", None]
    assert CoRelationsUtil.get_co_related_attributes_list(iter([])) == []


def test_module_and_class_shape():
    assert [n for n in ("pd", "statistics", "np", "varnok", "LogisticRegression", "LinearRegression",
                        "train_test_split", "metrics") if not hasattr(hallex, n)] == []
    assert hallex.varnok is varnok
    operations = ["pre_processing_df", "category_finder", "find_correlation_coefficient",
                  "co_related_attributes_identifier", "get_co_relation_information",
                  "get_co_related_attributes_list", "find_co_related_attributes"]
    assert [n for n in vars(CoRelationsUtil) if not n.startswith("__")] == operations
    assert all(isinstance(vars(CoRelationsUtil)[n], classmethod) for n in operations)
    assert CoRelationsUtil.__bases__ == (object,)
    assert list(inspect.signature(CoRelationsUtil.find_co_related_attributes).parameters) == [
        "dataset", "protected_attribute", "target"]
    assert CoRelationsUtil.find_co_related_attributes.__self__ is CoRelationsUtil
    with pytest.raises(TypeError, match=r"find_co_related_attributes\(\) takes exactly 4 positional arguments"):
        CoRelationsUtil.find_co_related_attributes(1, 2)
