"""Rare combinations of two categorical columns."""
import contextlib
import json
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from service.core.constraints import lumbra
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.lumbra import CatCatDistributionConstraint


def learn(frame, source="s", target="t"):
    constraint = CatCatDistributionConstraint()
    constraint.learn_constraints(DataColumn(source, frame[source]), DataColumn(target, frame[target]), frame)
    return constraint


def frame_200(together):
    """200 rows: source a 60 times, target x 100 times, `together` rows with both."""
    source = ["a"] * 60 + ["b"] * 140
    target = ["x"] * together + ["y"] * (60 - together) + ["x"] * (100 - together) + ["y"] * (40 + together)
    return pd.DataFrame({"s": source, "t": target})


@pytest.mark.parametrize("together, rare", [(0, True), (2, True), (3, False)])
def test_expected_count_three_below_upper_bound_four(together, rare):
    constraint = learn(frame_200(together))
    assert constraint.columns == ["s", "t"] and (constraint.src_col_name, constraint.trgt_col_name) == ("s", "t")
    if rare:
        assert constraint.rare_combinations == [{"source_value": "a", "target_values": ["x"]}]
        assert constraint.content == {"source_column": "s", "target_column": "t",
                                      "rare_combinations": [{"source_value": "a", "target_values": ["x"]}]}
        assert constraint.constraint_learned
    else:
        assert constraint.rare_combinations == [] and constraint.content == {}
        assert not constraint.constraint_learned


@pytest.mark.parametrize("copy_on_write", ["warn", True])
def test_learning_under_copy_on_write_warns_of_no_chained_assignment(copy_on_write):
    # The frame learning builds is its own: pandas must not take its column
    # assignment for one made through a temporary. pandas 3 always copies on
    # write and deprecates the option.
    pandas_2 = int(pd.__version__.split(".")[0]) < 3
    with pd.option_context("mode.copy_on_write", copy_on_write) if pandas_2 else contextlib.nullcontext(), \
            warnings.catch_warnings():
        warnings.simplefilter("error")
        constraint = learn(frame_200(2))
    assert constraint.rare_combinations


def test_fewer_than_200_rows_learn_nothing():
    constraint = learn(frame_200(0).iloc[:199])
    assert constraint.rare_combinations == [] and constraint.content == {} and not constraint.constraint_learned
    new = CatCatDistributionConstraint()
    assert (new.src_col_name, new.trgt_col_name, dict(new.rare_combinations)) == (None, None, {})
    assert new.name is ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT and new.kind is ConstraintKind.TWO_COLUMN


def test_expected_joint_counts_in_floating_point_order():
    constraint = CatCatDistributionConstraint()
    expected = constraint._CatCatDistributionConstraint__get_expected_joint_counts({"a": 250}, {"x": 45}, 375)
    assert expected == {"a": {"x": 2}}
    support = constraint._CatCatDistributionConstraint__get_support({"a": 1, "b": 3}, 4)
    assert support == {"a": 0.25, "b": 0.75}
    lift = constraint._CatCatDistributionConstraint__get_lift({"a": 0.5}, {"x": 0.5, "y": 0.25})
    assert lift == {"a": {"x": 0.25, "y": 0.125}}


def test_module_constant_is_read_on_use():
    constraint = CatCatDistributionConstraint()
    assert lumbra.CATEGORY_PROPORTION_THRESHOLD == 0.1
    try:
        lumbra.CATEGORY_PROPORTION_THRESHOLD = 1.0
        assert constraint._CatCatDistributionConstraint__get_expected_joint_counts({"a": 10}, {"x": 10}, 20) == \
            {"a": {"x": 5}}
    finally:
        lumbra.CATEGORY_PROPORTION_THRESHOLD = 0.1


