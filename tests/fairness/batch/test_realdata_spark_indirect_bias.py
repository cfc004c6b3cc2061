"""Spark indirect bias on a public data set with missing values, from correlated
attributes to the distribution rows of each group."""
import logging

import pytest
from pyspark.sql import functions as F

import realdata
from tovik_merla_utils.fairness.batch.utils.indirect_bias import fendar
from tovik_merla_utils.fairness.batch.utils.indirect_bias.fendar import CorrelationUtils, MappingUtils
from tovik_merla_utils.fairness.batch.utils.indirect_bias.kintra import CorrelatedAttrDistributionUtils

FEATURES = ["island", "bill_length_mm", "bill_depth_mm", "flipper_length_mm", "body_mass_g", "year"]


@pytest.fixture(scope="module")
def penguins(spark):
    frame = realdata.load("penguins")
    # missing values as nulls: pandas' NaN in a text column would reach Spark as the text "NaN"
    # (cached: every model and count of the module reads these rows again)
    data = spark.createDataFrame(frame.astype(object).where(frame.notna(), None)).cache()
    yield frame, data
    data.unpersist()


def test_penguins_from_correlations_to_distribution_rows(penguins, caplog):
    frame, data = penguins
    missing = int(frame[FEATURES + ["sex"]].isna().any(axis=1).sum())
    assert missing > 0
    details = {"feature_columns": FEATURES, "categorical_columns": ["island"]}
    with caplog.at_level(logging.INFO, logger=fendar.__name__):
        found = CorrelationUtils.find_correlated_attributes(data, details, "sex")
    assert f"Left out {missing} of {len(frame)} rows missing a value in the columns of the correlation model " \
           f"of 'sex'." in [r.getMessage() for r in caplog.records]
    names = [r["feature"] for r in found]
    assert names and set(names) <= set(FEATURES) and len(names) <= 5

    majority, minority = MappingUtils.find_correlated_maj_min(
        data, {"feature": "sex", "majority": ["male"], "minority": ["female"]}, names)
    for group, records in (("male", majority), ("female", minority)):
        assert [r["feature_value"] for r in records] == [group]
        correlations = records[0]["correlations"]
        assert [c["feature"] for c in correlations] == names
        assert all(c["values"] and all(0 < v["relative_weight"] <= 1 for v in c["values"]) for c in correlations)

        rows = data.filter(F.col("sex") == group)
        favourable = rows.filter(F.col("species") == "Adelie")
        counts = CorrelatedAttrDistributionUtils.get_correlated_attr_group_counts(
            group, correlations, rows, favourable, rows.count(), favourable.count())
        assert list(counts) == names
        table = CorrelatedAttrDistributionUtils.get_correlated_attr_dist_values("sex", group, counts, "training")
        assert table and all(row[:2] == ["sex", group] and row[-1] == "training" for row in table)


def test_bad_data_says_so(penguins):
    _, data = penguins
    details = {"feature_columns": ["bill_length_mm", "island"], "categorical_columns": ["island"]}
    # a KeyError as a frame lookup raises, and a ValueError as before; its text is the message, unquoted
    for caught in (KeyError, ValueError):
        with pytest.raises(caught) as error:
            CorrelationUtils.find_correlated_attributes(data, details, "gender")
        assert str(error.value) == ("Cannot find the attributes correlated with 'gender': the columns ['gender'] "
                                    "are not in the training data.")
    with pytest.raises(ValueError, match="correlated with 'sex': each of the 344 rows misses a value"):
        CorrelationUtils.find_correlated_attributes(data.withColumn("bill_length_mm", F.lit(float("nan"))),
                                                    details, "sex")



def test_numerical_features_without_numbers_are_named_before_any_spark_job(penguins):
    _, data = penguins
    # any Spark job over these rows fails, so the error must come before one
    failing = data.withColumn("body_mass_g", F.udf(lambda grams: 1 / 0, "double")("body_mass_g")) \
        .withColumn("measured", F.to_date(F.lit("2008-11-09")))
    features = ["island", "bill_length_mm", "body_mass_g", "measured"]
    message = ("Cannot find the attributes correlated with 'sex': feature columns that are not categorical go to the "
               "correlation model as numbers, and these hold no numbers: 'island': text (declare the column in "
               "'categorical_columns'); 'measured': values of Spark type date (convert the column to numbers)")
    with pytest.raises(ValueError) as error:
        CorrelationUtils.find_correlated_attributes(failing, {"feature_columns": features, "categorical_columns": []},
                                                    "sex")
    assert str(error.value) == message
    with pytest.raises(ValueError) as error:
        CorrelationUtils.build_correlation_identification_model(failing, features, [], "sex")
    assert str(error.value) == message
    # declared categorical, the text is indexed; booleans go in as numbers
    details = {"feature_columns": ["island", "bill_length_mm", "heavy"], "categorical_columns": ["island"]}
    found = CorrelationUtils.find_correlated_attributes(data.withColumn("heavy", F.col("body_mass_g") > 4000),
                                                        details, "sex")
    assert {r["feature"] for r in found} <= set(details["feature_columns"])

# ---------------------------------------------------------------- R-style names and integer codes

