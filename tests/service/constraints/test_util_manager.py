"""Service drift utilities and the constraint manager."""
import json
import logging

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import util
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.manager import DataConstraintMgr, DataConstraintSet


def test_remove_outliers_uses_tukey_fences():
    values = pd.Series(list(range(1, 21)) + [100.0], index=list("abcdefghijklmnopqrstu"))
    kept = util.remove_outliers(values, np.percentile(values, [25, 50, 75]))
    assert kept.index.tolist() == list("abcdefghijklmnopqrst")
    assert util.remove_outliers(values).index.tolist() == list("abcdefghijklmnopqrst")
    two_clusters = pd.Series([10.0] * 80 + [11.0] * 10 + [500.0] * 10)  # 10 % far away: a mode, kept
    assert len(util.remove_outliers(two_clusters)) == 100
    flat = pd.Series([0, 0, 0, 0, 1])  # no spread: nothing is cut off
    assert util.remove_outliers(flat, [0, 0, 0]).tolist() == [0, 0, 0, 0, 1]


def test_best_distribution_and_outlier_test():
    rng = np.random.default_rng(0)
    normal = util.get_best_distribution(pd.Series(rng.normal(0, 1, 5000)))
    uniform = util.get_best_distribution(pd.Series(rng.uniform(10, 20, 5000)))
    constant = util.get_best_distribution(pd.Series([4, 4, 4]))
    assert normal["name"] == "norm" and uniform["name"] == "uniform" and constant["name"] == "constant"
    json.dumps([normal, uniform, constant])
    assert -4.5 < normal["lower"] < -3.0 and 3.0 < normal["upper"] < 4.5
    assert 9.4 < uniform["lower"] < 10.0 and 20.0 < uniform["upper"] < 20.6
    assert util.get_best_distribution(pd.Series([np.inf, np.nan])) is None
    cases = [(0.5, normal, False), (5.0, normal, True), (21.0, uniform, True), (4, constant, False),
             (4.5, constant, True), ("text", normal, True), (99, None, False), (99, {}, False)]
    for value, description, expected in cases:
        assert util.is_distribution_outlier(value, description) is expected, (value, description)


@pytest.mark.parametrize("value, counts, expected", [
    ("a", {"a": 1}, False),
    ("b", {"a": 1}, True),
    (1, {"1": 3}, False),
    (1, {"1.0": 3}, False),
    (1.0, {"1": 3}, False),
    (np.int64(2), {2: 3}, False),
    (2.5, {"2.5": 1}, False),
    (True, {"true": 1}, False),
    (True, {"1": 1}, True),
    ("1", {1: 1}, True),
    ([1], {1: 1}, True),
    ("z", None, False),
    ("z", {}, False),
])
def test_categorical_outlier(value, counts, expected):
    assert util.is_categorical_outlier(value, counts) is expected


def test_data_column_statistics():
    column = DataColumn("x", pd.Series([3, 1, 1, None]))
    assert column.column_type is ColumnType.NUMERIC_CONTINUOUS  # NaN makes the column float
    assert (column.count, column.missing_count, column.unique_count) == (4, 1, 2)
    assert column.value_counts.to_dict() == {1.0: 2, 3.0: 1} and column.percentiles.tolist() == [1.0, 1.0, 2.0]
    assert DataColumn("c", pd.Series(["a", None])).column_type is ColumnType.CATEGORICAL
    assert DataColumn("b", pd.Series([True, False])).percentiles is None
    assert DataColumn("i", pd.Series([1, 2])).column_type is ColumnType.NUMERIC_DISCRETE


@pytest.fixture(scope="module")
def training():
    rng = np.random.default_rng(11)
    n = 1200
    city = rng.choice(["north", "south", "east", "west"], n, p=[0.35, 0.25, 0.2, 0.2])
    plan = np.where(city == "west", "basic", rng.choice(["basic", "gold", "platinum"], n, p=[0.5, 0.3, 0.2]))
    return pd.DataFrame({
        "age": rng.normal(40, 8, n).round(),
        "spend": np.where(city == "north", rng.normal(500, 50, n), rng.normal(100, 10, n)),
        "city": city,
        "plan": plan,
        "customer": [f"c{i}" for i in range(n)],  # unique per row: skipped as a category
        "code": rng.integers(0, 3, n),            # listed as categorical
    })


