"""DriftTrainer on public data sets: a run per problem type, the archive read back and used."""
import io
import json
import pickle
import tarfile

import numpy as np
import pandas as pd
import pytest
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline

import realdata
from service.core.constraints.manager import DataConstraintSet
from tovik_merla_utils.drift.jembor import DriftTrainer


def penguins_species():
    frame = realdata.load("penguins").sample(frac=1.0, random_state=0)
    numeric = ["bill_length_mm", "bill_depth_mm", "flipper_length_mm", "body_mass_g"]
    features = numeric + ["island", "sex"]
    # The client model sees the birds' size alone, in which Adelie and Chinstrap penguins are
    # alike: it is wrong on some 70 of the 344 rows, each by a wide margin, on any machine.
    # (On all four measurements it is right on all rows but one or two borderline ones, and
    # the trainer refuses a model that makes no mistake in the part it reads.)
    return frame, "species", features, ["island", "sex"], ["bill_depth_mm", "body_mass_g"]


def fair_affairs():
    frame = realdata.load("fair").sample(1200, random_state=0)
    frame["had_affair"] = np.where(frame.pop("affairs") > 0, "yes", "no")
    numeric = ["rate_marriage", "age", "yrs_married", "children", "religious", "educ"]
    frame["occupation"] = frame["occupation"].astype(int)
    return frame, "had_affair", numeric + ["occupation"], ["occupation"], numeric


def cars_mpg():
    frame = realdata.load("cars")  # Year is a timestamp, the label has gaps
    features = ["Cylinders", "Displacement", "Horsepower", "Weight_in_lbs", "Year", "Origin"]
    return frame, "Miles_per_Gallon", features, ["Origin", "Cylinders", "Year"], None


PROBLEMS = {"binary": fair_affairs, "multiclass": penguins_species, "regression": cars_mpg}


def read_archive(archive):
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        return {info.name: tar.extractfile(info).read() for info in tar.getmembers()}


# A regression trains no drift detection model, the others do.
@pytest.mark.parametrize("problem_type", [
    pytest.param(problem, marks=() if problem == "regression" else pytest.mark.drift_model) for problem in PROBLEMS])
def test_run_and_use_the_archive(problem_type):
    frame, label, features, categorical, model_features = PROBLEMS[problem_type]()
    config = {"problem_type": problem_type, "label_column": label, "feature_columns": features,
              "categorical_columns": categorical}
    if model_features:
        model = make_pipeline(SimpleImputer(), LogisticRegression(max_iter=2000))
        model.fit(frame[model_features], frame[label])

        def score(rows):
            return model.predict_proba(rows[model_features]), model.predict(rows[model_features])

        config["model_drift"] = {"score": score, "optimise": False, "check_for_ddm_quality": False}
    trainer = DriftTrainer(frame, config)
    np.random.seed(3)
    members = read_archive(trainer.run(progress_bar=False))

    document = json.loads(members["data_drift_constraints.json"])
    constraints = DataConstraintSet().from_json(document)
    assert len(constraints) == len(trainer.constraints) > 0
    payload = frame.reset_index(drop=True).assign(scoring_id=lambda f: np.arange(len(f)))
    result = pd.DataFrame({"scoring_id": payload["scoring_id"], **{c.id: 0 for c in constraints}})
    constraints.check_violations(payload, result)
    assert (result.drop(columns="scoring_id").sum(axis=1) > 0).mean() <= 0.05

    if model_features:
        model_back = pickle.loads(members["calvane.pkl"])
        rows = frame.head(30).copy()
        rows["probabilities"] = list(model.predict_proba(rows[model_features]))
        predicted = model_back._predict(rows, "probabilities")
        assert predicted["prediction"].tolist() == trainer.calvane._predict(rows, "probabilities")["prediction"].tolist()
    else:
        assert "calvane.pkl" not in members
