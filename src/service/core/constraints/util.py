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
import re
import threading
import warnings

import numpy as np
import pandas as pd
import scipy
from scipy import optimize, special, stats

from service.core.constraints.sebrin import _family_statistics, _fits_found as fits_found, _fitted_call, \
    _gumbel_fit as gumbel_fit, _ks_statistic, _logistic_root, _logistic_scores, _numpy_loop, \
    _start_fits as start_fits, _start_crew as start_crew, _stop_crew as stop_crew, \
    _weibull_search as weibull_search, _weibull_shape as weibull_shape, value_kind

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
#: Families tried by ``get_best_distribution``, in order of preference.
#: "reflected_" names a family fitted to the negated values (a long left tail).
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
#: Whether a fit's native steps (the Weibull searches, the Gumbel fits, the t
#: statistics) run on threads of their own, besides the caller's, while the
#: caller fits the sample's other families: within a learning call
#: (``_samples_ahead``) on a crew of ``2 * FITS_AHEAD`` threads kept for the
#: call, elsewhere on two threads a sample, for it and the next ``FITS_AHEAD``
#: samples ``_describe_samples`` describes. The results are the same either
#: way; False keeps every step in the caller's thread.
CONCURRENT_FITS = True
#: Samples whose native steps ``_describe_samples`` starts ahead of the one it describes.
FITS_AHEAD = 3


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


def _standard_call(family, method, edge, x, parameters):
    """``family.<cdf or sf>(x, *parameters)`` for a float array ``x``, as the
    generic method computes it but without its general machinery: the
    family's own ``method`` (``_cdf`` or ``_sf``) on the standardised values
    strictly inside the support (the shapes as one-element arrays, as the
    generic method passes them), 1 on the ``edge`` side ("high" for the cdf,
    "low" for the sf) and 0 on the other; a single value as a one-element
    array, answered as a NumPy scalar. Invalid parameters and NaNs are left
    to the generic method."""
    *shapes, loc, scale = parameters
    generic = getattr(family, "cdf" if edge == "high" else "sf")
    if not (scale > 0 and _valid_shapes(family, shapes)):
        return generic(x, *parameters)
    if x.ndim == 0:
        if math.isnan(x):
            return generic(x, *parameters)
        if type(family)._get_support is not _GENERIC_SUPPORT:
            return _standard_call(family, method, edge, x.reshape(1), parameters)[0]
        z = (x.reshape(1) - loc) / scale  # one value, as the generic method standardises it
        value = z[0]
        if value != value:
            return generic(x.reshape(1), *parameters)[0]
        low, high = family.a, family.b
        if low < value < high:
            return method(z, *[np.atleast_1d(shape) for shape in shapes])[0]
        return np.float64(1.0 if (value >= high if edge == "high" else value <= low) else 0.0)
    z = (x - loc) / scale
    if np.isnan(z).any():
        return generic(x, *parameters)
    shapes = [np.atleast_1d(shape) for shape in shapes]
    low, high = family._get_support(*shapes)
    inside = (low < z) & (z < high)
    if inside.all():
        return method(z, *shapes)
    out = np.zeros(z.shape)
    out[(z >= high) if edge == "high" else (z <= low)] = 1.0
    if inside.any():
        out[inside] = method(z[inside], *shapes)
    return out


def _family_cdf(family, x, parameters):
    """``family.cdf(x, *parameters)`` (see ``_standard_call``)."""
    return _standard_call(family, family._cdf, "high", x, parameters)


def _family_sf(family, x, parameters):
    """``family.sf(x, *parameters)`` (see ``_standard_call``)."""
    return _standard_call(family, family._sf, "low", x, parameters)


def _family_quantile(family, method, q, parameters):
    """``family.<ppf or isf>(q, *parameters)`` for one probability ``q``
    strictly between 0 and 1, as the generic method computes it: the family's
    own ``method`` (``_ppf`` or ``_isf``) of ``q`` and the shapes as
    one-element arrays, times the scale, plus the location. Other
    probabilities, arrays of them and invalid parameters are left to the
    generic method."""
    *shapes, loc, scale = parameters
    if np.ndim(q) != 0 or not (0 < q < 1 and scale > 0 and loc == loc and _valid_shapes(family, shapes)):
        return getattr(family, "ppf" if method == family._ppf else "isf")(q, *parameters)
    shapes = [np.atleast_1d(shape) for shape in shapes]
    return (method(np.atleast_1d(q), *shapes) * np.atleast_1d(scale) + np.atleast_1d(loc))[0]


def _sorted_cdf(fitted, data):
    """``fitted.cdf(data)`` of a sorted sample with no NaN: the standardised
    values of a sorted sample are sorted too (or reversed, for a reflected
    family), so that when both ends lie strictly inside the family's support
    (a support its shapes leave alone) all do, and the family's own ``_cdf``
    (``_sf`` of the reflected values) answers for all; when an end lies on
    or past an edge of the support, the values there are 0 and 1 as the
    generic method gives them, and the method answers for those inside.
    Other parameters and samples are left to the ``_Fitted`` method."""
    family, parameters = fitted.family, fitted.parameters
    *shapes, loc, scale = parameters
    if data.size and scale > 0 and math.isfinite(scale) and math.isfinite(loc) and \
            type(family)._get_support is _GENERIC_SUPPORT and _valid_shapes(family, shapes):
        reflected = fitted.reflected
        z = ((-data if reflected else data) - loc) / scale
        first, last = z[0], z[-1]
        if first == first and last == last:  # no NaN at either end of a sorted sample: none at all
            low, high = family.a, family.b
            method = family._sf if reflected else family._cdf
            shapes = [np.atleast_1d(shape) for shape in shapes]
            if low < first < high and low < last < high:
                return method(z, *shapes)
            inside = (low < z) & (z < high)
            out = np.zeros(z.shape)
            out[(z <= low) if reflected else (z >= high)] = 1.0
            if inside.any():
                out[inside] = method(z[inside], *shapes)
            return out
    return fitted.cdf(data)


def _valid_shapes(family, shapes):
    """``np.all(family._argcheck(*shapes))`` of scalar shapes: every shape
    positive, where the family keeps the generic check."""
    if type(family)._argcheck is _GENERIC_ARGCHECK:
        return all(shape > 0 for shape in shapes)
    return bool(np.all(family._argcheck(*shapes)))


_GENERIC_ARGCHECK = stats.rv_continuous._argcheck
_GENERIC_SUPPORT = stats.rv_continuous._get_support


#: Quartile of the standard t family per degrees of freedom, as its ``ppf`` gives it.
_T_QUARTILES = {}


def _t_quartile(df):
    quartile = _T_QUARTILES.get(df)
    if quartile is None:
        quartile = _T_QUARTILES[df] = stats.t.ppf(0.75, df)
    return quartile


#: Families whose cdf, sf, ppf and isf ``_fitted_call`` computes in the C++
#: core (scipy 1.17's and 1.18's formulas), and the ufunc loops it computes
#: them by.
_CALL_FAMILIES = ("norm", "expon", "lognorm") if scipy.__version__.startswith(("1.17.", "1.18.")) else ()
_CALL_UFUNCS = (np.exp, np.log, special.ndtr, special.ndtri, special.expm1, special.log1p)

#: Per family of ``_CALL_FAMILIES``: the loops of ``_CALL_UFUNCS``, where a
#: probe finds ``_fitted_call`` giving the Python path's doubles (None until
#: first asked for).
_CALL_LOOPS = None


def _call_loops():
    global _CALL_LOOPS
    if _CALL_LOOPS is None:
        _CALL_LOOPS = {}  # the probe below computes by the Python path
        found = {}
        try:
            if _CALL_FAMILIES:
                loops = tuple(_ufunc_loop(ufunc) for ufunc in _CALL_UFUNCS)
                if all(loop is not None for loop in loops):
                    found = {name: loops for name in _CALL_FAMILIES if _calls_agree(name, loops)}
        except Exception:  # the Python path computes them all
            found = {}
        _CALL_LOOPS = found
    return _CALL_LOOPS


