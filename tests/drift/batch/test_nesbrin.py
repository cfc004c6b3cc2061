import json
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.constraints.nesbrin import CategoricalNumericRangeConstraint
from tovik_merla_utils.drift.batch.constraints.sebrin import DataConstraint
from tovik_merla_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName

from range_reference import categorical_numeric_range_check as reference_check


def source(value_counts, count=None):
    col = DataColumn("cat", ColumnType.CATEGORICAL)
    col.value_counts = pd.Series(value_counts, name="frequency", dtype="int64")
    col.count = sum(value_counts.values()) if count is None else count
    return col


def target(splits, tails=False, is_integer=False):
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.splits, col.is_tails_discarded, col.is_integer = splits, tails, is_integer
    return col


def learned(ranges):
    c = CategoricalNumericRangeConstraint()
    c.source_column, c.target_column = "cat", "x"
    c.columns = ["cat", "x"]
    c.generate_id()
    c.content = {"source_column": "cat", "target_column": "x", "ranges": ranges}
    c.constraint_learned = True
    return c


def R(lo, hi, count):
    return {"min": lo, "max": hi, "count": count}


def test_construction():
    c = CategoricalNumericRangeConstraint()
    assert isinstance(c, DataConstraint)
    assert c.name is ConstraintName.CAT_NUM_RANGE_CONSTRAINT and c.kind is ConstraintKind.TWO_COLUMN
    assert (c.source_column, c.target_column, c.content, c.constraint_learned) == (None, None, {}, False)


@pytest.fixture(scope="module")
def frame(spark):
    """Categories a (rows in buckets 0, 1, 2 and 5), b (buckets 3, 4), c (bucket 1), rare r, null."""
    rows = ([("a", 0.0)] * 3 + [("a", 1.0)] * 40 + [("a", 2.0)] * 40 + [("a", 5.0)] * 2 + [("a", None)] * 5
            + [("b", 3.0)] * 50 + [("b", 4.0)] * 10 + [("c", 1.0)] * 4 + [("r", 2.0)] + [(None, 2.0)] * 9)
    return spark.createDataFrame(rows, "cat string, x_buckets double").repartition(2)


def learn(frame, tails=False, splits=(0, 10, 20, 30, 40, 50, 60), counts=None, is_integer=True, count=None):
    counts = {"a": 90, "b": 60, "c": 4, "r": 1} if counts is None else counts
    c = CategoricalNumericRangeConstraint()
    c.learn_constraints(source_column=source(counts, count), target_column=target(list(splits), tails, is_integer),
                        training_data=frame, total_rows=None)
    return c


class TestLearning:
    def test_ranges_per_frequent_category(self, frame):
        c = learn(frame)
        assert c.constraint_learned is True and c.columns == ["cat", "x"]
        assert (c.source_column, c.target_column) == ("cat", "x")
        assert list(c.content) == ["source_column", "target_column", "ranges"]
        # "r" holds 1 row of 155, under 2 %; "c" holds 4 (2.6 %).
        assert c.content["ranges"] == {
            "a": [R(0, 30, 83), R(50, 60, 2)],
            "b": [R(30, 50, 60)],
            "c": [R(10, 20, 4)],
        }

    def test_category_at_exactly_two_percent_is_kept(self, frame):
        c = learn(frame, counts={"a": 90, "r": 2, "z": 8})  # 0.02 * 100 = 2
        assert list(c.content["ranges"]) == ["a", "r"]

    def test_discarded_tails_drop_the_first_and_last_bucket(self, frame):
        # Buckets 0 and 5 hold the tails; bucket i + 1 becomes entry i of the shortened list.
        c = learn(frame, tails=True)
        assert c.content["ranges"] == {"a": [R(10, 30, 80)], "b": [R(30, 50, 60)], "c": [R(10, 20, 4)]}

    def test_tail_cut_keeps_interior_buckets_when_no_row_is_in_a_tail(self, spark):
        rows = [("a", 3.0)] * 5 + [("a", 4.0)] * 5
        c = learn(spark.createDataFrame(rows, "cat string, x_buckets double"), tails=True, counts={"a": 10})
        assert c.content["ranges"] == {"a": [R(30, 50, 10)]}

    def test_invalid_bucket_index_is_left_out(self, spark):
        rows = [("a", 0.0)] * 5 + [("a", 6.0)] * 3 + [("b", 6.0)] * 3  # index 6: the NaN bucket
        c = learn(spark.createDataFrame(rows, "cat string, x_buckets double"), counts={"a": 8, "b": 3})
        assert c.content["ranges"] == {"a": [R(0, 10, 5)]} and c.constraint_learned

    def test_every_group_dropped_learns_empty_ranges(self, spark):
        rows = [("a", None)] * 4
        c = learn(spark.createDataFrame(rows, "cat string, x_buckets double"), counts={"a": 4})
        assert c.content["ranges"] == {} and c.constraint_learned is True

    @pytest.mark.parametrize("counts, count", [({}, 0), ({"a": 1, "b": 1}, 1000)])
    def test_no_frequent_category_leaves_it_unlearned(self, frame, counts, count):
        c = learn(frame, counts=counts, count=count)
        assert c.constraint_learned is False and c.id is not None and c.columns == ["cat", "x"]
        assert c.content == {"source_column": "cat", "target_column": "x"}

    def test_integer_categories_and_float_threshold(self, spark):
        rows = [(3, 0.0), (3, 2.0), (3, 5.0), (4, 1.0)]
        frame = spark.createDataFrame(rows, "cat bigint, x_buckets double")
        c = learn(frame, counts={3: 3, 4: 1}, is_integer=False)
        # span 60, threshold 6: buckets 0 and 2 stay apart
        assert c.content["ranges"] == {"3": [R(0, 10, 1), R(20, 30, 1), R(50, 60, 1)], "4": [R(10, 20, 1)]}


