"""Train a drift detection model for a scikit-learn classifier, write its archive and score new rows."""
import os
import pickle
import sys
import tarfile
import tempfile

import pandas as pd
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression

from service.core.entity.calvane import DriftDetectionModel, DriftException

# The monitored model: a logistic regression that sees only three of the features.
data = load_breast_cancer(as_frame=True)
frame = data.frame.rename(columns={"target": "diagnosis"})
frame["diagnosis"] = frame["diagnosis"].map({0: "malignant", 1: "benign"})
features = list(data.feature_names[:10])
seen = features[:3]
monitored = LogisticRegression(max_iter=1000).fit(frame[seen], frame["diagnosis"])


def score(batch):
    """The scoring-function contract: (class probabilities, predicted labels) for a batch of rows."""
    return monitored.predict_proba(batch[seen]), monitored.predict(batch[seen])


try:
    model = DriftDetectionModel("diagnosis", features)
except DriftException as error:  # a scikit-learn the model's version gate refuses
    sys.exit(f"{error} This example needs the drift-model extra: pip install '.[drift-model]' (CPython 3.12).")
model.generate(score, frame.copy(), optimise=False, callback=lambda stage: print("stage:", stage), progress_bar=False)
print(f"monitored model accuracy on the test split: {model.base_client_accuracy:.3f}")
print(f"accuracy predicted by the drift model:      {model.base_predicted_accuracy:.3f}")
print("probability columns stand for:", model.predicted_labels)

with tempfile.TemporaryDirectory() as directory:
    path = os.path.join(directory, "calvane.tar.gz")
    properties = {"base_client_accuracy": model.base_client_accuracy}
    DriftDetectionModel.create_model_tar(model, {"columns": features}, properties, directory, path)
    with tarfile.open(path) as archive:
        print("archive members:", archive.getnames())
        restored = pickle.loads(archive.extractfile("calvane.pkl").read())

# Score new rows: features plus the monitored model's probability vector per row.
rows = frame.sample(8, random_state=0)[features].copy()
rows["probabilities"] = list(monitored.predict_proba(rows[seen]))
verdict = restored._predict(rows, "probabilities")
print(verdict[["prediction", "prediction_confidence"]].to_string())
