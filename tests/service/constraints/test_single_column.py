"""Numeric and categorical distribution constraints (single column)."""
import json

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.tollan import NumericDistributionConstraint
from service.core.constraints.ulvane import CategoricalDistributionConstraint


def through_json(document):
    return json.loads(json.dumps(document))


@pytest.fixture(scope="module")
def training():
    rng = np.random.default_rng(7)
    return pd.DataFrame({"x": rng.normal(50.0, 5.0, 2000), "c": rng.choice(["a", "b", "c"], 2000)})


@pytest.fixture(scope="module")
def numeric(training):
    constraint = NumericDistributionConstraint()
    constraint.learn_constraints(DataColumn("x", training["x"]), training)
    return constraint


@pytest.fixture(scope="module")
def categorical(training):
    constraint = CategoricalDistributionConstraint()
    constraint.learn_constraints(DataColumn("c", training["c"]), None)
    return constraint


def test_numeric_learns_and_round_trips(numeric):
    assert numeric.name is ConstraintName.TOLLAN and numeric.kind is ConstraintKind.SINGLE_COLUMN
    assert numeric.columns == ["x"] and numeric.constraint_learned
    distribution = numeric.content["distribution"]
    assert numeric.distribution is distribution and distribution["name"] == "norm"
    assert distribution["lower"] < 40 and distribution["upper"] > 60
    document = numeric.to_json()
    assert list(document) == ["name", "id", "kind", "columns", "content"]
    assert document["content"] is numeric.content and document["columns"] is numeric.columns
    loaded = NumericDistributionConstraint()
    loaded.from_json(through_json(document))
    assert loaded.to_json() == through_json(document) and loaded.distribution == distribution


def test_numeric_learning_that_finds_nothing():
    new = NumericDistributionConstraint()
    assert new.to_json()["columns"] == [] and new.to_json()["content"] == {} and new.distribution == {}
    frame = pd.DataFrame({"x": [np.nan, np.nan], "y": [np.inf, np.inf]})
    new.learn_constraints(DataColumn("x", frame["x"]), frame)
    assert (new.columns, new.content, new.distribution, new.constraint_learned) == (["x"], {}, {}, False)
    new.learn_constraints(DataColumn("y", frame["y"]), frame)  # nothing finite to fit
    assert (new.columns, new.content, new.distribution, new.constraint_learned) == (["y"], {}, None, False)
    with pytest.raises(KeyError):
        new.learn_constraints(DataColumn("z"), frame)
    assert new.columns == ["z"]


def test_categorical_learns_sorted_counts_and_round_trips():
    frame = pd.DataFrame({"n": [3, 3, 1, 2, 2, 2]})
    column = DataColumn("n", frame["n"])
    constraint = CategoricalDistributionConstraint()
    constraint.learn_constraints(column, frame)
    assert constraint.content == {"frequency_distribution": {1: 1, 2: 3, 3: 2}}
    assert list(constraint.content["frequency_distribution"]) == [1, 2, 3]
    assert constraint.name is ConstraintName.ULVANE and constraint.constraint_learned
    document = through_json(constraint.to_json())
    assert list(document["content"]["frequency_distribution"]) == ["1", "2", "3"]
    empty = CategoricalDistributionConstraint()
    empty.learn_constraints(DataColumn("n", frame["n"].iloc[:0]), None)
    assert empty.content == {"frequency_distribution": {}} and empty.constraint_learned


@pytest.mark.parametrize("through", [False, True])
def test_categorical_check_with_numeric_categories_after_json(through):
    """Counts whose keys became text still recognise their values."""
    frame = pd.DataFrame({"n": [1, 2, 2, 3], "f": [1.5, 2.0, 2.0, 1.5], "b": [True, False, True, True]})
    payload = pd.DataFrame({"n": [1, 4, 3], "f": [2.0, 1.5, 2.5], "b": [False, True, True], "scoring_id": [1, 2, 3]})
    for name, violating in (("n", [2]), ("f", [3]), ("b", [])):
        constraint = CategoricalDistributionConstraint()
        constraint.learn_constraints(DataColumn(name, frame[name]), None)
        if through:
            loaded = CategoricalDistributionConstraint()
            loaded.from_json(through_json(constraint.to_json()))
            constraint = loaded
        result = pd.DataFrame({"scoring_id": [1, 2, 3]})
        info = constraint.check_violations(payload, result)
        assert bool(info) == bool(violating)
        marked = result[constraint.id] if constraint.id in result else pd.Series(0, index=result.index)
        assert result.loc[marked == 1, "scoring_id"].tolist() == violating


