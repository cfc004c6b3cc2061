import json
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.constraints.entity import DataConstraintSet
from tovik_merla_utils.drift.batch.constraints.orrento import NumericRangeConstraint
from tovik_merla_utils.drift.batch.constraints.sebrin import DataConstraint
from tovik_merla_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName

from range_reference import numeric_range_check as reference_check


def column(splits, name="x"):
    col = DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)
    col.splits = splits
    return col


def constraint(ranges, name="x"):
    c = NumericRangeConstraint()
    c.columns = [name]
    c.generate_id()
    c.content["ranges"] = ranges
    c.constraint_learned = True
    return c


def check(c, values, index=None, result_index=None):
    payload = pd.DataFrame({c.columns[0]: values}, index=index)
    result = pd.DataFrame(index=payload.index if result_index is None else result_index)
    result[c.id] = False
    c._check_violations(payload, result)
    return result[c.id].tolist()


def test_construction():
    c = NumericRangeConstraint()
    assert isinstance(c, DataConstraint)
    assert c.name is ConstraintName.ORRENTO and c.kind is ConstraintKind.SINGLE_COLUMN
    assert c.content == {} and c.constraint_learned is False
    with pytest.raises(TypeError, match=r"__init__\(\) takes exactly 1 positional argument \(2 given\)"):
        NumericRangeConstraint(1)


class TestLearning:
    def test_counts_per_occupied_bucket(self, spark):
        # Buckets 0..3 of splits 0,10,20,30,40; null indices are not counted.
        rows = [(2.0,)] * 3 + [(0.0,)] * 120 + [(None,)] * 5 + [(3.0,)]
        frame = spark.createDataFrame(rows, "x_buckets double").repartition(3)
        c = NumericRangeConstraint()
        c.content["other"] = 1
        c.learn_constraints(training_data=frame, column=column(np.array([0.0, 10.0, 20.0, 30.0, 40.0])))
        assert c.columns == ["x"] and c.id == DataConstraint.generate_id(constraint(None))
        ranges = c.content["ranges"]
        assert ranges == {0.0: 120, 20.0: 3, 30.0: 1} and list(ranges) == [0.0, 20.0, 30.0]
        assert all(type(k) is float and type(v) is int for k, v in ranges.items())
        assert c.content["other"] == 1 and c.constraint_learned is True

    def test_integer_splits_give_integer_edges(self, spark):
        frame = spark.createDataFrame([(1.0,), (0.0,)], "x_buckets double")
        c = NumericRangeConstraint()
        c.learn_constraints(column(np.array([0, 3, 6])), frame)
        assert c.content["ranges"] == {0: 1, 3: 1} and all(type(k) is int for k in c.content["ranges"])

    def test_invalid_bucket_index_is_left_out(self, spark):
        # A bucketizer that keeps invalid values puts NaN into bucket len(splits) - 1.
        frame = spark.createDataFrame([(0.0,), (4.0,), (4.0,)], "x_buckets double")
        c = NumericRangeConstraint()
        c.learn_constraints(column([0, 10, 20, 30, 40]), frame)
        assert c.content["ranges"] == {0: 1} and c.constraint_learned

    @pytest.mark.parametrize("rows, splits", [
        ([(None,), (None,)], [0, 10, 20]),  # no bucket index at all
        ([(0.0,), (1.0,)], []),  # a column whose splits were never computed
    ])
    def test_nothing_to_learn_leaves_it_unlearned(self, spark, rows, splits):
        frame = spark.createDataFrame(rows, "x_buckets double")
        c = NumericRangeConstraint()
        c.learn_constraints(column(splits), frame)
        assert c.columns == ["x"] and c.id is not None
        assert c.content == {} and c.constraint_learned is False

    def test_missing_bucket_column(self, spark):
        from pyspark.errors import AnalysisException

        c = NumericRangeConstraint()
        with pytest.raises(AnalysisException):
            c.learn_constraints(column([0, 1]), spark.createDataFrame([(1.0,)], "y double"))
        assert c.columns == ["x"] and c.constraint_learned is False


