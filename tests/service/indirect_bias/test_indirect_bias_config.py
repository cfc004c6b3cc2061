"""Indirect-bias configuration checks of IndirectBiasUtil."""
import collections
import copy
import inspect

import numpy as np
import pytest

from service.runtime.indirect_bias.utils import gostin
from service.runtime.indirect_bias.utils.gostin import IndirectBiasUtil as U
from service.runtime.utils import general_utils


def subscription(*fields):
    return {"entity": {"asset_properties": {"output_data_schema": {"fields": list(fields)}}}}


def field(name, role=None, **extra):
    f = {"name": name, **extra}
    if role is not None:
        f["metadata"] = {"modeling_role": role}
    return f


def correlated(*names):
    return [{"feature": n, "correlation_value": 0.5} for n in names]


def mapping(group, *names):
    return {"feature_value": group, "correlations": [{"feature": n, "values": []} for n in names]}


def complete_entry(name, majority=("g1",), minority=("g2",), attrs=("a",)):
    return {
        "feature": name, "majority": list(majority), "minority": list(minority),
        "correlated_attributes": correlated(*attrs),
        "correlated_majority": [mapping(g, *attrs) for g in majority],
        "correlated_minority": [mapping(g, *attrs) for g in minority],
    }


def test_protected_attributes_from_the_schema():
    params = {"features": [{"feature": "age"}, {"feature": "sex"}, {"feature": "x"}, {"feature": "y"},
                           {"feature": "z"}, {"feature": "age"}]}
    sub = subscription(
        field("sex", "meta-field"), field("age", "meta-field"),
        field("x"), field("x", "meta-field"),  # only the first field of a name decides
        field("y", "Meta-Field"),  # case-sensitive
    )
    assert U.get_protected_attributes(params, sub) == ["age", "sex", "age"]
    with pytest.raises(KeyError):
        U.get_protected_attributes({"features": []}, {})
    with pytest.raises(TypeError):
        U.get_protected_attributes({"features": [{"feature": "a"}]}, subscription({"name": "a", "metadata": 5}))


def test_feature_details():
    features = [{"feature": "a", "n": 1}, {"feature": "b"}, {"feature": "a", "n": 2}]
    assert U.get_feature_details("a", features) is features[0]
    assert U.get_feature_details("c", features) is None
    with pytest.raises(KeyError):
        U.get_feature_details("b", [{"x": 1}, {"feature": "b"}])


def config(features, **params):
    return {"parameters": {"features": features, **params}}


def test_process_indirect_bias_flag():
    for value in (True, "TRUE", "tRuE"):
        cfg = config([{"feature": "a"}], process_indirect_bias=value)
        before = copy.deepcopy(cfg)
        assert U.process_indirect_bias(cfg, subscription()) is True and cfg == before
    for value in (" true", "yes", 1, None, False):
        assert U.process_indirect_bias(config([], process_indirect_bias=value), subscription()) is False


def test_process_indirect_bias_marks_protected_features():
    sub = subscription(field("A", "meta-field"), field("B", "meta-field"), field("C"))
    cfg = config([{"feature": "A"}, complete_entry("B"), {"feature": "C"}])
    assert U.process_indirect_bias(cfg, sub) is True
    params = cfg["parameters"]
    assert params["protected_attributes"] == ["A", "B"]
    assert params["features"][0]["is_protected_attribute"] is True
    assert "is_protected_attribute" not in params["features"][1]

    cfg = config([complete_entry("B"), {"feature": "A", "correlated_attributes": []}])
    assert U.process_indirect_bias(cfg, sub) is False
    assert all(e["is_protected_attribute"] is True for e in cfg["parameters"]["features"])

    cfg = config([{"feature": "C"}], protected_attributes=["old"])
    assert U.process_indirect_bias(cfg, sub) is False
    assert cfg["parameters"]["protected_attributes"] == ["old"]


@pytest.mark.parametrize("entry, expected", [
    ({"feature": "a"}, False),
    ({"correlated_attributes": [], "correlated_majority": "junk"}, True),
    ({"correlated_attributes": [{"feature": "a", "correlation_value": None}]}, False),
    ({"correlated_attributes": correlated("a"), "majority": ["g1"], "minority": []}, False),
    (complete_entry("p"), True),
    (complete_entry("p", majority=("g1", "g2"), minority=()), True),
    ({**complete_entry("p", majority=("g1", "g2")),
      "correlated_majority": [mapping("g1", "a"), mapping("g3", "a")]}, False),
    ({**complete_entry("p"), "correlated_majority": [mapping("g1", "a", "b")]}, False),
])
def test_does_correlation_information_exist(entry, expected):
    assert U.does_correlation_information_exist(entry) is expected