def test_manager_learns_every_kind_and_its_document(training):
    result = DataConstraintMgr().learn_constraints(
        training, list(training.columns), ["city", "plan", "code"], False,
        enable_two_col_learner=True, categorical_unique_threshold=0.8, debug=False, user_overrides=[])
    assert result
    names = [(c.name, tuple(c.columns)) for c in result.constraints]
    assert (ConstraintName.TOLLAN, ("age",)) in names and (ConstraintName.ULVANE, ("code",)) in names
    assert (ConstraintName.CAT_NUM_DISTRIBUTION_CONSTRAINT, ("city", "spend")) in names
    assert (ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, ("city", "plan")) in names
    assert not any("customer" in columns for _, columns in names)
    document = json.loads(json.dumps(result.to_json()))
    assert list(document) == ["id", "version", "columns", "constraints", "user_inputs"]
    assert [c["name"] for c in document["columns"]] == list(training.columns)

    loaded = DataConstraintSet().from_json(document)
    assert len(loaded) == len(result)
    payload = training.head(6).copy()
    payload["scoring_id"] = range(6)
    payload.loc[0, "spend"] = 10_000.0
    payload.loc[1, ["city", "plan"]] = ["west", "gold"]
    payload.loc[2, "code"] = 9
    marks = pd.DataFrame({"scoring_id": range(6)})
    records = loaded.check_violations(payload, marks)
    codes = sorted(record["code"] for record in records.values())
    assert {"KVXDD9001E", "KVXDD9002E", "KVXDD9004E", "KVXDD9006E"} <= set(codes)
    flagged = marks.drop(columns="scoring_id").fillna(0).sum(axis=1)
    assert flagged[[0, 1, 2]].gt(0).all()


def test_manager_options(training, capsys):
    frame = training[["age", "city", "plan"]]
    single = DataConstraintMgr().learn_constraints(frame, list(frame.columns), None, True,
                                                   enable_two_col_learner=False, debug=True)
    assert {c.kind for c in single} == {ConstraintKind.SINGLE_COLUMN}
    assert "CategoricalDistributionConstraint on ['city']: learned" in capsys.readouterr().out
    overrides = [{"constraint_kind": "single_column", "columns": ["age"], "learn_distribution_constraint": False},
                 {"constraint_kind": "two_column", "columns": ["city", "age"], "learn_distribution_constraint": False}]
    result = DataConstraintMgr().learn_constraints(frame, list(frame.columns), None, False, user_overrides=overrides)
    assert ("age",) not in [tuple(c.columns) for c in result] and ("city", "age") not in [tuple(c.columns) for c in result]
    assert not DataConstraintMgr().learn_constraints(frame.iloc[:0], list(frame.columns), None, False)
    with pytest.raises(ValueError, match="missing"):
        DataConstraintMgr().learn_constraints(frame, ["nope"], None, False)


def test_manager_warns_of_categorical_columns_that_are_no_features(training, caplog):
    frame = training[["age", "code"]]
    with caplog.at_level(logging.WARNING, logger="service.core.constraints.manager"):
        result = DataConstraintMgr().learn_constraints(frame, ["age"], ["code", "cdoe", "code"], False)
    warned = [r.getMessage() for r in caplog.records if r.name == "service.core.constraints.manager"]
    assert len(warned) == 2 and "'code'" in warned[0] and "'cdoe'" in warned[1]
    assert [tuple(c.columns) for c in result] == [("age",)]