class TestChecking:
    def test_marks(self):
        # Ranges (0, 10) and (20, 40) after merging; buffered by 5 % of their width.
        c = constraint({0: 120, 20: 50, 30: 60})
        values = [0.0, -0.5, -0.6, 10.5, 15.0, 19.0, 41.0, 41.5, np.nan]
        assert check(c, values) == [False, False, True, False, True, False, False, True, True]

    def test_result_rows_without_payload_row_are_marked(self):
        c = constraint({0: 10})
        assert check(c, [0.0, 50.0], index=[5, 6], result_index=[6, 7, 5]) == [True, True, False]

    def test_single_edge_is_a_point_range(self):
        c = constraint({"5": 10})
        assert check(c, [5, 5.0, 4.9, np.nan]) == [False, False, True, True]

    def test_rare_range_is_dropped(self):
        c = constraint({0: 1000, 10: 1, 90: 6})  # 6 rows of 1007 are more than 0.5 %
        assert check(c, [5.0, 95.0]) == [False, False]
        c = constraint({0: 1000, 10: 1, 90: 5})  # 5 of 1006 are not
        assert check(c, [5.0, 95.0]) == [False, True]

    @pytest.mark.parametrize("keys, payload, marks", [
        (["1", "2", "4"], [1.0, 3.05, 5.0, 5.3], [False, False, False, True]),  # step 1, integers
        (["0.5", "1.0", "1.5"], [0.5, 2.0, 2.1], [False, False, True]),  # "1.0" is no integer text
        ([0.25, 0.5, 0.75], [0.22, 1.0, 1.1], [False, False, True]),  # never cut to integers
        ([0.0, 10.0, 20.0], [29.0, 31.5, 31.6], [False, False, True]),  # read as integers
    ])
    def test_edge_forms(self, keys, payload, marks):
        c = constraint({k: 10 for k in keys})
        assert check(c, payload) == marks

    def test_empty_ranges_mark_every_row(self):
        assert check(constraint({}), [1.0, np.nan]) == [True, True]

    @pytest.mark.parametrize("content, payload_column, result_column, error", [
        ({}, "x", True, KeyError),
        ({"ranges": {0: 1}}, "y", True, KeyError),
        ({"ranges": {0: 1}}, "x", False, KeyError),
        ({"ranges": {"a": 1}}, "x", True, ValueError),
    ])
    def test_errors_leave_the_result_alone(self, content, payload_column, result_column, error):
        c = constraint(None)
        c.content = content
        payload = pd.DataFrame({payload_column: [1.0, 99.0]})
        result = pd.DataFrame({"other": [True, False]})
        if result_column:
            result[c.id] = False
        before = result.copy()
        with pytest.raises(error):
            c._check_violations(payload, result)
        pd.testing.assert_frame_equal(result, before)

    @pytest.mark.filterwarnings("ignore::FutureWarning")  # pandas, on misaligned nullable booleans
    @pytest.mark.parametrize("dtype", ["float64", "int64", "int32", "uint8", "float32", "Int64", "Float64", "object"])
    @pytest.mark.parametrize("aligned", [True, False])
    def test_same_marks_as_the_straightforward_loop(self, dtype, aligned):
        rng = np.random.default_rng(7)
        values = pd.Series(rng.integers(-20, 160, 400)).astype(dtype)
        if dtype in ("float64", "float32", "Float64", "object"):
            values = values + pd.Series(rng.random(400)).astype(dtype)
            values[::17] = np.nan if dtype != "Float64" else pd.NA
            values[5], values[6] = -np.inf, np.inf
        c = constraint({"0": 300, "10": 200, "20": 100, "50": 90, "60": 80, "120": 2, "130": 400})
        payload = pd.DataFrame({"x": values})
        result_index = payload.index if aligned else pd.RangeIndex(30, 460)
        got = pd.DataFrame({c.id: False}, index=result_index)
        want = got.copy()
        c._check_violations(payload, got)
        reference_check(c, payload, want)
        pd.testing.assert_frame_equal(got, want)
        assert got[c.id].any() and not got[c.id].all()

    def test_previous_marks_are_combined_as_the_loop_does(self):
        c = constraint({0: 10})
        payload = pd.DataFrame({"x": [1.0, 50.0, 1.0, 50.0]})
        got = pd.DataFrame({c.id: [False, False, True, True]})
        want = got.copy()
        c._check_violations(payload, got)
        reference_check(c, payload, want)
        pd.testing.assert_frame_equal(got, want)


def continuous(doc, name="x"):
    """A continuous column read from its document, as the constraint set reads it."""
    col = DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)
    col.from_json({"name": name, "dtype": "numeric_continuous", "count": 1, "sparse": False, "skip_learning": False,
                   "mean": 0.0, "std": 1.0, "percentiles": [0, 0, 0], **doc})
    return col


def cut(low, high, min, max, width):
    return {"min": min, "max": max, "bin_width": width, "is_tails_discarded": True,
            "tail_thresholds": {"1%": low, "99%": high}}


