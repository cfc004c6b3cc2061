"""Label of each probability column, and the probability feature frame."""
import re

import numpy as np
import pandas as pd
import pytest
from service.core.entity.calvane import DriftDetectionModel

pytestmark = pytest.mark.drift_model  # the model itself: runs where its version gate accepts scikit-learn

PLACEHOLDER = re.compile(r"^Missing Label [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def model_with_labels(labels):
    model = DriftDetectionModel("y", ["a"])
    model.training_labels = np.unique(np.array(labels, dtype=object if isinstance(labels[0], str) else None))
    return model


@pytest.mark.parametrize(
    "labels, rows, predictions, expected",
    [
        (["no", "yes"], [[0.2, 0.8]], ["yes"], ["no", "yes"]),
        (["no", "yes"], [[0.5, 0.5], [0.9, 0.1]], ["yes", "no"], ["no", "yes"]),
        (["P", "Q", "R"], [[0.7, 0.2, 0.1], [0.1, 0.8, 0.1]], ["P", "R"], ["P", "R", "Q"]),
        (["P", "Q", "R"], [[0.6, 0.3, 0.1], [0.7, 0.2, 0.1], [0.1, 0.1, 0.8]], ["P", "Q", "R"], ["Q", "P", "R"]),
        ([0, 1], [[0.1, 0.9], [0.8, 0.2]], [0, 1], [1, 0]),
        # one label: every row is walked and the last differing prediction wins
        (["a"], [[1.0], [1.0]], ["a", "a"], ["a"]),
        # predictions that differ only in letter case stand for their training labels
        (["no", "yes"], [[0.2, 0.8]], ["YES"], ["no", "yes"]),
        (["P", "Q", "R"], [[0.7, 0.2, 0.1], [0.1, 0.8, 0.1]], ["p", "r"], ["P", "R", "Q"]),
        # the pairing ends with the shorter input
        (["P", "Q", "R"], [[0.7, 0.2, 0.1], [0.1, 0.8, 0.1]], ["P"], None),
    ],
)
def test_predicted_labels(labels, rows, predictions, expected):
    model = model_with_labels(labels)
    result = model._get_predicted_labels(np.array(rows), np.array(predictions))
    if expected is None:
        assert result[0] == "P" and PLACEHOLDER.match(result[1]) and PLACEHOLDER.match(result[2])
    else:
        assert result == expected


def test_unfilled_columns_get_distinct_placeholders():
    model = model_with_labels(["P", "Q", "R"])
    rows = np.array([[0.8, 0.1, 0.1]] * 4)
    result = model._get_predicted_labels(rows, np.array(["P"] * 4))
    assert result[0] == "P"
    assert PLACEHOLDER.match(result[1]) and PLACEHOLDER.match(result[2]) and result[1] != result[2]

    tied = model._get_predicted_labels(np.array([[0.4, 0.4, 0.2], [0.1, 0.45, 0.45]]), np.array(["P", "Q"]))
    assert all(PLACEHOLDER.match(x) for x in tied) and len(set(tied)) == 3


def test_left_over_column_gets_the_first_missing_label_deterministically():
    # The column left last is filled with the first training label not yet placed,
    # whatever the hash order of the labels.
    model = model_with_labels(["A", "B", "C", "D"])
    rows = np.array([[0.7, 0.1, 0.1, 0.1], [0.1, 0.7, 0.1, 0.1], [0.1, 0.1, 0.7, 0.1]])
    assert model._get_predicted_labels(rows, np.array(["D", "x", "C"])) == ["D", "x", "C", "A"]


def test_rows_with_nan_are_skipped():
    model = model_with_labels([0, 1])
    assert model._get_predicted_labels(np.array([[np.nan, 0.5], [0.3, 0.7]]), np.array([0, 1])) == [0, 1]


def test_labels_keep_the_values_of_the_predictions():
    model = model_with_labels([0, 1])
    result = model._get_predicted_labels(np.array([[0.3, 0.7]]), np.array([1, 0]))
    assert result == [0, 1] and all(isinstance(x, np.integer) for x in result)


class TestProbabilityFrame:
    @pytest.mark.parametrize(
        "labels, rows, difference",
        [
            ([0, 1], [[0.375, 0.625], [0.5, 0.5]], [0.25, 0.0]),
            (["a", "b", "c"], [[0.125, 0.625, 0.25]], [0.375]),
            ([1.0, True, "Missing Label x"], [[0.25, 0.25, 0.5]], [0.25]),
        ],
    )
    def test_columns_and_difference(self, labels, rows, difference):
        model = DriftDetectionModel("y", ["a"])
        model.predicted_labels = labels
        frame = model._get_probability_dataframe(np.array(rows))
        assert list(frame.columns) == [f"Probability of Class '{x}'" for x in labels] + [
            "Probability Difference Between Top Two Classes"
        ]
        assert list(frame.index) == list(range(len(rows)))
        np.testing.assert_array_equal(frame.iloc[:, : len(labels)].to_numpy(), rows)
        np.testing.assert_allclose(frame["Probability Difference Between Top Two Classes"], difference)

    def test_difference_matches_sorting_for_any_input(self):
        rng = np.random.default_rng(5)
        rows = rng.random((200, 4))
        rows[3, 2] = np.nan
        rows[7] = [0.5, 0.2, 0.5, 0.1]
        model = DriftDetectionModel("y", ["a"])
        model.predicted_labels = list("abcd")
        got = model._get_probability_dataframe(rows)["Probability Difference Between Top Two Classes"].to_numpy()
        s = np.sort(rows, axis=-1)
        np.testing.assert_array_equal(got, s[:, -1] - s[:, -2])
        ints = np.array([[1, 0, 0], [0, 2, 1]])
        model.predicted_labels = list("abc")
        got = model._get_probability_dataframe(ints)["Probability Difference Between Top Two Classes"]
        assert list(got) == [1, 1]

    def test_shape_errors(self):
        model = DriftDetectionModel("y", ["a"])
        model.predicted_labels = [0, 1]
        with pytest.raises(ValueError, match="Shape of passed values"):
            model._get_probability_dataframe(np.zeros((2, 3)))
        model.predicted_labels = [0]
        with pytest.raises(ValueError, match="at least two classes"):
            model._get_probability_dataframe(np.ones((2, 1)))


def test_predictions_that_resize_the_probabilities_as_they_are_read():
    # The labels come from the probabilities as they were handed in, whatever
    # the predictions' iterator does to that array meanwhile.
    model = model_with_labels(["P", "Q", "R"])
    rows = np.array([[0.7, 0.2, 0.1], [0.1, 0.8, 0.1], [0.1, 0.1, 0.8]])

    class Resizing:
        def __init__(self, at_iter):
            self.at_iter, self.items = at_iter, iter(["P", "Q", "R"])

        def __iter__(self):
            if self.at_iter:
                rows.resize((200_000, 3), refcheck=False)
            return self

        def __next__(self):
            rows.resize((rows.shape[0] * 4, 3), refcheck=False)  # a new buffer; the old one is freed
            return next(self.items)

    for at_iter in (False, True):
        rows.resize((3, 3), refcheck=False)
        rows[:] = [[0.7, 0.2, 0.1], [0.1, 0.8, 0.1], [0.1, 0.1, 0.8]]
        assert model._get_predicted_labels(rows, Resizing(at_iter)) == ["P", "Q", "R"]
