"""Majority and minority mapping, and the natural-breaks bins helper."""
import decimal
import inspect
import pickle
import subprocess
import sys

import jenkspy
import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import gostin, morvel, varnok
from service.runtime.indirect_bias.utils.morvel import MappingUtil
from service.runtime.utils import general_utils
from service.runtime.utils.general_utils import get_numerical_bins


def weights(values):
    return [(v["feature_value"], v["relative_weight"]) for v in values]


@pytest.fixture
def people():
    return pd.DataFrame({
        "sex": ["f", "m", "f", "m", "f", "f", "m", "f"],
        "age": np.array([5, 10, 15, 20, 10, 30, 12, 18], dtype=np.int64),
        "city": ["a", "b", "a", None, "c", "a", "b", "b"],
        "score": [0.5, 1.5, 2.5, 3.5, np.nan, 5.5, 6.5, 7.5],
    })


def test_categorical_groups(people):
    majority, minority = ["f"], ["m", "x"]
    maj, mino = MappingUtil.get_indirect_majority_minority_for_categorical_attr(
        people, "sex", ["city", "age"], majority, minority)
    assert [m["feature_value"] for m in maj] == ["f"] and maj[0]["feature_value"] is majority[0]
    f_city, f_age = maj[0]["correlations"]
    assert list(maj[0]) == ["feature_value", "correlations"] and list(f_city) == ["feature", "values"]
    assert f_city["feature"] == "city" and weights(f_city["values"]) == [("a", 0.6), ("c", 0.2), ("b", 0.2)]
    assert f_age["feature"] == "age" and len(f_age["values"]) > 0  # five rows: binned
    m_city, m_age = mino[0]["correlations"]
    # the missing city counts in the divisor; three rows are too few for ranges
    assert weights(m_city["values"]) == [("b", 0.6667)] and m_age["values"] == []
    assert mino[1] == {"feature_value": "x", "correlations": [{"feature": "city", "values": []},
                                                                {"feature": "age", "values": []}]}
    assert MappingUtil.get_indirect_majority_minority_for_categorical_attr(people, "sex", ["city"], [], []) == ([], [])


def test_numeric_groups_share_their_bounds(people):
    groups = [[0, 10], [10, 20]]
    maj, mino = MappingUtil.get_indirect_majority_minority_for_numerical_attr(
        people, "age", ["sex"], groups, [[100, 200]])
    assert [m["feature_value"] for m in maj] == groups and maj[1]["feature_value"] is groups[1]
    # the rows aged 10 belong to both groups
    assert weights(maj[0]["correlations"][0]["values"]) == [("f", 0.6667), ("m", 0.3333)]
    assert sorted(weights(maj[1]["correlations"][0]["values"])) == [("f", 0.5), ("m", 0.5)]
    assert mino == [{"feature_value": [100, 200], "correlations": [{"feature": "sex", "values": []}]}]
    with pytest.raises(TypeError):
        MappingUtil.get_indirect_majority_minority_for_numerical_attr(people, "age", ["sex"], [5], [])


def test_group_errors(people):
    with pytest.raises(TypeError):
        MappingUtil.get_indirect_majority_minority_for_categorical_attr(people, "sex", ("city",), ["f"], [])
    with pytest.raises(KeyError):
        MappingUtil.get_indirect_majority_minority_for_categorical_attr(people, "sex", ["nope"], [], [])


def test_categorical_weighting_rules():
    n = 30000
    values = ["big"] * (n - 1) + ["rare"]
    frame = pd.DataFrame({"v": values})
    assert weights(MappingUtil.get_mapping_for_co_related_attributes(frame, ["v"])[0]["values"]) == [("big", 1.0)]

    # 12 categories: the ten heaviest; ties keep pandas' value-count order
    counts = dict(zip("abcdefghijkl", [5, 4, 4, 3, 3, 3, 2, 2, 2, 2, 1, 1]))
    frame = pd.DataFrame({"v": [k for k, c in counts.items() for _ in range(c)]})
    got = MappingUtil.get_mapping_for_co_related_attributes(frame, ["v"])[0]["values"]
    expected_order = list(frame["v"].value_counts().index[:10])
    assert [v["feature_value"] for v in got] == expected_order and len(got) == 10
    assert got[0] == {"feature_value": "a", "relative_weight": round(5 / 32, 4)}