def test_marking_by_scoring_id(numeric, categorical):
    payload = pd.DataFrame({
        "x": [50.0, 500.0, 49.0, -400.0, np.nan, 900.0],
        "c": ["a", "zz", "b", "c", "yy", None],
        "scoring_id": [10, 11, 12, 13, 14, 15],
    })
    result = pd.DataFrame({"scoring_id": [11, 11, 11, 10, 13, 14, 15, 12]})
    result[numeric.id] = 0
    result[categorical.id] = 7

    info = numeric.check_violations(payload, result)
    record = info[numeric.id]
    assert record == {"name": "numeric_distribution_constraint", "code": "KVXDD9002E", "parameters": ["x"],
                      "columns": ["x"], "message": "The x feature value falls outside of the training data "
                                                   "distribution."}
    assert record["columns"] is numeric.columns
    assert result[numeric.id].tolist() == [1, 1, 1, 0, 1, 0, 1, 0]  # 14 missing x: never marked

    info = categorical.check_violations(payload, result)
    assert info[categorical.id]["message"] == "The c feature value is unexpected."
    assert info[categorical.id]["code"] == "KVXDD9006E"
    assert result[categorical.id].tolist() == [1, 1, 1, 7, 7, 1, 7, 7]


def test_no_violation_leaves_the_result_frame_alone(numeric, categorical):
    payload = pd.DataFrame({"x": [50.0, 51.0], "c": ["a", "b"], "scoring_id": [1, 2]})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert numeric.check_violations(payload, result) == {}
    assert categorical.check_violations(payload, result) == {}
    assert list(result.columns) == ["scoring_id"]
    assert numeric.check_violations(payload.assign(x=np.nan), result) == {}


@pytest.mark.parametrize("kind, column, values", [
    (NumericDistributionConstraint, "x", [50.0, 999.0, 50.5]),
    (CategoricalDistributionConstraint, "c", ["a", "zz", "b"]),
])
def test_repeated_index_marks_exactly_the_violating_rows(kind, column, values, training):
    constraint = kind()
    constraint.learn_constraints(DataColumn(column, training[column]), training)
    payload = pd.DataFrame({column: values, "scoring_id": [1, 2, 3]}, index=[5, 5, 6])
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    info = constraint.check_violations(payload, result)
    assert list(info) == [constraint.id]
    assert result[constraint.id].fillna(0).tolist() == [0, 1, 0]


@pytest.mark.parametrize("kind", [NumericDistributionConstraint, CategoricalDistributionConstraint])
@pytest.mark.parametrize("document", [
    {"id": "i", "kind": "single_column", "columns": ["v"], "content": {}},
    {"id": "i", "kind": "single_column", "columns": ["v"]},
    {"id": "i", "kind": "single_column", "columns": [], "content": {}},
])
def test_a_document_that_learned_nothing_finds_no_violation(kind, document):
    constraint = kind()
    constraint.from_json(document)
    assert constraint.constraint_learned
    payload = pd.DataFrame({"v": ["text", 1e9], "scoring_id": [1, 2]})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert constraint.check_violations(payload, result) == {}
    assert list(result.columns) == ["scoring_id"]


def test_numeric_check_of_values_that_are_not_numbers(numeric):
    payload = pd.DataFrame({"x": ["50", "high", 51.0], "scoring_id": [1, 2, 3]})
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    assert numeric.check_violations(payload, result)
    assert result[numeric.id].fillna(0).tolist() == [0, 1, 0]


def test_categorical_sort_failure_keeps_columns_and_content():
    constraint = CategoricalDistributionConstraint()
    counts = pd.Series([1, 2], index=["a", 1])
    column = DataColumn("m")
    column.value_counts = counts
    with pytest.raises(TypeError):
        constraint.learn_constraints(column, None)
    assert constraint.columns == ["m"] and constraint.content == {} and not constraint.constraint_learned


def test_python_subclass_and_pickle_of_a_learned_kind(numeric):
    import pickle
    import subprocess
    import sys

    class Counting(NumericDistributionConstraint):
        def __init__(self):
            super().__init__()
            self.calls = 0

        def _check_violations(self, payload, result_df):
            self.calls += 1
            return super()._check_violations(payload, result_df)

    counting = Counting()
    counting.from_json(numeric.to_json())
    payload = pd.DataFrame({"x": [1e6], "scoring_id": [1]})
    assert counting.check_violations(payload, pd.DataFrame({"scoring_id": [1]})) and counting.calls == 1

    code = ("import pickle, sys, pandas as pd; c = pickle.loads(sys.stdin.buffer.read()); "
            "r = pd.DataFrame({'scoring_id': [1]}); "
            "print(list(c.check_violations(pd.DataFrame({'x': [1e6], 'scoring_id': [1]}), r))[0] == c.id)")
    out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(numeric), capture_output=True, check=True)
    assert out.stdout.strip() == b"True"
