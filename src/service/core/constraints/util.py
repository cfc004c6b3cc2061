"""Statistics behind the service distribution constraints.

A numeric column is described by the distribution that fits its training
values best, once their outliers are gone:

* ``get_best_distribution`` fits the families of ``CANDIDATE_DISTRIBUTIONS``
  (symmetric, bounded, skewed and heavy-tailed ones) and keeps the one with
  the smallest Kolmogorov-Smirnov statistic; a family earlier in the list wins
  unless a later one fits clearly better (by more than
  ``PREFERENCE_MARGIN / sqrt(n)``). Large columns are fitted on an evenly
  spaced sample of their order statistics (``MAX_FIT_VALUES`` of them).
* ``remove_outliers`` drops only the values that are outliers for the family
  that fits the whole column: values outside Tukey's fences
  (``[q1 - 1.5 * IQR, q3 + 1.5 * IQR]``) that are so far in the fitted
  family's tail that fewer than ``OUTLIER_EXPECTED`` values as extreme are
  expected among as many values as the column holds. Values are kept whole
  when they are fewer than ``MIN_OUTLIER_VALUES``, have no spread, or when
  more than ``MAX_OUTLIER_SHARE`` of them would go (they are then a mode of
  the data, not outliers).
* The bounds of the description never reach far past the data. On each side
  the bound lies beyond the observed extreme by the distance to the fitted
  family's ``1 - TAIL_EXPECTED / n`` quantile, kept between
  ``BOUNDED_MARGIN`` and ``MAX_MARGIN`` of the observed range. A side the data
  shows to be bounded (the family has no room left there, or it expects more
  than ``BOUNDED_EXPECTED`` values beyond the extreme and none came) gets the
  ``BOUNDED_MARGIN`` alone.

The description is a JSON-ready dictionary::

    {"version": 2, "name": family name or "constant",
     "parameters": {shape parameters..., "loc": ..., "scale": ...},  # {"value": ...} for "constant"
     "statistic": KS statistic, "count": fitted values,
     "observed": [min, max], "lower": ..., "upper": ...}

Descriptions without a "version" come from the first form (a normal or a
uniform, with the normal's quantile bounds); they check exactly as before.
``describe_samples`` gives ``get_best_distribution(remove_outliers(values))``
of many samples at once: their fits run together, on the fitter's threads.
``is_distribution_outlier`` is true for a value outside ``[lower, upper]``,
or that is not a number at all; ``distribution_outliers`` gives the same
answers for a whole column at once.

A categorical column is described by its training counts per category;
``is_categorical_outlier`` is true for a value that is not among them. The
counts may have been through JSON, whose object keys are text: a value then
also matches the key that ``json.dumps`` writes for it (1 matches "1" and
"1.0", 2.5 matches "2.5", 0.0 and -0.0 match "0.0" and "-0.0", True matches
"true", None matches "null", a date or a timestamp its ISO 8601 text, and
the ISO 8601 text of a timestamp also the text ``str`` gives the timestamp).
"""
import datetime
import math
import sys

import numpy as np
import pandas as pd

from service.core.constraints.sebrin import FIT_FAMILIES, family_values, fit_families, value_kind

#: Form of the descriptions written by ``get_best_distribution``.
DESCRIPTION_VERSION = 2
#: Width of Tukey's fences, in interquartile ranges.
TUKEY_FENCE = 1.5
#: Largest share of the values that ``remove_outliers`` cuts off.
MAX_OUTLIER_SHARE = 0.05
#: Fewest values among which ``remove_outliers`` looks for outliers.
MIN_OUTLIER_VALUES = 20
#: A value is an outlier when fewer values as extreme as it are expected
#: under the fitted family, among as many values as the column holds.
OUTLIER_EXPECTED = 0.01
#: Expected number of values beyond a bound, among as many as were fitted.
TAIL_EXPECTED = 0.1
#: Smallest and largest distance of a bound from the observed extreme,
#: as shares of the observed range.
BOUNDED_MARGIN = 0.01
MAX_MARGIN = 0.05
#: A side is bounded when the fitted family expects more values beyond the
#: observed extreme than this, and none came.
BOUNDED_EXPECTED = 3.0
#: Families tried by ``get_best_distribution``, in order of preference: any
#: of the fitter's ``FIT_FAMILIES``, in any order, read by name (another name
#: raises ValueError). "reflected_" names a family fitted to the negated
#: values (a long left tail).
CANDIDATE_DISTRIBUTIONS = ("norm", "uniform", "expon", "logistic", "gumbel_r", "gumbel_l", "lognorm",
                           "reflected_lognorm", "gamma", "weibull_min", "weibull_max", "t")