def _calls_agree(name, loops):
    """Whether ``_fitted_call`` gives family ``name``'s cdf, sf, ppf and isf as
    the Python path does, on a probe of parameters, values and probabilities."""
    family = getattr(stats, name)
    rng = np.random.default_rng(17)
    shapes = [()] if not family.shapes else [(0.05,), (1.0,), (3.5,)]
    x = np.concatenate([rng.normal(0.0, 3.0, 200), rng.lognormal(0.0, 2.0, 200), [0.0, -0.0, 1e-300, -1e-300, 5e-324,
                        1e300, -1e300, np.inf, -np.inf, 1.0, 2.0, 40.0, -40.0]])
    probabilities = [1e-300, 1e-12, 0.0005, 0.025, 0.3, 0.5, 0.97, 1 - 1e-12, 0.0, 1.0, np.nan, 2.0]
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for shape in shapes:
            for loc, scale in ((0.0, 1.0), (-3.5, 0.25), (1e3, 7e2), (2.0, 1e-9)):
                for reflected in (False, True):
                    fitted = _Fitted(family, (*shape, loc, scale), reflected)
                    for call in ("cdf", "sf"):
                        python = getattr(fitted, call)(x)
                        native = _fitted_call(name, call, *(shape or (1.0,)), loc, scale, reflected, x, loops)
                        if native is None or native.tobytes() != np.asarray(python, float).tobytes():
                            return False
                        for value in x[::59]:
                            python = getattr(fitted, call)(value)
                            native = _fitted_call(name, call, *(shape or (1.0,)), loc, scale, reflected, value, loops)
                            if native is None or type(python) is not np.float64 or \
                                    np.float64(native).tobytes() != python.tobytes():
                                return False
                    for call in ("ppf", "isf"):
                        for q in probabilities:
                            python = getattr(fitted, call)(q)
                            native = _fitted_call(name, call, *(shape or (1.0,)), loc, scale, reflected, q, loops)
                            if native is None:
                                if 0 < q < 1:
                                    return False
                            elif type(python) is not np.float64 or np.float64(native).tobytes() != python.tobytes():
                                return False
    return True


class _Fitted:
    """A fitted family: its methods called with the fitted parameters (no
    frozen distribution is built for them); ``reflected`` is the family of -X.
    The families of ``_CALL_FAMILIES`` compute them in the C++ core, where it
    gives the same doubles (``_call_loops``)."""

    __slots__ = ("family", "parameters", "reflected")

    def __init__(self, family, parameters, reflected):
        self.family = family
        self.parameters = parameters
        self.reflected = reflected

    def _native(self, call, x):
        loops = (_CALL_LOOPS if _CALL_LOOPS is not None else _call_loops()).get(self.family.name)
        if loops is None:
            return None
        *shapes, loc, scale = self.parameters
        if len(shapes) > 1:
            return None
        try:
            found = _fitted_call(self.family.name, call, shapes[0] if shapes else 1.0, loc, scale, self.reflected, x,
                                 loops)
        except (TypeError, ValueError, FloatingPointError):  # the Python path answers
            return None
        return np.float64(found) if isinstance(found, float) else found  # a NumPy scalar, as the Python path's

    def cdf(self, x):
        x = np.asarray(x, dtype=float)
        found = self._native("cdf", x)
        if found is not None:
            return found
        if self.reflected:
            return _family_sf(self.family, -x, self.parameters)
        return _family_cdf(self.family, x, self.parameters)

    def sf(self, x):
        x = np.asarray(x, dtype=float)
        found = self._native("sf", x)
        if found is not None:
            return found
        if self.reflected:
            return _family_cdf(self.family, -x, self.parameters)
        return _family_sf(self.family, x, self.parameters)

    def ppf(self, q):
        found = self._native("ppf", q) if np.ndim(q) == 0 else None
        if found is not None:
            return found
        if self.reflected:
            return -_family_quantile(self.family, self.family._isf, q, self.parameters)
        return _family_quantile(self.family, self.family._ppf, q, self.parameters)

    def isf(self, q):
        found = self._native("isf", q) if np.ndim(q) == 0 else None
        if found is not None:
            return found
        if self.reflected:
            return -_family_quantile(self.family, self.family._ppf, q, self.parameters)
        return _family_quantile(self.family, self.family._isf, q, self.parameters)


def _family(name):
    """(scipy family, reflected) for a candidate name."""
    reflected = name.startswith("reflected_")
    return getattr(stats, name[len("reflected_"):] if reflected else name), reflected


#: Whether this scipy's ``stats.skew`` raises the deviations to powers by squaring (see ``_skew``).
_SKEW_BY_SQUARES = scipy.__version__.startswith("1.17.")


def _moments(data):
    """(mean, second and third central moments) of a one-dimensional float
    array, by the operations NumPy's ``mean`` and ``var`` (and scipy 1.17's
    ``skew``) use: the sum (``add.reduce``) over the count, the deviations
    from the mean, their squares and their squares times themselves summed
    over the count. ``data.mean()`` is the first, ``data.var()`` the second.
    The last sample's are kept: a fit reads them several times."""
    global _last_moments
    last = _last_moments
    if last[0] is data:
        return last[1]
    n = data.size
    mean = np.add.reduce(data) / n
    deviations = data - mean
    squares = deviations ** 2
    moments = (mean, np.add.reduce(squares) / n, np.add.reduce(squares * deviations) / n)
    _last_moments = (data, moments)
    return moments


_last_moments = (None, None)


def _mean(data):
    """``data.mean()`` of a one-dimensional float array (see ``_moments``)."""
    return _moments(data)[0]


def _var(data):
    """``data.var()`` of a one-dimensional float array (see ``_moments``)."""
    return _moments(data)[1]


def _skew(data):
    """``stats.skew(data)`` of a one-dimensional float array, by the same
    operations (the mean, the deviations, their second and third moments)
    without the call's general machinery. Those are scipy 1.17's (1.18 raises
    the deviations to an array power): another scipy makes its own call."""
    if not _SKEW_BY_SQUARES:
        return stats.skew(data)
    mean, m2, m3 = _moments(data)
    if m2 <= (_EPSILON * mean) ** 2:
        return np.float64(np.nan)
    return m3 / m2 ** 1.5


#: Per family and shapes: the moments and the support scipy's generic start reads.
_START_CONSTANTS = {}


def _generic_start(family, data, *shapes):
    """``family._fitstart(data)`` (the generic one) of a one-dimensional
    finite sample, shapes ``shapes`` (1.0 each by default there): the location
    and scale matching the sample's mean and variance, moved where the
    support holds the data, by the same operations; the family's moments are
    computed once."""
    constants = _START_CONSTANTS.get((family.name, shapes))
    if constants is None:
        mu, mu2 = family.stats(*shapes, moments="mv")
        family._argcheck(*shapes)
        constants = _START_CONSTANTS[(family.name, shapes)] = (mu, mu2, *family._get_support(*shapes))
    mu, mu2, a, b = constants
    scale = np.sqrt(_var(data) / mu2)
    loc = _mean(data) - scale * mu
    if not np.isfinite(loc):
        loc = 0
    if not (np.isfinite(scale) and 0 < scale):
        scale = 1
    if b - a <= 0:
        return shapes + (loc, scale)
    data_a, data_b = np.min(data), np.max(data)
    if loc + a * scale < data_a and data_b < loc + b * scale:
        return shapes + (loc, scale)
    data_width = data_b - data_a
    margin = data_width * 0.1
    if b - a < np.inf:
        return shapes + ((data_a - a) - margin, (data_width + 2 * margin) / (b - a))
    if a > -np.inf:
        return shapes + ((data_a - a) - margin, 1)
    if b < np.inf:
        return shapes + ((data_b - b) + margin, 1)
    raise RuntimeError("no start for a family without bounds")


#: scipy's MINPACK root search as ``optimize.root`` calls it for its "hybr"
#: method (scipy 1.17's defaults; None elsewhere, where ``optimize.root`` is called).
_HYBRD = getattr(getattr(optimize, "_minpack", None), "_hybrd", None) if scipy.__version__.startswith("1.17.") \
    else None


def _root(function, start):
    """``optimize.root(function, start)``'s (x, success) of a function of two
    variables giving two values: scipy 1.17's call of MINPACK's search with
    the method's defaults (a step tolerance of 1.49012e-08, 600 evaluations,
    no band, machine epsilon for the differences, a step bound of 100),
    without the wrapper's checking call of ``function``."""
    if _HYBRD is None:
        result = optimize.root(function, start)
        return result.x, result.success
    x0 = np.asarray(start).flatten()
    retval = _HYBRD(function, x0, (), 1, 1.49012e-08, 600, -10, -10, _EPSILON, 100, None)
    return retval[0], retval[-1] == 1


_EPSILON = np.finfo(float).eps


def _python_scores(data):
    """The logistic family's score equations over ``data``, a function of (loc, scale)."""
    n = len(data)
    add, expit, tanh = np.add.reduce, special.expit, np.tanh

    def scores(params):
        loc, scale = params
        c = (data - loc) / scale
        return add(expit(c)) - n / 2, add(c * tanh(c / 2)) - n

    return scores


#: scipy.special's expit of doubles where the C++ core's score equations give
#: ``_python_scores``' doubles on a probe (None until first asked for, False
#: where they do not, or it is not exported).
_SCORES_EXPIT = None


def _native_scores(data):
    """``_python_scores(data)`` computed by the C++ core (scipy.special's
    expit, NumPy's tanh and NumPy's sums), where a probe finds them the same;
    None elsewhere, and for an empty sample."""
    global _SCORES_EXPIT
    if _SCORES_EXPIT is None:
        _SCORES_EXPIT = False
        capsule = _special_capsule("expit", 1)
        if capsule is not None and data.size and _scores_agree(capsule):
            _SCORES_EXPIT = capsule
    if _SCORES_EXPIT is False or not data.size:
        return None
    return _logistic_scores(data, _SCORES_EXPIT, np.tanh)


