"""Train a drift detection model for a scikit-learn classifier and archive it.

The monitored model is a logistic regression on the breast-cancer dataset that
ships with scikit-learn. DriftTrainer validates the drift configuration, trains
the drift detection model through the classifier's scoring function, checks
its quality, learns the data constraints and packs everything into the drift
archive, here written to a temporary directory.
"""
import io
import json
import os
import sys
import tarfile
import tempfile

from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression

from service.core.entity.calvane import DriftDetectionModel, DriftException
from tovik_merla_utils.drift.jembor import DriftTrainer

try:  # the drift detection model's version gate, which the trainer's model passes
    DriftDetectionModel("diagnosis", [])
except DriftException as error:
    sys.exit(f"{error} This example needs the drift-model extra: pip install '.[drift-model]' (CPython 3.12).")

data = load_breast_cancer(as_frame=True)
features = ["mean radius", "mean texture", "mean smoothness", "mean symmetry"]
frame = data.frame[features + ["target"]].rename(columns={"target": "diagnosis"})
model = LogisticRegression(max_iter=1000).fit(frame[features], frame["diagnosis"])


def score(rows):
    rows = rows[features]
    return model.predict_proba(rows), model.predict(rows)


config = {
    "problem_type": "binary",
    "label_column": "diagnosis",
    "feature_columns": features,
    "model_drift": {"score": score, "optimise": False},
}
trainer = DriftTrainer(frame, config)

archive = trainer.run(progress_bar=False)
print(f"in memory: {len(archive)} bytes")
with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
    for info in tar.getmembers():
        print(f"  {info.name:30} {info.size:8} bytes")
    print(json.loads(tar.extractfile("ddm_properties.json").read()))

ddm = trainer.calvane
print(f"monitored model accuracy {ddm.base_client_accuracy:.3f}, "
      f"predicted by the drift detection model {ddm.base_predicted_accuracy:.3f}")

with tempfile.TemporaryDirectory() as directory:
    path = os.path.join(directory, "calvane.tar.gz")
    trainer.run(persist_archive=True, path_prefix=directory, file_name=path, progress_bar=False)
    with tarfile.open(path, "r:gz") as tar:
        print("file:", tar.getnames())
