"""Statistics behind the service distribution constraints.

A numeric column is described by the distribution that fits its training
values best, once their outliers are gone:

* ``remove_outliers`` drops values outside Tukey's fences,
  ``[q1 - 1.5 * IQR, q3 + 1.5 * IQR]``. Values are kept whole when the fences
  would cut off more than ``MAX_OUTLIER_SHARE`` of them (they are then a mode
  of the data, not outliers: a second cluster of values), and when there is
  no spread (IQR 0), where the fences would cut every value off the mode.
* ``get_best_distribution`` fits a normal and a uniform distribution by
  maximum likelihood and keeps the one with the smaller Kolmogorov-Smirnov
  statistic. The description is a JSON-ready dictionary::

      {"name": "norm" | "uniform" | "constant",
       "parameters": {"loc": ..., "scale": ...},   # {"value": ...} for "constant"
       "statistic": KS statistic, "count": fitted values,
       "lower": ..., "upper": ...}

  ``lower`` and ``upper`` bound the expected values. For a normal they are
  its ``TAIL_PROBABILITY / 2`` and ``1 - TAIL_PROBABILITY / 2`` quantiles;
  for a uniform, its support widened by ``UNIFORM_TOLERANCE`` of its width on
  each side; for a constant, the value itself. They always include every
  fitted training value.
* ``is_distribution_outlier`` is true for a value outside ``[lower, upper]``,
  or that is not a number at all.

A categorical column is described by its training counts per category;
``is_categorical_outlier`` is true for a value that is not among them. The
counts may have been through JSON, whose object keys are text: a value then
also matches the key that ``json.dumps`` writes for it (1 matches "1" and
"1.0", 2.5 matches "2.5", True matches "true", None matches "null").
"""
import math

import numpy as np
import pandas as pd
from scipy import stats

#: Width of Tukey's fences, in interquartile ranges.
TUKEY_FENCE = 1.5
#: Largest share of the values that ``remove_outliers`` cuts off.
MAX_OUTLIER_SHARE = 0.05
#: Share of a fitted normal outside its bounds, both tails together.
TAIL_PROBABILITY = 0.001
#: Share of a fitted uniform's width added on each side of its support.
UNIFORM_TOLERANCE = 0.05
#: Distributions tried by ``get_best_distribution``, in order of preference on a tie.
CANDIDATE_DISTRIBUTIONS = ("norm", "uniform")


def _numbers(values):
    data = pd.to_numeric(pd.Series(values), errors="coerce").to_numpy(dtype=float)
    return data[np.isfinite(data)]


def remove_outliers(values, percentiles=None):
    """``values`` (a Series) without the values outside Tukey's fences.

    ``percentiles`` holds the 25th, 50th and 75th percentiles of the values
    (computed when None). Values without spread, or of which the fences would
    cut off more than ``MAX_OUTLIER_SHARE``, come back unchanged.
    """
    series = values if isinstance(values, pd.Series) else pd.Series(values)
    if percentiles is None:
        data = _numbers(series)
        if data.size == 0:
            return series
        percentiles = np.percentile(data, [25, 50, 75])
    q1, q3 = float(percentiles[0]), float(percentiles[-1])
    iqr = q3 - q1
    if not math.isfinite(iqr) or iqr <= 0:
        return series
    lower, upper = q1 - TUKEY_FENCE * iqr, q3 + TUKEY_FENCE * iqr
    numeric = pd.to_numeric(series, errors="coerce")
    inside = (numeric >= lower) & (numeric <= upper)
    if len(series) and (~inside).sum() > MAX_OUTLIER_SHARE * len(series):
        return series
    return series[inside]


def get_best_distribution(values):
    """Description of the distribution that fits ``values`` best, or None
    when there is no finite number to fit."""
    data = _numbers(values)
    if data.size == 0:
        return None
    low, high = float(data.min()), float(data.max())
    if low == high:
        return {"name": "constant", "parameters": {"value": low}, "statistic": 0.0,
                "count": int(data.size), "lower": low, "upper": high}
    best = None
    for name in CANDIDATE_DISTRIBUTIONS:
        distribution = getattr(stats, name)
        loc, scale = distribution.fit(data)
        statistic = float(stats.kstest(data, name, args=(loc, scale)).statistic)
        if best is None or statistic < best[1]:
            best = (name, statistic, float(loc), float(scale))
    name, statistic, loc, scale = best
    if name == "norm":
        lower = float(stats.norm.ppf(TAIL_PROBABILITY / 2, loc, scale))
        upper = float(stats.norm.isf(TAIL_PROBABILITY / 2, loc, scale))
    else:
        lower = loc - UNIFORM_TOLERANCE * scale
        upper = loc + scale + UNIFORM_TOLERANCE * scale
    return {"name": name, "parameters": {"loc": loc, "scale": scale}, "statistic": statistic,
            "count": int(data.size), "lower": min(lower, low), "upper": max(upper, high)}


def is_distribution_outlier(value, description):
    """True when ``value`` falls outside the described distribution's bounds.

    No description (None or empty) means nothing was learned: no outlier.
    A value that is not a number is an outlier; a missing one is not tested.
    """
    if not description:
        return False
    try:
        number = float(value)
    except (TypeError, ValueError):
        return True
    if math.isnan(number):
        return False
    lower = description.get("lower")
    upper = description.get("upper")
    return bool((lower is not None and number < lower) or (upper is not None and number > upper))


def _json_keys(value):
    """The object keys ``json.dumps`` writes for ``value`` and its numeric equals."""
    if isinstance(value, np.generic):
        value = value.item()
    if value is None:
        return ("null",)
    if isinstance(value, bool):
        return ("true" if value else "false",)
    if isinstance(value, int):
        keys = [str(value)]
        try:
            keys.append(repr(float(value)))
        except OverflowError:
            pass
        return keys
    if isinstance(value, float):
        if math.isnan(value):
            return ("NaN",)
        if math.isinf(value):
            return ("Infinity" if value > 0 else "-Infinity",)
        keys = [repr(value)]
        if value.is_integer():
            keys.append(str(int(value)))
        return keys
    if isinstance(value, str):
        return ()
    return (str(value),)


def is_categorical_outlier(value, counts):
    """True when ``value`` is not a category of the training ``counts``.

    No counts (None or empty) means nothing was learned: no outlier.
    """
    if not counts:
        return False
    try:
        if value in counts:
            return False
    except TypeError:  # unhashable: never a category
        return True
    return not any(key in counts for key in _json_keys(value))