def _scores_agree(capsule):
    rng = np.random.default_rng(5)
    with np.errstate(all="ignore"):
        for n in (1, 7, 8, 9, 100, 128, 129, 333, 2000):
            data = np.sort(rng.logistic(2.0, 3.0, n))
            native, python = _logistic_scores(data, capsule, np.tanh), _python_scores(data)
            for params in ((0.0, 1.0), (2.5, 0.3), (-40.0, 7.0), (1e3, 1e-3)):
                params = np.array(params)
                if tuple(map(float, native(params))) != tuple(map(float, python(params))):
                    return False
    return True


#: Whether the C++ core's root search (``_logistic_root``) finds
#: ``_root(_native_scores(data), start)``'s (x, success) on a probe (None until
#: first asked for).
_ROOT_AGREES = None


def _native_root(data, start):
    """``_root(_native_scores(data), start)``'s (x, success) found by the C++
    core (MINPACK's search and the scores without a call back into Python but
    NumPy's tanh), where a probe finds them the same; None elsewhere."""
    if not _native_root_ready(data):
        return None
    loc, scale, info = _logistic_root(data, start, _SCORES_EXPIT, np.tanh)
    return np.array([loc, scale]), info == 1


def _native_root_ready(data):
    """Whether ``_native_root`` searches ``data``'s root in the C++ core."""
    global _ROOT_AGREES
    if _HYBRD is None or not data.size:
        return False
    if _SCORES_EXPIT is None:
        _native_scores(data)  # its probe
    if _SCORES_EXPIT is False:
        return False
    if _ROOT_AGREES is None:
        _ROOT_AGREES = False
        _ROOT_AGREES = _root_agrees()
    return _ROOT_AGREES


def _root_probes():
    """Samples the native root search is checked on: several sizes and shapes,
    ties, signed zeros, tiny and huge scales, a constant sample."""
    rng = np.random.default_rng(11)
    return [np.sort(rng.logistic(2.0, 3.0, n)) for n in (1, 2, 3, 8, 9, 129, 333, 2000)] + [
        np.sort(rng.lognormal(1.0, 0.8, 333)), np.sort(rng.normal(-1e-300, 3e-301, 50)),
        np.sort(rng.normal(1e200, 1e199, 70)), np.sort(rng.exponential(1e-9, 40) - 5.0),
        np.sort(np.round(rng.normal(0.0, 2.0, 200))), np.array([-0.0, 0.0, -0.0, 1.0, 1.0, 2.0]),
        np.full(10, 7.0), np.sort(np.concatenate([rng.uniform(-1e6, 1e6, 30), [0.0] * 30]))]


def _root_agrees():
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for data in _root_probes():
            try:
                start = _generic_start(stats.logistic, data)
                x, success = _root(_native_scores(data), start)
                loc, scale, info = _logistic_root(data, start, _SCORES_EXPIT, np.tanh)
            except Exception:
                return False
            if (info == 1) != success or np.array([loc, scale]).tobytes() != np.asarray(x, float).tobytes():
                return False
    return True


#: (NumPy's tanh loop for doubles, scipy.special's expit for the KS
#: statistic or None) with which a fitting step (``_NativeFits``) finds what
#: ``_native_root`` finds without the interpreter, where a probe finds the
#: same; False elsewhere (None until first asked for).
_LOGISTIC_STEP = None


def _logistic_step():
    global _LOGISTIC_STEP
    if _LOGISTIC_STEP is None:
        _LOGISTIC_STEP = False
        try:
            loop = _numpy_tanh_loop()
            if loop is not None and _loop_agrees(loop):
                cdf = _cdf_capsules().get("logistic")
                if cdf is not None and _request_of(cdf, _Fitted(stats.logistic, (0.0, 1.0), False),
                                                   np.ones(1)) is None:
                    cdf = None
                _LOGISTIC_STEP = (loop, None if cdf is None else cdf[1])
        except Exception:  # the caller's thread searches
            _LOGISTIC_STEP = False
    return _LOGISTIC_STEP or None


def _numpy_tanh_loop():
    """NumPy's strided loop of tanh over contiguous doubles (see ``_ufunc_loop``), or None."""
    return _ufunc_loop(np.tanh)


def _ufunc_loop(ufunc):
    """The strided loop a ufunc of one double to one double runs over
    contiguous arrays, as the ufunc hands it out (NumPy 1.24 and newer), for
    ``_numpy_loop`` and the native steps; None where it hands out none."""
    resolve = getattr(ufunc, "_resolve_dtypes_and_context", None)
    strided_loop = getattr(ufunc, "_get_strided_loop", None)
    if resolve is None or strided_loop is None or ufunc.nin != 1 or ufunc.nout != 1:
        return None
    double = np.dtype(np.float64)
    dtypes, info = resolve((double, double))
    if tuple(dtypes) != (double, double):
        return None
    strided_loop(info, fixed_strides=(8, 8))
    return info


def _loop_agrees(loop):
    """Whether tanh's ``loop`` gives np.tanh's doubles, and the fitting
    step's logistic fits with it ``_logistic_root``'s, on a probe."""
    if not _native_root_ready(np.ones(1)):
        return False
    rng = np.random.default_rng(13)
    values = np.concatenate([rng.normal(0.0, s, 2001) for s in (1e-9, 0.05, 1.0, 4.0, 12.0, 40.0, 1e3)] +
                            [np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, -5e-324, 1e308, -1e308])])
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for n in (1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, values.size):
            for part in (values[:n], values[-n:]):
                if np.tanh(part).tobytes() != _numpy_loop(loop, part).tobytes():
                    return False
        for data in _root_probes():
            start = _generic_start(stats.logistic, data)
            loc, scale, info = _logistic_root(data, start, _SCORES_EXPIT, np.tanh)
            task = ("logistic", float(start[0]), float(start[1]), _SCORES_EXPIT, loop, None)
            found = fits_found(start_fits(data, [task]))[0]
            if found is None or np.array(found).tobytes() != np.array([loc, scale, info], float).tobytes():
                return False
    return True


def _logistic_fit(data):
    """(loc, scale) of the logistic family fitted to ``data``, as
    ``logistic.fit`` gives them: the same root search from the same start, on
    the same score equations (the standardised values computed once for
    both; NumPy's sum of a one-dimensional array is its ``add.reduce``), run
    by the C++ core where it finds the same. Where the search fails, scipy's
    own fit answers."""
    start = _generic_start(stats.logistic, data)
    found = _native_root(data, start)
    if found is None:
        scores = _native_scores(data) or _python_scores(data)
        found = _root(scores, start)
    x, success = found
    if not success:
        return stats.logistic.fit(data)
    loc, scale = x
    return loc, abs(scale)


def _weibull_skew(c):
    """Skewness of the Weibull family of shape ``c``, as ``weibull_min.fit`` computes it."""
    gamma1 = special.gamma(1 + 1 / c)
    gamma2 = special.gamma(1 + 2 / c)
    gamma3 = special.gamma(1 + 3 / c)
    num = 2 * gamma1 ** 3 - 3 * gamma1 * gamma2 + gamma3
    den = (gamma2 - gamma1 ** 2) ** (3 / 2)
    return num / den


#: Largest shape ``weibull_min.fit`` starts from, and the family's skewness there.
_WEIBULL_MAX_SHAPE = 1e4
_WEIBULL_MIN_SKEW = _weibull_skew(_WEIBULL_MAX_SHAPE)


#: scipy.special's gamma function of a double, as cython_special exports it
#: (None until first asked for, False where this scipy does not export it).
_GAMMA = None


def _weibull_start_shape(skew):
    """The shape ``weibull_min.fit`` starts from for a sample of skewness
    ``skew``: scipy's bisection, run in the C++ core on scipy's gamma
    function; where that search would fail, or the function is not to be
    had, scipy's own search answers (or raises)."""
    global _GAMMA
    if _GAMMA is None:
        from scipy.special import cython_special
        _GAMMA = getattr(cython_special, "__pyx_capi__", {}).get("__pyx_fuse_1gamma", False)
    shape = None
    if _GAMMA is not False:
        try:
            shape = weibull_shape(skew, _GAMMA)
        except TypeError:  # a capsule of another signature
            _GAMMA = False
    if shape is None:
        shape = optimize.root_scalar(lambda c: _weibull_skew(c) - skew, bracket=[0.02, _WEIBULL_MAX_SHAPE],
                                     method="bisect").root
    return shape


def _weibull_start(data, loc, upper):
    """(shape, scale) a Weibull family's ``fit`` (``weibull_max`` when
    ``upper``) starts its search from for ``data``, its location fixed at
    ``loc``: the shape matching the sample's skewness for ``weibull_min``,
    scipy's generic start otherwise. None for a sample whose skewness is not
    a number: scipy's own fit is left to answer."""
    family = stats.weibull_max if upper else stats.weibull_min
    skew = None if upper else _skew(data)
    if skew is None or skew < _WEIBULL_MIN_SKEW:
        start = _generic_start(family, data, 1.0)
        return start[0], start[-1]
    if math.isfinite(skew):
        c = _weibull_start_shape(skew)
        return c, np.sqrt(_var(data) / (special.gamma(1 + 2 / c) - special.gamma(1 + 1 / c) ** 2))
    return None


