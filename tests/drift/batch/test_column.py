import json
import logging
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from sparkframes import map_partitions
from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.util.constants import ColumnType

CONT = ColumnType.NUMERIC_CONTINUOUS
LEADING = ["name", "dtype", "count", "approx_count_distinct", "sparse", "skip_learning"]


def summary(**overrides):
    """A column of the summary table: 0..100, tails at 5 and 95, 30 bins."""
    stats = {"count": 100.0, "mean": 50.0, "stddev": 29.0, "min": 0.0, "25%": 25.0, "50%": 50.0,
             "75%": 75.0, "max": 100.0, "1%": 5.0, "99%": 95.0, "bin_width": 10.0, "bins": 10.0}
    stats.update(overrides)
    return pd.Series(stats)


def continuous(is_integer=False, **stats):
    col = DataColumn("x", CONT)
    col.summary = summary(**stats)
    col.is_integer = is_integer
    return col


class TestConstruction:
    def test_initial_attributes(self):
        col = DataColumn(dtype=ColumnType.CATEGORICAL, name="c")
        assert vars(col) == {
            "name": "c", "dtype": ColumnType.CATEGORICAL, "sparse": False, "skip_learning": False,
            "summary": None, "splits": [], "is_integer": False, "count": 0, "approx_count_distinct": 0,
            "is_tails_discarded": False, "is_bins_widened": False, "tail_thresholds": None,
            "skip_learning_reason": None,
        }
        for later in ("value_counts", "min", "percentiles", "bin_width"):
            with pytest.raises(AttributeError):
                getattr(col, later)

    class Name(str):
        pass

    @pytest.mark.parametrize("name, got", [(None, "NoneType"), (b"x", "bytes"), (Name("x"), "Name"), (1, "int")])
    def test_name_must_be_exactly_str(self, name, got):
        with pytest.raises(TypeError) as e:
            DataColumn(name, CONT)
        assert str(e.value) == f"Argument 'name' has incorrect type (expected str, got {got})"

    def test_argument_count(self):
        with pytest.raises(TypeError, match=r"__init__\(\) takes exactly 3 positional arguments \(2 given\)"):
            DataColumn("x")