#: Families with a shape parameter need at least this many values.
MIN_SHAPE_VALUES = 20
#: A later family must beat an earlier one by this much, times 1 / sqrt(n).
PREFERENCE_MARGIN = 0.3
#: Most values a family is fitted on.
MAX_FIT_VALUES = 2000
#: Degrees of freedom tried for the t family.
T_DEGREES = (1.0, 2.0, 3.0, 5.0, 10.0, 30.0)
#: Threads the fitter may use for the samples of one call: 0 as many as
#: help (up to the CPUs the process may use: its affinity and CPU quota), 1
#: the caller's thread alone. The descriptions are the same either way.
FIT_THREADS = 0
#: Names of the shape parameters of the families that have one, in order.
SHAPE_NAMES = {"lognorm": ("s",), "reflected_lognorm": ("s",), "gamma": ("a",), "weibull_min": ("c",),
               "weibull_max": ("c",), "t": ("df",)}
#: Quartiles the outlier fences are drawn from.
QUARTILES = (25, 50, 75)


def _as_floats(values):
    """``values`` (a Series or array) as a float array, what is no number NaN."""
    if isinstance(values, (pd.Series, np.ndarray)) and values.ndim == 1 and values.dtype == np.float64 and \
            isinstance(values.dtype, np.dtype):
        return values.to_numpy() if isinstance(values, pd.Series) else values
    return pd.to_numeric(pd.Series(values), errors="coerce").to_numpy(dtype=float)


def _numbers(values):
    data = _as_floats(values)
    return data[np.isfinite(data)]


def _fit_sample(data):
    """Sorted ``data``, thinned to ``MAX_FIT_VALUES`` evenly spaced order statistics."""
    data = np.sort(data)
    if data.size > MAX_FIT_VALUES:
        data = data[np.linspace(0, data.size - 1, MAX_FIT_VALUES).round().astype(int)]
    return data


def _preferred(fits, n):
    """(name, parameters, KS statistic) of the family the preference rule
    keeps among ``fits`` (the fitter's entries for a sample of ``n`` values),
    or None when no family fits."""
    by_name = dict(zip(FIT_FAMILIES, fits))
    unknown = [name for name in CANDIDATE_DISTRIBUTIONS if name not in by_name]
    if unknown:
        raise ValueError("CANDIDATE_DISTRIBUTIONS names families the fitter does not fit: {}".format(unknown))
    found = [(name, by_name[name]) for name in CANDIDATE_DISTRIBUTIONS if by_name[name] is not None]
    if not found:
        return None
    best = min(fit[2] for _, fit in found)
    margin = PREFERENCE_MARGIN / math.sqrt(n)
    name, (parameters, _, statistic) = next(entry for entry in found if entry[1][2] <= best + margin)
    return name, tuple(parameters), statistic


def _best_fits(samples):
    """The preferred fit (see ``_preferred``) of each of ``samples`` (sorted,
    thinned, at least two distinct values), all fitted in one call."""
    if not samples:
        return []
    found = fit_families(samples, min_shape_values=MIN_SHAPE_VALUES, t_degrees=T_DEGREES, threads=FIT_THREADS)
    return [_preferred(fits, data.size) for fits, data in zip(found, samples)]


#: The last fit, keyed by its data and rules: ``get_best_distribution`` after
#: ``remove_outliers`` fits the same values again when none went.
_last_fit = (None, None)


def _best_fit(data):
    """The preferred fit of sorted ``data`` (at least two distinct values)."""
    global _last_fit
    key = (data.tobytes(), CANDIDATE_DISTRIBUTIONS, T_DEGREES, MIN_SHAPE_VALUES, PREFERENCE_MARGIN)
    last_key, last = _last_fit
    if last_key == key:
        return last
    fit = _best_fits([data])[0]
    _last_fit = (key, fit)
    return fit


def _tail(fit, method, x):
    """``method`` of the fitted family ``fit`` at ``x`` (a float or a float array)."""
    return family_values(fit[0], fit[1], method, x)


def _outside(numeric, data, percentiles, fit):
    """Which of ``numeric`` (a float array, NaN for what is no number; ``data``
    its finite values) are the outliers ``remove_outliers`` drops for the
    family ``fit``, or None when none goes."""
    q1, q3 = float(percentiles[0]), float(percentiles[-1])
    iqr = q3 - q1
    below = numeric < q1 - TUKEY_FENCE * iqr
    above = numeric > q3 + TUKEY_FENCE * iqr
    tail = np.ones(numeric.size)
    if below.any():
        tail[below] = _tail(fit, "cdf", numeric[below])
    if above.any():
        tail[above] = _tail(fit, "sf", numeric[above])
    outside = (below | above) & (data.size * tail < OUTLIER_EXPECTED)
    if not outside.any() or outside.sum() > MAX_OUTLIER_SHARE * numeric.size:
        return None
    return outside