def _weibull_fit(data, loc, upper):
    """Parameters of the Weibull family (``weibull_max`` when ``upper``)
    fitted to ``data`` with its location fixed at ``loc``, as its ``fit``
    gives them with the native optimizer (``_weibull_search``): from the same
    start (``_weibull_start``) without the call's general machinery.
    A sample whose skewness is not a number is left to scipy's own fit."""
    start = _weibull_start(data, loc, upper)
    if start is None:
        family = stats.weibull_max if upper else stats.weibull_min
        return family.fit(data, floc=loc, optimizer=_weibull_search(loc, upper))
    return _weibull_parameters(weibull_search(data, loc, list(start), upper), loc)


def _weibull_parameters(found, loc):
    c, scale = found
    if not (c > 0 and scale > 0):
        return None  # where scipy's fit raises: outside the family's range
    return (c, loc, scale)


def _threads_for(steps, count):
    """The steps each of a sample's threads takes: the ``weibull_max`` search
    (the longest) on one, the others in turn on another."""
    longest = steps.get("weibull_max")
    if not isinstance(longest, int) or count < 2:
        return None if count < 2 else [list(range(count))]
    return [[longest], [k for k in range(count) if k != longest]]


def _numpy_pow_is_libm():
    """Whether NumPy's power of float64 arrays (by an array exponent) gives
    libm's doubles (the math module's) on this CPU."""
    positive = np.concatenate([np.geomspace(1e-20, 1e20, 2001), np.linspace(0.0, 3.0, 2001)])
    with np.errstate(all="ignore"):
        return all(np.array_equal(np.power(positive, np.array([c])),
                                  np.array([math.pow(v, c) for v in positive.tolist()]))
                   for c in (0.37, 1.7, 3.3, 12.5))


#: Per kind of native step (Weibull searches, Gumbel fits): scipy.special's
#: expm1 of doubles, for the step to measure its families' KS statistics as
#: the Python path measures them (None where it does not; None until first
#: asked for). The Weibull families' cdfs are NumPy's power and exp, the
#: Gumbel families' NumPy's exp of the native location; scipy 1.17's and
#: 1.18's cdfs.
_STEP_MEASURES = None


def _step_measures():
    global _STEP_MEASURES
    if _STEP_MEASURES is not None:
        return _STEP_MEASURES
    _STEP_MEASURES = (None, None)  # the probe below measures by the Python path
    measures = [None, None]
    try:
        if _FITS_BY_HAND and _NUMPY_IS_LIBM:
            capsule = _special_capsule("expm1", 1)
            if capsule is not None:
                weibull = _numpy_pow_is_libm()
                measures = [capsule if weibull else None, capsule if _NATIVE_LOGSUMEXP else None]
                if any(measure is not None for measure in measures):
                    measures = _measures_agree(measures)
    except Exception:  # the Python path measures them all
        measures = [None, None]
    _STEP_MEASURES = tuple(measures)
    return _STEP_MEASURES


def _measures_agree(measures):
    """``measures`` with None for a kind whose native statistics differ from
    the Python path's on a probe of samples."""
    rng = np.random.default_rng(9)
    probes = [np.sort(rng.weibull(1.5, 300) * 4.0 + 1.0), np.sort(rng.gumbel(2.0, 3.0, 128)),
              np.sort(-rng.lognormal(0.0, 1.0, 64))]
    measures = list(measures)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for data in probes:
            fits = _NativeFits(data, None, tuple(measures))
            for name in _NATIVE_FAMILIES[:4]:
                kind = 1 if name.startswith("gumbel") else 0
                if measures[kind] is None:
                    continue
                try:
                    parameters = fits.parameters(name)
                    native = fits.statistic(name)
                except Exception:
                    continue
                if parameters is None or native is None:
                    continue
                family = _family(name)[0]
                expected = _ks_statistic(_sorted_cdf(_Fitted(family, parameters, False), data), data)
                if not (native == expected or (native != native and expected != expected)):
                    measures[kind] = None
    return measures


#: A prefit a native step finds (see ``_NativeFits.prefit``).
_IN_STEP = object()

#: Families of ``_PREFIT_FAMILIES`` a fitting step fits by their closed forms
#: and measures (``_prefit_step``), in the order of its results.
_STEP_PREFITS = ("norm", "uniform", "expon", "lognorm", "reflected_lognorm", "gamma")

#: The fixed part of that step's task: NumPy's log and exp loops, whether
#: this module computes the percentiles, the skewness and the closed forms by
#: hand, the machine epsilon, the fewest values a family with shapes is
#: fitted to, and a statistic request template per family (None: measured
#: here); False where a probe finds the step's fits or statistics other than
#: this module's (None until first asked for).
_PREFIT_STEP = None


def _prefit_step():
    global _PREFIT_STEP
    if _PREFIT_STEP is None:
        _PREFIT_STEP = False
        try:
            log, exp = _ufunc_loop(np.log), _ufunc_loop(np.exp)
            if log is not None and exp is not None:
                capsules = _cdf_capsules()
                step = (log, exp, (_PERCENTILES_BY_HAND, _SKEW_BY_SQUARES, _FITS_BY_HAND), float(_EPSILON),
                        float(MIN_SHAPE_VALUES), tuple(_request_template(name, capsules) for name in _STEP_PREFITS))
                if _prefits_agree(step):
                    _PREFIT_STEP = step
        except Exception:  # this thread fits them
            _PREFIT_STEP = False
    return _PREFIT_STEP or None


def _request_template(name, capsules):
    """Family ``name``'s ``_request_of`` request with its parameters left out
    (function, capsule, support, reflected), where the step can check its
    shapes as ``_valid_shapes`` does (positive); None elsewhere."""
    cdf = capsules.get(name)
    family, reflected = _family(name)
    if cdf is None or type(family)._get_support is not _GENERIC_SUPPORT or \
            type(family)._argcheck is not _GENERIC_ARGCHECK:
        return None
    function, capsule = cdf
    return (function, capsule, float(family.a), float(family.b), reflected)


def _prefit_task(data, percentiles, step):
    quantiles = None if percentiles is None else \
        (float(percentiles[0]), float(percentiles[2]), float(percentiles[4]))
    return ("prefit", quantiles, *step)


def _python_prefit(name, data, percentiles):
    """What ``_NativeFits`` fits family ``name`` of ``_PREFIT_FAMILIES`` to in this thread."""
    family, reflected = _family(name)
    return _fit_family(family.name, -data[::-1]) if reflected else _fit_family(name, data, percentiles)


def _stepped_prefit(name, found):
    """The parameters the prefit step found for ``name`` (its results ``found``),
    of the types this module's fits give; None where it fitted nothing, and
    ``_IN_STEP`` where this module is to fit it itself."""
    at = 6 * _STEP_PREFITS.index(name)
    status = found[at] if found is not None else 0.0
    if status == 2.0:
        return None
    if status != 1.0:
        return _IN_STEP
    first, second, third = found[at + 1:at + 4]
    if name == "gamma":  # its shape from the interpreter's arithmetic
        return (first, np.float64(second), np.float64(third))
    if name in ("lognorm", "reflected_lognorm"):
        return (np.float64(first), np.float64(second), np.float64(third))
    return (np.float64(first), np.float64(second))


def _prefits_agree(step):
    """Whether the prefit step fits and measures ``_STEP_PREFITS`` as this
    thread does, on a probe of samples."""
    rng = np.random.default_rng(19)
    probes = [np.sort(rng.lognormal(3.0, 1.0, n)) for n in (20, 21, 333, 2000)] + [
        np.sort(rng.normal(-2.0, 3.0, 300)), np.sort(rng.gamma(2.0, 1.5, 150)), np.sort(rng.uniform(0.0, 1.0, 64)),
        np.sort(-rng.lognormal(0.0, 2.0, 90)), np.sort(np.round(rng.normal(0.0, 2.0, 200))),
        np.sort(np.concatenate([[-0.0, 0.0] * 10, rng.exponential(1.0, 30)])), np.full(25, 3.0),
        np.sort(rng.normal(1e200, 1e199, 40)), np.sort(rng.exponential(1e-300, 40)),
        np.sort(np.concatenate([rng.uniform(-1e6, 1e6, 30), [0.0] * 30]))]
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for data in probes:
            percentiles = _sorted_percentiles(data)
            found = fits_found(start_fits(data, [_prefit_task(data, percentiles, step)]))[0]
            for k, name in enumerate(_STEP_PREFITS):
                got = _stepped_prefit(name, found)
                if got is _IN_STEP:
                    continue
                try:
                    expected = _python_prefit(name, data, percentiles)
                except Exception:
                    return False
                if (got is None) != (expected is None):
                    return False
                if got is None:
                    continue
                if [type(p) for p in got] != [type(p) for p in expected] or \
                        np.array(got, float).tobytes() != np.array(expected, float).tobytes():
                    return False
                if found[6 * k + 4] == 1.0:
                    family, reflected = _family(name)
                    request = _statistic_request(name, _Fitted(family, expected, reflected), data)
                    if request is None or _family_statistics(data, [request])[0] != found[6 * k + 5]:
                        return False
    return True


