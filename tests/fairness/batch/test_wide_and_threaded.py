"""Spark indirect bias with many categorical features, and called from a thread
other than the session's, on the public birth-weight data: the same answers on
classic and Connect sessions, whatever the thread."""
import concurrent.futures
import logging
import threading

import pytest
from pyspark.sql import functions as F

import realdata
from sparkframes import is_connect
from tovik_merla_utils.fairness.batch.utils.indirect_bias import fendar
from tovik_merla_utils.fairness.batch.utils.indirect_bias.fendar import CorrelationUtils, MappingUtils
from tovik_merla_utils.fairness.batch.utils.indirect_bias.kintra import CorrelatedAttrDistributionUtils

# "fbaby" (a first baby, "Yes" or "No") follows the birth order and the months since the last birth.
# Declared categorical: 0/1 codes held as integers and as texts, and small codes.
CATEGORICAL = ["mmarried", "mhisp", "fhisp", "foreign", "alcohol", "deadkids", "msmoke", "mbsmoke", "mrace",
               "frace", "prenatal", "prenatal1", "birthmonth", "lbweight", "order", "medu", "fedu", "nprenatal",
               "mmarried_", "mbsmoke_", "prenatal1_"]
NUMERICAL = ["bweight", "mage", "fage", "monthslb", "mage2"]
FOUND = ["order", "monthslb"]


@pytest.fixture(scope="module")
def births(spark):
    frame = realdata.load("births")
    # a few missing values in a text code and in a float column
    frame.loc[frame.index % 97 == 0, "msmoke"] = None
    frame.loc[frame.index % 89 == 0, "mage2"] = float("nan")
    # cached: every model and count of the module reads these rows again
    data = spark.createDataFrame(frame.astype(object).where(frame.notna(), None)).cache()
    yield frame, data
    data.unpersist()


@pytest.mark.parametrize("protected,first", [("fbaby", FOUND), ("mage", ["mage2"])])
def test_many_categorical_features(births, caplog, protected, first):
    # a text label is indexed with the features and classified; a number is regressed
    frame, data = births
    features = [c for c in NUMERICAL + CATEGORICAL if c != protected]
    assert len(CATEGORICAL) > 20
    missing = int(frame[features + [protected]].isna().any(axis=1).sum())
    details = {"feature_columns": features, "categorical_columns": CATEGORICAL}
    with caplog.at_level(logging.INFO, logger=fendar.__name__):
        found = CorrelationUtils.find_correlated_attributes(data, details, protected)
    assert [r["feature"] for r in found][:len(first)] == first, found
    assert f"Left out {missing} of {len(frame)} rows missing a value in the columns of the correlation model " \
           f"of {protected!r}." in [r.getMessage() for r in caplog.records]


# ---------------------------------------------------------------- threads


def active_session(spark):
    return type(spark).getActiveSession()


def chain(data):
    """Every entry point in turn, from the correlated attributes to one group's count records."""
    details = {"feature_columns": ["order", "monthslb", "mage", "msmoke", "foreign"],
               "categorical_columns": ["msmoke", "foreign"]}
    first = CorrelationUtils.find_correlated_attributes(data, details, "fbaby")[0]["feature"]
    majority, minority = MappingUtils.find_correlated_maj_min(
        data, {"feature": "fbaby", "majority": ["No"], "minority": ["Yes"]}, FOUND)
    rows = data.filter(F.col("fbaby") == "Yes")
    favourable = rows.filter(F.col("lbweight") == 0)
    counts = CorrelatedAttrDistributionUtils.get_correlated_attr_group_counts(
        "Yes", minority[0]["correlations"], rows, favourable, rows.count(), favourable.count())
    return first, majority, minority, counts


def in_worker(function, *args):
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return pool.submit(function, *args).result()


def test_entry_points_from_another_thread(spark, births):
    _, data = births
    here = chain(data)
    assert here[0] == "order" and here[3]["order"] and here[3]["monthslb"]
    assert in_worker(chain, data) == here

    # a plain thread, whose active session is checked around a call that works and one that fails
    seen = {}

    def run():
        seen["before"] = active_session(spark)
        seen["mapping"] = MappingUtils.get_mapping_for_categorical_corr_attr(data, "foreign")
        try:
            CorrelationUtils.find_correlated_attributes(
                data, {"feature_columns": ["order", "nowhere"], "categorical_columns": []}, "fbaby")
        except KeyError as error:
            seen["error"] = error
        seen["after"] = active_session(spark)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    assert seen["mapping"] == MappingUtils.get_mapping_for_categorical_corr_attr(data, "foreign")
    assert "'nowhere'" in str(seen["error"])
    if is_connect(spark):
        # the frame's session is active only for the call: the worker is left as it was
        assert seen["before"] is None and seen["after"] is None
    assert active_session(spark) is spark
