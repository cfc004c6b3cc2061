"""Memory stays flat over many calls of the C++ operations, including their error paths."""
import numpy as np
import pandas as pd
import pytest
from memory import memory_growth
from service.core.entity.calvane import DriftDetectionModel

pytestmark = pytest.mark.drift_model  # the model itself: runs where its version gate accepts scikit-learn


def growth_per_call(step, rounds=2000):
    return memory_growth(step, rounds, warm_up=500) / rounds


def failing(call):
    def step():
        try:
            call()
        except Exception:
            pass

    return step


def test_operations_do_not_leak(tmp_path):
    model = DriftDetectionModel("y", ["a"])
    model.training_labels = np.array(["no", "yes"], dtype=object)
    model.predicted_labels = ["no", "yes"]
    p = np.array([[0.2, 0.8], [0.6, 0.4], [0.5, 0.5]])
    q = np.array(["Yes", "no", "no"])
    text = np.full((3, 2), "x")
    unknown = np.array(["maybe"] * 3)
    steps = {
        "probabilities": lambda: model._validate_score_probabilities(p, 3),
        "predictions": lambda: model._validate_score_predictions(q, 3),
        "labels": lambda: model._get_predicted_labels(p, q),
        "bad cast": failing(lambda: model._validate_score_probabilities(text, 3)),
        "unknown class": failing(lambda: model._validate_score_predictions(unknown, 3)),
        # a new frame per call: pandas keeps a weak reference per slice on the sliced frame
        "bad unpack": failing(lambda: model._split_and_score(lambda b: (p,), pd.DataFrame({"a": [1.0]}), 2, False)),
        "archive": failing(
            lambda: DriftDetectionModel.create_model_tar(None, None, None, str(tmp_path), str(tmp_path / "no" / "a"))
        ),
    }
    # A leaked object per call would add at least 24 bytes per call (a float); the rest is noise of caches.
    growth = {name: growth_per_call(step) for name, step in steps.items()}
    assert {name: g for name, g in growth.items() if g >= 16} == {}
