"""Drift detection model: the loops over a batch's class-probability matrix.

Times, on 1,000,000 rows x 4 classes (C order, and a Fortran-order view of the
same values), with the same answers checked:
  - _validate_score_probabilities (cast to float, every value in [0, 1])
    against the same steps in NumPy;
  - _get_probability_dataframe (the probability columns and the gap between
    the two largest of each row) against NumPy's sort along the rows;
  - _get_predicted_labels on rows whose first unique maximum comes last;
and prints the ratios against the straightforward version and against the
machine's floor, one bare pass over the matrix (its sum). With --before PATH
(a calvane extension module built from an earlier revision) the same
operations of that build are timed in the same run.

    python benchmarks/calvane_probabilities.py [--before PATH]
"""
import importlib.util
import sys
import time

import numpy as np
import pandas as pd

from service.core.entity.calvane import DriftDetectionModel

ROWS, CLASSES, REPEAT = 1_000_000, 4, 7


def best_of(fns):
    """The best time of each callable, run in turn REPEAT times so that all
    see the same load."""
    best = dict.fromkeys(fns, float("inf"))
    for _ in range(REPEAT):
        for key, fn in fns.items():
            start = time.perf_counter()
            fn()
            best[key] = min(best[key], time.perf_counter() - start)
    return best


def model_of(cls):
    model = cls("y", ["a"])
    model.training_labels = np.arange(CLASSES)
    model.predicted_labels = list(range(CLASSES))
    return model


def straightforward_validation(p):
    converted = p.astype(float)
    if not ((converted >= 0) & (converted <= 1)).all():
        raise ValueError("outside [0, 1]")
    return converted


def straightforward_frame(p):
    frame = pd.DataFrame(p, columns=[f"Probability of Class '{k}'" for k in range(CLASSES)])
    ordered = np.sort(p, axis=-1)
    frame["Probability Difference Between Top Two Classes"] = ordered[:, -1] - ordered[:, -2]
    return frame


models = {"ours": model_of(DriftDetectionModel)}
if "--before" in sys.argv:
    path = sys.argv[sys.argv.index("--before") + 1]
    spec = importlib.util.spec_from_file_location("calvane", path)
    before = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(before)
    models["before"] = model_of(before.DriftDetectionModel)

rng = np.random.default_rng(0)
c_order = rng.dirichlet(np.ones(CLASSES), ROWS)
layouts = {"C order": c_order, "Fortran order": np.asfortranarray(c_order)}

# Rows that leave every column's label open until the last row.
ties = np.full((ROWS, CLASSES), 1.0 / CLASSES)
ties[-CLASSES:] = np.eye(CLASSES)
tie_predictions = np.zeros(ROWS, dtype=np.int64)
tie_predictions[-CLASSES:] = np.arange(CLASSES)

print(f"{ROWS:,} rows x {CLASSES} classes, best of {REPEAT}")
for layout, p in layouts.items():
    expected = straightforward_frame(p)
    timed = {"floor": lambda: p.sum(), "plain validation": lambda: straightforward_validation(p),
             "plain frame": lambda: straightforward_frame(p)}
    for name, model in models.items():
        assert np.array_equal(model._validate_score_probabilities(p, ROWS), p)
        pd.testing.assert_frame_equal(model._get_probability_dataframe(p), expected)
        assert model._get_predicted_labels(ties, tie_predictions) == list(range(CLASSES))
        timed[name, "validation"] = lambda model=model: model._validate_score_probabilities(p, ROWS)
        timed[name, "frame"] = lambda model=model: model._get_probability_dataframe(p)
        timed[name, "labels"] = lambda model=model: model._get_predicted_labels(ties, tie_predictions)
    t = best_of(timed)
    floor = t["floor"]
    for name in models:
        validation, frame, labels = t[name, "validation"], t[name, "frame"], t[name, "labels"]
        print(f"  {layout:13} {name:6}  validation {validation * 1e3:6.1f} ms ({t['plain validation'] / validation:4.2f}x "
              f"NumPy, {validation / floor:4.1f}x floor)   probability frame {frame * 1e3:6.1f} ms "
              f"({t['plain frame'] / frame:4.2f}x NumPy sort, {frame / floor:4.1f}x floor)   labels {labels * 1e3:6.1f} ms")
    print(f"  {layout:13} floor (one sum over the matrix) {floor * 1e3:.1f} ms")
