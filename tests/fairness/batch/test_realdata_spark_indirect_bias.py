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
    return frame, spark.createDataFrame(frame.astype(object).where(frame.notna(), None))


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