def test_arguments_of_the_wrong_kind_are_refused_by_name(training):
    frame = training[["age", "city"]]
    learn = DataConstraintMgr().learn_constraints
    learned = learn(frame, ["age", "city"], ["city"], False)
    payload = frame.head(3).assign(scoring_id=range(3))
    marks = pd.DataFrame({"scoring_id": range(3)})
    cases = [
        # (call, the argument the error names, a word it holds)
        (lambda: learn(frame, "age", None, False), "feature_columns", r"\['age'\]"),
        (lambda: learn(frame, b"age", None, False), "feature_columns", "bytes"),
        (lambda: learn(frame, 3, None, False), "feature_columns", "int"),
        (lambda: learn(frame, {"age": 1}, None, False), "feature_columns", "dict"),
        (lambda: learn(frame, ["age", "city"], "city", False), "categorical_columns", r"\['city'\]"),
        (lambda: learn(frame.to_numpy(), ["age"], None, False), "training_data", "numpy.ndarray"),
        (lambda: learn(frame["age"], ["age"], None, False), "training_data", "Series"),
        (lambda: learn(frame.to_dict("list"), ["age"], None, False), "training_data", "dict"),
        (lambda: learn(frame, ["age"], None, False, user_overrides={"columns": ["age"]}), "user_overrides", "dict"),
        (lambda: learn(frame, ["age"], None, False, user_overrides=["age"]), "user_overrides", "str"),
        (lambda: learn(frame, ["age"], None, False, user_overrides=[{"constraint_kind": "single_column",
                                                                    "columns": "age"}]), "columns", "str"),
        (lambda: learned.check_violations(payload.to_numpy(), marks), "payload", "numpy.ndarray"),
        (lambda: learned.check_violations(payload, marks["scoring_id"]), "result_df", "Series"),
    ]
    for call, argument, word in cases:
        with pytest.raises(TypeError, match=argument) as raised:
            call()
        assert raised.match(word), (argument, str(raised.value))
    # lists in any iterable form learn as the list does, a generator read once
    reference = [(c.name, tuple(c.columns)) for c in learned]
    for features, categorical in [(("age", "city"), ("city",)), (pd.Index(["age", "city"]), np.array(["city"])),
                                  ((name for name in ["age", "city"]), iter(["city"]))]:
        result = learn(frame, features, categorical, False)
        assert [(c.name, tuple(c.columns)) for c in result] == reference
    assert not learn(frame, ["age"], None, False, user_overrides=({"constraint_kind": "single_column",
                                                                  "columns": ("age",),
                                                                  "learn_distribution_constraint": False},))


def test_families_outliers_and_bounds_stay_near_the_data():
    rng = np.random.default_rng(5)
    n = 3000
    columns = {
        "skewed": rng.lognormal(3.0, 0.8, n),
        "heavy": rng.standard_t(2, n) * 3.0 + 50.0,
        "clipped": np.clip(rng.normal(95.0, 4.0, n), None, 100.0),  # bounded above at 100
        "left_skewed": 400.0 - rng.lognormal(2.0, 1.0, n),
    }
    for name, values in columns.items():
        values = pd.Series(values)
        kept = util.remove_outliers(values, np.percentile(values, [25, 50, 75]))
        assert len(kept) == n, name  # the tails belong to the fitted family: nothing removed
        description = util.get_best_distribution(kept)
        json.dumps(description)
        low, high = values.min(), values.max()
        span = high - low
        assert description["version"] == util.DESCRIPTION_VERSION and description["observed"] == [low, high]
        assert low - 0.05 * span <= description["lower"] < low, name
        assert high < description["upper"] <= high + 0.05 * span, name
        assert not util.distribution_outliers(values, description).any(), name
    assert util.get_best_distribution(pd.Series(columns["skewed"]))["name"] not in ("norm", "uniform", "logistic")
    assert util.get_best_distribution(pd.Series(columns["heavy"]))["name"] == "t"
    clipped = util.get_best_distribution(pd.Series(columns["clipped"]))
    assert clipped["upper"] <= 100.0 + 0.011 * (100.0 - columns["clipped"].min())  # a bounded side stays close


def test_remove_outliers_only_cuts_values_foreign_to_the_family():
    rng = np.random.default_rng(9)
    values = pd.Series(np.append(rng.normal(10.0, 1.0, 500), [60.0, -45.0]))
    kept = util.remove_outliers(values, None)
    assert len(kept) == 500 and kept.max() < 60 and kept.min() > -45
    assert len(util.remove_outliers(values.iloc[:19], None)) == 19  # too few values to judge


@pytest.mark.parametrize("description", [
    {"name": "norm", "parameters": {"loc": 0.0, "scale": 1.0}, "statistic": 0.01, "count": 100,
     "lower": -3.29, "upper": 3.29},
    {"name": "uniform", "parameters": {"loc": 0.0, "scale": 1.0}, "statistic": 0.02, "count": 100,
     "lower": -0.05, "upper": 1.05},
    {"lower": 0, "upper": 1},
    {"lower": None, "upper": 2},
    {"upper": 2 ** 60 + 1},
    {"name": "constant", "parameters": {"value": 4.0}, "lower": 4.0, "upper": 4.0},
    {},
    None,
])
@pytest.mark.parametrize("values", [
    pd.Series([-4.0, -1.0, 0.0, 0.5, 1.0, 1.06, 3.3, 4.0, np.nan, np.inf, -np.inf]),
    pd.Series([-5, 0, 1, 2, 4, 2 ** 60 + 2], dtype="int64"),
    pd.Series([0, 1, 4], dtype="uint8"),
    pd.Series([True, False]),
    pd.Series([0.5, 1.25, 4.0], dtype="float32"),
    pd.Series([0.5, "3", "high", None, [1], 4, True], dtype=object),
    pd.Series([1, 4, 0], dtype="Int64"),
    pd.Series([1, None], dtype="Int64"),
    pd.Series(pd.to_datetime(["2020-01-01"])),
])
def test_whole_column_outlier_test_gives_the_per_value_answers(values, description):
    expected = [util.is_distribution_outlier(value, description) for value in values.astype(object)]
    answers = util.distribution_outliers(values, description)
    assert answers.dtype == bool and answers.tolist() == expected
    array = values.to_numpy()
    expected = [util.is_distribution_outlier(value, description) for value in array]
    assert util.distribution_outliers(array, description).tolist() == expected