class TestNumericStats:
    def test_float_column_without_cut(self):
        col = continuous(min=0.0, max=90.0, bins=10.0)
        col.set_numeric_stats(10, 0.01)
        assert type(col.splits) is np.ndarray and col.splits.tolist() == [float(v) for v in range(0, 91, 10)]
        assert col.bin_width == 10.0 and col.is_tails_discarded is False
        assert col.count == 100 and type(col.count) is int
        assert col.percentiles == [25.0, 50.0, 75.0] and col.std == 29.0
        assert col.tail_thresholds == {"1%": 5.0, "99%": 95.0}
        assert col.sparse is False and col.skip_learning is False

    def test_integer_column(self):
        col = continuous(is_integer=True, min=0.0, max=10.0, bin_width=2.5, bins=4.0)
        col.set_numeric_stats(50, 0.01)
        assert col.splits.dtype.kind == "i" and col.splits.tolist() == [0, 3, 6, 9, 12]
        assert type(col.bin_width) is np.int64 and col.bin_width == 3

    def test_tails_cut_and_stretched_to_the_extremes(self):
        col = continuous(bins=30.0, bin_width=9.0)
        col.set_numeric_stats(10, 0.01)
        assert col.splits == [0.0, 5.0, 15.0, 25.0, 35.0, 45.0, 55.0, 65.0, 75.0, 85.0, 95.0, 100.0]
        assert col.is_tails_discarded is True and col.bin_width == 10.0

    def test_cut_at_the_true_minimum_puts_nothing_in_front(self):
        col = continuous(bins=30.0, bin_width=9.5, **{"1%": 0.0})
        col.set_numeric_stats(10, 0.01)
        assert col.is_tails_discarded is True and len(col.splits) == 11
        assert col.splits[0] == 0.0 and col.splits[1] > 0.0 and col.splits[-2:] == [95.0, 100.0]

    # bins at the limit, above it and at it after the cut, rounded up to the limit
    @pytest.mark.parametrize("bins, limit, cut", [(10.0, 10, False), (11.0, 10, True), (9.2, 10, False)])
    def test_bins_against_the_limit(self, bins, limit, cut):
        col = continuous(bins=bins, bin_width=9.0)
        col.set_numeric_stats(limit, 0.01)
        assert col.is_tails_discarded is cut and col.skip_learning is False

    def test_too_many_bins_even_after_the_cut_widens_them_to_the_limit(self, caplog):
        col = continuous(bins=30.0, bin_width=5.0)
        with caplog.at_level(logging.INFO, logger="tovik_merla_utils.drift.batch.constraints.column"):
            col.set_numeric_stats(10, 0.01)
        assert col.skip_learning is False and col.skip_learning_reason is None
        assert col.is_tails_discarded is True and col.is_bins_widened is True
        assert col.splits == [0.0, 5.0, 15.0, 25.0, 35.0, 45.0, 55.0, 65.0, 75.0, 85.0, 95.0, 100.0]
        assert col.bin_width == 10.0
        assert caplog.records[-1].getMessage() == (
            "Widening the buckets of column x: 18 bins > 10 limit even after discarding tails")
        doc = json.loads(json.dumps(col.to_json()))
        assert doc["is_bins_widened"] is True
        back = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
        back.from_json(doc)
        assert back.is_bins_widened is True and back.to_json() == doc

    def test_integer_buckets_widened_to_the_limit(self):
        col = continuous(is_integer=True, bins=300.0, bin_width=0.3)
        col.set_numeric_stats(10, 0.01)
        assert col.is_bins_widened is True and col.bin_width == 10
        assert col.splits[0] == 0 and col.splits[-1] == 100 and len(col.splits) - 1 <= 12

    def test_columns_under_the_limit_write_no_widening(self):
        col = continuous(bins=30.0, bin_width=9.0)
        col.set_numeric_stats(10, 0.01)
        assert col.is_bins_widened is False and "is_bins_widened" not in col.to_json()

    def test_sparse_column_is_skipped(self, caplog):
        col = continuous(**{"25%": 40.0, "75%": 40.0})
        with caplog.at_level(logging.INFO, logger="tovik_merla_utils.drift.batch.constraints.column"):
            col.set_numeric_stats(10, 0.01)
        assert col.sparse is True and col.skip_learning is True
        assert col.skip_learning_reason == "Sparse data. 25th and 75th percentiles are same."
        assert col.splits == [] and col.min == 0.0 and col.tail_thresholds == {"1%": 5.0, "99%": 95.0}
        assert [r.getMessage() for r in caplog.records] == [
            "x is sparse. Skipping learning.", "Sparse data. 25th and 75th percentiles are same."]

    def test_nan_quartiles_are_not_sparse(self):
        col = continuous(**{"25%": np.nan, "75%": np.nan})
        col.set_numeric_stats(10, 0.01)
        assert col.sparse is False

    def test_argument_checks(self):
        col = continuous()
        with pytest.raises(TypeError, match="Argument 'max_bins_for_range_constraint' has incorrect type "
                                            r"\(expected int, got numpy.int64\)"):
            col.set_numeric_stats(np.int64(10), 0.01)
        with pytest.raises(TypeError):
            col.set_numeric_stats(10, "0.01")
        with pytest.raises(TypeError, match="exactly 3 positional arguments"):
            col.set_numeric_stats(10)
        assert not hasattr(col, "min")  # nothing changed


@pytest.fixture(scope="module")
def training(spark):
    rows = [("a", 1, 0.5), ("b", 2, 1.5), ("a", None, 2.5), (None, 2, None), ("c", 3, 4.0)]
    return spark.createDataFrame(rows, "cat string, n bigint, f double")


class TestComputeStats:
    def test_categorical_value_counts(self, training):
        col = DataColumn("cat", ColumnType.CATEGORICAL)
        col.compute_stats(training, 5, 10)
        assert col.value_counts.to_dict() == {"a": 2, "b": 1, "c": 1}
        assert col.value_counts.name == "frequency" and col.value_counts.index.name == "cat"
        assert col.count == 4 and type(col.count) is int

    def test_discrete_column_all_null(self, spark):
        frame = spark.createDataFrame([(None,), (None,)], "d bigint")
        col = DataColumn("d", ColumnType.NUMERIC_DISCRETE)
        col.compute_stats(frame, 2, 10)
        assert len(col.value_counts) == 0 and col.count == 0

    @pytest.mark.parametrize("name, is_integer", [("n", True), ("f", False)])
    def test_continuous_type_from_the_schema(self, training, name, is_integer):
        col = DataColumn(name, CONT)
        col.summary = summary(**{"0%": 0.0, "100%": 100.0})
        col.compute_stats(training, 5, 10, 0)  # an int threshold is taken as a float
        assert col.is_integer is is_integer and col.count == 100 and len(col.splits) > 0
        assert col.tail_thresholds == {"0%": 0.0, "100%": 100.0}

    def test_skipped_column_only_counts(self, training):
        col = DataColumn("cat", ColumnType.CATEGORICAL)
        col.skip_learning = True
        col.compute_stats(None, 5, 10)
        assert col.count == 5 and not hasattr(col, "value_counts")

    @pytest.mark.parametrize("args, message", [
        ((5.0, 10), "Argument 'total_rows' has incorrect type (expected int, got float)"),
        ((True, 10), "Argument 'total_rows' has incorrect type (expected int, got bool)"),
        ((5, np.int64(10)), "Argument 'max_bins_for_range_constraint' has incorrect type (expected int, got numpy.int64)"),
    ])
    def test_argument_types(self, args, message):
        col = DataColumn("cat", ColumnType.CATEGORICAL)
        col.skip_learning = True
        with pytest.raises(TypeError) as e:
            col.compute_stats(None, *args)
        assert str(e.value) == message and col.count == 0

    def test_continuous_without_summary_fails(self, training):
        with pytest.raises(TypeError):
            DataColumn("f", CONT).compute_stats(training, 5, 10)


