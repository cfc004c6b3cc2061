"""Columns of extreme magnitudes: the column statistics hold the mean and
standard deviation of the values themselves (no sum or square overflows), so
both drivers write documents that strict JSON holds."""
import json
import math
import os
import sys

import numpy as np
import pandas as pd
import pytest

from tovik_merla_utils.drift.batch.constraints.learner import DataConstraintLearner

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
import realdata  # noqa: E402
from cached_frame import cached  # noqa: E402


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
    with cached(spark.createDataFrame(train)) as frame:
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


def flippers_spanning_the_doubles(frame):
    """Flipper length about its mean, its extremes at -1.7e308 and 1.7e308: max - min is inf."""
    flipper = frame["flipper_length_mm"]
    return frame.assign(flipper_length_mm=flipper / flipper.abs().max() * 1.7e308)


def masses_subnormal_beside_1e300(frame):
    """Body mass in subnormal units, three animals at 1e300: a subnormal bucket width, a count past
    the largest double."""
    mass = frame["body_mass_g"] * 1e-320
    mass.iloc[:3] = 1e300
    return frame.assign(body_mass_g=mass)


def masses_below_one_beside_1e308(frame):
    """Body mass in units below 1 for every other animal, 1e308 for the rest: an interquartile
    range past half the largest double, so twice it (and the bucket width) is inf, the bucket count 0."""
    mass = frame["body_mass_g"] / 1e4
    mass.iloc[::2] = 1e308
    return frame.assign(body_mass_g=mass)


# Both drivers turned the inf or NaN bucket count of these columns into an
# integer, or stopped at the empty split list of a bucket count of 0.
@pytest.mark.parametrize("case", [flippers_spanning_the_doubles, masses_subnormal_beside_1e300,
                                  masses_below_one_beside_1e308],
                         ids=lambda case: case.__name__)
def test_columns_past_what_double_arithmetic_holds(spark, case):
    train = case(penguins_scaled(1.0))
    name = next(n for n in ("flipper_length_mm", "body_mass_g") if not train[n].equals(penguins_scaled(1.0)[n]))
    with cached(spark.createDataFrame(train)) as frame:
        for driver in ("learn_constraints", "learn_constraints_v2"):
            learner = DataConstraintLearner(frame, list(train.columns), ["island"], lambda *a, **k: None)
            ctrset = getattr(learner, driver)(True, 0.8, 1000, 1.0, 0.01)
            back = json.loads(json.dumps(ctrset.to_json(), allow_nan=False))
            column = next(c for c in back["columns"] if c["name"] == name)
            assert (column["min"], column["max"]) == (train[name].min(), train[name].max())
            assert 0 < column["bin_width"] < math.inf and not column["skip_learning"]
            # learned on its buckets; no training row is flagged but those of the tails a cut left out
            tails = [value for value in column["tail_thresholds"].values()] if column["is_tails_discarded"] else []
            outside = train.index[(train[name] < min(tails)) | (train[name] >= max(tails))] if tails else []
            learned = [c for c in ctrset.constraints.values()
                       if c.name.value in ("numeric_range_constraint", "catnum_range_constraint") and name in c.columns]
            assert len(learned) == 2, driver
            for c in learned:
                payload = train.dropna(subset=c.columns)
                result = pd.DataFrame({c.id: False}, index=payload.index)
                c._check_violations(payload, result)
                assert set(result.index[result[c.id]]) <= set(outside), (driver, c.columns,
                                                                         payload[result[c.id]].head())
