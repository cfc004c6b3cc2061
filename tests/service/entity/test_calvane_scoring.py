"""Batch scoring through the caller's score function and validation of its two outputs."""
import numpy as np
import pandas as pd
import pytest
from service.core.entity.calvane import DriftDetectionModel, DriftException

pytestmark = pytest.mark.drift_model  # the model itself: runs where its version gate accepts scikit-learn


def model_with_labels(labels):
    model = DriftDetectionModel("y", ["a"])
    model.training_labels = np.unique(np.array(labels, dtype=object if isinstance(labels[0], str) else None))
    return model


def proba(rows, k=2):
    p = np.full((rows, k), 0.1)
    p[:, 0] = 1 - 0.1 * (k - 1)
    return p


class TestSplitAndScore:
    def test_batches_keep_index_labels_and_stack_in_order(self, capsys):
        frame = pd.DataFrame({"a": np.arange(12.0), "b": list("abcdefghijkl")}, index=range(100, 112))
        seen = []

        def score(batch):
            seen.append(batch)
            return proba(len(batch)) * 0 + batch[["a"]].to_numpy() / 20, np.zeros(len(batch), dtype=int)

        model = model_with_labels([0, 1])
        probabilities, predictions = model._split_and_score(score, frame, 5, True)
        assert [list(b.index) for b in seen] == [list(range(100, 105)), list(range(105, 110)), [110, 111]]
        assert all(list(b.columns) == ["a", "b"] for b in seen)
        assert probabilities.shape == (12, 2) and probabilities.dtype == np.float64
        np.testing.assert_array_equal(probabilities[:, 0], np.arange(12.0) / 20)
        assert predictions.shape == (12,) and predictions.dtype == np.int64
        out = capsys.readouterr().out
        assert "Scoring training dataframe..." in out and "12/12" in out and "rows" in out

    def test_single_batch_returns_validated_arrays_unstacked(self):
        model = model_with_labels([0, 1])
        p, q = proba(4), np.array([0, 1, 1, 0])
        calls = []
        result = model._split_and_score(lambda b: calls.append(len(b)) or [p, q], pd.DataFrame({"a": range(4)}), 5000, False)
        assert calls == [4]
        np.testing.assert_array_equal(result[0], p)
        np.testing.assert_array_equal(result[1], q)

    def test_empty_frame_never_calls_score(self, capsys):
        model = model_with_labels([0, 1])
        assert model._split_and_score(lambda b: 1 / 0, pd.DataFrame({"a": []}), 5, False) == (None, None)
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("batch_size, error", [(0, ValueError), (-3, ValueError), (2.5, TypeError)])
    def test_bad_batch_size_is_refused_before_scoring(self, batch_size, error):
        model = model_with_labels([0, 1])
        with pytest.raises(error):
            model._split_and_score(lambda b: 1 / 0, pd.DataFrame({"a": [1.0]}), batch_size, False)

    @pytest.mark.parametrize(
        "result, error, message",
        [
            ((proba(3),), ValueError, "not enough values to unpack (expected 2, got 1)"),
            ((proba(3), np.zeros(3), 1), ValueError, "too many values to unpack (expected 2)"),
            (None, TypeError, "cannot unpack non-iterable NoneType object"),
        ],
    )
    def test_score_result_must_unpack_into_two(self, result, error, message):
        model = model_with_labels([0, 1])
        with pytest.raises(error) as info:
            model._split_and_score(lambda b: result, pd.DataFrame({"a": range(3)}), 10, False)
        assert str(info.value) == message

    def test_failure_in_a_later_batch_stops_scoring(self):
        model = model_with_labels([0, 1])
        calls = []

        def score(batch):
            calls.append(len(batch))
            return proba(len(batch)), np.full(len(batch), 0 if len(calls) == 1 else 2)

        with pytest.raises(DriftException):
            model._split_and_score(score, pd.DataFrame({"a": range(9)}), 4, False)
        assert calls == [4, 4]


