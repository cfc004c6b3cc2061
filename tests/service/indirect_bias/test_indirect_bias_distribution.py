"""Correlated-attribute distribution of one majority or minority group."""
import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils.gostin import IndirectBiasUtil as U
from service.runtime.utils.general_utils import get_numerical_bins

INPUTS = {"class_label": "y", "favourable_class": ["yes"], "unfavourable_class": ["no"]}


def record(value, count, label, percent, favourable):
    return {"correlated_feature_value": value, "count": count, "label": label,
            "total_rows_percent": percent, "is_favourable": favourable}


def fairness(attribute, majority=None, minority=None):
    entry = {"feature": attribute}
    if majority is not None:
        entry["correlated_majority"] = majority
    if minority is not None:
        entry["correlated_minority"] = minority
    return {"parameters": {"features": [{"feature": "other"}, entry]}}


def group(value, *correlations):
    return {"feature_value": value, "correlations": list(correlations)}


def attr(name, values=None):
    out = {"feature": name}
    if values is not None:
        out["values"] = [{"feature_value": v, "relative_weight": 0.1} for v in values]
    return out


@pytest.fixture
def data():
    return pd.DataFrame({
        "sex": ["f", "f", "f", "m", "f", "f", "f", "f", "f"],
        "age": np.array([20, 25, 30, 40, 35, 20, 25, 60, 61], dtype=np.int64),
        "city": ["a", "b", "a", "a", "a", "c", None, "b", "a"],
        "y": ["yes", "no", "no", "yes", "yes", "yes", "no", "maybe", "yes"],
    })


def test_stored_values_in_stored_order(data):
    cfg = fairness("sex", majority=[group("f", attr("city", ["b", "a", "zzz"]), attr("age", [[20, 30], [31, 40]]))])
    before = repr(cfg)
    result = U.compute_correlated_attr_distribution(data, cfg, INPUTS, "sex", "f", is_majority=True)
    assert list(result) == ["city", "age"]
    stored_range = cfg["parameters"]["features"][1]["correlated_majority"][0]["correlations"][1]["values"][0]
    assert result["city"] == [
        record("b", 1, "no", 25.0, False),  # "b": 2 of 8 rows; the "maybe" row has no listed label
        record("a", 3, "yes", 50.0, True), record("a", 1, "no", 50.0, False),
    ]
    assert result["age"] == [
        record([20, 30], 2, "yes", 62.0, True), record([20, 30], 3, "no", 62.0, False),
        record([31, 40], 1, "yes", 12.0, True),
    ]
    assert result["age"][0]["correlated_feature_value"] is stored_range["feature_value"]
    assert result["age"][0]["label"] is INPUTS["favourable_class"][0]
    assert repr(cfg) == before
    assert all(type(r["count"]) is int and type(r["total_rows_percent"]) is float
               for rs in result.values() for r in rs)


def test_values_from_the_group_rows(data):
    cfg = fairness("sex", minority=[group("f", attr("city", []), attr("age"))])
    result = U.compute_correlated_attr_distribution(data, cfg, INPUTS, "sex", "f")
    # distinct values in order of first appearance; the missing city matches no row
    assert [r["correlated_feature_value"] for r in result["city"]] == ["a", "a", "b", "c"]
    # eight int64 rows: the bins of the outside helper, as inclusive ranges
    bins = get_numerical_bins(data[data["sex"] == "f"], "age")
    assert [r["correlated_feature_value"] for r in result["age"]][:1] == [bins[0]]
    assert sum(r["count"] for r in result["age"]) == 7  # every labelled row lies in one bin

    small = data.head(3)
    result = U.compute_correlated_attr_distribution(small.astype({"age": "float64"}), cfg, INPUTS, "sex", "f")
    values = [r["correlated_feature_value"] for r in result["age"]]
    assert values == [20.0, 25.0, 30.0] and all(type(v) is np.float64 for v in values)


@pytest.mark.parametrize("rows, of, expected", [(1, 3, 33.0), (1, 8, 12.0), (3, 8, 38.0), (29, 100, 28.999999999999996)])
def test_total_rows_percent(rows, of, expected):
    frame = pd.DataFrame({"g": ["x"] * of, "v": ["hit"] * rows + ["miss"] * (of - rows), "y": ["yes"] * of})
    cfg = fairness("g", minority=[group("x", attr("v", ["hit"]))])
    result = U.compute_correlated_attr_distribution(frame, cfg, INPUTS, "g", "x")
    assert result == {"v": [record("hit", rows, "yes", expected, True)]}


def test_label_ranges_and_overlaps():
    frame = pd.DataFrame({"g": ["x"] * 5, "v": ["a"] * 5, "y": [0.5, 1.0, 0.75, 2.0, np.nan]})
    favourable = [[0.5, 1.0], 1.0]
    inputs = {"class_label": "y", "favourable_class": favourable, "unfavourable_class": [[1.5, 3]]}
    cfg = fairness("g", minority=[group("x", attr("v", ["a"]))])
    result = U.compute_correlated_attr_distribution(frame, cfg, inputs, "g", "x")
    assert result["v"] == [record("a", 3, [0.5, 1.0], 100.0, True), record("a", 1, 1.0, 100.0, True),
                           record("a", 1, [1.5, 3], 100.0, False)]
    assert result["v"][0]["label"] is favourable[0]