class TestChecking:
    def test_marks(self):
        c = learned({"a": [R(0, 10, 5), R(20, 40, 5)], "3": [R(100, 100, 1)], "e": []})
        payload = pd.DataFrame({
            "cat": ["a", "a", "a", "a", "a", "b", 3, 3.0, "e", None],
            "x": [10.5, 10.6, 19.0, 30.0, np.nan, 999.0, 100.0, 100.0, 1.0, 999.0],
        })
        result = pd.DataFrame({c.id: False}, index=payload.index)
        c._check_violations(payload, result)
        # limit kept; beyond it; between ranges within the buffer; inside; NaN target; unknown category;
        # int 3 and float 3.0 are both of "3"; an empty list marks every row of its key; None is "None"
        assert result[c.id].tolist() == [False, True, False, False, True, False, False, False, True, False]

    def test_rows_already_marked_stay_marked_and_labels_align(self):
        c = learned({"a": [R(0, 10, 5)]})
        payload = pd.DataFrame({"cat": ["a", "a"], "x": [5.0, 50.0]}, index=[1, 2])
        result = pd.DataFrame({c.id: [True, False, False]}, index=[0, 1, 2])
        c._check_violations(payload, result)
        assert result[c.id].tolist() == [True, False, True]

    @pytest.mark.filterwarnings("ignore::FutureWarning")  # pandas, on misaligned nullable booleans
    @pytest.mark.parametrize("dtype", ["float64", "int64", "float32", "Float64", "object"])
    @pytest.mark.parametrize("aligned", [True, False])
    @pytest.mark.parametrize("source", ["object", "int64", "bool"])
    def test_same_marks_as_the_straightforward_loop(self, dtype, aligned, source):
        rng = np.random.default_rng(3)
        n = 500
        target_values = pd.Series(rng.integers(-10, 120, n)).astype(dtype)
        if dtype != "int64":
            target_values[::13] = pd.NA if dtype == "Float64" else np.nan
            target_values[1:40:3] = -np.inf
        categories = np.array(["a", "b", "c", 1, 2.0, None], dtype=object)
        cat = {"object": categories[rng.integers(0, 6, n)], "int64": rng.integers(-1, 3, n),
               "bool": rng.integers(0, 2, n).astype(bool)}[source]
        payload = pd.DataFrame({"cat": cat, "x": target_values})
        c = learned({"a": [R(0, 20, 5), R(60, 80, 5)], "True": [R(0, 10, 5)], "b": [R(50, 50, 1)], "1": [R(-5, 5, 1)],
                     "2.0": [R(0, 100, 3)], "None": [R(10, 20, 1)], "zzz": [R(0, 1, 1)]})
        result_index = payload.index if aligned else pd.RangeIndex(100, 650)
        got = pd.DataFrame({c.id: False}, index=result_index)
        got.loc[got.index[::7], c.id] = True
        want = got.copy()
        c._check_violations(payload, got)
        reference_check(c, payload, want)
        pd.testing.assert_frame_equal(got, want)
        assert got[c.id].sum() > got.index[::7].size

    @pytest.mark.parametrize("content, result_column", [({"source_column": "cat"}, True), ({"ranges": {"a": []}}, False)])
    def test_key_errors(self, content, result_column):
        c = learned({})
        c.content = content
        result = pd.DataFrame({c.id: [False]}) if result_column else pd.DataFrame({"other": [False]})
        with pytest.raises(KeyError):
            c._check_violations(pd.DataFrame({"cat": ["a"], "x": [1.0]}), result)

    def test_empty_ranges_touch_nothing(self):
        c = learned({})
        result = pd.DataFrame({"other": [False]})
        c._check_violations(pd.DataFrame({"y": [1]}), result)
        assert list(result) == ["other"]


class TestDocument:
    def test_round_trip(self):
        c = learned({"a": [R(0, 30, 83)], "3": [R(1.5, 2.5, 4)]})
        c.columns = ["ignored", "by the document"]
        doc = c.to_json()
        assert list(doc) == ["name", "id", "kind", "columns", "content"]
        assert doc["columns"] == ["cat", "x"] and doc["content"] is c.content
        assert (doc["name"], doc["kind"]) == ("catnum_range_constraint", "two_column")
        text = json.dumps(doc)
        back = CategoricalNumericRangeConstraint()
        assert back.from_json(json.loads(text)) is None
        assert json.dumps(back.to_json()) == text
        assert (back.source_column, back.target_column, back.constraint_learned) == ("cat", "x", True)

    def test_content_without_target_column(self):
        back = CategoricalNumericRangeConstraint()
        back.from_json({"id": "i", "columns": ["cat", "x"], "content": {"source_column": "cat", "ranges": {}}})
        assert (back.source_column, back.target_column) == ("cat", None)


def test_pickles_in_a_fresh_interpreter():
    c = learned({"a": [R(0, 30, 83)]})
    code = ("import json, pickle, sys; c = pickle.loads(sys.stdin.buffer.read()); "
            "print(json.dumps([type(c).__module__, c.source_column, c.to_json()]))")
    out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(c, 5), capture_output=True, check=True)
    assert json.loads(out.stdout) == ["tovik_merla_utils.drift.batch.constraints.nesbrin", "cat", c.to_json()]