@pytest.mark.parametrize("method, args, message", [
    ("__get_support", ([], 1), "Argument 'category_counts' has incorrect type (expected dict, got list)"),
    ("__get_support", ({}, True), "Argument 'totals_rows' has incorrect type (expected int, got bool)"),
    ("__get_lift", ({}, None), "Argument 'trgt_col_support' has incorrect type (expected dict, got NoneType)"),
    ("__get_expected_joint_counts", ({}, {}, 2.0),
     "Argument 'total_rows' has incorrect type (expected int, got float)"),
    ("from_json", ([],), "Argument 'json_obj' has incorrect type (expected dict, got list)"),
])
def test_exact_argument_types(method, args, message):
    constraint = CatCatDistributionConstraint()
    name = "_CatCatDistributionConstraint" + method if method.startswith("__") else method
    with pytest.raises(TypeError) as caught:
        getattr(constraint, name)(*args)
    assert str(caught.value) == message


def test_records_are_sorted_and_targets_never_seen_together_are_rare():
    # 1,000 rows; upper bound 20. b never has a target value, a only y, c only x and z.
    rows = [("c", "x")] * 300 + [("b", None)] * 200 + [("a", "y")] * 200 + [("c", "z")] * 300
    constraint = learn(pd.DataFrame(rows, columns=["s", "t"]))
    assert constraint.content["rare_combinations"] == [
        {"source_value": "a", "target_values": ["x", "z"]},    # expected 6 each, observed 0
        {"source_value": "b", "target_values": ["x", "y", "z"]},
        {"source_value": "c", "target_values": ["y"]},         # expected 12, observed 0
    ]


@pytest.fixture(scope="module")
def learned():
    return learn(frame_200(0))


def test_check_marks_the_rows_of_stored_pairs(learned):
    payload = pd.DataFrame({"s": ["a", "a", "b", "a", None], "t": ["x", "y", "x", "x", "x"],
                            "scoring_id": [1, 2, 3, 4, 5]})
    result = pd.DataFrame({"scoring_id": [1, 2, 3, 4, 5, 1, 1], "flag": 0})
    result[learned.id] = 0
    info = learned.check_violations(payload, result)
    assert info == {learned.id: {"name": "catcat_distribution_constraint", "code": "KVXDD9001E",
                                 "parameters": ["s", "t"], "columns": ["s", "t"],
                                 "message": "The values of the s and t features rarely occur together."}}
    assert result[learned.id].tolist() == [1, 0, 0, 1, 0, 1, 1]
    quiet = pd.DataFrame({"s": ["b"], "t": ["x"], "scoring_id": [9]})
    fresh = pd.DataFrame({"scoring_id": [9]})
    assert learned.check_violations(quiet, fresh) == {} and list(fresh.columns) == ["scoring_id"]


def test_stored_number_does_not_match_text_and_documents_round_trip():
    frame = frame_200(0)
    frame["s"] = frame["s"].map({"a": 1, "b": 2})
    constraint = learn(frame)
    document = json.loads(json.dumps(constraint.to_json()))
    loaded = CatCatDistributionConstraint()
    loaded.from_json(document)
    assert loaded.to_json() == document and loaded.rare_combinations == [{"source_value": 1, "target_values": ["x"]}]
    payload = pd.DataFrame({"s": ["1", 1.0], "t": ["x", "x"], "scoring_id": [1, 2]}).astype({"s": object})
    result = pd.DataFrame({"scoring_id": [1, 2]})
    assert loaded.check_violations(payload, result)
    assert result[loaded.id].fillna(0).tolist() == [0, 1]


@pytest.mark.parametrize("document", [
    {"id": "i", "kind": "two_column", "columns": ["s", "t"], "content": {}},
    {"id": "i", "kind": "two_column", "columns": ["s", "t"]},
])
def test_a_document_that_learned_nothing_finds_no_violation(document):
    constraint = CatCatDistributionConstraint()
    constraint.from_json(document)
    assert constraint.rare_combinations is None
    payload = pd.DataFrame({"s": ["a"], "t": ["x"], "scoring_id": [1]})
    assert constraint.check_violations(payload, pd.DataFrame({"scoring_id": [1]})) == {}
    assert CatCatDistributionConstraint().check_violations(payload, pd.DataFrame({"scoring_id": [1]})) == {}


