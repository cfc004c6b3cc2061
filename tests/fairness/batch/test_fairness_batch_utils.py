"""Fairness batch helpers: row filters, nested getter, clock, and loading without Spark."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tovik_merla_utils.fairness.batch.utils.date_util import DateUtil
from tovik_merla_utils.fairness.batch.utils.python_util import get
from tovik_merla_utils.fairness.batch.utils.sql_utils import SQLUtils


@pytest.fixture(scope="module")
def frame(spark):
    rows = [("a",  1), ("b", 5), (None, 10), ("x` OR true --", 11), ("a' OR '1'='1", 20)]
    return spark.createDataFrame(rows, "`we.ird` string, n int")


def kept(frame, condition):
    return sorted(r[1] for r in frame.filter(condition).collect())


def test_categorical_filters_bind_values_and_quote_names(frame):
    assert kept(frame, SQLUtils.get_cat_filter_query("we.ird", "==", ["a"])) == [1]
    assert kept(frame, SQLUtils.get_cat_filter_query("we.ird", "==", ["a' OR '1'='1"])) == [20]
    assert kept(frame, SQLUtils.get_cat_filter_query("we.ird", "==", [None, "b"])) == [5, 10]
    assert kept(frame, SQLUtils.get_cat_filter_query("we.ird", "!=", ["a", None])) == [5, 11, 20]
    assert kept(frame, SQLUtils.get_cat_filter_query("we.ird", "==", [])) == []
    with pytest.raises(ValueError, match="Unsupported operator"):
        SQLUtils.get_cat_filter_query("we.ird", "= 'a' OR 1=1 --", ["a"])
    with pytest.raises(Exception):  # a name is a name, never an expression
        frame.filter(SQLUtils.get_cat_filter_query("n > 0 OR `we.ird`", "==", ["a"])).collect()


@pytest.mark.parametrize("groups, rows", [
    ([[5, 11]], [5, 10, 11]),                 # both ends included
    ([[1, 1], (19.5, 30)], [1, 20]),
    ([np.array([5, 10])], [5, 10]),
    ([5], [5]),                               # a value, such as an integer code
    ([5, [19.5, 30], 11], [5, 11, 20]),
    ([np.int64(10), 2.0], [10]),
])
def test_numeric_filters_take_ranges_and_values(frame, groups, rows):
    assert kept(frame, SQLUtils.get_num_filter_query("n", groups)) == rows


@pytest.mark.parametrize("group, message", [
    ([1, 2, 3], r"A range must be a \[lo, hi\] pair, got \[1, 2, 3\]"),
    ((4,), r"A range must be a \[lo, hi\] pair, got \(4,\)"),
    ([None, 5], r"A range must be a \[lo, hi\] pair"),
    ({"lo": 1, "hi": 2}, r"A group is a value or a \[lo, hi\] range"),
    (np.array([[1, 2]]), r"A group is a value or a \[lo, hi\] range"),
])
def test_malformed_numeric_groups_are_named(frame, group, message):
    with pytest.raises(ValueError, match=message):
        SQLUtils.get_num_filter_query("n", [group])


def test_get_and_clock():
    doc = {"a": [{"b": 1}], "c": None}
    assert get(doc, "a.0.b") == 1
    assert get(doc, "a.1.b", "missing") == "missing"
    assert get(doc, "c") is None and get(doc, "c.d", 0) == 0
    first = DateUtil.current_milli_time()
    assert type(first) is int and DateUtil.current_milli_time() >= first > 1_600_000_000_000


def test_modules_load_without_spark(tmp_path):
    """Without Spark both modules load; the operations that work on Spark raise the batch learner's ImportError
    naming the spark extra, and a helper that reaches a Spark name fails with NameError."""
    script = textwrap.dedent(
        """
        import sys
        class NoSpark:
            def find_spec(self, name, path=None, target=None):
                if name == "pyspark" or name.startswith("pyspark."):
                    raise ModuleNotFoundError("No module named " + repr(name), name=name)
        sys.meta_path.insert(0, NoSpark())
        from tovik_merla_utils.fairness.batch.utils.indirect_bias import fendar, kintra
        names = ("LogisticRegression", "StringIndexer", "QuantileDiscretizer", "Pipeline", "F")
        assert not any(hasattr(fendar, n) for n in names)
        assert not hasattr(kintra, "Bucketizer") and not hasattr(kintra, "F")
        assert fendar.BINS_COUNT == 10 and hasattr(fendar, "SQLUtils")
        calls = {
            "CorrelationUtils.find_correlated_attributes": lambda: fendar.CorrelationUtils.find_correlated_attributes(
                None, {"feature_columns": ["a"], "categorical_columns": []}, "y"),
            "CorrelationUtils.build_correlation_identification_model":
                lambda: fendar.CorrelationUtils.build_correlation_identification_model(None, ["a"], ["a"], "y"),
            "MappingUtils.find_correlated_maj_min": lambda: fendar.MappingUtils.find_correlated_maj_min(
                None, {"feature": "y", "majority": [1], "minority": [0]}, ["a"]),
            "MappingUtils.find_maj_min_mapping":
                lambda: fendar.MappingUtils.find_maj_min_mapping(None, "y", [1], ["a"], []),
            "MappingUtils.get_mapping_for_categorical_corr_attr":
                lambda: fendar.MappingUtils.get_mapping_for_categorical_corr_attr(None, "a"),
            "MappingUtils.get_mapping_for_numerical_corr_attr":
                lambda: fendar.MappingUtils.get_mapping_for_numerical_corr_attr(None, "a"),
            "CorrelatedAttrDistributionUtils.get_correlated_attr_group_counts":
                lambda: kintra.CorrelatedAttrDistributionUtils.get_correlated_attr_group_counts(
                    "g", [{"feature": "a", "values": []}], None, None, 1, 0),
        }
        for name, call in calls.items():
            try:
                call()
            except ImportError as e:
                assert str(e) == name + " needs PySpark: pip install 'tovik-merla-utils[spark]'", e
                assert isinstance(e.__cause__, ModuleNotFoundError) and e.__cause__.name == "pyspark", e
            else:
                raise AssertionError("no ImportError from " + name)
        try:
            kintra.CorrelatedAttrDistributionUtils._get_group_counts_for_num_correlated_attr(
                {"feature": "x", "values": [{"feature_value": [1, 2]}]}, None, None, 1, 0)
        except NameError as e:
            assert "'Bucketizer'" in str(e)
        else:
            raise AssertionError("no NameError")
        rows = kintra.CorrelatedAttrDistributionUtils.get_correlated_attr_dist_values(
            "sex", "Female", {"rel": [{"feature_value": "Wife", "fav_count": 2, "total_count": 12,
                                       "row_percent": 16.22}]}, "monitored")
        assert rows == [["sex", "Female", "rel", "Wife", 2, 10, 16.22, "monitored"]]
        print("ok")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path,
                          env=dict(os.environ), timeout=120)
    assert done.stdout.strip() == "ok", done.stderr
