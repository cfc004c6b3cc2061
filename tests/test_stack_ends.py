"""Answers that must not change with the stack a user has: pandas 2 with NumPy 1
and pandas 3 with NumPy 2 (pandas 3 holds texts as `str`, with NaN for a
missing one; NumPy 2 shows scalars as `np.int64(7)` and casts any non-empty
text to True). Each case runs on either stack and expects the same answer."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import tollan
from service.core.entity.calvane import DriftException, DriftDetectionModel
from service.runtime.indirect_bias.utils.gostin import IndirectBiasUtil
from tovik_merla_utils.drift.batch.constraints.quenta import Range
from tovik_merla_utils.drift.jembor import DriftTrainer
from tovik_merla_utils.fairness.batch.utils.indirect_bias.kintra import CorrelatedAttrDistributionUtils


def drift_model(*args):
    try:
        return DriftDetectionModel(*args)
    except DriftException as refused:  # the version gate: this scikit-learn is not one the model takes
        pytest.skip(str(refused))


def text_labels_held_as_str(request):
    for labels in (np.unique(pd.Series(["no", "yes", "no"])), pd.Series(["no", "yes"]).unique(), ["no", "yes"]):
        model = drift_model("label", ["x"])
        model.training_labels = labels
        out = model._validate_score_predictions(np.array(["YES", "Yes", "no"]), 3)
        assert list(out) == ["YES", "Yes", "no"]


def class_names_in_messages_are_plain_numbers(request):
    model = drift_model("label", ["x"])
    model.training_labels = np.unique(pd.Series([8, 7, 8]))
    with pytest.raises(DriftException, match=re.escape("are different from class names [7, 8] in the training")):
        model._validate_score_predictions(np.array([7, 9, 9]), 3)


def scoring_warns_of_no_pandas_deprecation(request):
    from sklearn.linear_model import LogisticRegression

    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"a": rng.normal(size=240), "b": rng.normal(size=240)})
    frame["label"] = np.where(frame["a"] + rng.normal(scale=0.8, size=240) > 0, "yes", "no")
    clf = LogisticRegression().fit(frame[["a"]], frame["label"])

    def score(batch):
        return clf.predict_proba(batch[["a"]]), clf.predict(batch[["a"]])

    model = drift_model("label", ["a", "b"])
    payload = frame.head(30).assign(proba=list(clf.predict_proba(frame.head(30)[["a"]])))
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        warnings.simplefilter("error", FutureWarning)
        model.generate(score, frame, False, None, False)
        out = model._predict(payload, "proba")
    assert len(out) == 30 and set(model.training_labels) == {"no", "yes"}


def trainer_finds_a_column_labelled_none(request):
    frame = pd.DataFrame({None: ["a", "b"], "age": [1, 2]})
    trainer = DriftTrainer(frame, {"problem_type": "binary", "feature_columns": ["age"]})
    assert trainer.label_column is None


def distinct_values_list_a_missing_text_as_none(request):
    for dtype in (object, "string", "str" if int(pd.__version__.split(".")[0]) >= 3 else "string[pyarrow_numpy]"):
        frame = pd.DataFrame({"x": pd.Series(["a", None, "a"], dtype=dtype)})
        values = IndirectBiasUtil.get_distinct_attribute_values(frame, "x")
        assert values == [{"feature_value": "a"}, {"feature_value": None}], dtype


def spark_group_counts_keep_the_null_group(request):
    spark = request.getfixturevalue("spark")
    frame = spark.createDataFrame([("x",), (None,), ("x",), (None,)], "v string")
    details = {"feature": "v", "values": [{"feature_value": None}, {"feature_value": "x"}]}
    out = CorrelatedAttrDistributionUtils._get_group_counts_for_cat_correlated_attr(details, frame, frame, 4, 0)
    assert [(r["feature_value"], r["total_count"]) for r in out] == [(None, 2), ("x", 2)]


def learner_drivers_count_integers_on_an_int64_index(request):
    from tovik_merla_utils.drift.batch.constraints.learner import DataConstraintLearner

    spark = request.getfixturevalue("spark")
    frames = {  # one counted column (a job of its own), and several (counted in one job)
        "one": (spark.createDataFrame([(i % 3, float(i)) for i in range(60)], "n int, r double"), ["n"]),
        "several": (spark.createDataFrame([(i % 3, i % 2, "abc"[i % 2]) for i in range(60)],
                                          "n int, s smallint, t string"), ["n", "s", "t"]),
    }
    for name, (frame, categorical) in frames.items():
        for driver in ("learn_constraints", "learn_constraints_v2"):
            learner = DataConstraintLearner(frame, frame.columns, categorical, lambda *a, **k: None)
            learned = getattr(learner, driver)(True, 0.8, 1000, 1.0, 0.01)
            counts = {c.name: c.value_counts for c in learned.columns.values() if c.name in ("n", "s")}
            assert {c: (str(v.index.dtype), v.to_dict()) for c, v in counts.items()} == {
                "n": ("int64", {0: 20, 1: 20, 2: 20}), **({"s": ("int64", {0: 30, 1: 30})} if name == "several" else {})
            }, (name, driver)


def outlier_test_answering_texts_is_an_error(request):
    monkeypatch = request.getfixturevalue("monkeypatch")
    constraint = tollan.NumericDistributionConstraint()
    constraint.columns = ["x"]
    constraint.content = {"distribution": {"lower": 0.0, "upper": 10.0}}
    monkeypatch.setattr(tollan, "distribution_outliers", lambda values, description: np.array(["yes", "no"]))
    with pytest.raises(ValueError, match="returned texts, not truth values"):
        constraint._check_violations(pd.DataFrame({"x": [1.0, 11.0], "scoring_id": [0, 1]}),
                                     pd.DataFrame({"scoring_id": [0, 1]}))


def range_text_shows_plain_numbers(request):
    text = str(Range([np.int64(1), np.float64(2.5)], np.int64(7)))
    assert text == "{'min': 1, 'max': 2.5, 'count': 7}"
    assert repr(Range([np.float32(0.5), np.int32(3)], np.int64(2))) == "{'min': 0.5, 'max': 3, 'count': 2}"


CASES = [
    text_labels_held_as_str,
    class_names_in_messages_are_plain_numbers,
    scoring_warns_of_no_pandas_deprecation,
    trainer_finds_a_column_labelled_none,
    distinct_values_list_a_missing_text_as_none,
    spark_group_counts_keep_the_null_group,
    learner_drivers_count_integers_on_an_int64_index,
    outlier_test_answering_texts_is_an_error,
    range_text_shows_plain_numbers,
]


@pytest.mark.parametrize("case", CASES, ids=[case.__name__ for case in CASES])
def test_same_answer_on_either_stack(case, request):
    case(request)