class TestDocument:
    def test_new_categorical_column(self):
        doc = DataColumn("c", ColumnType.CATEGORICAL).to_json()
        assert doc == {"name": "c", "dtype": "categorical", "count": 0, "approx_count_distinct": 0,
                       "sparse": False, "skip_learning": False}
        assert list(doc) == LEADING

    def test_skipped_continuous_column(self):
        col = DataColumn("x", CONT)
        col.skip_learning, col.skip_learning_reason = True, ""  # an empty reason is still written
        assert list(col.to_json()) == LEADING + ["skip_learning_reason"]

    def test_learned_continuous_column(self):
        col = continuous()
        col.set_numeric_stats(10, 0.01)
        col.approx_count_distinct = np.int64(7)
        doc = col.to_json()
        assert list(doc) == LEADING + ["min", "max", "mean", "std", "percentiles", "bin_width",
                                       "is_tails_discarded", "tail_thresholds"]
        assert type(doc["approx_count_distinct"]) is int and type(doc["min"]) is float
        assert doc["tail_thresholds"] is col.tail_thresholds
        col.sparse = True
        assert "bin_width" not in col.to_json()

    def test_round_trip_keeps_every_key(self):
        col = continuous(bins=30.0)
        col.set_numeric_stats(10, 0.01)
        col.approx_count_distinct = 42
        doc = json.loads(json.dumps(col.to_json()))
        back = DataColumn(doc["name"], ColumnType(doc["dtype"]))
        back.from_json(doc)
        assert back.to_json() == doc and back.approx_count_distinct == 42

    def test_reading_a_partial_document(self):
        back = DataColumn("x", CONT)
        back.from_json({"count": 3})
        assert back.is_tails_discarded is False and back.tail_thresholds is None
        assert not hasattr(back, "bin_width") and back.approx_count_distinct is None
        with pytest.raises(TypeError):  # a learned continuous column without percentiles
            back.to_json()

    def test_discrete_column_reads_none_statistics(self):
        col = DataColumn("d", ColumnType.NUMERIC_DISCRETE)
        col.from_json(DataColumn("d", ColumnType.NUMERIC_DISCRETE).to_json())
        assert (col.min, col.max, col.mean, col.std, col.percentiles) == (None,) * 5
        with pytest.raises(AttributeError):
            col.from_json([("count", 1)])

    def test_unlearned_continuous_column_cannot_be_written(self):
        with pytest.raises(AttributeError, match="min"):
            DataColumn("x", CONT).to_json()


def test_pickles_in_a_fresh_interpreter(training):
    col = DataColumn("cat", ColumnType.CATEGORICAL)
    col.compute_stats(training, 5, 10)
    num = continuous()
    num.set_numeric_stats(10, 0.01)
    data = pickle.dumps([col, num], protocol=5)
    code = ("import json, pickle, sys; c, n = pickle.loads(sys.stdin.buffer.read()); "
            "print(json.dumps([type(c).__module__, c.value_counts.to_dict(), n.splits.tolist(), n.to_json()]))")
    out = subprocess.run([sys.executable, "-c", code], input=data, capture_output=True, check=True).stdout
    assert json.loads(out) == [
        "tovik_merla_utils.drift.batch.constraints.column", {"a": 2, "b": 1, "c": 1}, num.splits.tolist(),
        json.loads(json.dumps(num.to_json()))]


def test_travels_to_spark_executors(spark):
    col = continuous()
    col.set_numeric_stats(10, 0.01)
    shipped = map_partitions(spark.range(0, 4, numPartitions=2), lambda rows: [(col.name, col.to_json())])
    assert shipped == [("x", col.to_json())] * 2