class _NativeFits:
    """The native steps of sorted ``data``'s fits, run by the C++ core on
    threads of their own while the caller fits the sample's other families:
    both Weibull searches (from ``_fit_family``'s starts), both Gumbel fits
    and, given the sample's ``percentiles``, the t family's KS statistics
    (its cdf scipy.special's ``stdtr`` of doubles, where cython_special
    exports it). ``parameters(name)`` gives what ``_fit_family(name, data)``
    gives for a Weibull or Gumbel family, or raises what it raises, and
    ``t_fit()`` what ``_t_fit`` gives; a step the threads cannot take is
    taken there and then, as without them. With ``prefit`` (a sample started
    ahead of its turn), the families of ``_PREFIT_FAMILIES`` are fitted here
    and the threads measure their KS statistics too (``prefit(name)``,
    ``statistic(name)``); the logistic family's root is searched by the
    threads as well, where they search it as this thread would
    (``_logistic_step``)."""

    def __init__(self, data, percentiles, measures=None, prefit=False):
        low, high = data[0], data[-1]
        span = high - low
        self.data = data
        self.percentiles = percentiles
        self.locs = {"weibull_min": low - 1e-3 * span, "weibull_max": high + 1e-3 * span}
        self.steps = {}
        tasks = []
        measures = _step_measures() if measures is None else measures
        weibull_measure = measures[:1] if measures[0] is not None else ()
        gumbel_measure = measures[1:] if measures[1] is not None else ()
        for name, loc in self.locs.items():
            try:
                start = _weibull_start(data, loc, name == "weibull_max")
            except Exception as error:  # raised again in the family's turn
                start = error
            if isinstance(start, tuple):
                self.steps[name] = len(tasks)
                tasks.append(("weibull", loc, start[0], start[1], name == "weibull_max", *weibull_measure))
            else:
                self.steps[name] = start
        self.steps["gumbel"] = len(tasks)
        tasks.append(("gumbel", *gumbel_measure))
        stdtr = _stdtr()
        if percentiles is not None and stdtr is not None and percentiles[3] > percentiles[1]:
            scales = [(percentiles[3] - percentiles[1]) / (2.0 * _t_quartile(df)) for df in T_DEGREES]
            if all(scale > 0 for scale in scales):
                self.scales = scales
                self.steps["t"] = len(tasks)
                tasks.append(("t", percentiles[2], scales, T_DEGREES, stdtr))
        self.prefits, self.measured = {}, []
        requests = []
        logistic = _logistic_step() if prefit and _native_root_ready(data) else None
        step = _prefit_step() if prefit else None
        if step is not None:  # fitted and measured by the threads
            self.steps["prefit"] = len(tasks)
            tasks.append(_prefit_task(data, percentiles, step))
            for name in _STEP_PREFITS:
                self.prefits[name] = _IN_STEP
        for name in _PREFIT_FAMILIES if prefit else ():  # fitted here, their statistics measured by the threads
            if name in self.prefits:
                continue
            if name == "logistic" and logistic is not None:
                try:  # fitted by the threads, from the start found here
                    start = _generic_start(stats.logistic, data)
                    task = ("logistic", float(start[0]), float(start[1]), _SCORES_EXPIT, *logistic)
                except Exception:
                    task = None
                if task is not None:
                    self.steps[name] = len(tasks)
                    tasks.append(task)
                    self.prefits[name] = _IN_STEP
                    continue
            family, reflected = _family(name)
            try:
                parameters = _python_prefit(name, data, percentiles)
            except Exception as error:  # raised again in the family's turn
                self.prefits[name] = error
                continue
            self.prefits[name] = parameters
            if parameters is None or not all(math.isfinite(p) for p in parameters) or parameters[-1] <= 0:
                continue
            request = _statistic_request(name, _Fitted(family, parameters, reflected), data)
            if request is not None:
                self.measured.append(name)
                requests.append(request)
        if requests:
            self.steps["statistics"] = len(tasks)
            tasks.append(("statistics", requests))
        self.found = None
        try:
            crew = getattr(_AHEAD, "crew", None)  # within _samples_ahead
            self.handle = start_fits(data, tasks, _threads_for(self.steps, len(tasks)), crew)
        except Exception:  # a start of another kind: each family fits on its own
            self.steps = {}

    def _found(self, step):
        if self.found is None:
            self.found = fits_found(self.handle)
        return self.found[step]

    def parameters(self, name):
        if name in ("gumbel_r", "gumbel_l") and "gumbel" in self.steps:
            found = self._found(self.steps["gumbel"])
            ok, scale, loc = found[:3] if name == "gumbel_r" else found[3:6]
            if name == "gumbel_r":
                return _gumbel_fit(self.data, (scale, loc) if ok else None)
            loc, scale = _gumbel_fit(-self.data, (scale, loc) if ok else None)
            return (-loc, scale)
        if name not in self.steps:
            return _fit_family(name, self.data)
        step, loc = self.steps[name], self.locs[name]
        if isinstance(step, Exception):
            raise step
        if step is None:
            family = getattr(stats, name)
            return family.fit(self.data, floc=loc, optimizer=_weibull_search(loc, name == "weibull_max"))
        return _weibull_parameters(self._found(step)[:2], loc)

    def prefit(self, name):
        """The parameters of family ``name`` (one of ``_PREFIT_FAMILIES``) fitted
        as ``_fit_best`` fits them, or what that fit raised."""
        parameters = self.prefits[name]
        if parameters is _IN_STEP:
            try:
                if name == "logistic":
                    parameters = self._logistic()
                else:
                    parameters = _stepped_prefit(name, self._found(self.steps["prefit"]))
                    if parameters is _IN_STEP:
                        parameters = _python_prefit(name, self.data, self.percentiles)
            except Exception as error:
                parameters = error
            self.prefits[name] = parameters
        if isinstance(parameters, Exception):
            raise parameters
        return parameters

    def _logistic(self):
        """The logistic family's parameters as ``_logistic_fit`` gives them, from the step's search."""
        found = self._found(self.steps["logistic"])
        if found is None:
            return _fit_family("logistic", self.data)
        loc, scale, info = found[:3]
        if info != 1.0:
            return stats.logistic.fit(self.data)
        return np.float64(loc), abs(np.float64(scale))

    def statistic(self, name):
        """The KS statistic the native step measured for the family of
        ``parameters(name)`` or ``prefit(name)`` (where it measured it: see
        ``_step_measures`` and ``_statistic_request``), or None."""
        if name == "logistic" and "logistic" in self.steps:
            found = self._found(self.steps["logistic"])
            return found[4] if found is not None and len(found) == 5 and found[3] == 1.0 else None
        if name in _STEP_PREFITS and "prefit" in self.steps:
            found = self._found(self.steps["prefit"])
            at = 6 * _STEP_PREFITS.index(name)
            return found[at + 5] if found is not None and found[at + 4] == 1.0 else None
        if name in self.prefits:
            if name not in self.measured:
                return None
            found = self._found(self.steps["statistics"])
            at = 2 * self.measured.index(name)
            return found[at + 1] if found is not None and found[at] == 1.0 else None
        if name in ("gumbel_r", "gumbel_l"):
            step = self.steps.get("gumbel")
            at = 6 if name == "gumbel_r" else 8
        else:
            step, at = self.steps.get(name), 2
        if not isinstance(step, int):
            return None
        found = self._found(step)
        if found is None or len(found) < at + 2 or found[at] != 1.0:
            return None
        return found[at + 1]

    def t_fit(self, percentiles):
        if "t" not in self.steps or percentiles is not self.percentiles:
            return _t_fit(self.data, percentiles)
        statistics = self._found(self.steps["t"])
        return _t_fit(self.data, percentiles, self.scales, statistics)


#: scipy.special's stdtr of doubles, as cython_special exports it (None until
#: first asked for, False where this scipy does not export it).
_STDTR = None


def _stdtr():
    global _STDTR
    if _STDTR is None:
        from scipy.special import cython_special
        _STDTR = getattr(cython_special, "__pyx_capi__", {}).get("__pyx_fuse_0stdtr", False)
    return _STDTR or None


def _weibull_search(loc, upper):
    """The optimizer handed to a Weibull family's ``fit`` (its location fixed
    at ``loc``): the same simplex search as SciPy's default ``fmin``, on the
    same objective, run in the C++ core without the interpreter's lock."""

    def optimizer(func, x0, args=(), disp=0):
        return np.array(weibull_search(args[0], loc, x0, upper))

    return optimizer


def _numpy_is_libm():
    """Whether NumPy's exp, log and log1p of float64 arrays give libm's
    doubles (the math module's) on this CPU: NumPy's AVX-512 loops may not."""
    x = np.linspace(-700.0, 700.0, 4001)
    positive = np.geomspace(1e-300, 1e300, 4001)
    near_one = np.linspace(-0.999, 20.0, 4001)
    return all(np.array_equal(vector(values), np.array([scalar(v) for v in values.tolist()]))
               for vector, scalar, values in ((np.exp, math.exp, x), (np.log, math.log, positive),
                                              (np.log1p, math.log1p, near_one)))


