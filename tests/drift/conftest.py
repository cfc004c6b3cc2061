"""Training frames and monitored models for the drift trainer tests.

Every frame comes from a dataset that ships with scikit-learn; every monitored
model is a real scikit-learn estimator, deliberately weak so that it makes
both right and wrong predictions.
"""
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris
from sklearn.linear_model import LogisticRegression


class Problem:
    """A training frame, its drift configuration and the monitored model's scoring function."""

    def __init__(self, frame, label, features, categorical, problem_type, model=None, model_features=None):
        self.frame = frame
        self.label = label
        self.features = features
        self.categorical = categorical
        self.problem_type = problem_type
        self.model = model
        self.model_features = model_features
        self.score_calls = 0

    def score(self, df):
        self.score_calls += 1
        rows = df[self.model_features]
        return self.model.predict_proba(rows), self.model.predict(rows)

    def config(self, **model_drift):
        cfg = {
            "problem_type": self.problem_type,
            "label_column": self.label,
            "feature_columns": list(self.features),
            "model_drift": {"score": self.score if self.model is not None else None, "optimise": False,
                            **model_drift},
        }
        if self.categorical is not None:
            cfg["categorical_columns"] = list(self.categorical)
        return cfg


@pytest.fixture(scope="session")
def binary():
    data = load_breast_cancer(as_frame=True)
    numeric = ["mean radius", "mean texture", "mean smoothness"]
    frame = data.frame[numeric].iloc[::2].copy()  # every other row keeps the 1500-tree fits quick
    frame["size"] = pd.cut(frame["mean radius"], 3, labels=["small", "medium", "large"]).astype(str)
    frame["diagnosis"] = data.target.iloc[::2]
    model = LogisticRegression(max_iter=1000).fit(frame[numeric], frame["diagnosis"])
    return Problem(frame, "diagnosis", numeric + ["size"], ["size"], "binary", model, numeric)


@pytest.fixture(scope="session")
def multiclass():
    data = load_iris(as_frame=True)
    numeric = ["sepal length (cm)", "sepal width (cm)"]
    frame = data.frame[numeric].copy()
    frame["species"] = np.asarray(data.target_names)[data.target.to_numpy()]
    model = LogisticRegression(max_iter=1000).fit(frame[numeric], frame["species"])
    return Problem(frame, "species", numeric, None, "multiclass", model, numeric)


@pytest.fixture(scope="session")
def regression():
    data = load_diabetes(as_frame=True)
    frame = data.frame.rename(columns={"target": "progression"})
    return Problem(frame, "progression", list(data.feature_names), None, "regression")


@pytest.fixture
def manager_calls():
    """Records the arguments of every DataConstraintMgr.learn_constraints call.

    The manager is plain Python, so a profile hook sees its frames: nothing is
    replaced, the real manager runs and the test reads what it was given.
    """
    import service.core.constraints.manager as manager_module

    code = manager_module.DataConstraintMgr.learn_constraints.__code__
    calls = []

    def hook(frame, event, arg):
        if event == "call" and frame.f_code is code:
            values = dict(frame.f_locals)
            names = code.co_varnames[1 : code.co_argcount]
            values["positional"] = [values[n] for n in names[:4]]
            calls.append(values)

    previous = sys.getprofile()
    sys.setprofile(hook)
    try:
        yield calls
    finally:
        sys.setprofile(previous)