@pytest.mark.parametrize("column", [
    np.array([True, True, False, True]),
    pd.array([True, True, False, True], dtype="boolean"),
    pd.Categorical([1, 1, 2, 1], categories=[1, 2, 3]),
])
def test_booleans_and_categories_are_weighted_as_categories(column):
    frame = pd.DataFrame({"v": column})
    got = weights(MappingUtil.get_mapping_for_co_related_attributes(frame, ["v"])[0]["values"])
    assert [w for _, w in got] == [0.75, 0.25]  # an unused category is dropped
    assert got[0][0] == 1 and got[1][0] == 2 or got[0][0] is True
    assert all(type(value) in (int, bool) for value, _ in got)  # plain values, not NumPy scalars


def test_bins_mapping():
    frame = pd.DataFrame({"i": np.array([1, 2, 3, 4, 5, 6, 7, 8], dtype=np.int64),
                          "f": [0.1, 0.2, 0.3, 0.4, np.nan, 0.6, 0.7, 0.8]})
    # fractional bounds count as they are and are cut toward zero in the record
    assert MappingUtil.get_bins_mapping(frame, "i", bins=[[0.5, 2.5], [100, 200], [2.6, 8.9]]) == [
        {"feature_value": [0, 2], "relative_weight": 0.25},
        {"feature_value": [2, 8], "relative_weight": 0.75},
    ]
    # float bounds rounded to 2 decimals; the missing value counts in the divisor
    assert MappingUtil.get_bins_mapping(frame, "f", bins=[[0.1, 0.3004], [0.3005, 0.9]]) == [
        {"feature_value": [0.1, 0.3], "relative_weight": 0.375},
        {"feature_value": [0.3, 0.9], "relative_weight": 0.5},
    ]
    assert MappingUtil.get_bins_mapping(frame.head(3), "i", bins=[[1, 3]]) == []
    assert MappingUtil.get_bins_mapping(frame.head(3), "i", bins=[[1, 3]], bins_count=3) == [
        {"feature_value": [1, 3], "relative_weight": 1.0}]
    with pytest.raises(ZeroDivisionError):
        MappingUtil.get_bins_mapping(frame.head(0), "i", bins=[[1, 3]], bins_count=0)
    # without bins the ranges come from the outside helper
    assert [v["feature_value"] for v in MappingUtil.get_bins_mapping(frame, "i")] == get_numerical_bins(frame, "i")


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # pandas' own NaN comparisons
def test_range_counts_follow_pandas_comparisons():
    rng = np.random.default_rng(3)
    ints = pd.Series(rng.integers(-50, 50, size=300).astype(np.int64))
    floats = pd.Series(np.where(rng.random(300) < 0.1, np.nan, rng.normal(0, 20, size=300)))
    bounds = [-10, 7, 2.5, -0.0, np.int32(4), np.float32(3.3), np.int64(-20), np.float64(12.75), True,
              np.nan, 2**70, np.uint64(5)]
    for series in (ints, floats):
        frame = pd.DataFrame({"x": series})
        for lo in bounds:
            for hi in bounds:
                expected = int(((series >= lo) & (series <= hi)).sum())
                got = MappingUtil.get_bins_mapping(frame, "x", bins=[[lo, hi]], bins_count=1)
                share = got[0]["relative_weight"] if got else 0.0
                assert share == (round(expected / len(series), 4) if expected else 0.0), (series.dtype, lo, hi)
    # bounds that are no plain numbers are compared by pandas
    frame = pd.DataFrame({"x": ints})
    got = MappingUtil.get_bins_mapping(frame, "x", bins=[[decimal.Decimal("-10.5"), decimal.Decimal("7")]])
    assert got[0]["relative_weight"] == round(int(((ints >= -10.5) & (ints <= 7)).sum()) / 300, 4)
    with pytest.raises(TypeError):
        MappingUtil.get_bins_mapping(frame, "x", bins=[["a", "b"]])