PROBABILITY_FAILURES = [
    ([[0.5, 0.5]] * 5, "The probabilities output of score function is not of type numpy.ndarray."),
    (np.full(5, 0.5), "The shape of probabilities output of score function is (5,) but should be (5, 2)"),
    (np.full((4, 2), 0.5), "The shape of probabilities output of score function is (4, 2) but should be (5, 2)"),
    (
        np.full((5, 2), "abc"),
        "The probabilities output of score function is of type `str96` which can not be cast to float.",
    ),
    (
        np.full((5, 2), "abc", dtype=object),
        "The probabilities output of score function is of type `object` which can not be cast to float.",
    ),
    (np.full((5, 2), 1.2), "The probabilities output of score function does not lie between 0 and 1."),
    (np.full((5, 2), -0.1), "The probabilities output of score function does not lie between 0 and 1."),
    (np.full((5, 2), 1.75), "The probabilities output of score function does not lie between 0 and 1."),
    (np.array([[0.5, np.nan]] + [[0.5, 0.5]] * 4), "The probabilities output of score function does not lie between 0 and 1."),
]


@pytest.mark.parametrize("value, message", PROBABILITY_FAILURES)
def test_probability_validation_failures(value, message):
    model = model_with_labels([0, 1])
    with pytest.raises(Exception) as info:
        model._validate_score_probabilities(value, 5)
    assert type(info.value) is Exception and str(info.value) == message


def test_failed_cast_keeps_the_value_error_as_context():
    model = model_with_labels([0, 1])
    with pytest.raises(Exception) as info:
        model._validate_score_probabilities(np.full((5, 2), "abc"), 5)
    assert isinstance(info.value.__context__, ValueError) and info.value.__cause__ is None


def test_valid_probabilities_come_back_as_floats():
    model = model_with_labels([0, 1])
    ints = np.array([[0, 1], [1, 0]])
    out = model._validate_score_probabilities(ints, 2)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, ints)
    strided = np.asfortranarray(np.array([[0.25, 0.75], [1.0, 0.0]]))[:, ::-1]  # any memory layout
    np.testing.assert_array_equal(model._validate_score_probabilities(strided, 2), strided)
    empty = model_with_labels([0, 1])
    empty.training_labels = []
    assert model._validate_score_probabilities(np.zeros((3, 2)), 3).shape == (3, 2)
    assert empty._validate_score_probabilities(np.zeros((3, 0)), 3).shape == (3, 0)


PREDICTION_FAILURES = [
    ([0, 1, 0, 1, 0], [0, 1], Exception, "The predictions output of score function is not of type numpy.ndarray."),
    (
        np.zeros((5, 1)),
        [0, 1],
        Exception,
        "The shape of predictions output of score function is (5, 1) but should be (5,)",
    ),
    (
        np.array(["a", "b", "a", "b", "a"]),
        [0, 1],
        Exception,
        "The predictions output of score function is of type 'str32' and can not be cast to training labels' "
        "type 'int64'.",
    ),
    (
        np.array([0, 2, 0, 2, 2]),
        [0, 1],
        DriftException,
        "The model predictions [0 2] are different from class names [0, 1] in the training data",
    ),
    (
        np.array(["no", "maybe", "no", "no", "no"]),
        ["no", "yes"],
        DriftException,
        "The model predictions ['maybe' 'no'] are different from class names ['no', 'yes'] in the training data",
    ),
]


@pytest.mark.parametrize("value, labels, error, message", PREDICTION_FAILURES)
def test_prediction_validation_failures(value, labels, error, message):
    model = model_with_labels(labels)
    with pytest.raises(error) as info:
        model._validate_score_predictions(value, 5)
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize(
    "labels, predictions, expected",
    [
        (["no", "yes"], np.array(["Yes", "no", "YES"]), np.array(["Yes", "no", "YES"])),
        ([0, 1], np.array(["0", "1", "1"]), np.array([0, 1, 1])),
        ([0.5, 1.5], np.array([1.5, 0.5, 0.5], dtype=np.float32), np.array([1.5, 0.5, 0.5])),
        ([False, True], np.array([True, False, True]), np.array([True, False, True])),
    ],
)
def test_valid_predictions_are_cast_to_the_labels_type(labels, predictions, expected):
    model = model_with_labels(labels)
    out = model._validate_score_predictions(predictions, 3)
    np.testing.assert_array_equal(out, expected)
    assert out.dtype.kind == np.asarray(model.training_labels).dtype.kind or out.dtype.kind == "U"


def test_no_training_labels_skips_the_membership_test():
    model = DriftDetectionModel("y", ["a"])
    np.testing.assert_array_equal(model._validate_score_predictions(np.array([3.0, 4.0]), 2), [3.0, 4.0])
