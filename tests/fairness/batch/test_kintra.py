"""Group counts and distribution rows of correlated attributes (kintra)."""
import itertools
import logging

import pytest
from memory import assert_memory_flat

from tovik_merla_utils.fairness.batch.utils.indirect_bias import kintra
from tovik_merla_utils.fairness.batch.utils.indirect_bias.kintra import CorrelatedAttrDistributionUtils as U

RELATIONSHIP = [  # value, rows, favourable rows
    ("Not-in-family", 30, 8),
    ("Unmarried", 13, 4),
    ("Own-child", 18, 5),
    ("Wife", 12, 2),
    ("Other-relative", 1, 0),
]
MARITAL = ["Never-married", "Divorced", "Separated", "Widowed", "Married-civ-spouse"]


@pytest.fixture(scope="module")
def female(spark):
    """The 74 rows of the group "Female", 19 of them favourable."""
    rows = []
    for value, n, fav in RELATIONSHIP:
        rows += [(value, i < fav) for i in range(n)]
    fav_seen = unfav_seen = 0
    data = []
    for rel, fav in rows:
        if fav:
            marital = "Never-married" if fav_seen < 12 else MARITAL[1 + fav_seen % 4]
            fav_seen += 1
        else:
            marital = "Never-married" if unfav_seen < 30 else MARITAL[1 + unfav_seen % 4]
            unfav_seen += 1
        data.append((rel, marital, fav))
    group = spark.createDataFrame(data, "relationship string, Marital string, fav boolean").cache()
    yield group, group.filter("fav")
    group.unpersist()


def details(feature, values):
    return {"feature": feature, "values": [{"feature_value": v, "relative_weight": 0.1} for v in values]}


@pytest.fixture
def clock(monkeypatch):
    """DateUtil of kintra reading 1000 ms, then 2234 ms, call after call."""
    readings = itertools.cycle([1000, 2234])

    class Clock:
        @staticmethod
        def current_milli_time():
            return next(readings)

    monkeypatch.setattr(kintra, "DateUtil", Clock)


class TestCategoricalCounts:
    def test_stored_values_counted_in_stored_order(self, female):
        group, fav = female
        out = U._get_group_counts_for_cat_correlated_attr(
            details("relationship", [v for v, _, _ in RELATIONSHIP]), group, fav, 74, 19
        )
        assert out == [
            {"feature_value": v, "fav_count": f, "total_count": n, "row_percent": p}
            for (v, n, f), p in zip(RELATIONSHIP, [40.54, 17.57, 24.32, 16.22, 1.35])
        ]
        assert [list(r) for r in out] == [["feature_value", "fav_count", "total_count", "row_percent"]] * 5
        assert all(type(r["total_count"]) is int and type(r["fav_count"]) is int for r in out)

    def test_unstored_and_absent_values_and_duplicates(self, female):
        group, fav = female
        out = U._get_group_counts_for_cat_correlated_attr(
            details("relationship", ["Husband", "Wife", "Wife"]), group, fav, 74, 19
        )
        record = {"feature_value": "Wife", "fav_count": 2, "total_count": 12, "row_percent": 16.22}
        assert out == [record, record]

    def test_favourable_frame_not_read_when_count_is_zero(self, spark, female):
        group, _ = female
        unreadable = spark.createDataFrame([(1,)], "other int")  # grouping it by the attribute would fail
        out = U._get_group_counts_for_cat_correlated_attr(details("relationship", ["Wife"]), group, unreadable, 74, 0)
        assert out == [{"feature_value": "Wife", "fav_count": 0, "total_count": 12, "row_percent": 16.22}]

    @pytest.mark.parametrize(
        "group_count,expected",
        [(3, {"a": 33.33, "b": 66.67}), (8, {"a": 12.5}), (32, {"a": 3.12, "c": 9.38}), (0, {"a": 0}), (-1, {"a": 0})],
    )
    def test_row_percent_rounding(self, spark, group_count, expected):
        frame = spark.createDataFrame([("a",), ("b",), ("b",), ("c",), ("c",), ("c",)], "v string")
        out = U._get_group_counts_for_cat_correlated_attr(details("v", list(expected)), frame, frame, group_count, 0)
        assert {r["feature_value"]: r["row_percent"] for r in out} == expected
        if group_count <= 0:
            assert type(out[0]["row_percent"]) is int

    def test_null_and_boolean_values_and_an_attribute_named_count(self, spark):
        frame = spark.createDataFrame(
            [(True, "x"), (True, None), (False, None), (None, "x")], "flag boolean, count string"
        )
        out = U._get_group_counts_for_cat_correlated_attr(details("flag", [None, True, "True"]), frame, frame, 4, 4)
        assert [(r["feature_value"], r["total_count"], r["fav_count"]) for r in out] == [(None, 1, 1), (True, 2, 2)]
        out = U._get_group_counts_for_cat_correlated_attr(details("count", [None, "x"]), frame, frame, 4, 0)
        assert [(r["feature_value"], r["total_count"]) for r in out] == [(None, 2), ("x", 2)]

    def test_malformed_details(self, spark, female):
        group, fav = female
        with pytest.raises(TypeError, match="not iterable"):
            U._get_group_counts_for_cat_correlated_attr({"feature": "relationship"}, group, fav, 74, 19)
        with pytest.raises(KeyError):
            U._get_group_counts_for_cat_correlated_attr({"feature": "x", "values": [{}]}, group, fav, 74, 19)
        with pytest.raises(TypeError, match="unhashable type: 'list'"):
            U._get_group_counts_for_cat_correlated_attr(details("relationship", [[1, 2]]), group, fav, 74, 19)


