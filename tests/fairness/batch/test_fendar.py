"""Correlated attributes and majority/minority mapping on Spark (fendar)."""
import inspect
import itertools
import logging
import math
import statistics

import numpy as np
import pytest
from pyspark.sql import functions as F

from tovik_merla_utils.fairness.batch.utils import constants
from tovik_merla_utils.fairness.batch.utils.indirect_bias import fendar
from tovik_merla_utils.fairness.batch.utils.indirect_bias.fendar import CorrelationUtils, MappingUtils

LOGGER = fendar.__name__


@pytest.fixture
def clock(monkeypatch):
    """DateUtil of fendar reading 1000 ms, then 2234 ms, call after call."""
    readings = itertools.cycle([1000, 2234])

    class Clock:
        @staticmethod
        def current_milli_time():
            return next(readings)

    monkeypatch.setattr(fendar, "DateUtil", Clock)


def messages(caplog, name=LOGGER):
    return [r.getMessage() for r in caplog.records if r.name == name]


# ---------------------------------------------------------------- selection


def with_model(details):
    """CorrelationUtils whose correlation model yields `details`; records the call."""
    calls = []

    class Fixed(CorrelationUtils):
        @classmethod
        def build_correlation_identification_model(cls, data, features, categorical_features, label_column):
            calls.append((data.columns, features, categorical_features, label_column))
            return details

    return Fixed, calls


def regression(coefficients, nrmse=0.5):
    names = ["f{}".format(i) for i in range(len(coefficients))]
    return {"model_type": constants.REGRESSION_MODEL_TYPE, "normalized_rmse": nrmse,
            "training_features": names, "feature_coefficients": coefficients}


@pytest.fixture(scope="module")
def wide(spark):
    names = ["f{}".format(i) for i in range(10)]
    frame = spark.createDataFrame([tuple(range(11))], ", ".join(n + " int" for n in names + ["p"])).cache()
    yield frame
    frame.unpersist()


def find(cls, frame, n):
    return cls.find_correlated_attributes(frame, {"feature_columns": ["f{}".format(i) for i in range(n)],
                                                  "categorical_columns": []}, "p")


@pytest.mark.parametrize(
    "coefficients,expected",
    [
        ([4, -3, 1, 1, 0.5, -0.5], [("f0", 0.4), ("f1", 0.3)]),
        ([9, 0.5, -0.5], [("f0", 0.9)]),
        ([14, 14, 14, 14, 14, 13, 7, 5, 3, 2], [("f0", 0.14), ("f1", 0.14), ("f2", 0.14), ("f3", 0.14), ("f4", 0.14)]),
        ([16, 16, 16, 16, 16, 16, 4], [("f0", 0.16), ("f1", 0.16), ("f2", 0.16), ("f3", 0.16), ("f4", 0.16)]),
        ([2, 7, 3], [("f1", 0.5833), ("f2", 0.25), ("f0", 0.1667)]),  # largest share first
        ([np.float64(0.2), np.float64(-0.2)], []),  # equal shares: nothing above tau
        ([0.0, 0.0, 0.0], []),  # a model that weighs nothing finds nothing
    ],
)
def test_selection(wide, coefficients, expected):
    cls, calls = with_model(regression(coefficients))
    result = find(cls, wide, len(coefficients))
    assert [(r["feature"], r["correlation_value"]) for r in result] == expected
    assert all(list(r) == ["feature", "correlation_value"] and type(r["correlation_value"]) is float for r in result)
    columns, features, categorical, label = calls[0]
    assert columns == features + ["p"] and categorical == [] and label == "p"


@pytest.mark.parametrize(
    "details,passes",
    [
        ({"model_type": constants.CLASSIFICATION_MODEL_TYPE, "accuracy": 0.75}, True),
        ({"model_type": constants.CLASSIFICATION_MODEL_TYPE, "accuracy": 0.7499}, False),
        ({"model_type": constants.REGRESSION_MODEL_TYPE, "normalized_rmse": 1}, True),
        ({"model_type": constants.REGRESSION_MODEL_TYPE, "normalized_rmse": 1.0001}, False),
        ({"model_type": constants.REGRESSION_MODEL_TYPE, "normalized_rmse": float("nan")}, True),
        ({"model_type": constants.REGRESSION_MODEL_TYPE, "normalized_rmse": 0}, True),
    ],
)
def test_quality_gate(wide, clock, caplog, details, passes):
    details = dict(details, training_features=["f0", "f1"], feature_coefficients=[3.0, 1.0])
    cls, _ = with_model(details)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = find(cls, wide, 2)
    lines = messages(caplog)
    if passes:
        assert result == [{"feature": "f0", "correlation_value": 0.75}, {"feature": "f1", "correlation_value": 0.25}]
        assert lines == ["Identifying correlated attributes for p",
                         "Time taken to find correlated attributes for the protected attribute p is 1.234 seconds."]
    else:
        assert result == []
        assert lines == ["Identifying correlated attributes for p",
                         "The quality of the generated correlation identification model is below threshold. "
                         "Hence returning empty correlations for the protected attribute p"]


