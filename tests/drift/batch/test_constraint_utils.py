import datetime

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


DAY = ["2021-03-01", "1999-01-01", None]  # a training day at midnight, a day never seen, a missing one


def days(convert):
    return [None if d is None else convert(d) for d in DAY]


PAYLOADS = {
    "datetime64": pd.Series(pd.to_datetime(DAY)),
    "datetime64 in UTC": pd.Series(pd.to_datetime(DAY).tz_localize("UTC")),
    "datetime64 in another zone": pd.Series(pd.to_datetime(days(lambda d: d + " 01:00")).tz_localize("Europe/Berlin")),
    "datetime objects": pd.Series(days(datetime.datetime.fromisoformat), dtype=object),
    "date objects": pd.Series(days(datetime.date.fromisoformat), dtype=object),
}
# Keys of documents written before (pandas' text of a timestamp) and now (ISO 8601).
KEYS = {"earlier timestamp": "2021-03-01 00:00:00", "timestamp": "2021-03-01T00:00:00", "date": "2021-03-01"}


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("payload", PAYLOADS)
def test_checks_match_dates_and_timestamps_by_their_iso_text(key, payload):
    from tovik_merla_utils.drift.batch.constraints.lumbra import CatCatDistributionConstraint
    from tovik_merla_utils.drift.batch.constraints.nesbrin import CategoricalNumericRangeConstraint
    from tovik_merla_utils.drift.batch.constraints.ulvane import CategoricalDistributionConstraint

    key = KEYS[key]
    rows = pd.DataFrame({"d": PAYLOADS[payload], "x": [100.0] * 3, "t": ["a"] * 3})
    documents = {
        # the first row's day is a category: not flagged, the unseen day is
        CategoricalDistributionConstraint: ({"frequency_distribution": {key: 5}}, ["d"], [False, True, False]),
        # the first row's day has ranges its x lies outside of: flagged
        CategoricalNumericRangeConstraint: (
            {"source_column": "d", "target_column": "x", "ranges": {key: [{"min": 0, "max": 10, "count": 5}]}},
            ["d", "x"], [True, False, False]),
        # the first row's (day, "a") is a rare combination: flagged
        CatCatDistributionConstraint: (
            {"source_column": "d", "target_column": "t",
             "rare_combinations": [{"source_value": key, "target_values": ["a"]}]}, ["d", "t"], [True, False, False]),
    }
    for cls, (content, columns, expected) in documents.items():
        constraint = cls()
        constraint.from_json({"name": constraint.name.value, "id": "c", "kind": constraint.kind.value,
                              "columns": columns, "content": content})
        result = constraint.check_violations(rows, pd.DataFrame(index=rows.index))
        assert result["c"].tolist() == expected, cls.__name__


def test_dates_and_timestamps_are_keyed_by_their_iso_text():
    values = [datetime.date(2021, 3, 1), pd.Timestamp("2021-03-01"), np.datetime64("2021-03-01T08:30:00"),
              datetime.datetime(2021, 3, 1, 8, 30, tzinfo=datetime.timezone.utc)]
    assert [get_processed_key(v) for v in values] == [
        "2021-03-01", "2021-03-01T00:00:00", "2021-03-01T08:30:00", "2021-03-01T08:30:00+00:00"]