def _quartiles(data):
    """The quartiles of ``data`` (finite numbers, at least one) by linear
    interpolation between the order statistics (NumPy's default method)."""
    ordered = np.sort(data)
    at = (ordered.size - 1) * np.array(QUARTILES) / 100.0
    low = np.floor(at).astype(int)
    high = np.minimum(low + 1, ordered.size - 1)
    t = at - low
    a, b = ordered[low], ordered[high]
    with np.errstate(all="ignore"):  # the difference of two huge values of opposite signs
        step = b - a
        return np.where(t >= 0.5, b - step * (1.0 - t), a + step * t)


def _checks_outliers(data, percentiles):
    """Whether ``remove_outliers`` looks for outliers among ``data`` (the
    finite values), and the quartiles it draws its fences from."""
    if data.size < MIN_OUTLIER_VALUES:
        return False, percentiles
    if percentiles is None:
        percentiles = _quartiles(data)
    iqr = float(percentiles[-1]) - float(percentiles[0])
    return math.isfinite(iqr) and iqr > 0, percentiles


def _spread(data):
    return data.size > 0 and data.min() < data.max()


def remove_outliers(values, percentiles=None):
    """``values`` (a Series) without the values that are outliers for the
    family fitting them best (see the module).

    ``percentiles`` holds the 25th, 50th and 75th percentiles of the values
    (computed when None).
    """
    series = values if isinstance(values, pd.Series) else pd.Series(values)
    numeric = _as_floats(series)
    data = numeric[np.isfinite(numeric)]
    checks, percentiles = _checks_outliers(data, percentiles)
    if not checks:
        return series
    fit = _best_fit(_fit_sample(data))
    outside = None if fit is None else _outside(numeric, data, percentiles, fit)
    return series if outside is None else series[~outside]


def _share(part, low, high):
    """``part`` of the range from ``low`` to ``high``, a double even where the
    range itself is none (past the largest double)."""
    span = high - low
    return part * span if math.isfinite(span) else 2.0 * part * (high / 2.0 - low / 2.0)


def _beyond(extreme, margin, upper):
    """``extreme`` moved outward by ``margin``, no further than the largest double."""
    bound = extreme + margin if upper else extreme - margin
    return min(max(bound, -sys.float_info.max), sys.float_info.max)


def _bound(fit, low, high, n, upper):
    """The bound on one side: beyond the observed extreme by the distance to
    the family's tail quantile, kept within the margins (see the module)."""
    extreme = high if upper else low
    tail_probability = TAIL_EXPECTED / n
    if upper:
        quantile, beyond = _tail(fit, "isf", tail_probability), _tail(fit, "sf", extreme)
        room = float(quantile) - extreme
    else:
        quantile, beyond = _tail(fit, "ppf", tail_probability), _tail(fit, "cdf", extreme)
        room = extreme - float(quantile)
    bounded = not math.isfinite(room) or n * float(beyond) > BOUNDED_EXPECTED
    least, most = _share(BOUNDED_MARGIN, low, high), _share(MAX_MARGIN, low, high)
    return _beyond(extreme, least if bounded else min(max(room, least), most), upper)


def _description(data, fit):
    """The description of ``data`` (finite numbers, at least one) by ``fit``
    (its preferred fit; None for a constant or when no family fits)."""
    low, high = float(data.min()), float(data.max())
    if low == high:
        return {"version": DESCRIPTION_VERSION, "name": "constant", "parameters": {"value": low},
                "statistic": 0.0, "count": int(data.size), "observed": [low, high], "lower": low, "upper": high}
    if fit is None:  # no family: the observed range, widened as for a bounded side
        name, parameters, statistic = "empirical", {}, 1.0
        margin = _share(BOUNDED_MARGIN, low, high)
        lower, upper = _beyond(low, margin, upper=False), _beyond(high, margin, upper=True)
    else:
        name, values, statistic = fit
        parameters = dict(zip(SHAPE_NAMES.get(name, ()) + ("loc", "scale"), values))
        lower = _bound(fit, low, high, data.size, upper=False)
        upper = _bound(fit, low, high, data.size, upper=True)
    return {"version": DESCRIPTION_VERSION, "name": name, "parameters": parameters, "statistic": float(statistic),
            "count": int(data.size), "observed": [low, high], "lower": float(lower), "upper": float(upper)}


def get_best_distribution(values):
    """Description of the distribution that fits ``values`` best, or None
    when there is no finite number to fit."""
    data = _numbers(values)
    if data.size == 0:
        return None
    return _description(data, _best_fit(_fit_sample(data)) if _spread(data) else None)