def test_does_correlation_information_exist_needs_an_entry():
    with pytest.raises(AttributeError):
        U.does_correlation_information_exist(None)


def test_validators():
    assert U.validate_correlated_attributes(None) is False
    assert U.validate_correlated_attributes([]) is True
    assert U.validate_correlated_attributes([{"correlation_value": 0}]) is True
    assert U.validate_correlated_attributes([collections.OrderedDict(correlation_value=1)]) is False
    assert U.validate_correlated_attributes([{"feature": "a"}]) is False

    one_group = [{"feature_value": "G", "correlations": [{"feature": "A"}, {"feature": "B"}]}]
    assert U.validate_maj_min_mapping(one_group, ["G"], correlated("A", "A")) is True
    doubled = [{"feature_value": "G", "correlations": [{"feature": "A"}, {"feature": "A"}]}]
    assert U.validate_maj_min_mapping(doubled, ["G"], correlated("A", "B")) is False
    two = [mapping("G1", "A"), mapping("G2", "A")]
    assert U.validate_maj_min_mapping(two, ["G1", "G1"], correlated("A")) is True
    assert U.validate_maj_min_mapping(None, ["G1"], correlated("A")) is False
    assert U.validate_maj_min_mapping(two, ["G1"], correlated("A")) is False
    with pytest.raises(TypeError):
        U.validate_maj_min_mapping(two, None, correlated("A"))


def test_correlations_for_a_group():
    stored = [{"feature_value": [18.0, 25.0], "correlations": ["range"]}, {"feature_value": 18.0, "correlations": [1]},
              {"feature_value": False}, {"feature_value": "x", "correlations": [2]}]
    assert U.get_correlations_for_maj_min_group(stored, [18, 25]) == ["range"]
    assert U.get_correlations_for_maj_min_group(stored, 18) == [1]
    assert U.get_correlations_for_maj_min_group(stored, "False") is None
    assert U.get_correlations_for_maj_min_group(stored, 0) is None  # matches False, which has none
    assert U.get_correlations_for_maj_min_group(stored, "y") is None
    assert U.get_correlations_for_maj_min_group(None, "x") is None


def test_is_protected_attr_config_modified():
    existing = {"protected_attributes": ["A", "B"], "features": [complete_entry("A"), complete_entry("B")]}
    existing["features"][0]["is_protected_attribute"] = True
    new = {"features": [{"feature": "B", "majority": ["g1"], "minority": ["g2"], "correlated_attributes": []},
                        {"feature": "A", "majority": ["g1"], "minority": ["g2"]}]}
    assert U.is_protected_attr_config_modified(existing, new, ["B", "A"]) is False
    b, a = new["features"]
    assert b["correlated_attributes"] == []  # the new value stays
    assert a["correlated_majority"] is existing["features"][0]["correlated_majority"]
    assert a["is_protected_attribute"] is True

    assert U.is_protected_attr_config_modified(existing, new, ["A"]) is True
    assert U.is_protected_attr_config_modified(existing, new, ["A", "C"]) is True
    assert U.is_protected_attr_config_modified({"features": []}, new, ["A"]) is True
    reordered = {"features": [{"feature": "A", "majority": ["g1"], "minority": ["g2"]},
                              {"feature": "B", "majority": ["g1"], "minority": ["g2"]}]}
    existing["features"][1]["majority"] = ["g2", "g1"]
    reordered["features"][1]["majority"] = ["g1", "g2"]
    assert U.is_protected_attr_config_modified(existing, reordered, ["A", "B"]) is True
    assert "correlated_attributes" in reordered["features"][0]  # A was carried over before B differed

    untouched = copy.deepcopy(new)
    assert U.is_protected_attr_config_modified(existing, new, None) is False
    assert "protected_attributes" not in existing and new == untouched
    assert U.is_protected_attr_config_modified(existing, new, []) is False
    with pytest.raises(TypeError):
        U.is_protected_attr_config_modified({"protected_attributes": ["Z"], "features": []},
                                            {"features": []}, ["Z"])


def test_attribute_checks():
    cfg = config([{"feature": "P", "correlated_attributes": correlated("a")}, {"feature": "Q"},
                  {"feature": "U"}], protected_attributes=["P", "Q"])
    assert U.is_protected_attribute(cfg, "P") is True and U.is_protected_attribute(cfg, "U") is False
    assert U.is_protected_attribute(config([]), "P") is False
    assert U.co_related_attributes_exist(cfg, "P") is True
    assert U.co_related_attributes_exist(cfg, "Q") is False
    assert U.co_related_attributes_exist(cfg, "missing") is False
    assert U.co_related_attributes_exist(cfg, "P", feature_details={}) is True  # looked up again
    assert U.co_related_attributes_exist({}, "P", {"correlated_attributes": []}) is False
    assert U.skip_perturbation(cfg, "U") is False
    assert U.skip_perturbation(cfg, "Q") is True
    assert U.skip_perturbation(cfg, "P") is False
    assert U.skip_perturbation(cfg, "P", feature_details={"correlated_attributes": []}) is True