#: Whether the C++ core's logsumexp for the Gumbel location gives this scipy's
#: doubles: scipy 1.17's, where NumPy computes exp, log and log1p as libm does.
_NUMPY_IS_LIBM = _numpy_is_libm()
_NATIVE_LOGSUMEXP = scipy.__version__.startswith("1.17.") and _NUMPY_IS_LIBM


def _gumbel_fit(data, found=None):
    """(loc, scale) of the Gumbel family fitted to ``data``, as ``gumbel_r.fit``
    gives them: the scale solved in the C++ core, and the location from it
    there too where that gives scipy's doubles (``_NATIVE_LOGSUMEXP``;
    elsewhere scipy's own ``logsumexp`` computes it). Where the search gives
    up (no root within a bracket NumPy's integers hold, or a NaN on the way)
    scipy's own fit answers, with its result or its error. ``found`` is the
    native (scale, location) where the C++ core fitted the data already
    (None: it is to fit them, or gave up)."""
    if found is None:
        try:
            scale, loc = gumbel_fit(data)
        except ValueError:
            return stats.gumbel_r.fit(data)
    else:
        scale, loc = found
    if not _NATIVE_LOGSUMEXP:
        loc = -scale * (special.logsumexp(-data / scale) - np.log(len(data)))
    return loc, scale


def _t_statistics(data, median, scales):
    """KS statistics of ``data`` against the t family of each of
    ``T_DEGREES`` (location ``median``, its scale in ``scales``): the family's
    cdf of every candidate in one call, each value computed as one cdf call
    computes it; where a standardised value is not finite, one call each."""
    z = (data[None, :] - median) / np.array(scales)[:, None]
    if not (all(scale > 0 for scale in scales) and np.isfinite(z).all()):
        return [_ks_statistic(_family_cdf(stats.t, data, (df, median, scale)), data)
                for df, scale in zip(T_DEGREES, scales)]
    cdfs = stats.t._cdf(z, np.array(T_DEGREES)[:, None])
    return [_ks_statistic(cdf, data) for cdf in cdfs]


#: Percentiles of a sample the lognorm and t fits read.
_FIT_PERCENTILES = (5, 25, 50, 75, 95)
#: Whether ``_sorted_percentiles`` repeats this NumPy's ``percentile`` (NumPy 1's linear method).
_PERCENTILES_BY_HAND = np.__version__.startswith("1.")


def _sorted_percentiles(data, percentiles=_FIT_PERCENTILES):
    """``np.percentile(data, percentiles)`` of a sorted non-empty float
    array without NaN, by NumPy 1's operations for its linear method: the
    virtual index ``(n - 1) * (p / 100)``, the order statistics on either side
    (the last one twice from ``n - 1`` on) and their interpolation by the
    index's fraction, from the upper one when that is at least a half.
    Another NumPy makes its own call, and so does a sample with a zero among
    those order statistics: NumPy's partition may take a 0.0 where the
    sorted sample holds a -0.0, or the other way round."""
    if not _PERCENTILES_BY_HAND:
        return np.percentile(data, percentiles)
    n = data.size
    out = np.empty(len(percentiles))
    for k, p in enumerate(percentiles):
        index = (n - 1) * (p / 100)
        if index >= n - 1:
            below = above = -1
        else:
            below = math.floor(index)
            above = below + 1
        t = index - below
        a, b = data[below], data[above]
        if a == 0 or b == 0:
            return np.percentile(data, percentiles)
        difference = b - a
        out[k] = b - difference * (1 - t) if t >= 0.5 else a + difference * t
    return out


_QUARTILES = (25, 50, 75)


def _quartiles(values):
    """``np.percentile(values, [25, 50, 75])``: of a float64 array without
    NaN, from its sorted values (see ``_sorted_percentiles``)."""
    if _PERCENTILES_BY_HAND and isinstance(values, np.ndarray) and values.ndim == 1 and \
            values.dtype == np.float64 and values.size:
        data = np.sort(values)
        if not math.isnan(data[-1]):
            return _sorted_percentiles(data, _QUARTILES)
    return np.percentile(values, [25, 50, 75])


def _t_fit(data, percentiles, scales=None, statistics=None):
    """((df, loc, scale), KS statistic) of the t family fitted to sorted
    ``data``, by quantiles (``percentiles`` as ``_FIT_PERCENTILES``), the
    degrees of freedom by goodness of fit; None when the quartiles are equal.
    ``scales`` and ``statistics`` are the candidates' scales and KS
    statistics where the C++ core measured them already."""
    q1, median, q3 = percentiles[1:4]
    if not q3 > q1:
        return None
    if scales is None:
        scales = [(q3 - q1) / (2.0 * _t_quartile(df)) for df in T_DEGREES]
    if statistics is None:
        statistics = _t_statistics(data, median, scales)
    best = None
    for df, scale, statistic in zip(T_DEGREES, scales, statistics):
        if best is None or statistic < best[1]:
            best = ((df, median, scale), statistic)
    return best


#: Whether ``_lognorm_fit`` and ``_norm_fit`` repeat this scipy's ``lognorm.fit``
#: with a fixed location and ``norm.fit``.
_FITS_BY_HAND = scipy.__version__.startswith(("1.17.", "1.18."))


def _lognorm_fit(data, loc):
    """``stats.lognorm.fit(data, floc=loc)`` of a sorted sample, by scipy
    1.17's (and 1.18's) closed form: the logarithms of the values over the
    location, the scale the exponential of their mean, the shape their root
    mean square deviation from its logarithm. A location not under the
    values raises, as scipy's fit does; whatever else that closed form does
    not answer, and another scipy, is left to scipy's own fit."""
    if not (_FITS_BY_HAND and data.size and np.isfinite(data[0]) and np.isfinite(data[-1])):
        return stats.lognorm.fit(data, floc=loc)
    if loc >= data[0]:
        raise ValueError("the location must lie under the values")
    n = data.size
    lndata = np.log(data - loc)
    scale = np.exp(np.add.reduce(lndata) / n)
    shape = np.sqrt(np.add.reduce((lndata - np.log(scale)) ** 2) / n)
    if not (shape > 0 and scale > 0):
        return stats.lognorm.fit(data, floc=loc)
    return shape, loc, scale


def _norm_fit(data):
    """``stats.norm.fit(data)`` of a sorted sample, by scipy 1.17's (and
    1.18's) closed form: the mean, and the root of the mean squared deviation
    from it (``_moments``' own). Non-finite values, and another scipy, are
    left to scipy's own fit."""
    if not (_FITS_BY_HAND and data.size and np.isfinite(data[0]) and np.isfinite(data[-1])):
        return stats.norm.fit(data)
    mean, m2, _ = _moments(data)
    return mean, np.sqrt(m2)


def _fit_family(name, data, percentiles=None):
    """Parameters (shapes..., loc, scale) of family ``name`` fitted to sorted
    ``data``; ``percentiles`` are its ``_FIT_PERCENTILES`` (computed when
    None and needed)."""
    low, high = data[0], data[-1]
    span = high - low
    if name == "uniform":
        return (low, span)
    if name == "norm":
        return _norm_fit(data)
    if name == "expon":
        return (low, _mean(data) - low)
    if name == "gamma":  # by moments: skewness 2 / sqrt(a)
        skew = float(_skew(data))
        if not skew > 0:
            return None
        a = 4.0 / skew ** 2
        scale = np.sqrt(_var(data)) / math.sqrt(a)
        loc = min(_mean(data) - a * scale, low - 1e-3 * span)
        return (a, loc, scale)
    if name in ("lognorm", "t") and percentiles is None:
        percentiles = _sorted_percentiles(data)
    if name == "lognorm":  # the threshold from three quantiles, then the closed form
        q_low, q_mid, q_high = percentiles[0], percentiles[2], percentiles[4]
        if not q_low + q_high - 2.0 * q_mid > 0:
            return None  # not skewed to the right
        loc = min((q_low * q_high - q_mid ** 2) / (q_low + q_high - 2.0 * q_mid), low - 1e-3 * span)
        return _lognorm_fit(data, loc)
    if name == "weibull_min":  # bounded below, just under the data
        loc = low - 1e-3 * span
        return _weibull_fit(data, loc, upper=False)
    if name == "weibull_max":  # bounded above, just over the data
        loc = high + 1e-3 * span
        return _weibull_fit(data, loc, upper=True)
    if name == "logistic":
        return _logistic_fit(data)
    if name == "gumbel_r":
        return _gumbel_fit(data)
    if name == "gumbel_l":  # the right-skewed family of the negated values
        loc, scale = _gumbel_fit(-data)
        return (-loc, scale)
    if name == "t":  # by quantiles, the degrees of freedom by goodness of fit
        fit = _t_fit(data, percentiles)
        return None if fit is None else fit[0]
    return getattr(stats, name).fit(data)