def describe_samples(samples, percentiles=None):
    """``get_best_distribution(remove_outliers(values, quartiles))`` of each of
    ``samples`` (Series or arrays), in order; ``percentiles`` holds each
    sample's quartiles (None, or a None entry: computed).

    Every sample is fitted in one call of the fitter, and the samples that
    lose outliers are fitted again without them in a second one; the others
    keep their first fit.
    """
    numerics = [_as_floats(values) for values in samples]
    datas = [numeric[np.isfinite(numeric)] for numeric in numerics]
    quartiles = list(percentiles) if percentiles is not None else [None] * len(numerics)
    if len(quartiles) != len(numerics):
        raise ValueError("one set of percentiles per sample was expected")
    first = [k for k, data in enumerate(datas) if _spread(data)]
    fits = [None] * len(datas)
    for k, fit in zip(first, _best_fits([_fit_sample(datas[k]) for k in first])):
        fits[k] = fit
    again = []
    for k in first:
        checks, quartiles[k] = _checks_outliers(datas[k], quartiles[k])
        outside = _outside(numerics[k], datas[k], quartiles[k], fits[k]) if checks and fits[k] else None
        if outside is not None:
            kept = numerics[k][~outside]
            datas[k] = kept[np.isfinite(kept)]
            fits[k] = None
            if _spread(datas[k]):
                again.append(k)
    for k, fit in zip(again, _best_fits([_fit_sample(datas[k]) for k in again])):
        fits[k] = fit
    return [_description(data, fit) if data.size else None for data, fit in zip(datas, fits)]


def grouped_description(*modules):
    """``describe_samples`` where each of ``modules`` (the constraints'
    modules) has this module's own ``remove_outliers`` and
    ``get_best_distribution`` bound (``describe_samples`` then answers for
    both), else None: where a caller bound others, they are called, sample by
    sample. The one test of whether samples are described together."""
    for module in modules:
        if getattr(module, "remove_outliers", None) is not remove_outliers or \
                getattr(module, "get_best_distribution", None) is not get_best_distribution:
            return None
    return describe_samples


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


def _plain_bound(bound):
    """Whether a stored bound compares with a double as NumPy compares it."""
    if bound is None or isinstance(bound, (float, np.floating)):
        return True
    if isinstance(bound, (int, np.integer)):
        return float(bound) == bound
    return False


def distribution_outliers(values, description):
    """``is_distribution_outlier`` for every value of ``values`` (a Series or a
    one-dimensional array) at once: a NumPy bool array, true for an outlier.

    Numeric columns are compared with the bounds in one pass; other columns
    (objects, text, dates) get the per-value test, once per distinct value.
    """
    series = values if isinstance(values, pd.Series) else pd.Series(np.asarray(values), copy=False)
    if not description:
        return np.zeros(len(series), dtype=bool)
    dtype = series.dtype
    numeric = value_kind(dtype) in ("integer", "real", "boolean") and (
        isinstance(dtype, np.dtype) or not series.hasnans)
    if numeric and isinstance(description, dict) and \
            _plain_bound(description.get("lower")) and _plain_bound(description.get("upper")):
        numbers = series.to_numpy(dtype=float)
        lower, upper = description.get("lower"), description.get("upper")
        out = np.zeros(numbers.size, dtype=bool)
        with np.errstate(invalid="ignore"):
            if lower is not None:
                out |= numbers < float(lower)
            if upper is not None:
                out |= numbers > float(upper)
        return out
    boxed = series.astype(object).to_numpy()
    out = np.empty(boxed.size, dtype=bool)
    answers = {}
    for i, value in enumerate(boxed):
        try:
            key = (type(value), value)
            answer = answers.get(key)
        except TypeError:  # unhashable: tested on its own
            out[i] = is_distribution_outlier(value, description)
            continue
        if answer is None:
            answer = answers[key] = is_distribution_outlier(value, description)
        out[i] = answer
    return out


def _json_keys(value):
    """The object keys ``json.dumps`` writes for ``value`` and its numeric equals."""
    if isinstance(value, np.datetime64):
        value = pd.Timestamp(value)  # item() of a nanosecond value is an int
    elif isinstance(value, np.generic):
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
        if value == 0.0:  # 0.0 and -0.0 are one category, learned under either sign
            return ("0.0", "-0.0", "0")
        keys = [repr(value)]
        if value.is_integer():
            keys.append(str(int(value)))
        return keys
    if isinstance(value, str):
        # a timestamp's ISO 8601 text also matches the text str() gives it
        if len(value) >= 19 and value[10] == "T" and value[:4].isdigit():
            return (value[:10] + " " + value[11:],)
        return ()
    if isinstance(value, (datetime.date, datetime.time)):  # the manager's text form first
        return (value.isoformat(), str(value))
    return (str(value),)


def json_key(value):
    """The object key ``json.dumps`` writes for ``value`` (its text for a value JSON has no form for)."""
    return value if isinstance(value, str) else _json_keys(value)[0]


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
