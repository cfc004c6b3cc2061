"""Categorical-numeric distribution constraint."""
import json

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.pallix import CategoricalNumericDistributionConstraint


def learn(frame, source="c", target="v"):
    constraint = CategoricalNumericDistributionConstraint()
    constraint.learn_constraints(DataColumn(source, frame[source]), DataColumn(target, frame[target]), frame)
    return constraint


def shuffled(values, seed=1):
    values = np.asarray(values, dtype=object)
    np.random.default_rng(seed).shuffle(values)
    return values


@pytest.fixture(scope="module")
def training():
    rng = np.random.default_rng(3)
    n = 1000
    categories = shuffled([7] * 600 + [8] * 380 + [9] * 20)
    centre = {7: 10.0, 8: 100.0, 9: 1000.0}
    values = [rng.normal(centre[c], 1.0) for c in categories]
    return pd.DataFrame({"c": categories.astype(np.int64), "v": values})


def test_learning_keeps_categories_with_two_percent_of_rows(training):
    constraint = learn(training)
    assert constraint.name is ConstraintName.CAT_NUM_DISTRIBUTION_CONSTRAINT
    assert constraint.kind is ConstraintKind.TWO_COLUMN
    assert constraint.columns == ["c", "v"] and constraint.constraint_learned
    assert list(constraint.content) == ["source_column", "target_column", "distribution"]
    assert set(constraint.content["distribution"]) == {7, 8, 9}  # 20 of 1,000 rows is enough
    bigger = pd.concat([training, pd.DataFrame({"c": [7] * 10, "v": [10.0] * 10})], ignore_index=True)
    assert set(learn(bigger).content["distribution"]) == {7, 8}  # 20 of 1,010 is not


def test_learning_that_finds_nothing():
    new = CategoricalNumericDistributionConstraint()
    assert new.to_json()["columns"] == [None, None] and new.to_json()["content"] == {}
    frame = pd.DataFrame({"c": ["a", "a", "b"], "v": [np.nan, np.nan, np.nan]})
    constraint = learn(frame)
    assert constraint.content == {"source_column": "c", "target_column": "v", "distribution": {}}
    assert not constraint.constraint_learned
    empty = learn(frame.iloc[:0])
    assert empty.content["distribution"] == {} and not empty.constraint_learned


def test_check_marks_outliers_of_their_category(training):
    constraint = learn(training)
    payload = pd.DataFrame({
        "c": [7, 8, 7, 9, 5, 8],
        "v": [10.5, 10.5, 1000.0, 1000.2, 1e6, np.nan],
        "scoring_id": ["a", "b", "c", "d", "e", "f"],
    })
    result = pd.DataFrame({"scoring_id": ["a", "b", "c", "d", "e", "f", "b"]})
    info = constraint.check_violations(payload, result)
    assert info == {constraint.id: {
        "name": "catnum_distribution_constraint", "code": "KVXDD9004E", "parameters": ["c", "v"],
        "columns": ["c", "v"],
        "message": "For the c feature the value of v feature falls outside of the training data distribution."}}
    assert result[constraint.id].fillna(0).tolist() == [0, 1, 1, 0, 0, 0, 1]

    quiet = pd.DataFrame({"c": [7, 5], "v": [10.0, 1e9], "scoring_id": [1, 2]})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert constraint.check_violations(quiet, result) == {} and list(result.columns) == ["scoring_id"]


@pytest.mark.parametrize("dtype, values, marked", [
    ("int64", [7, 8, 5], [1, 0, 0]),
    ("float64", [7.0, 8.0, 7.5], [1, 0, 0]),
    ("object", ["7", "8", 7], [1, 0, 0]),
    ("Int64", [7, 8, 9], [1, 0, 0]),
    ("category", [7, 8, 9], [1, 0, 0]),
])
def test_keys_that_became_text_against_source_column_types(training, dtype, values, marked):
    constraint = learn(training)
    loaded = CategoricalNumericDistributionConstraint()
    loaded.from_json(json.loads(json.dumps(constraint.to_json())))
    assert set(loaded.content["distribution"]) == {"7", "8", "9"}
    payload = pd.DataFrame({"c": pd.Series(values, dtype=dtype), "v": [1000.0, 100.0, 1000.0],
                            "scoring_id": [1, 2, 3]})
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    assert bool(loaded.check_violations(payload, result)) == any(marked)
    assert result[loaded.id].fillna(0).tolist() == marked


def test_fractional_key_matches_no_integer_row(training):
    real = training.assign(c=training["c"].astype(float) + 0.5)  # categories 7.5, 8.5, 9.5
    constraint = learn(real)
    assert set(constraint.content["distribution"]) == {7.5, 8.5, 9.5}
    payload = pd.DataFrame({"c": [7, 7], "v": [10.0, 1e6], "scoring_id": [1, 2]})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert constraint.check_violations(payload, result) == {}
    stored_as_text = CategoricalNumericDistributionConstraint()
    stored_as_text.from_json(json.loads(json.dumps(constraint.to_json())))
    assert stored_as_text.check_violations(payload, result) == {}
    assert list(result.columns) == ["scoring_id"]