def test_nothing_selected_is_logged(wide, clock, caplog):
    cls, _ = with_model(regression([1, 1, 1]))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert find(cls, wide, 3) == []
    assert messages(caplog)[1:] == [
        "There are no correlated attributes for protected attribute 'p'",
        "Time taken to find correlated attributes for the protected attribute p is 1.234 seconds."]


def test_selection_failures(wide):
    cls, calls = with_model(regression([1.0]))
    with pytest.raises(statistics.StatisticsError):
        find(cls, wide, 1)
    with pytest.raises(TypeError, match="NoneType"):  # no feature columns: fails before any model
        cls.find_correlated_attributes(wide, {"categorical_columns": []}, "p")
    with pytest.raises(TypeError, match="tuple"):
        cls.find_correlated_attributes(wide, {"feature_columns": ("f0",)}, "p")
    assert len(calls) == 1
    with pytest.raises(TypeError, match=r"Argument 'model_details' has incorrect type \(expected dict, got list\)"):
        CorrelationUtils.find_correlated_attributes(wide, [], "p")
    with pytest.raises(TypeError, match=r"Argument 'protected_attribute' .*got NoneType"):
        CorrelationUtils.find_correlated_attributes(wide, {}, None)
    with pytest.raises(TypeError, match=r"Argument 'categorical_features' .*got NoneType"):
        CorrelationUtils.find_correlated_attributes(wide, {"feature_columns": ["f0"]}, "p")


# ---------------------------------------------------------------- correlation model


@pytest.fixture(scope="module")
def people(spark):
    """200 rows: sex follows relationship; age and hours do not depend on either."""
    rows = []
    for i in range(200):
        relationship = ["Husband", "Wife"][i % 2]
        sex = "Male" if relationship == "Husband" else "Female"
        rows.append((20 + (i * 7) % 41, sex, relationship, 30 + (i * 13) % 29, i % 2 == 0, i % 3, 5))
    # cached: the models of the module read these rows many times over
    frame = spark.createDataFrame(
        rows, "age int, sex string, relationship string, hours int, married boolean, code int, constant int").cache()
    yield frame
    frame.unpersist()


def test_classification_model(people):
    details = CorrelationUtils.build_correlation_identification_model(
        people, ["age", "relationship", "hours", "age"], ["relationship"], "sex")
    assert list(details) == ["model_type", "accuracy", "training_features", "feature_coefficients"]
    assert details["model_type"] == constants.CLASSIFICATION_MODEL_TYPE
    assert 0.9 <= details["accuracy"] <= 1.0
    assert details["training_features"][0] == "relationship"
    assert sorted(details["training_features"][1:]) == ["age", "hours"]  # "age" listed twice, assembled once
    coefficients = details["feature_coefficients"]
    assert len(coefficients) == 3 and all(c >= 0 for c in coefficients)
    assert coefficients[0] == max(coefficients)


@pytest.mark.parametrize("label,classes", [("married", 1), ("code", None)])
def test_label_type_decides_the_model(people, label, classes):
    if classes:  # boolean label: classification
        details = CorrelationUtils.build_correlation_identification_model(people, ["age", "hours"], [], label)
        assert details["model_type"] == constants.CLASSIFICATION_MODEL_TYPE and "accuracy" in details
        assert sorted(details["training_features"]) == ["age", "hours"]
    else:  # an integer label is regressed, even with few distinct values; a boolean feature is indexed
        categorical = ["married"]
        details = CorrelationUtils.build_correlation_identification_model(
            people, ["age", "married", "hours"], categorical, label)
        assert categorical == ["married"]
        assert list(details) == ["model_type", "normalized_rmse", "training_features", "feature_coefficients"]
        assert details["model_type"] == constants.REGRESSION_MODEL_TYPE
        assert details["training_features"][0] == "married" and len(details["feature_coefficients"]) == 3


