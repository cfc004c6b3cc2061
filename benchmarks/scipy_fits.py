"""The straightforward version of the learner's fitter, by scipy's public API.

``fit_families`` and ``family_values`` answer as ``sebrin``'s functions of
the same names do (the same families, rules and result form), each family
through scipy's frozen distributions and generic fits, one sample after
the other in the caller's thread. The benchmark times the native fitter
against it; it is no part of the package.
"""
import math
import warnings

import numpy as np
from scipy import stats

FIT_FAMILIES = ("norm", "uniform", "expon", "logistic", "gumbel_r", "gumbel_l", "lognorm",
                "reflected_lognorm", "gamma", "weibull_min", "weibull_max", "t")


def _ks(cdf, data):
    n = data.size
    ranks = np.arange(1, n + 1) / n
    return float(max(np.max(ranks - cdf), np.max(cdf - (ranks - 1.0 / n))))


def _lognorm(data):
    low, high = data[0], data[-1]
    span = high - low
    q_low, q_mid, q_high = np.percentile(data, [5, 50, 95])
    if not q_low + q_high - 2.0 * q_mid > 0:
        return None
    loc = min((q_low * q_high - q_mid ** 2) / (q_low + q_high - 2.0 * q_mid), low - 1e-3 * span)
    return stats.lognorm.fit(data, floc=loc)


def _parameters(name, data, t_degrees):
    low, high = data[0], data[-1]
    span = high - low
    if name == "uniform":
        return (low, span)
    if name == "expon":
        return (low, data.mean() - low)
    if name == "norm":
        return (data.mean(), data.std())
    if name == "gamma":
        skew = float(stats.skew(data))
        if not skew > 0:
            return None
        a = 4.0 / skew ** 2
        scale = data.std() / math.sqrt(a)
        return (a, min(data.mean() - a * scale, low - 1e-3 * span), scale)
    if name == "lognorm":
        return _lognorm(data)
    if name == "reflected_lognorm":
        return _lognorm(-data[::-1])
    if name == "weibull_min":
        return stats.weibull_min.fit(data, floc=low - 1e-3 * span)
    if name == "weibull_max":
        return stats.weibull_max.fit(data, floc=high + 1e-3 * span)
    if name == "gumbel_l":
        loc, scale = stats.gumbel_r.fit(-data[::-1])
        return (-loc, scale)
    if name == "t":
        q1, median, q3 = np.percentile(data, [25, 50, 75])
        if not q3 > q1:
            return None
        best = None
        for df in t_degrees:
            scale = (q3 - q1) / (2.0 * stats.t.ppf(0.75, df))
            statistic = _ks(stats.t.cdf(data, df, median, scale), data)
            if best is None or statistic < best[0]:
                best = (statistic, (df, median, scale))
        return best[1]
    return getattr(stats, name).fit(data)


def _frozen(name, parameters):
    if name == "reflected_lognorm":
        return stats.lognorm(*parameters)
    return getattr(stats, name)(*parameters)


def family_values(name, parameters, method, x):
    """``method`` ("cdf", "sf", "ppf", "isf") of the fitted family at ``x``."""
    frozen = _frozen(name, parameters)
    with np.errstate(all="ignore"):
        if name == "reflected_lognorm":
            x = np.asarray(x, dtype=float)
            value = {"cdf": lambda: frozen.sf(-x), "sf": lambda: frozen.cdf(-x),
                     "ppf": lambda: -frozen.isf(x), "isf": lambda: -frozen.ppf(x)}[method]()
        else:
            value = getattr(frozen, method)(x)
    return float(value) if np.ndim(value) == 0 else np.asarray(value, dtype=float)


def _fit_one(data, min_shape_values, t_degrees):
    fits = []
    for name in FIT_FAMILIES:
        family = stats.lognorm if name == "reflected_lognorm" else getattr(stats, name)
        fit = None
        if not (family.shapes and data.size < min_shape_values):
            try:
                parameters = _parameters(name, data, t_degrees)
                if parameters is not None and all(math.isfinite(p) for p in parameters) and parameters[-1] > 0:
                    parameters = tuple(float(p) for p in parameters)
                    frozen = _frozen(name, parameters)
                    if name == "reflected_lognorm":
                        loglik = float(np.sum(frozen.logpdf(-data)))
                        cdf = frozen.sf(-data)
                    else:
                        loglik = float(np.sum(frozen.logpdf(data)))
                        cdf = frozen.cdf(data)
                    statistic = _ks(cdf, data)
                    if math.isfinite(statistic):
                        fit = (parameters, loglik, statistic)
            except Exception:  # a family that cannot describe these values is not a candidate
                fit = None
        fits.append(fit)
    return tuple(fits)


def fit_families(samples, *, min_shape_values, t_degrees, threads=0):
    """Per sorted sample, one entry per family of ``FIT_FAMILIES``: None or
    (parameters, log-likelihood, KS statistic)."""
    out = []
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for sample in samples:
            data = np.array(sample, dtype=float)
            if data.ndim != 1 or data.size < 2 or not np.all(np.isfinite(data)) or np.any(np.diff(data) < 0):
                raise ValueError("a sample must be sorted, finite and hold at least 2 values")
            out.append(_fit_one(data, min_shape_values, t_degrees))
    return out