#: The last fit, keyed by its data: learning fits the same values twice when
#: ``remove_outliers`` finds none.
_last_fit = (None, None)


def _best_fit(data):
    """(name, parameters, fitted family, KS statistic) of the family that
    fits sorted ``data`` best, or None when none fits."""
    global _last_fit
    key = data.tobytes()
    last_key, last = _last_fit
    if last_key == key:
        return last
    fit = _fit_best(data)
    _last_fit = (key, fit)
    return fit


#: Per thread: the native steps of the samples ``_describe_samples`` fits
#: next, started ahead, by the samples' bytes.
_AHEAD = threading.local()


def _ahead():
    fits = getattr(_AHEAD, "fits", None)
    if fits is None:
        fits = _AHEAD.fits = {}
    return fits


def _start_native(data, prefit=False):
    """The native steps of sorted ``data``'s fit, started (None where it has
    none: too few values for the families that have them, or no threads);
    with ``prefit``, also the statistics of ``_PREFIT_FAMILIES``, fitted first."""
    if data.size < MIN_SHAPE_VALUES or not CONCURRENT_FITS:
        return None
    try:
        percentiles = _sorted_percentiles(data)
    except Exception:  # left to the families that read them
        percentiles = None
    return _NativeFits(data, percentiles, prefit=prefit)


#: Per family: the scipy.special function its cdf is of the standardised
#: values (see ``_family_statistics``), and that function's name in
#: cython_special (scipy 1.17's and 1.18's cdfs; None elsewhere).
_NATIVE_CDFS = {"norm": ("ndtr", "ndtr"), "uniform": ("identity", None), "expon": ("expm1", "expm1"),
                "logistic": ("expit", "expit"), "gamma": ("gammainc", "gammainc"),
                "lognorm": ("lognormal", "ndtr"), "reflected_lognorm": ("lognormal", "ndtr")} \
    if scipy.__version__.startswith(("1.17.", "1.18.")) else {}

#: Per family: (function, capsule) of the cdfs the native statistics compute
#: as scipy does on this machine (None until first asked for).
_CDF_CAPSULES = None


def _special_capsule(name, signature_args):
    """scipy.special's ``name`` of doubles as cython_special exports it (its
    plain name, or one of its fused ones), or None."""
    from scipy.special import cython_special
    exported = getattr(cython_special, "__pyx_capi__", {})
    candidates = [exported[key] for key in exported if re.fullmatch(r"(__pyx_fuse_\d+)?" + re.escape(name), key)]
    probe = np.array([0.25, 0.5, 0.75])
    for capsule in candidates:
        request = ("gammainc" if signature_args == 2 else "ndtr", 0.0, 1.0, -np.inf, np.inf, False, 1.0, capsule)
        try:
            _family_statistics(probe, [request])
        except TypeError:  # another signature
            continue
        return capsule
    return None


def _cdf_capsules():
    """The families whose KS statistic ``_family_statistics`` measures here:
    those whose scipy.special function cython_special exports, and whose
    native statistics equal the Python path's on a probe of samples (the
    lognormal family's only where NumPy's log is libm's)."""
    global _CDF_CAPSULES
    if _CDF_CAPSULES is not None:
        return _CDF_CAPSULES
    capsules = {}
    for name, (function, special_name) in _NATIVE_CDFS.items():
        if function == "lognormal" and not _NUMPY_IS_LIBM:
            continue
        capsule = None
        if special_name is not None:
            capsule = _special_capsule(special_name, 2 if function == "gammainc" else 1)
            if capsule is None:
                continue
        capsules[name] = (function, capsule)
    _CDF_CAPSULES = {}  # the probe below measures by the Python path
    rng = np.random.default_rng(3)
    probes = [np.sort(rng.lognormal(1.0, 0.8, 257)), np.sort(rng.normal(-3.0, 2.0, 64)),
              np.sort(np.concatenate([rng.uniform(0.0, 1.0, 40), [0.0, 0.0, 1.0]]))]
    verified = {}
    for name, cdf in capsules.items():
        family, reflected = _family(name)
        same = True
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            for data in probes:
                try:
                    parameters = _fit_family(family.name, -data[::-1] if reflected else data)
                except Exception:
                    continue
                if parameters is None or not all(math.isfinite(p) for p in parameters) or parameters[-1] <= 0:
                    continue
                fitted = _Fitted(family, parameters, reflected)
                request = _request_of(cdf, fitted, data)
                if request is None:
                    continue
                try:
                    native = _family_statistics(data, [request])[0]
                except Exception:
                    same = False
                    break
                expected = _ks_statistic(_sorted_cdf(fitted, data), data)
                if native is None or not (native == expected or (native != native and expected != expected)):
                    same = False
                    break
        if same:
            verified[name] = cdf
    _CDF_CAPSULES = verified
    return verified


def _request_of(cdf, fitted, data):
    """The ``_family_statistics`` request of a fitted family, or None where the
    native statistic is not to be had (as ``_sorted_cdf``'s shortcut: a
    positive finite scale, a finite location, the generic support, valid shapes)."""
    family, parameters = fitted.family, fitted.parameters
    *shapes, loc, scale = parameters
    if not (data.size and scale > 0 and math.isfinite(scale) and math.isfinite(loc) and
            type(family)._get_support is _GENERIC_SUPPORT and _valid_shapes(family, shapes)):
        return None
    function, capsule = cdf
    return (function, float(loc), float(scale), float(family.a), float(family.b), fitted.reflected,
            float(shapes[0]) if shapes else 1.0, capsule)


def _statistic_request(name, fitted, data):
    """The request ``_measure_pending`` measures family ``name``'s statistic by, or None."""
    capsules = _cdf_capsules()
    cdf = capsules.get(name)
    return None if cdf is None else _request_of(cdf, fitted, data)


def _measure_pending(data, pending, found):
    """The KS statistics of the ``pending`` fits, in one native call (where it
    answers None or fails, by the Python path), into ``found``."""
    if not pending:
        return
    try:
        statistics = _family_statistics(data, [request for *_, request in pending])
    except Exception:  # each by the Python path
        statistics = [None] * len(pending)
    for (name, parameters, fitted, _), statistic in zip(pending, statistics):
        if statistic is None:
            try:
                statistic = _ks_statistic(_sorted_cdf(fitted, data), data)
            except Exception:
                continue
        if math.isfinite(statistic):
            found[name] = (name, tuple(float(p) for p in parameters), fitted, statistic)


#: Families ``_NativeFits`` fits as it starts the native steps, whose KS
#: statistics those steps measure.
_PREFIT_FAMILIES = ("norm", "uniform", "expon", "logistic", "lognorm", "reflected_lognorm", "gamma")
#: Families whose fits' native steps run on threads of their own (see ``_NativeFits``).
_NATIVE_FAMILIES = ("gumbel_r", "gumbel_l", "weibull_min", "weibull_max", "t")


def _fit_best(data):
    found, pending = {}, []
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        ahead = _ahead()
        native = ahead.pop(data.tobytes(), None) if ahead else None
        if native is None:
            native = _start_native(data)
        percentiles = None if native is None else native.percentiles  # read by the lognorm and t fits
        order = CANDIDATE_DISTRIBUTIONS
        if native is not None:  # the families the threads fit last, when their steps are likeliest done
            order = [name for name in order if name not in _NATIVE_FAMILIES] + list(_NATIVE_FAMILIES)
        for name in order:
            family, reflected = _family(name)
            if family.shapes and data.size < MIN_SHAPE_VALUES:
                continue
            try:
                statistic = None
                if native is not None and name in native.prefits:
                    parameters = native.prefit(name)
                    statistic = native.statistic(name)
                elif reflected:
                    parameters = _fit_family(family.name, -data[::-1])
                elif name == "t":  # its fit measures the statistic of the parameters it keeps
                    if percentiles is None:
                        percentiles = _sorted_percentiles(data)
                    fit = _t_fit(data, percentiles) if native is None else native.t_fit(percentiles)
                    parameters, statistic = fit or (None, None)
                elif name in _NATIVE_FAMILIES and native is not None:
                    parameters = native.parameters(name)
                    statistic = native.statistic(name)
                else:
                    if name == "lognorm" and percentiles is None:
                        percentiles = _sorted_percentiles(data)
                    parameters = _fit_family(name, data, percentiles)
                if parameters is None or not all(math.isfinite(p) for p in parameters) or parameters[-1] <= 0:
                    continue
                fitted = _Fitted(family, parameters, reflected)
                if statistic is None:
                    request = _statistic_request(name, fitted, data)
                    if request is not None:  # measured below, with the others in one native call
                        pending.append((name, parameters, fitted, request))
                        continue
                    statistic = _ks_statistic(_sorted_cdf(fitted, data), data)
            except Exception:  # a family that cannot describe these values (of any error) is not a candidate
                continue
            if math.isfinite(statistic):
                found[name] = (name, tuple(float(p) for p in parameters), fitted, statistic)
        _measure_pending(data, pending, found)
    fits = [found[name] for name in CANDIDATE_DISTRIBUTIONS if name in found]
    if not fits:
        return None
    best = min(fit[3] for fit in fits)
    margin = PREFERENCE_MARGIN / math.sqrt(data.size)
    return next(fit for fit in fits if fit[3] <= best + margin)