def test_misaligned_duplicate_labels_fail_learning():
    frame = frame_200(0)
    frame.index = [0] * 200
    frame.loc[:, "t"] = frame["t"].where(np.arange(200) % 2 == 0)
    with pytest.raises(ValueError):
        learn(frame)


# ---------------------------------------------------------------- counting by group numbers

#: Category pools of every kind a column of categories may hold; None is a missing value.
POOLS = {
    "text": (["a", "b", "c", None], object),
    "zeros": ([0.0, -0.0, 1.5, np.nan], float),
    "ints": ([3, 1, 2], "int64"),
    "bools": ([True, False], bool),
    "mixed numbers": ([1, 2.5, 2.0, np.nan], object),
    "nullable ints": ([3, 1, None], "Int64"),
    "nullable bools": ([True, False, None], "boolean"),
    "strings": (["x", "y", None], "string"),
    "categories": (["p", "q", None, "r"], pd.CategoricalDtype(["r", "q", "p", "unused"])),
    "number categories": ([2.0, -0.0, 0.0, np.nan], "category"),
}


def reference_rare_combinations(frame, source, target):
    """The rare pairs as the frame of the two columns aligned by label and
    pandas' own grouping of it give them."""
    pair = pd.DataFrame({source: frame[source].dropna()})
    pair[target] = frame[target].dropna()
    observed = pair.groupby([source, target], observed=True).size()
    expected = CatCatDistributionConstraint()._CatCatDistributionConstraint__get_expected_joint_counts(
        frame[source].value_counts().sort_index().to_dict(), frame[target].value_counts().sort_index().to_dict(),
        len(frame))
    upper = int(0.02 * len(frame))
    found = []
    for category in pair.groupby(source, observed=True).size().index:
        counts = observed[category].to_dict() if category in observed.index.get_level_values(0) else {}
        rare = sorted(t for t, count in expected[category].items() if 2 < count < upper and counts.get(t, 0) < count)
        if rare:
            found.append({"source_value": category, "target_values": rare})
    return found


@settings(max_examples=60, deadline=None)
@given(st.sampled_from(sorted(POOLS)), st.sampled_from(sorted(POOLS)), st.integers(0, 2 ** 32 - 1),
       st.sampled_from(["range", "shuffled", "text"]))
def test_joint_counts_match_pandas_grouping(source_kind, target_kind, seed, index):
    rng = np.random.default_rng(seed)
    rows = 400
    (source_pool, source_dtype), (target_pool, target_dtype) = POOLS[source_kind], POOLS[target_kind]
    drawn = rng.integers(0, len(source_pool), rows)
    # the target mostly follows the source, so that some pairs are rare
    follows = (drawn + (rng.random(rows) < 0.1)) % len(target_pool)
    frame = pd.DataFrame({
        "s": pd.Series([source_pool[k] for k in drawn], dtype=source_dtype),
        "t": pd.Series([target_pool[k] for k in follows], dtype=target_dtype),
    })
    if index == "shuffled":
        frame.index = rng.permutation(rows) * 3
    elif index == "text":
        frame.index = [f"r{k}" for k in rng.permutation(rows)]
    constraint = learn(frame)
    expected = reference_rare_combinations(frame, "s", "t")
    # the same values of the same types (repr tells -0.0 from 0.0 and NumPy scalars from Python's)
    assert repr(constraint.rare_combinations) == repr(expected)
    assert constraint.constraint_learned == bool(expected)


def test_memo_of_another_frame_is_not_read():
    """A column's memo serves the frame it was made for, and no other."""
    first, second = frame_200(0), frame_200(3)
    source, target = DataColumn("s", first["s"]), DataColumn("t", first["t"])
    for column in (source, target):
        column._frame_memo = (first, {})
    constraint = CatCatDistributionConstraint()
    constraint.learn_constraints(source, target, first)
    assert constraint.constraint_learned and source._frame_memo[1]
    # the same column objects and counts over another frame of the same names
    again = CatCatDistributionConstraint()
    again.learn_constraints(source, target, second)
    assert not again.constraint_learned and again.rare_combinations == []
