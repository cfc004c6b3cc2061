"""Errors of the drift model say in one line what is wrong with the input."""
import numpy as np
import pandas as pd
import pytest

from service.core.entity.calvane import DriftDetectionModel

pytestmark = pytest.mark.drift_model  # the model itself: runs where its version gate accepts scikit-learn


def model():
    m = DriftDetectionModel("label", ["f"])
    m.training_labels = np.array([0, 1])
    return m


@pytest.mark.parametrize("converted, said", [
    ([[0.5, 0.5]] * 4, "returned a list."),
    (np.zeros(1), "returned a 1-D array of float64."),
    (np.zeros((4, 2), dtype=np.int8), "returned a 2-D array of int8."),
])
def test_probabilities_whose_astype_returns_no_float_matrix(converted, said):
    class Odd(np.ndarray):
        def astype(self, *args, **kwargs):
            return converted

    with pytest.raises(Exception) as caught:
        model()._validate_score_probabilities(np.full((4, 2), 0.5).view(Odd), 4)
    assert str(caught.value) == ("The probabilities output of score function did not convert to a 2-D float64 "
                                 "array: its astype(float) " + said)


def test_balancing_targets_that_are_no_column():
    with pytest.raises(TypeError) as caught:
        model()._balance_data(pd.DataFrame({"f": [1, 2]}), pd.DataFrame({"a": [0, 1], "b": [1, 0]}))
    assert str(caught.value) == ("The targets to balance must be one column of 0 and 1 values; counting the targets "
                                 "equal to 1 gave a Series instead of a number.")
