import numpy as np
import pandas as pd
import pytest

from tovik_merla_utils.drift.batch.util.constants import ConstraintKind, ConstraintName
from tovik_merla_utils.drift.batch.util.constraint_utils import (
    check_user_override,
    get_constraint_id,
    get_limits_with_buffer,
    get_max_bins_for_column,
    get_primitive_value,
    get_processed_key,
    get_tail_thresholds,
)


@pytest.mark.parametrize(
    "value,expected,kind",
    [(np.int64(3), 3, int), (np.float32(0.5), 0.5, float), (7, 7, int), (2.5, 2.5, float), (np.bool_(True), True, bool)],
)
def test_primitive_value(value, expected, kind):
    out = get_primitive_value(value)
    assert out == expected and type(out) is kind


def test_processed_key_matches_pandas_text():
    values = [3, 3.0, "a", np.int64(4), 0.1 + 0.2, True]
    assert [get_processed_key(v) for v in values] == list(pd.Series(values, dtype=object).astype(str))


def test_tail_thresholds_are_summary_statistics(spark):
    names = get_tail_thresholds(0.01)
    assert names == ["1%", "99%"] and get_tail_thresholds(0.01) == names
    assert get_tail_thresholds(0.025) == ["2.5%", "97.5%"]
    summary = spark.createDataFrame([(float(i),) for i in range(101)], ["x"]).summary(*names).toPandas()
    assert list(summary["summary"]) == names
    assert [float(v) for v in summary["x"]] == [1.0, 99.0]


def test_constraint_ids_are_deterministic_and_distinct():
    a = get_constraint_id(constraint_name=ConstraintName.ULVANE, columns=["ab", "c"])
    assert a == get_constraint_id(constraint_name=ConstraintName.ULVANE, columns=["ab", "c"])
    others = {
        get_constraint_id(constraint_name=ConstraintName.ULVANE, columns=["a", "bc"]),
        get_constraint_id(constraint_name=ConstraintName.ULVANE, columns=["c", "ab"]),
        get_constraint_id(constraint_name=ConstraintName.ORRENTO, columns=["ab", "c"]),
    }
    assert a not in others and len(others) == 3


def test_user_overrides():
    single = ConstraintKind.SINGLE_COLUMN.value
    overrides = [
        {"constraint_kind": "single_column", "columns": ["age"], "learn_range_constraint": False},
        {"constraint_kind": "two_column", "columns": ["a", "b"], "learn_distribution_constraint": False},
    ]
    assert check_user_override(column_names=["age"], constraint_kind=single, user_overrides=overrides) == (True, False)
    assert check_user_override(column_names=["x"], constraint_kind=single, user_overrides=overrides) == (True, True)
    assert check_user_override(column_names=["a", "b"], constraint_kind="two_column", user_overrides=overrides) == (False, True)
    assert check_user_override(column_names=["b", "a"], constraint_kind="two_column", user_overrides=overrides) == (True, True)
    assert check_user_override(column_names=["age"], constraint_kind=single, user_overrides=[]) == (True, True)


def test_limits_and_max_bins():
    assert get_limits_with_buffer(0, 10) == (-0.5, 10.5)
    assert get_limits_with_buffer(3, 3) == (3, 3)
    assert type(get_max_bins_for_column("x", {"x": 1000}, 1.0)) is int
    assert get_max_bins_for_column("x", {"x": 1000}, 1.0) == 1000
    assert get_max_bins_for_column("x", {"x": 30}, 0.25) == 250
    assert get_max_bins_for_column("x", {"x": 30}, 0.0) == 10
    assert get_max_bins_for_column("y", {"y": 1000}, {"x": 2.0}) == 1000
    assert get_max_bins_for_column("x", {"x": 1000}, {"x": 0.5}) == 500