def test_numerical_bins_map_and_outside_bins(people):
    group = people.head(6)
    mapped = MappingUtil.get_mapping_for_co_related_attributes(
        group, ["age", "score", "city"], numerical_bins_map={"age": [[0, 12]], "other": [[0, 1]]})
    assert mapped[0] == {"feature": "age", "values": [{"feature_value": [0, 12], "relative_weight": 0.5}]}
    score_ranges = [v["feature_value"] for v in mapped[1]["values"]]
    assert score_ranges == [[round(lo, 2), round(hi, 2)] for lo, hi in get_numerical_bins(group, "score")]
    assert mapped[2]["feature"] == "city"


@pytest.mark.parametrize("values, bins_count, expected", [
    # breaks 1, 5, 9: the first range starts at the minimum; later integer
    # ranges one above the break, float ones at the next value above it
    (np.array([1, 2, 5, 8, 9, 1, 9], dtype=np.int64), 2, [[1, 5], [6, 9]]),
    ([1.0, 2.0, 5.0, 8.0, 9.0, 1.0, 9.0], 2, [[1.0, 5.0], [8.0, 9.0]]),
    # ranges narrower than 1
    ([0.1, 0.2, 0.5, 0.9, 1.3, 1.4], 3, [[0.1, 0.2], [0.5, 0.9], [1.3, 1.4]]),
    ([-0.3, -0.25, -0.2, 0.01, 0.02], 2, [[-0.3, -0.2], [0.01, 0.02]]),
    (np.array([-9, -8, -1, 0, 40, 41], dtype=np.int64), 3, [[-9, -8], [-7, 0], [1, 41]]),
    # the first class holds only the minimum
    ([1.0, 1.0, 1.0, 1.0, 2.0, 3.0], 3, [[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]]),
])
def test_natural_breaks_ranges(values, bins_count, expected):
    frame = pd.DataFrame({"x": values, "s": ["a"] * len(values)})
    got = MappingUtil.get_numerical_bins(frame, ["x", "s"], bins_count)
    assert got == {"x": expected}
    assert all(type(b) is (np.int64 if frame["x"].dtype == np.int64 else np.float64) for r in got["x"] for b in r)


@pytest.mark.parametrize("column", [
    np.random.default_rng(5).integers(-500, 500, size=300).astype(np.int64),
    np.random.default_rng(5).normal(0, 0.2, size=300),
    np.round(np.random.default_rng(6).exponential(3, size=300), 1),
])
def test_natural_breaks_ranges_hold_every_value_once(column):
    frame = pd.DataFrame({"x": column})
    ranges = MappingUtil.get_numerical_bins(frame, ["x"])["x"]
    breaks = jenkspy.jenks_breaks(frame["x"], n_classes=10)
    assert len(ranges) == 10 and all(lo <= hi for lo, hi in ranges)
    assert [hi for _, hi in ranges] == breaks[1:] and ranges[0][0] == breaks[0]
    if frame["x"].dtype == np.int64:
        assert [lo for lo, _ in ranges[1:]] == [b + 1 for b in breaks[1:-1]]
    hits = sum(((frame["x"] >= lo) & (frame["x"] <= hi)).astype(int) for lo, hi in ranges)
    assert (hits == 1).all()
    # so the weights over these ranges add up to the whole group
    weights = MappingUtil.get_bins_mapping(frame, "x", bins=ranges)
    assert sum(w["relative_weight"] for w in weights) == pytest.approx(1.0, abs=5e-4)