def _tail(fitted, call, *args):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return np.asarray(getattr(fitted, call)(*args), dtype=float)


def remove_outliers(values, percentiles=None):
    """``values`` (a Series) without the values that are outliers for the
    family fitting them best (see the module).

    ``percentiles`` holds the 25th, 50th and 75th percentiles of the values
    (computed when None).
    """
    series = values if isinstance(values, pd.Series) else pd.Series(values)
    outside = _outliers(_as_floats(series), percentiles)
    return series if outside is None else series[~outside]


def _outliers(numeric, percentiles):
    """Which of ``numeric`` (a float array, NaN for what is no number) are the
    outliers ``remove_outliers`` drops, or None when none goes."""
    data = numeric[np.isfinite(numeric)]
    if data.size < MIN_OUTLIER_VALUES:
        return None
    if percentiles is None:
        percentiles = np.percentile(data, [25, 50, 75])
    q1, q3 = float(percentiles[0]), float(percentiles[-1])
    iqr = q3 - q1
    if not math.isfinite(iqr) or iqr <= 0:
        return None
    fit = _best_fit(_fit_sample(data))
    if fit is None:
        return None
    fitted = fit[2]
    below = numeric < q1 - TUKEY_FENCE * iqr
    above = numeric > q3 + TUKEY_FENCE * iqr
    tail = np.ones(numeric.size)
    if below.any():
        tail[below] = _tail(fitted, "cdf", numeric[below])
    if above.any():
        tail[above] = _tail(fitted, "sf", numeric[above])
    outside = (below | above) & (data.size * tail < OUTLIER_EXPECTED)
    if not outside.any() or outside.sum() > MAX_OUTLIER_SHARE * numeric.size:
        return None
    return outside


def _describe_samples(samples):
    """``get_best_distribution(remove_outliers(values, quartiles))`` of each
    of ``samples`` (Series or arrays), the quartiles by ``np.percentile``: the
    descriptions, in order. While one sample is described, the native steps
    of the next ``FITS_AHEAD`` ones' fits (see ``CONCURRENT_FITS``) run ahead;
    within ``_samples_ahead``, past the last sample those of the samples the
    caller describes next. A sample that loses outliers is described without
    them once the next two samples are described, the steps of that fit
    running ahead meanwhile."""
    ahead = _ahead()
    following = getattr(_AHEAD, "following", None)
    carried, following_samples = set(), None  # keys of the next call's fits started here
    try:
        descriptions = []
        later = []  # (position, values without their outliers), described after the next two samples
        started = following_started = 0  # samples whose native steps were started, here and next
        for k, values in enumerate(samples):
            while CONCURRENT_FITS and started < min(k + 1 + FITS_AHEAD, len(samples)):
                _fit_ahead(samples[started], ahead)
                started += 1
            if CONCURRENT_FITS and following is not None and k + 1 + FITS_AHEAD > len(samples):
                if following_samples is None:
                    following_samples = _following_samples(following)
                while len(following_samples) > following_started < k + 1 + FITS_AHEAD - len(samples):
                    carried.add(_fit_ahead(following_samples[following_started], ahead))
                    following_started += 1
            percentiles = _quartiles(values)
            if not (isinstance(values, np.ndarray) and values.ndim == 1 and values.dtype == np.float64):
                values = values if isinstance(values, pd.Series) else pd.Series(values)  # as remove_outliers
            outside = _outliers(_as_floats(values), percentiles)
            described = [entry for entry in later if entry[0] < k - 1]
            later = [entry for entry in later if entry[0] >= k - 1]
            if outside is None:
                descriptions.append(get_best_distribution(values))
            elif not CONCURRENT_FITS:
                descriptions.append(get_best_distribution(values[~outside]))
            else:
                descriptions.append(None)
                later.append((k, values[~outside]))
                _fit_ahead(later[-1][1], ahead)
            for at, kept in described:
                descriptions[at] = get_best_distribution(kept)
        for at, kept in later:
            descriptions[at] = get_best_distribution(kept)
        return descriptions
    finally:
        for key in [key for key in ahead if key not in carried]:
            del ahead[key]


def _following_samples(following):
    """The samples ``following()`` gives (none where it fails: their fits then start in their turn)."""
    try:
        return list(following())
    except Exception:
        return []


class _samples_ahead:
    """The scope of a caller's consecutive learning steps: ``follow(samples_of)``
    before each names what the next step describes (``samples_of()`` gives
    it, None: nothing), so the fits of its first samples start while this
    step's last samples are described by ``_describe_samples``, or at once
    with ``now`` (a step that describes no samples in one call). What was
    started for a step and not read is dropped once the step after it
    starts, and all of it at the end. Within it the native steps run on a
    crew of threads kept for the scope (two for each of the ``FITS_AHEAD``
    samples started ahead), not on threads of their own."""

    def __enter__(self):
        self.outer = getattr(_AHEAD, "following", None), getattr(_AHEAD, "crew", None)
        self.started = [(), ()]  # keys started at once: for the step about to run, and for the next
        _AHEAD.following = None
        _AHEAD.crew = None
        if CONCURRENT_FITS:
            try:
                _AHEAD.crew = start_crew(2 * FITS_AHEAD)
            except Exception:  # each sample's steps start threads of their own
                _AHEAD.crew = None
        return self.follow

    def follow(self, samples_of, now=False):
        ahead = _ahead()
        for key in self.started[0]:  # for the step that ran last
            ahead.pop(key, None)
        started = []
        if now and samples_of is not None and CONCURRENT_FITS:
            for values in _following_samples(samples_of)[:FITS_AHEAD]:
                started.append(_fit_ahead(values, ahead))
        self.started = [self.started[1], started]
        _AHEAD.following = None if now else samples_of

    def __exit__(self, *exc):
        crew = _AHEAD.crew
        try:
            _ahead().clear()
        finally:
            _AHEAD.following, _AHEAD.crew = self.outer
            if crew is not None:
                stop_crew(crew)
        return False


def _fit_ahead(values, ahead):
    """Starts the native steps of the first fit describing ``values`` makes
    (of ``_fit_sample`` of its numbers, whether ``remove_outliers`` or
    ``get_best_distribution`` makes it), unless they are started already;
    their key in ``ahead`` (None: none started)."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            data = _numbers(values)
            if data.size < MIN_SHAPE_VALUES:
                return None
            data = _fit_sample(data)
            key = data.tobytes()
            if key in ahead:
                return key
            native = _start_native(data, prefit=True)
        except Exception:  # the fit starts them itself
            return None
        if native is None:
            return None
        ahead[key] = native
        return key


def _bound(fitted, extreme, span, n, upper):
    """The bound on one side: beyond ``extreme`` by the distance to the
    family's tail quantile, kept within the margins (see the module). The
    caller ignores NumPy's warnings."""
    tail_probability = TAIL_EXPECTED / n
    if upper:
        quantile, beyond = fitted.isf(tail_probability), fitted.sf(extreme)
        room = float(quantile) - extreme
    else:
        quantile, beyond = fitted.ppf(tail_probability), fitted.cdf(extreme)
        room = extreme - float(quantile)
    bounded = not math.isfinite(room) or n * float(beyond) > BOUNDED_EXPECTED
    margin = BOUNDED_MARGIN * span if bounded else min(max(room, BOUNDED_MARGIN * span), MAX_MARGIN * span)
    return extreme + margin if upper else extreme - margin


def get_best_distribution(values):
    """Description of the distribution that fits ``values`` best, or None
    when there is no finite number to fit."""
    data = _numbers(values)
    if data.size == 0:
        return None
    low, high = float(data.min()), float(data.max())
    if low == high:
        return {"version": DESCRIPTION_VERSION, "name": "constant", "parameters": {"value": low},
                "statistic": 0.0, "count": int(data.size), "observed": [low, high], "lower": low, "upper": high}
    fit = _best_fit(_fit_sample(data))
    if fit is None:  # no family: the observed range, widened as for a bounded side
        name, parameters, statistic = "empirical", {}, 1.0
        lower, upper = low - BOUNDED_MARGIN * (high - low), high + BOUNDED_MARGIN * (high - low)
    else:
        name, values_, fitted, statistic = fit
        family = _family(name)[0]
        keys = ([s.strip() for s in family.shapes.split(",")] if family.shapes else []) + ["loc", "scale"]
        parameters = dict(zip(keys, values_))
        span = high - low
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            lower = _bound(fitted, low, span, data.size, upper=False)
            upper = _bound(fitted, high, span, data.size, upper=True)
    return {"version": DESCRIPTION_VERSION, "name": name, "parameters": parameters, "statistic": float(statistic),
            "count": int(data.size), "observed": [low, high], "lower": float(lower), "upper": float(upper)}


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