def test_group_values_by_protected_dtype():
    frame = pd.DataFrame({
        "flag": [True, False, False, True],
        "code": ["1", "2", "1", "1"],
        "age": np.array([18, 25, 26, 40], dtype=np.int64),
        "v": ["a", "a", "b", "b"],
        "y": ["yes"] * 4,
    })
    def run(attribute, stored_key, given, **kw):
        cfg = fairness(attribute, majority=[group(stored_key, attr("v", ["a", "b"]))])
        return U.compute_correlated_attr_distribution(frame, cfg, INPUTS, attribute, given, is_majority=1, **kw)

    assert run("flag", False, "False") == {"v": [record("a", 1, "yes", 50.0, True), record("b", 1, "yes", 50.0, True)]}
    assert run("flag", True, True)["v"][0]["count"] == 1
    assert run("code", "1", 1) == {"v": [record("a", 1, "yes", 33.0, True), record("b", 2, "yes", 67.0, True)]}
    assert run("age", [18, 25], "[18, 25]") == {"v": [record("a", 2, "yes", 100.0, True)]}
    assert run("age", [18.0, 25.0], [18, 25])["v"][0]["count"] == 2
    # a number on a column of numbers (integer codes, say) selects the rows that equal it
    assert run("age", 25, "25") == {"v": [record("a", 1, "yes", 100.0, True)]}
    assert run("age", 30, 30) == {}
    # categories are their values: text categories take the group as text, as an object column does
    frame["cat"] = pd.Categorical(["p", "q", "p", "p"])
    assert run("cat", "p", "p") == {"v": [record("a", 1, "yes", 33.0, True), record("b", 2, "yes", 67.0, True)]}
    with pytest.raises(ValueError):
        frame["cat"] = pd.Categorical([1, 2, 1, 1])
        run("cat", 1, "p")  # a bare word is no literal


def test_empty_results(data):
    assert U.compute_correlated_attr_distribution(data, {}, INPUTS, "sex", "nobody") == {}
    assert U.compute_correlated_attr_distribution(data, fairness("other"), INPUTS, "sex", "f") == {}
    assert U.compute_correlated_attr_distribution(data, fairness("sex", majority=[]), INPUTS, "sex", "f") == {}
    cfg = fairness("sex", minority=[group("f")])
    assert U.compute_correlated_attr_distribution(data, cfg, INPUTS, "sex", "f") == {}
    cfg = fairness("sex", minority=[group("f", attr("city", ["nowhere"]), attr("y", ["maybe"]))])
    assert U.compute_correlated_attr_distribution(data, cfg, INPUTS, "sex", "f") == {"city": [], "y": []}
    with pytest.raises(KeyError):
        U.compute_correlated_attr_distribution(data, {"parameters": {}}, INPUTS, "sex", "f")
    with pytest.raises(KeyError):
        U.compute_correlated_attr_distribution(data, fairness("sex"), {"class_label": "y"}, "sex", "f")


@pytest.mark.parametrize("stored", [
    [group("m", attr("city", ["a"]))],  # no stored group equals the group
    [{"feature_value": "f"}],  # the matching entry has no "correlations"
    [{"feature_value": "f", "correlations": None}],
    None,  # the side's list itself is None
])
def test_a_group_without_stored_correlations_gives_nothing(data, stored):
    cfg = {"parameters": {"features": [{"feature": "sex", "correlated_minority": stored}]}}
    assert U.compute_correlated_attr_distribution(data, cfg, INPUTS, "sex", "f") == {}


def test_list_value_on_a_column_that_is_not_numeric(data):
    # a [lo, hi] value meets a text column by equality, so it matches no row
    frame = data.astype({"age": str})
    cfg = fairness("sex", minority=[group("f", attr("age", [["20", "30"], "25"]))])
    result = U.compute_correlated_attr_distribution(frame, cfg, INPUTS, "sex", "f")
    assert result == {"age": [record("25", 2, "no", 25.0, False)]}


def test_a_replaced_record_builder_sees_the_value_rows(data):
    seen = []

    class Recording(U):
        @classmethod
        def get_attr_value_disribution(cls, df, attr_value, label, label_column, is_favourable, total_rows_percent):
            seen.append((attr_value, len(df), label, is_favourable))
            return super().get_attr_value_disribution(df, attr_value, label, label_column, is_favourable,
                                                      total_rows_percent)

    cfg = fairness("sex", minority=[group("f", attr("city", ["b", "a"]))])
    expected = U.compute_correlated_attr_distribution(data, cfg, INPUTS, "sex", "f")
    assert Recording.compute_correlated_attr_distribution(data, cfg, INPUTS, "sex", "f") == expected
    assert seen == [("b", 2, "yes", True), ("b", 2, "no", False), ("a", 4, "yes", True), ("a", 4, "no", False)]


def test_record_builder_and_distinct_values(data):
    assert U.get_attr_value_disribution(data, "v", "yes", "y", True, 1.0) == record("v", 5, "yes", 1.0, True)
    assert U.get_attr_value_disribution(data, "v", "none", "y", False, 1.0) is None
    assert U.get_attr_value_disribution(data, "v", [20, 25], "age", True, 5.0)["count"] == 4
    assert U.get_distinct_attribute_values(data, "city") == [
        {"feature_value": v} for v in ["a", "b", "c", None]]
    assert U.get_distinct_attribute_values(data, "age") == [
        {"feature_value": r} for r in get_numerical_bins(data, "age")]
    assert [e["feature_value"] for e in U.get_distinct_attribute_values(data.head(4), "age")] == [20, 25, 30, 40]