def test_formatting_helpers():
    values = {"a": 0.123456, 1: 0}
    assert MappingUtil.get_formatted_correlation_values(values) == [
        {"feature_value": "a", "relative_weight": 0.123456}, {"feature_value": 1, "relative_weight": 0}]
    correlations = []
    record = MappingUtil.get_correlated_maj_min("g", correlations)
    assert record == {"feature_value": "g", "correlations": []} and record["correlations"] is correlations


def test_subclass_replaces_an_operation(people):
    class Plain(MappingUtil):
        @classmethod
        def get_formatted_correlation_values(cls, correlation_values):
            return sorted(correlation_values)

    maj, _ = Plain.get_indirect_majority_minority_for_categorical_attr(people, "sex", ["city"], ["f"], [])
    assert maj[0]["correlations"][0]["values"] == ["a", "b", "c"]


def test_module_and_class_shape():
    assert morvel.varnok is varnok and morvel.general_utils is general_utils
    assert morvel.IndirectBiasUtil is gostin.IndirectBiasUtil
    assert morvel.np is np and hasattr(morvel, "jenkspy")
    operations = ["get_indirect_majority_minority_for_categorical_attr", "get_mapping_for_co_related_attributes",
                  "get_bins_mapping", "get_indirect_majority_minority_for_numerical_attr", "get_numerical_bins",
                  "get_formatted_correlation_values", "get_correlated_maj_min"]
    assert [n for n in vars(MappingUtil) if not n.startswith("__")] == operations
    assert all(isinstance(vars(MappingUtil)[n], classmethod) for n in operations)
    sig = inspect.signature(MappingUtil.get_bins_mapping)
    assert str(sig) == "(dataset, attribute, bins=None, bins_count=4)"
    assert str(inspect.signature(MappingUtil.get_numerical_bins)) == "(dataset, co_related_attributes, bins_count=10)"


class TestGeneralUtilsBins:
    def test_ranges_cover_every_value_once(self):
        rng = np.random.default_rng(1)
        for series in (pd.Series(rng.integers(0, 1000, size=500)), pd.Series(rng.normal(size=5000))):
            frame = pd.DataFrame({"x": series})
            ranges = get_numerical_bins(frame, "x")
            assert len(ranges) == general_utils.DEFAULT_BINS_COUNT
            assert all(type(r) is list and len(r) == 2 and r[0] <= r[1] for r in ranges)
            assert all(a[1] < b[0] for a, b in zip(ranges, ranges[1:]))
            inside = sum(((series >= lo) & (series <= hi)).sum() for lo, hi in ranges)
            assert inside == len(series)
            kind = int if series.dtype == np.int64 else float
            assert all(type(v) is kind for r in ranges for v in r)
        assert get_numerical_bins(frame, "x") == ranges  # deterministic

    def test_few_distinct_values_and_missing_values(self):
        frame = pd.DataFrame({"x": [3.0, 1.0, np.nan, 3.0, np.inf], "e": [np.nan] * 5})
        assert get_numerical_bins(frame, "x") == [[1.0, 1.0], [3.0, 3.0]]
        assert get_numerical_bins(frame, "e") == []
        assert get_numerical_bins(frame, "x", bins_count=1) == [[1.0, 3.0]]


def test_classes_pickle_by_reference_in_a_fresh_interpreter():
    from service.runtime.indirect_bias.utils.gostin import IndirectBiasUtil
    from service.runtime.indirect_bias.utils.hallex import CoRelationsUtil

    payload = pickle.dumps([MappingUtil, IndirectBiasUtil, CoRelationsUtil, MappingUtil.get_correlated_maj_min])
    code = ("import pickle, sys; m, i, c, f = pickle.loads(sys.stdin.buffer.read()); "
            "print(m.__qualname__, i.__module__, c.__name__, f('g', [])['feature_value'])")
    out = subprocess.run([sys.executable, "-c", code], input=payload, capture_output=True, check=True)
    assert out.stdout.decode().split() == ["MappingUtil", "service.runtime.indirect_bias.utils.gostin",
                                           "CoRelationsUtil", "g"]