class TestBucketsOfItsColumn:
    """Each stored edge is a bucket of the column's own split points: one width
    wide, or stretched to the column's extremes where the tails were cut."""

    @pytest.mark.parametrize("doc, ranges, payload, marks", [
        # [0, 0.5) narrower than the width 10: the smallest gap would make every range 0.5 wide
        (cut(0.5, 90.5, 0.0, 100.0, 10.0), {0.0: 10, 0.5: 100, 50.5: 100, 90.5: 100},
         [0.2, 5.0, 10.4, 55.0, 60.4, 99.9, 100.0, 75.0, 101.5], [False] * 7 + [True, True]),
        # [-50, 0.5) wider than the width: its lower values lie past the smallest gap
        (cut(0.5, 90.5, -50.0, 100.0, 10.0), {-50.0: 10, 0.5: 100, 10.5: 100, 90.5: 100},
         [-50.0, -10.0, 0.4, 20.4, 60.0], [False, False, False, False, True]),
        # [90.5, 1000]: the top values lie far past one width above the last split
        (cut(0.5, 90.5, 0.0, 1000.0, 10.0), {0.5: 100, 10.5: 100, 90.5: 100},
         [5.0, 95.0, 400.0, 999.9, 1200.0], [False, False, False, False, True]),
        # integers: numpy's integer range from the lower cut, the stretched [0, 10) and [40, 1000]
        (cut(10.0, 40.0, 0, 1000, 3), {0: 5, 10: 100, 13: 100, 40: 50},
         [0, 7, 15, 900, 1000, 1200], [False, False, False, False, False, True]),
        # no cut: every bucket one width, also where no two occupied buckets touch
        ({"min": 0.0, "max": 100.0, "bin_width": 10.0, "is_tails_discarded": False}, {0.0: 50, 50.0: 50, 90.0: 50},
         [5.0, 30.0, 55.0, 100.0], [False, True, False, False]),
    ], ids=["narrow lower", "wide lower", "wide upper", "integers", "no cut"])
    def test_marks(self, doc, ranges, payload, marks):
        c = constraint(ranges)
        c._column = continuous(doc)
        assert check(c, payload) == marks
        c._column = None  # the smallest gap between edges, as without its column
        assert check(c, payload) != marks

    @pytest.mark.parametrize("doc", [
        {"min": 0.0, "max": 100.0, "is_tails_discarded": False},  # no width
        {"min": 0.0, "max": 100.0, "bin_width": float("nan")},
        {"min": 0.0, "max": 100.0, "bin_width": 0.0},
        {"min": 0.0, "max": 100.0, "bin_width": True},
        {"min": 0.0, "max": 100.0, "bin_width": "10"},
        {"min": 0.0, "max": 100.0, "bin_width": 10.0, "is_tails_discarded": True},  # cut, without its cut points
        {**cut(0.5, 90.5, 0.0, 100.0, 10.0), "tail_thresholds": {"1%": None, "99%": 90.5}},
    ])
    def test_a_column_that_describes_no_buckets_leaves_the_smallest_gap(self, doc):
        c = constraint({0.0: 100, 50.0: 100, 60.0: 100})  # [0, 10] and [50, 70], buffered by 1 and 2
        values = [5.0, 11.5, 30.0, 49.0, 75.0]
        without = check(c, values)
        c._column = continuous(doc)
        assert check(c, values) == without == [False, True, True, False, True]

    @pytest.mark.parametrize("columns_first", [True, False])
    def test_the_set_gives_each_constraint_its_column(self, columns_first):
        c = constraint({0.5: 100, 10.5: 100, 90.5: 100})
        col = continuous(cut(0.5, 90.5, 0.0, 1000.0, 10.0))
        other = constraint({0.5: 100}, name="y")
        ctrset = DataConstraintSet()
        if columns_first:
            ctrset.add_cl(col)
        ctrset.add_ctr(c)
        ctrset.add_ctr(other)
        if not columns_first:
            ctrset.add_cl(col)
        assert c._column is col and not hasattr(other, "_column")
        back = DataConstraintSet()
        back.from_json(json.loads(json.dumps(ctrset.to_json())))
        assert [check(ct, [400.0, 1200.0]) for ct in (c, back.constraints[c.id])] == [[False, True]] * 2


class TestDocument:
    def test_round_trip(self):
        c = constraint({0: 120, 20: 3})
        doc = c.to_json()
        assert list(doc) == ["name", "id", "kind", "columns", "content"]
        assert doc["name"] == "numeric_range_constraint" and doc["kind"] == "single_column"
        assert doc["content"] is c.content and doc["columns"] is c.columns
        text = json.dumps(doc)
        back = NumericRangeConstraint()
        assert back.from_json(json.loads(text)) is None
        assert json.dumps(back.to_json()) == text and back.constraint_learned is True
        # Text edges read back give the same marks.
        assert check(back, [1.0, 23.0, 45.0]) == check(c, [1.0, 23.0, 45.0]) == [False, False, True]

    def test_returned_content_is_the_constraints_own(self):
        c = constraint({0: 1})
        c.to_json()["content"]["ranges"] = {5: 1}
        assert c.content["ranges"] == {5: 1}


def test_pickles_in_a_fresh_interpreter():
    c = constraint({0: 120, 20: 3})
    code = ("import json, pickle, sys; c = pickle.loads(sys.stdin.buffer.read()); "
            "print(json.dumps([type(c).__qualname__, c.to_json()]))")
    for protocol in (pickle.DEFAULT_PROTOCOL, 5):
        out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(c, protocol),
                             capture_output=True, check=True).stdout
        assert json.loads(out) == ["NumericRangeConstraint", json.loads(json.dumps(c.to_json()))]