def test_operations_reach_each_other_through_the_class():
    class Lenient(U):
        @classmethod
        def does_correlation_information_exist(cls, attribute_details):
            return True

    sub = subscription(field("A", "meta-field"))
    assert Lenient.process_indirect_bias(config([{"feature": "A"}]), sub) is False
    assert U.process_indirect_bias(config([{"feature": "A"}]), sub) is True


def test_range_text():
    assert U.get_formatted_range([18, 25]) == "18-25"
    assert U.get_formatted_range([0.5, 1.25]) == "0.5-1.25"
    assert U.get_formatted_range((18.0, 25.5)) == "18.0-25.5"
    assert U.get_numerical_range("18-25") == [18, 25] and type(U.get_numerical_range("18-25")[0]) is int
    assert U.get_numerical_range("18.5-25") == [18.5, 25]
    assert U.get_numerical_range(" 0.5 - 1.5 ") == [0.5, 1.5]
    assert U.get_numerical_range("1-2-3") == [1, 2]
    for text, expected in [("18.0", 18), ("1e3", 1000), (" 25 ", 25), (2.5, 2.5), ("2.50", 2.5), (7, 7)]:
        got = U.get_numeric_value(text)
        assert got == expected and type(got) is type(expected)
    assert U.get_numeric_value("inf") == float("inf")
    with pytest.raises(ValueError):
        U.get_numeric_value("abc")


@pytest.mark.parametrize("text, expected", [
    ("-5-3", [-5, 3]),
    ("0--5", [0, -5]),
    ("-2.5--0.5", [-2.5, -0.5]),
    (" -5 - -3 ", [-5, -3]),
    ("1e-05-2", [1e-05, 2]),  # an exponent's sign is no separator
    ("-1E-3--2e-07", [-0.001, -2e-07]),
    ("-5--3-7", [-5, -3]),  # pieces after the second are ignored
])
def test_negative_bounds_are_read_back(text, expected):
    got = U.get_numerical_range(text)
    assert got == expected and [type(v) for v in got] == [type(v) for v in expected]


@pytest.mark.parametrize("text, error", [
    ("18", IndexError), ("-18", ValueError), ("", ValueError), ("-", ValueError), ("5-", ValueError),
    ("--", ValueError), ("abc-1", ValueError), ("1e-", ValueError), ("1-x", ValueError),
])
def test_texts_without_two_numbers_keep_their_errors(text, error):
    with pytest.raises(error):
        U.get_numerical_range(text)


@pytest.mark.parametrize("bounds", [
    [18, 25], [-5, 3], [0, -5], [-2.5, -0.5], [0, 0], [-0.0, 0.0], [0.5, 1.25], [18.0, 25.5], [-1e-05, 1e-05],
    [-7, np.float64(-2.5)], [np.int64(-3), np.int64(-1)], [10**15, 2**53], [-1e20, 1e20], [-1.5e300, 1.7976931348623157e308],
    [float("-inf"), float("inf")],
])
def test_range_text_round_trip(bounds):
    text = U.get_formatted_range(bounds)
    assert U.get_numerical_range(text) == list(bounds), text


def test_range_reading_goes_through_the_class():
    class Tagged(U):
        @classmethod
        def get_numeric_value(cls, value):
            return ("n", value)

    assert Tagged.get_numerical_range("-5--0.5") == [("n", "-5"), ("n", "-0.5")]


def test_module_and_class_shape():
    assert gostin.general_utils is general_utils and hasattr(gostin, "ast") and hasattr(gostin, "np")
    operations = [
        "get_protected_attributes", "get_feature_details", "is_protected_attr_config_modified",
        "get_formatted_range", "is_protected_attribute", "co_related_attributes_exist", "skip_perturbation",
        "compute_correlated_attr_distribution", "get_attr_value_disribution", "get_numerical_range",
        "get_numeric_value", "process_indirect_bias", "does_correlation_information_exist",
        "validate_correlated_attributes", "validate_maj_min_mapping", "get_correlations_for_maj_min_group",
        "get_distinct_attribute_values"]
    assert [n for n in vars(U) if not n.startswith("__")] == operations
    assert all(isinstance(vars(U)[n], classmethod) for n in operations)
    assert U.__doc__ is None and U.__bases__ == (object,)
    assert str(inspect.signature(U.skip_perturbation)) == (
        "(fairness_configuration, fairness_attribute, feature_details=None)")
    assert U.get_feature_details(features=[{"feature": 1}], attribute=1) == {"feature": 1}
