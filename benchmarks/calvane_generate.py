"""Drift detection model: training time with and without the search, batch scoring and prediction.

Prints figures for a 10,000-row, 20-feature binary problem, and ratios against straightforward
versions measured in the same run:
  - batch scoring: stacking every batch onto the accumulated arrays (quadratic copying) against
    collecting the batches and stacking once;
  - prediction: the drift model applied twice (classes, then probabilities) against once.

    python benchmarks/calvane_generate.py            # about a minute on 2 cores
    python benchmarks/calvane_generate.py --search   # adds the 40-candidate search (about 6 minutes)

Nearly all of the training time is scikit-learn's tree building.
"""
import sys
import time

import numpy as np
import pandas as pd
from sklearn.datasets import make_classification
from sklearn.linear_model import LogisticRegression

from service.core.entity.calvane import DriftDetectionModel

ROWS, FEATURES = 10_000, 20


def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


x, y = make_classification(n_samples=ROWS, n_features=FEATURES, n_informative=8, flip_y=0.1, random_state=0)
columns = [f"f{i}" for i in range(FEATURES)]
frame = pd.DataFrame(x, columns=columns)
frame["label"] = y
monitored = LogisticRegression(max_iter=1000).fit(frame[columns[:6]], y)


def score(batch):
    part = batch[columns[:6]]
    return monitored.predict_proba(part), monitored.predict(part)


print(f"generate on {ROWS} rows x {FEATURES} features (monitored accuracy ~{monitored.score(frame[columns[:6]], y):.2f})")
seconds, model = timed(lambda: (m := DriftDetectionModel("label", columns)).generate(score, frame, False, None, False) or m)
print(f"  fixed parameters:       {seconds:7.2f} s  ({model.dd_model.n_estimators_} trees)")
if "--search" in sys.argv:
    seconds, searched = timed(lambda: (m := DriftDetectionModel("label", columns)).generate(score, frame, True, None, False) or m)
    print(f"  search (40 x 3 folds):  {seconds:7.2f} s  (best: {searched.dd_model.n_estimators} trees)")

# ---- batch scoring: 100,000 rows in batches of 100
big = pd.DataFrame(np.random.default_rng(0).random((100_000, 4)), columns=list("abcd"))
probabilities = np.random.default_rng(1).random((100, 2))
fast_score = lambda batch: (probabilities[: len(batch)], np.zeros(len(batch), dtype=np.int64))
scorer = DriftDetectionModel("y", list("abcd"))
scorer.training_labels = np.array([0, 1])


def stack_every_batch(df, batch_size):
    acc_p = acc_q = None
    for start in range(0, len(df), batch_size):
        batch = df.iloc[start : start + batch_size]
        p, q = fast_score(batch)
        p = scorer._validate_score_probabilities(p, len(batch))
        q = scorer._validate_score_predictions(q, len(batch))
        if acc_p is None:
            acc_p, acc_q = p, q
        else:
            acc_p, acc_q = np.vstack((acc_p, p)), np.hstack((acc_q, q))
    return acc_p, acc_q


naive, expected = timed(lambda: stack_every_batch(big, 100), 3)
ours, got = timed(lambda: scorer._split_and_score(fast_score, big, 100, False), 3)
assert np.array_equal(expected[0], got[0]) and np.array_equal(expected[1], got[1])
print(f"batch scoring 100,000 rows in 1,000 batches: {ours * 1e3:7.1f} ms vs stacking every batch {naive * 1e3:7.1f} ms"
      f"  ({naive / ours:.1f}x)")

# ---- prediction on 10,000 rows
rows = frame[columns].copy()
rows["proba"] = list(monitored.predict_proba(rows[columns[:6]]))


def two_passes():
    work = rows.dropna(subset=columns).reset_index(drop=True)
    prob = model._get_probability_dataframe(np.stack(work["proba"].tolist()))
    features = pd.concat([work, prob], axis=1)[model.ddm_features]
    out = pd.concat([work, prob], axis=1)
    out["prediction"] = model.dd_model.predict(features)
    out["prediction_confidence"] = np.max(model.dd_model.predict_proba(features), axis=1)
    return out


naive, expected = timed(two_passes, 3)
ours, got = timed(lambda: model._predict(rows, "proba"), 3)
pd.testing.assert_frame_equal(expected, got)
print(f"_predict on {ROWS} rows: {ours * 1e3:7.1f} ms vs applying the model twice {naive * 1e3:7.1f} ms  ({naive / ours:.2f}x)")