class TestNumericalCounts:
    def test_bins_count_from_their_lower_bound_to_the_next(self, spark):
        values = [20000, 30000, 58443, 60000, 104272, 18000, None]
        group = spark.createDataFrame([(v,) for v in values], "fnlwgt int")
        fav = group.filter("fnlwgt in (30000, 60000, 18000)")
        bins = [[58447, 104272], [18827, 58441]]
        d = details("fnlwgt", bins)
        out = U._get_group_counts_for_num_correlated_attr(d, group, fav, 7, 3)
        assert out == [  # 104272, the top bin's own maximum, counts for it; 18000 and null for none
            {"feature_value": [58447, 104272], "fav_count": 1, "total_count": 2, "row_percent": 28.57},
            {"feature_value": [18827, 58441], "fav_count": 1, "total_count": 3, "row_percent": 42.86},
        ]
        assert out[0]["feature_value"] is d["values"][0]["feature_value"]  # the stored pair itself

    @pytest.mark.parametrize(
        "bins,values,expected",
        [
            ([[1, 4], [10, 10]], [1.0, 3.5, 9.9, 10.0, 10.0, 10.2], {(1, 4): 3, (10, 10): 2}),
            ([[5, 5]], [5.0, 5.0, 4.9, 5.1], {(5, 5): 2}),
            ([[0.5, 1.5], [2.5, 3.5]], [0.5, 1.0, 2.0, 3.0, 3.5, 3.5000001, float("nan")], {(0.5, 1.5): 3, (2.5, 3.5): 2}),
        ],
    )
    def test_range_end_and_float_bounds(self, spark, bins, values, expected):
        group = spark.createDataFrame([(v,) for v in values], "x double")
        out = U._get_group_counts_for_num_correlated_attr(details("x", bins), group, group, 100, 0)
        assert {tuple(r["feature_value"]): r["total_count"] for r in out} == expected
        assert all(r["fav_count"] == 0 for r in out)

    def test_zero_group_count_and_unread_favourable_frame(self, spark):
        group = spark.createDataFrame([(318082,), (318090,)], "w bigint")
        unreadable = spark.createDataFrame([(1,)], "other int")
        out = U._get_group_counts_for_num_correlated_attr(details("w", [[318082, 1484705]]), group, unreadable, 0, 0)
        assert out == [{"feature_value": [318082, 1484705], "fav_count": 0, "total_count": 2, "row_percent": 0}]

    def test_no_stored_bins_needs_no_frame(self):
        assert U._get_group_counts_for_num_correlated_attr(details("x", []), None, None, 1, 1) == []

    def test_malformed_details(self, spark):
        group = spark.createDataFrame([(1.0,)], "x double")
        with pytest.raises(IndexError):
            U._get_group_counts_for_num_correlated_attr(details("x", [[1]]), group, group, 1, 0)
        with pytest.raises(TypeError, match="not iterable"):
            U._get_group_counts_for_num_correlated_attr({"feature": "x"}, group, group, 1, 0)
        with pytest.raises(Exception, match="(?i)split"):  # equal lower bounds: Spark rejects the splits
            U._get_group_counts_for_num_correlated_attr(details("x", [[1, 2], [1, 3]]), group, group, 1, 0)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: U._get_group_counts_for_cat_correlated_attr([], None, None, 1, 1), "'correlated_attr_details'.*got list"),
        (lambda: U._get_group_counts_for_num_correlated_attr({}, None, None, True, 1), "'group_count'.*got bool"),
        (lambda: U._get_group_counts_for_num_correlated_attr({}, None, None, 1, 1.0), "'group_fav_count'.*got float"),
        (lambda: U.get_correlated_attr_group_counts("g", (), None, None, 1, 1), "'group_correlations'.*got tuple"),
        (lambda: U.get_correlated_attr_dist_values(None, "g", {}, "monitored"), "'protected_attr'.*got NoneType"),
        (lambda: U.get_correlated_attr_dist_values("sex", "g", [], "monitored"), "'correlated_attr_counts'.*got list"),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError, match=r"Argument " + message):
        call()