def test_integral_real_key_against_integer_column(training):
    constraint = learn(training.assign(c=training["c"].astype(float)))  # 7.0 -> "7.0" after JSON
    loaded = CategoricalNumericDistributionConstraint()
    loaded.from_json(json.loads(json.dumps(constraint.to_json())))
    payload = pd.DataFrame({"c": [7, 8], "v": [1000.0, 100.0], "scoring_id": [1, 2]})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert loaded.check_violations(payload, result)
    assert result[loaded.id].fillna(0).tolist() == [1, 0]


def test_word_key_against_integer_column_fails_as_int_does():
    constraint = CategoricalNumericDistributionConstraint()
    constraint.from_json({"id": "i", "kind": "two_column", "columns": ["c", "v"],
                          "content": {"source_column": "c", "target_column": "v",
                                      "distribution": {"seven": {"lower": 0, "upper": 1}}}})
    with pytest.raises(ValueError, match="invalid literal for int"):
        constraint.check_violations(pd.DataFrame({"c": [7], "v": [5.0], "scoring_id": [1]}),
                                    pd.DataFrame({"scoring_id": [1]}))


def test_repeated_index_marks_exactly_the_violating_rows(training):
    constraint = learn(training)
    payload = pd.DataFrame({"c": [7, 7, 8], "v": [10.0, 999.0, 100.0], "scoring_id": [1, 2, 3]}, index=[0, 0, 1])
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    assert constraint.check_violations(payload, result)
    assert result[constraint.id].fillna(0).tolist() == [0, 1, 0]


def test_documents_and_loaded_columns(training):
    constraint = learn(training)
    document = json.loads(json.dumps(constraint.to_json()))
    loaded = CategoricalNumericDistributionConstraint()
    loaded.from_json(document, {"ignored": True})
    assert loaded.to_json() == document
    document["columns"] = ["x", "y"]
    loaded.from_json(document)
    assert loaded.columns == ["x", "y"] and loaded.to_json()["columns"] == ["c", "v"]


@pytest.mark.parametrize("document", [
    {"id": "i", "kind": "two_column", "columns": ["c", "v"], "content": {}},
    {"id": "i", "kind": "two_column", "columns": ["c", "v"]},
])
def test_a_document_that_learned_nothing_finds_no_violation(document):
    constraint = CategoricalNumericDistributionConstraint()
    constraint.from_json(document)
    payload = pd.DataFrame({"c": [1], "v": [2.0], "scoring_id": [1]})
    assert constraint.check_violations(payload, pd.DataFrame({"scoring_id": [1]})) == {}


def test_float32_source_column_compares_at_its_precision(training):
    constraint = learn(training.assign(c=training["c"] / 10.0))  # categories 0.7, 0.8, 0.9
    payload = pd.DataFrame({"c": np.array([0.7, 0.8], dtype=np.float32), "v": [1000.0, 100.0],
                            "scoring_id": [1, 2]})
    assert (payload["c"] == 0.7).tolist() == [True, False]  # how pandas compares them
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert constraint.check_violations(payload, result)
    assert result[constraint.id].fillna(0).tolist() == [1, 0]


@pytest.mark.parametrize("dtype", ["float64", "Float64", "int64"])
def test_categories_described_together_as_one_by_one(dtype, monkeypatch):
    """The categories described in one call (each category's float64 values
    read from the column's array, fitted on the fitter's threads or in the
    caller's) learn what the per-category calls learn, missing values,
    repeats and -0.0 included; so does a statistics function the caller rebound."""
    from service.core.constraints import pallix, util

    rng = np.random.default_rng(5)
    n = 900
    values = np.concatenate([rng.lognormal(2.0, 1.0, 300), rng.normal(0.0, 1.0, 300), np.full(300, 4.0)])
    values[::7] = -0.0
    frame = pd.DataFrame({"c": shuffled(["a"] * 300 + ["b"] * 300 + ["c"] * 300, seed=2),
                          "v": np.round(values) if dtype == "int64" else values})
    frame["v"] = frame["v"].astype(dtype)
    if dtype != "int64":
        frame.loc[frame.index[::11], "v"] = None
    together = learn(frame).content["distribution"]
    monkeypatch.setattr(util, "FIT_THREADS", 1)
    assert learn(frame).content["distribution"] == together
    calls = []
    monkeypatch.setattr(pallix, "remove_outliers", lambda v, p: calls.append(len(v)) or util.remove_outliers(v, p))
    assert learn(frame).content["distribution"] == together and len(calls) == 3