def test_constant_label_finds_nothing(people, caplog):
    details = CorrelationUtils.build_correlation_identification_model(people, ["age", "hours"], [], "constant")
    assert details["normalized_rmse"] == 0 and type(details["normalized_rmse"]) is int
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = CorrelationUtils.find_correlated_attributes(
            people, {"feature_columns": ["age", "hours"], "categorical_columns": []}, "constant")
    assert result == []
    assert "There are no correlated attributes for protected attribute 'constant'" in messages(caplog)


def test_correlated_attributes_end_to_end(people, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = CorrelationUtils.find_correlated_attributes(
            people, {"feature_columns": ["age", "relationship", "hours"], "categorical_columns": ["relationship"]},
            "sex")
    assert result[0]["feature"] == "relationship" and result[0]["correlation_value"] >= 0.15
    lines = messages(caplog)
    assert lines[:3] == ["Identifying correlated attributes for sex",
                         "Started building correlation identification model for the protected attribute sex",
                         "Building logistic regression model to identify correlated attributes for sex"]
    assert lines[-1].startswith("Time taken to find correlated attributes for the protected attribute sex is ")


def test_rows_missing_a_model_value_are_left_out(spark, people, caplog):
    holes = people.withColumn("age", F.when(F.col("code") == 0, None).otherwise(F.col("age").cast("double"))) \
        .withColumn("hours", F.when(F.col("age") == 27, float("nan")).otherwise(F.col("hours").cast("double"))) \
        .withColumn("sex", F.when(F.col("code") == 1, None).otherwise(F.col("sex"))) \
        .withColumn("constant", F.lit(None).cast("int"))  # not a model column: no row is left out for it
    dropped = holes.filter(F.col("age").isNull() | F.isnan("hours") | F.col("sex").isNull()).count()
    details = {"feature_columns": ["age", "relationship", "hours"], "categorical_columns": ["relationship"]}
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = CorrelationUtils.find_correlated_attributes(holes, details, "sex")
    assert result[0]["feature"] == "relationship"
    assert [line for line in messages(caplog) if line.startswith("Left out")] == [
        "Left out {} of 200 rows missing a value in the columns of the correlation model of 'sex'.".format(dropped)]

    empty = people.withColumn("age", F.lit(None).cast("int"))
    with pytest.raises(ValueError, match=r"correlated with 'sex': each of the 200 rows misses a value in one of "
                                         r"the columns \['age', 'relationship', 'hours', 'sex'\]"):
        CorrelationUtils.find_correlated_attributes(empty, details, "sex")


def test_model_argument_types(people):
    with pytest.raises(TypeError, match=r"Argument 'features' has incorrect type \(expected list, got tuple\)"):
        CorrelationUtils.build_correlation_identification_model(people, ("age",), [], "sex")
    with pytest.raises(TypeError, match=r"Argument 'label_column' .*got int"):
        CorrelationUtils.build_correlation_identification_model(people, ["age"], [], 3)


def test_aggregate_coefficients():
    agg = CorrelationUtils.get_aggregate_coefficients
    assert agg([[0.5, -1.0], [-0.25, 2.0]]) == [0.75, 3.0]
    result = agg(np.array([[-0.2, 0.4]]))
    assert result == [0.2, 0.4] and type(result[0]) is np.float64
    assert agg([[1, -2]]) == [1, 2] and type(agg([[1, -2]])[0]) is int
    with pytest.raises(IndexError):
        agg(np.zeros((0, 3)))
    with pytest.raises(IndexError):
        agg([[1.0], [1.0, 2.0]])


# ---------------------------------------------------------------- categorical weights


def weights(records):
    return [(r["feature_value"], r["relative_weight"]) for r in records]


def test_categorical_weights(spark):
    rows = [("a",)] * 2 + [("b",)] * 5 + [(None,)] * 3
    frame = spark.createDataFrame(rows, "v string")
    out = MappingUtils.get_mapping_for_categorical_corr_attr(frame, "v")
    assert weights(out) == [("b", 0.5), (None, 0.3), ("a", 0.2)]
    assert all(list(r) == ["feature_value", "relative_weight"] for r in out)

    many = spark.createDataFrame([(str(i), i % 2 == 0) for i in range(12) for _ in range(i + 1)], "v string, b boolean")
    out = MappingUtils.get_mapping_for_categorical_corr_attr(many, "v")
    assert [v for v, _ in weights(out)] == [str(i) for i in range(11, 1, -1)]
    assert [v for v, _ in weights(MappingUtils.get_mapping_for_categorical_corr_attr(many, "b"))] == [False, True]

    assert MappingUtils.get_mapping_for_categorical_corr_attr(frame.filter("v = 'zzz'"), "v") == []


def test_categorical_weight_rounding_to_zero_is_dropped(spark):
    frame = spark.range(20001).select(F.when(F.col("id") == 0, "rare").otherwise("common").alias("v"))
    assert weights(MappingUtils.get_mapping_for_categorical_corr_attr(frame, "v")) == [("common", 1.0)]


def test_formatted_values():
    fmt = MappingUtils.get_formatted_correlation_values
    assert fmt({}) == []
    assert fmt({"a": 0.5, "b": 0.25}) == [{"feature_value": "a", "relative_weight": 0.5},
                                         {"feature_value": "b", "relative_weight": 0.25}]
    with pytest.raises(TypeError, match="'correlation_info'"):
        fmt([("a", 0.5)])
    with pytest.raises(TypeError, match="'correlated_attribute'"):
        MappingUtils.get_mapping_for_categorical_corr_attr(None, 1)


# ---------------------------------------------------------------- numerical bins


def test_numerical_bins_of_a_spread_attribute(spark):
    frame = spark.range(1000).select((F.col("id") * 37 % 1000).cast("int").alias("x"))
    out = MappingUtils.get_mapping_for_numerical_corr_attr(frame, "x")
    assert len(out) == 10
    assert all(abs(r["relative_weight"] - 0.1) < 0.03 for r in out)
    assert abs(sum(r["relative_weight"] for r in out) - 1) < 1e-3
    counts = [r["relative_weight"] for r in out]
    assert counts == sorted(counts, reverse=True)
    bins = sorted(r["feature_value"] for r in out)
    assert all(type(v) is int for b in bins for v in b)
    assert all(lo <= hi < nxt for (lo, hi), (nxt, _) in zip(bins, bins[1:]))


def test_numerical_bins_few_values_nulls_and_floats(spark):
    rows = [(1.5,)] * 30 + [(2.5,)] * 30 + [(7.0,)] * 20 + [(None,)] * 20
    out = MappingUtils.get_mapping_for_numerical_corr_attr(spark.createDataFrame(rows, "x double"), "x")
    assert sorted(weights(out)) == [([1.5, 1.5], 0.375), ([2.5, 2.5], 0.375), ([7.0, 7.0], 0.25)]
    assert all(type(v) is float for r in out for v in r["feature_value"])


def test_numerical_bin_with_negligible_share_is_listed(spark):
    frame = spark.range(20001).select(F.when(F.col("id") == 0, 0).otherwise(1).alias("x"))
    out = MappingUtils.get_mapping_for_numerical_corr_attr(frame, "x")
    assert weights(out) == [([1, 1], 1.0), ([0, 0], 0.0)]


def test_numerical_bins_of_an_empty_group(spark):
    frame = spark.createDataFrame([(1, None)], "x int, y double")
    assert MappingUtils.get_mapping_for_numerical_corr_attr(frame.filter("x > 5"), "x") == []
    assert MappingUtils.get_mapping_for_numerical_corr_attr(frame, "y") == []  # no valid value
    with pytest.raises(Exception, match="missing"):
        MappingUtils.get_mapping_for_numerical_corr_attr(frame, "missing")


# ---------------------------------------------------------------- majority / minority mapping


@pytest.fixture(scope="module")
def census(spark):
    rows = []
    for i in range(60):
        sex = "Male" if i < 40 else "Female"
        relationship = ("Husband" if i % 4 else "Own-child") if sex == "Male" else ("Wife" if i % 3 else "Unmarried")
        rows.append((sex, relationship, 18 + i, i % 5 == 0, float(i % 7)))
    frame = spark.createDataFrame(rows, "sex string, relationship string, age int, vet boolean, score double").cache()
    yield frame
    frame.unpersist()


def test_maj_min_mapping(census, caplog):
    details = {"feature": "sex", "majority": ["Male"], "minority": ["Female", "Other"]}
    with caplog.at_level(logging.INFO):
        majority, minority = MappingUtils.find_correlated_maj_min(census, details, ["relationship", "age"])
    assert [m["feature_value"] for m in majority] == ["Male"]
    assert [m["feature_value"] for m in minority] == ["Female", "Other"]
    assert list(majority[0]) == ["feature_value", "correlations"]
    male = majority[0]["correlations"]
    assert [c["feature"] for c in male] == ["relationship", "age"] and list(male[0]) == ["feature", "values"]
    assert weights(male[0]["values"]) == [("Husband", 0.75), ("Own-child", 0.25)]
    assert all(18 <= r["feature_value"][0] <= r["feature_value"][1] <= 57 for r in male[1]["values"])
    assert minority[1]["correlations"] == [{"feature": "relationship", "values": []}, {"feature": "age", "values": []}]
    assert messages(caplog, "root") == ["Started finding correlated majority/minority for the protected attribute sex"]
    assert messages(caplog)[-1].startswith(
        "Time taken to find correlated majority/minority for the protected attribute sex is ")


def test_numeric_and_boolean_protected_attributes(census):
    majority, minority = MappingUtils.find_correlated_maj_min(
        census, {"feature": "age", "majority": [[18, 37]], "minority": [[38.5, 100]]}, ["sex"])
    assert majority[0]["feature_value"] == [18, 37]
    assert weights(majority[0]["correlations"][0]["values"]) == [("Male", 1.0)]
    assert weights(minority[0]["correlations"][0]["values"]) == [("Female", 0.5128), ("Male", 0.4872)]

    majority, minority = MappingUtils.find_correlated_maj_min(
        census, {"feature": "vet", "majority": [False], "minority": [True]}, ["score"])
    assert majority[0]["feature_value"] is False and minority[0]["feature_value"] is True
    assert sum(r["relative_weight"] for r in minority[0]["correlations"][0]["values"]) == pytest.approx(1, abs=1e-3)


def test_mapping_without_correlated_attributes_or_minority(census, caplog):
    majority, minority = MappingUtils.find_correlated_maj_min(
        census, {"feature": "sex", "majority": [], "minority": ["Female"]}, [])
    assert majority == [] and minority == [{"feature_value": "Female", "correlations": []}]
    with caplog.at_level(logging.INFO):
        with pytest.raises(TypeError, match=r"Argument 'maj_min' has incorrect type \(expected list, got NoneType\)"):
            MappingUtils.find_correlated_maj_min(census, {"feature": "sex", "majority": ["Male"]}, [])
    assert messages(caplog, "root") == ["Started finding correlated majority/minority for the protected attribute sex"]
    with pytest.raises(TypeError, match="'protected_attribute_details'"):
        MappingUtils.find_correlated_maj_min(census, [], [])


def test_group_values_with_quotes_filter_literally(spark):
    frame = spark.createDataFrame([("a' OR '1'='1", "x"), ("b", "y")], "`odd name` string, v string")
    majority, _ = MappingUtils.find_correlated_maj_min(
        frame, {"feature": "odd name", "majority": ["a' OR '1'='1"], "minority": []}, ["v"])
    assert weights(majority[0]["correlations"][0]["values"]) == [("x", 1.0)]


# ---------------------------------------------------------------- module


def test_module_shape():
    assert (fendar.MODEL_ACCURACY_THRESHOLD, fendar.CORRELATION_COEFFICIENT_THRESHOLD,
            fendar.CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD, fendar.BINS_COUNT) == (0.75, 0.15, 0.6, 10)
    assert type(fendar.BINS_COUNT) is int
    assert fendar.logger.name == "tovik_merla_utils.fairness.batch.utils.indirect_bias.fendar"
    assert CorrelationUtils.__doc__ == "Class for correlation identification utilities"
    assert MappingUtils.__doc__.splitlines() == [
        "Class for utility methods related to computing indirect majority/minority of correlated attributes",
        "from majority/minority of protected attribute"]
    assert CorrelationUtils.find_correlated_attributes.__doc__.startswith(
        "Finds correlated attributes for given protected attribute")
    assert "Arguments:" in CorrelationUtils.find_correlated_attributes.__doc__
    assert CorrelationUtils.__bases__ == (object,) and MappingUtils.__module__ == fendar.__name__
    assert list(inspect.signature(MappingUtils.find_maj_min_mapping).parameters) == [
        "data", "protected_attribute", "maj_min", "correlated_attributes", "categorical_columns"]
    assert str(inspect.signature(MappingUtils.find_maj_min_mapping)) == (
        "(data, protected_attribute: 'str', maj_min: 'list', correlated_attributes: 'list', "
        "categorical_columns: 'list')")
    assert str(inspect.signature(CorrelationUtils.find_correlated_attributes)) == (
        "(training_data, model_details: 'dict', protected_attribute: 'str')")
    for name in ("LogisticRegression", "OneHotEncoder", "StringIndexer", "IndexToString", "VectorAssembler",
                 "StandardScaler", "QuantileDiscretizer", "LinearRegression", "Pipeline", "F", "logging", "np",
                 "statistics", "itemgetter", "constants", "DateUtil", "get", "SQLUtils"):
        assert hasattr(fendar, name), name
    assert math.isclose(fendar.CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD, 0.6)