class TestGroupCounts:
    def test_female_group_counts_rows_and_logs(self, female, clock, caplog):
        group, fav = female
        correlations = [
            details("relationship", [v for v, _, _ in RELATIONSHIP]),
            details("Marital", MARITAL),
        ]
        with caplog.at_level(logging.INFO, logger=kintra.__name__):
            counts = U.get_correlated_attr_group_counts("Female", correlations, group, fav, 74, 19)
        assert list(counts) == ["relationship", "Marital"]
        assert len(counts["relationship"]) == 5 and len(counts["Marital"]) == 5
        assert counts["relationship"][0] == {
            "feature_value": "Not-in-family", "fav_count": 8, "total_count": 30, "row_percent": 40.54}
        assert counts["Marital"][0] == {
            "feature_value": "Never-married", "fav_count": 12, "total_count": 42, "row_percent": 56.76}
        assert [r.getMessage() for r in caplog.records if r.name == kintra.__name__] == [
            "Calculating correlated attributes group counts for the protected attribute group Female",
            "Time taken to calculate correlated attributes group counts for the protected attribute group Female "
            "is 1.234 seconds.",
        ]

        rows = U.get_correlated_attr_dist_values("sex", "Female", counts, "monitored")
        assert len(rows) == 10
        assert rows[0] == ["sex", "Female", "relationship", "Not-in-family", 8, 22, 40.54, "monitored"]
        assert rows[5] == ["sex", "Female", "Marital", "Never-married", 12, 30, 56.76, "monitored"]

    def test_column_types_choose_the_counting(self, spark):
        frame = spark.createDataFrame(
            [("a", True, 1, 2.5), ("b", False, 7, 8.0)], "s string, b boolean, i int, d double"
        )
        correlations = [
            details("s", ["a"]), details("b", [False]), details("i", [[1, 5]]), details("d", [[2.5, 9.0]]),
            details("s", ["b"]),
        ]
        counts = U.get_correlated_attr_group_counts([18, 25], correlations, frame, frame, 2, 0)
        assert list(counts) == ["s", "b", "i", "d"]  # "s" again: first position, second list
        assert [r["feature_value"] for r in counts["s"]] == ["b"]
        assert counts["b"][0]["feature_value"] is False
        assert counts["i"][0]["total_count"] == 1 and counts["d"][0]["total_count"] == 2

    def test_empty_correlations_and_absent_attribute(self, spark, clock, caplog):
        frame = spark.createDataFrame([("a",)], "s string")
        with caplog.at_level(logging.INFO, logger=kintra.__name__):
            assert U.get_correlated_attr_group_counts([18, 25], [], frame, frame, 1, 0) == {}
        assert [r.getMessage() for r in caplog.records][-1].endswith("group [18, 25] is 1.234 seconds.")
        # an attribute the frame lacks has no column type and goes to the numerical counts, which fail on it
        with pytest.raises(Exception, match="missing"):
            U.get_correlated_attr_group_counts("g", [details("missing", [[1, 2]])], frame, frame, 1, 0)


