"""Columns of extreme magnitudes: the column statistics hold the mean and
standard deviation of the values themselves (no sum or square overflows), so
both drivers write documents that strict JSON holds."""
import json
import math
import os
import sys

import numpy as np
import pytest

from tovik_merla_utils.drift.batch.constraints.learner import DataConstraintLearner

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
import realdata  # noqa: E402


def penguins_scaled(scale):
    """Penguins' body mass (positive) and flipper length about its mean
    (signed), both in units `scale` times smaller."""
    frame = realdata.load("penguins")[["island", "body_mass_g", "flipper_length_mm"]].dropna()
    frame["body_mass_g"] = frame["body_mass_g"] * scale
    flipper = frame["flipper_length_mm"].astype(float)
    frame["flipper_length_mm"] = (flipper - flipper.mean()) * scale
    return frame


# A square overflows from about 1.3e154 on, a sum of squares of 333 masses
# from 1e150: the standard deviation was inf, then NaN from about 1e200, and
# the mean of the masses overflowed at 2e304 too.
@pytest.mark.parametrize("scale", [1e150, 1e160, 1e200, 1e300, 2e304])
def test_statistics_of_extreme_magnitudes(spark, scale):
    train = penguins_scaled(scale)
    frame = spark.createDataFrame(train)
    for driver in ("learn_constraints", "learn_constraints_v2"):
        learner = DataConstraintLearner(frame, list(train.columns), ["island"], lambda *a, **k: None)
        document = getattr(learner, driver)(True, 0.8, 1000, 1.0, 0.01).to_json()
        back = json.loads(json.dumps(document, allow_nan=False))
        columns = {c["name"]: c for c in back["columns"]}
        for name in ("body_mass_g", "flipper_length_mm"):
            units = train[name].to_numpy() / scale
            assert columns[name]["mean"] == pytest.approx(units.mean() * scale, rel=1e-9, abs=1e-9 * scale)
            assert columns[name]["std"] == pytest.approx(units.std(ddof=1) * scale, rel=1e-9)
            assert all(math.isfinite(columns[name][k]) for k in ("min", "max", "bin_width"))
        assert any(c["name"] == "catnum_range_constraint" for c in back["constraints"])
    # The summary table of the separate Spark action (taken when the
    # statistics cannot be folded into one job) holds the same values.
    summary = learner._DataConstraintLearner__compute_summary_df(0.01)
    for name in ("body_mass_g", "flipper_length_mm"):
        assert np.isfinite(summary.loc[["mean", "stddev"], name]).all()
        assert summary.loc["stddev", name] == pytest.approx(columns[name]["std"], rel=1e-12)