# R's autos data: "fuel.sys" and "comp.ratio" as R names them; diesel cars run
# on "idi" injection at a compression ratio above 20, so both stand out for
# "fuel". The second naming puts a space, a backtick and a dot in the
# categorical, numerical, boolean and protected names.
NAMINGS = {
    "R-style dots": {},
    "spaces, backticks, dots": {"fuel.sys": "fuel `sys`", "comp.ratio": "comp ratio", "fuel": "fuel.type",
                                "turbo": "is.turbo"},
}


@pytest.fixture(scope="module")
def autos(spark):
    frame = realdata.load("autos")
    frame["turbo"] = frame["aspir"] == "turbo"
    data = spark.createDataFrame(frame.astype(object).where(frame.notna(), None)).cache()
    yield frame, data
    data.unpersist()


@pytest.mark.parametrize("naming", NAMINGS)
def test_named_columns_from_correlations_to_distribution_rows(autos, naming):
    frame, data = autos
    name = {c: NAMINGS[naming].get(c, c) for c in frame.columns}
    frame = frame.rename(columns=name)
    data = data.select([F.col(f"`{c}`").alias(name[c]) for c in data.columns])
    fuel, fuel_sys, ratio = name["fuel"], name["fuel.sys"], name["comp.ratio"]
    features = [fuel_sys, ratio, "hp", "city_mpg", "weight", name["turbo"]]
    details = {"feature_columns": features, "categorical_columns": [fuel_sys, name["turbo"]]}

    found = [r["feature"] for r in CorrelationUtils.find_correlated_attributes(data, details, fuel)]
    assert ratio in found and set(found) <= set(features)

    (gas,), (diesel,) = MappingUtils.find_correlated_maj_min(
        data, {"feature": fuel, "majority": ["gas"], "minority": ["diesel"]}, [fuel_sys, ratio])
    assert gas["feature_value"] == "gas" and diesel["feature_value"] == "diesel"
    values = {c["feature"]: c["values"] for c in diesel["correlations"]}
    assert values[fuel_sys] == [{"feature_value": "idi", "relative_weight": 1.0}]
    assert min(v["feature_value"][0] for v in values[ratio]) == frame.loc[frame[fuel] == "diesel", ratio].min()

    rows = data.filter(F.col(f"`{fuel}`") == "diesel")
    favourable = rows.filter(F.col("price") > 15000)
    counts = CorrelatedAttrDistributionUtils.get_correlated_attr_group_counts(
        "diesel", diesel["correlations"], rows, favourable, rows.count(), favourable.count())
    diesels = frame[frame[fuel] == "diesel"]
    assert counts[fuel_sys] == [{"feature_value": "idi", "fav_count": int((diesels["price"] > 15000).sum()),
                                 "total_count": len(diesels), "row_percent": 100.0}]
    assert sum(r["total_count"] for r in counts[ratio]) == len(diesels)


def test_protected_integer_codes_take_values_and_ranges(autos):
    # "symbol" is the insurance risk rating, an integer code from -2 to 3
    frame, data = autos
    data = data.withColumnRenamed("symbol", "risk.symbol")
    groups = {"majority": [0, [1, 2]], "minority": [[-2, -1], 3]}
    majority, minority = MappingUtils.find_correlated_maj_min(data, {"feature": "risk.symbol", **groups}, ["fuel.sys"])
    for group, mapping in zip(groups["majority"] + groups["minority"], majority + minority):
        assert mapping["feature_value"] == group
        lo, hi = group if isinstance(group, list) else (group, group)
        shares = frame.loc[frame["symbol"].between(lo, hi), "fuel.sys"].value_counts(normalize=True)
        (correlation,) = mapping["correlations"]
        assert {v["feature_value"]: v["relative_weight"] for v in correlation["values"]} == \
            {value: round(share, 4) for value, share in shares.items() if round(share, 4) > 0}, group

    for groups, message in (([[1, 2, 3]], r"A range must be a \[lo, hi\] pair, got \[1, 2, 3\]"),
                            ([[None, 2]], r"A range must be a \[lo, hi\] pair"),
                            ([{0, 1}], r"A group is a value or a \[lo, hi\] range")):
        with pytest.raises(ValueError, match=message):
            MappingUtils.find_maj_min_mapping(data, "risk.symbol", groups, ["fuel.sys"], ["fuel.sys"])


@pytest.mark.parametrize("naming", NAMINGS)
def test_named_numeric_protected_attribute_is_regressed(autos, naming):
    # the compression ratio follows the fuel (diesels run above 20, petrol cars below 12)
    frame, data = autos
    name = {c: NAMINGS[naming].get(c, c) for c in frame.columns}
    data = data.select([F.col(f"`{c}`").alias(name[c]) for c in data.columns])
    fuel, fuel_sys, turbo = name["fuel"], name["fuel.sys"], name["turbo"]
    details = {"feature_columns": [fuel_sys, fuel, "hp", "city_mpg", "weight", turbo],
               "categorical_columns": [fuel_sys, fuel, turbo]}
    found = CorrelationUtils.find_correlated_attributes(data, details, name["comp.ratio"])
    assert found and found[0]["feature"] == fuel and found[0]["correlation_value"] > 0.5, found