class TestDistributionRows:
    def test_rows_share_their_elements(self):
        group = [18, 25]
        pair = [1, 4]
        counts = {"age": [{"feature_value": pair, "fav_count": 5, "total_count": 3, "row_percent": 1.5}], "x": []}
        (row,) = U.get_correlated_attr_dist_values("age_group", group, counts, "reference")
        assert row == ["age_group", [18, 25], "age", [1, 4], 5, -2, 1.5, "reference"]
        assert row[1] is group and row[3] is pair

    def test_missing_keys(self):
        assert U.get_correlated_attr_dist_values("p", "g", {"a": [{"fav_count": 1, "total_count": 2}]}, "t") == [
            ["p", "g", "a", None, 1, 1, None, "t"]]
        with pytest.raises(TypeError):
            U.get_correlated_attr_dist_values("p", "g", {"a": [{"fav_count": 1}]}, "t")
        assert U.get_correlated_attr_dist_values("p", "g", {}, "t") == []


def test_module_shape():
    assert U.__module__ == kintra.__name__ and U.__qualname__ == "CorrelatedAttrDistributionUtils"
    assert U.__doc__ == "\n    Class for correlation attributes distribution utilities\n    "
    assert kintra.logger.name == "tovik_merla_utils.fairness.batch.utils.indirect_bias.kintra"
    import inspect

    assert list(inspect.signature(U.get_correlated_attr_dist_values).parameters) == [
        "protected_attr", "protected_attr_group", "correlated_attr_counts", "protected_attr_group_type"]
    assert str(inspect.signature(U.get_correlated_attr_group_counts)) == (
        "(group_val, group_correlations: 'list', group_df, group_fav_df, group_count: 'int', group_fav_count: 'int')")
    assert str(inspect.signature(U._get_group_counts_for_num_correlated_attr)) == (
        "(correlated_attr_details: 'dict', group_df, group_fav_df, group_count: 'int', group_fav_count: 'int')")
    for name in ("Bucketizer", "F", "logging", "DateUtil", "get"):
        assert hasattr(kintra, name)


def test_repeated_calls_keep_memory_flat():
    counts = {"a": [{"feature_value": [1, 2], "fav_count": 1, "total_count": 3, "row_percent": 5.0}] * 5}
    failing = [
        lambda: U.get_correlated_attr_dist_values("p", "g", {"a": [{}]}, "t"),
        lambda: U._get_group_counts_for_num_correlated_attr({}, None, None, 1, None),
    ]

    def run(n):
        for _ in range(n):
            U.get_correlated_attr_dist_values("p", "g", counts, "t")
            for call in failing:
                try:
                    call()
                except TypeError:
                    pass

    assert_memory_flat(lambda: run(100), rounds=100, budget=32 * 1024, warm_up=5)
