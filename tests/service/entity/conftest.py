"""Small monitored models and training frames for the drift detection model tests."""
import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_iris, load_wine
from sklearn.linear_model import LogisticRegression

from monitored import Monitored

IRIS_NAMES = {0: "setosa", 1: "versicolor", 2: "virginica"}


@pytest.fixture(scope="session")
def iris_frame():
    """Iris with text labels; the monitored model sees two features only, so it errs."""
    x, y = load_iris(return_X_y=True, as_frame=True)
    frame = x.copy()
    frame["species"] = y.map(IRIS_NAMES)
    return frame


@pytest.fixture(scope="session")
def iris_model(iris_frame):
    columns = ["sepal length (cm)", "sepal width (cm)"]
    return LogisticRegression(max_iter=500).fit(iris_frame[columns], iris_frame["species"]), columns


@pytest.fixture
def iris_score(iris_model):
    return Monitored(*iris_model)


@pytest.fixture(scope="session")
def cancer_frame():
    """Breast cancer (integer labels 0/1), 8 features."""
    x, y = load_breast_cancer(return_X_y=True, as_frame=True)
    frame = x.iloc[:, :8].copy()
    frame["target"] = y
    return frame


@pytest.fixture(scope="session")
def cancer_model(cancer_frame):
    columns = list(cancer_frame.columns[:2])
    return LogisticRegression(max_iter=500).fit(cancer_frame[columns], cancer_frame["target"]), columns


@pytest.fixture
def cancer_score(cancer_model):
    return Monitored(*cancer_model)


@pytest.fixture(scope="session")
def wine_frame():
    """Wine with a text categorical feature "hue_band" and integer labels 0, 1, 2."""
    x, y = load_wine(return_X_y=True, as_frame=True)
    frame = x[["alcohol", "malic_acid", "color_intensity", "proline"]].copy()
    frame["hue_band"] = pd.cut(x["hue"], [0, 0.8, 1.0, 10], labels=["dull", "mid", "bright"]).astype(object)
    frame["cultivar"] = y
    return frame


@pytest.fixture(scope="session")
def wine_model(wine_frame):
    columns = ["alcohol", "malic_acid"]
    return LogisticRegression(max_iter=1000).fit(wine_frame[columns], wine_frame["cultivar"]), columns


def unit_rows(n, k=2, seed=0):
    """n rows of k class probabilities with a single largest value per row."""
    rng = np.random.default_rng(seed)
    p = rng.random((n, k))
    return p / p.sum(axis=1, keepdims=True)