def test_stored_first_form_descriptions_check_as_before():
    from service.core.constraints.pallix import CategoricalNumericDistributionConstraint
    from service.core.constraints.tollan import NumericDistributionConstraint

    old = {"name": "norm", "parameters": {"loc": 10.0, "scale": 2.0}, "statistic": 0.02, "count": 500,
           "lower": 3.4, "upper": 16.6}
    numeric = NumericDistributionConstraint()
    numeric.from_json({"id": "n", "kind": "single_column", "columns": ["v"], "content": {"distribution": old}})
    catnum = CategoricalNumericDistributionConstraint()
    catnum.from_json({"id": "c", "kind": "two_column", "columns": ["c", "v"],
                      "content": {"source_column": "c", "target_column": "v", "distribution": {"a": old}}})
    payload = pd.DataFrame({"c": ["a", "a", "b", "a", "a"], "v": [3.3, 3.4, 99.0, 16.6, 16.7],
                            "scoring_id": range(5)})
    result = pd.DataFrame({"scoring_id": range(5)})
    assert numeric.check_violations(payload, result) and catnum.check_violations(payload, result)
    assert result["n"].fillna(0).tolist() == [1, 0, 1, 0, 1]
    assert result["c"].fillna(0).tolist() == [1, 0, 0, 0, 1]


def test_stored_timestamp_keys_of_either_text_form_match():
    # "2021-03-01 00:00:00" is the text str() gives a timestamp, "2021-03-02T00:00:00" its ISO 8601 text
    document = {"id": "s", "version": "0.01_service", "constraints": [
        {"name": "categorical_distribution_constraint", "id": "d", "kind": "single_column", "columns": ["when"],
         "content": {"frequency_distribution": {"2021-03-01 00:00:00": 3, "2021-03-02T00:00:00": 2}}}]}
    loaded = DataConstraintSet().from_json(document)
    payload = pd.DataFrame({"when": pd.to_datetime(["2021-03-01", "2021-03-02", "2021-03-03"]), "scoring_id": range(3)})
    # the set turns the payload into ISO 8601 text first; the constraint alone sees the timestamps
    for check, when in [(loaded.check_violations, payload["when"]),
                        (loaded.check_violations, payload["when"].astype(object)),
                        (loaded.constraints[0].check_violations, payload["when"])]:
        result = pd.DataFrame({"scoring_id": range(3), "d": 0})
        check(payload.assign(when=when), result)
        assert result["d"].tolist() == [0, 0, 1]


def test_learning_calls_share_no_column_memo_across_frames_or_threads():
    """Each call's columns keep their groups for its own frame only, and drop them at its end."""
    import threading

    def frame(seed):
        rng = np.random.default_rng(seed)
        source = rng.choice(["a", "b", "c"], 400, p=[0.5, 0.3, 0.2])
        target = np.where(rng.random(400) < 0.95, np.array(["x", "y", "z"])[(source == "b") + 2 * (source == "c")], "w")
        return pd.DataFrame({"s": source, "t": target, "n": rng.normal(10.0 * seed, 1.0, 400)})

    def documents(constraints):
        return [json.dumps({k: v for k, v in c.to_json().items() if k != "id"}) for c in constraints]

    def learn(data):
        return DataConstraintMgr().learn_constraints(data, ["s", "t", "n"], ["s", "t"], progress_bar=False)

    frames = [frame(1), frame(2)]
    alone = [documents(learn(data)) for data in frames]
    assert alone[0] != alone[1]
    together = [None, None]

    def run(k):
        together[k] = learn(frames[k])

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [documents(result) for result in together] == alone
    assert all("_frame_memo" not in vars(column) for result in together for column in result.columns)
