"""Balancing right (1) and wrong (0) predictions by oversampling the minority."""
import numpy as np
import pandas as pd
import pytest
from service.core.entity.calvane import DriftDetectionModel, DriftException

pytestmark = pytest.mark.drift_model  # the model itself: runs where its version gate accepts scikit-learn

OVER_FITTED = (
    "There are no incorrect predictions from the client model. The client model seems to be over-fitted. "
    "Please retry this configuration after re-training client model."
)
UNDER_FITTED = (
    "There are no correct predictions from the client model. The client model seems to be under-fitted. "
    "Please retry this configuration after re-training client model."
)


def data(targets):
    train = pd.DataFrame({"row": np.arange(len(targets)), "x": np.arange(len(targets)) * 1.5})
    return train, pd.Series(targets, dtype="int64")


@pytest.mark.parametrize(
    "correct, incorrect, minority, repeat, remaining",
    [(10, 3, 0, 3, 1), (2, 9, 1, 4, 1), (9, 3, 0, 3, 0), (5, 4, 0, 1, 1), (7, 7, 1, 1, 0), (6, 1, 0, 6, 0)],
)
def test_worked_counts_and_layout(correct, incorrect, minority, repeat, remaining):
    rng = np.random.default_rng(correct * 100 + incorrect)
    targets = rng.permutation([1] * correct + [0] * incorrect)
    train, train_y = data(targets)
    before = (train.copy(), train_y.copy())
    new_train, new_y = DriftDetectionModel("y", ["x"])._balance_data(train, train_y)

    majority = max(correct, incorrect)
    assert len(new_train) == len(new_y) == 2 * majority
    assert list(new_train.index) == list(new_y.index) == list(range(2 * majority))
    assert (new_y == 1).sum() == (new_y == 0).sum() == majority
    # input rows first, then drawn remainder rows, then whole copies in input order
    n = len(targets)
    pd.testing.assert_frame_equal(new_train.iloc[:n], before[0])
    minority_rows = list(np.flatnonzero(targets == minority))
    drawn = list(new_train["row"].iloc[n : n + remaining])
    assert len(set(drawn)) == remaining and set(drawn) <= set(minority_rows)
    assert list(new_train["row"].iloc[n + remaining :]) == minority_rows * (repeat - 1)
    # every row keeps its own target
    np.testing.assert_array_equal(targets[new_train["row"].to_numpy()], new_y.to_numpy())
    pd.testing.assert_frame_equal(train, before[0])
    pd.testing.assert_series_equal(train_y, before[1])


@pytest.mark.parametrize(
    "targets, message", [([1, 1, 1], OVER_FITTED), ([], OVER_FITTED), ([0, 0], UNDER_FITTED)]
)
def test_one_sided_targets_are_refused(targets, message):
    train, train_y = data(targets)
    with pytest.raises(DriftException) as info:
        DriftDetectionModel("y", ["x"])._balance_data(train, train_y)
    assert str(info.value) == message


def test_remainder_draws_from_numpy_global_generator():
    train, train_y = data([1] * 7 + [0] * 3)
    model = DriftDetectionModel("y", ["x"])
    np.random.seed(7)
    first = model._balance_data(train, train_y)[0]
    np.random.seed(7)
    again = model._balance_data(train, train_y)[0]
    pd.testing.assert_frame_equal(first, again)
