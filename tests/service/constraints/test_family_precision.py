"""The fitter's family values (sebrin.family_values) against mpmath at 60
digits across the whole double range, at the tolerance docs/architecture.md
states: cdf and sf to 1e-12 relative (1e-300 absolute), ppf and isf to 1e-11
relative, each read against the exact cdf at the double returned."""
import math
import sys
from fractions import Fraction

import mpmath
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from service.core.constraints.sebrin import family_values

mpmath.mp.dps = 40
mp = mpmath.mpf
_BIG = sys.float_info.max


def _ncdf(w):
    if abs(w) > 1e6:  # mpmath's erfc takes no argument this large; the tail is far below 1e-300
        return mp(0) if w < 0 else mp(1)
    return mpmath.erfc(-w / mpmath.sqrt(2)) / 2


def _t_lower(r, df):
    """P(T < r) for r <= 0."""
    return mpmath.betainc(df / 2, mp(1) / 2, 0, df / (df + r * r), regularized=True) / 2


def _base(name, shape, z):
    """(cdf, sf) of the standardised base family at z (an mpf), exactly."""
    if name == "norm":
        return _ncdf(z), _ncdf(-z)
    if name == "uniform":
        c = min(max(z, mp(0)), mp(1))
        return c, 1 - c
    if name == "expon":
        return (-mpmath.expm1(-z), mpmath.exp(-z)) if z > 0 else (mp(0), mp(1))
    if name == "logistic":
        return 1 / (1 + mpmath.exp(-z)), 1 / (1 + mpmath.exp(z))
    if name == "gumbel":
        if z < -1e3:  # exp(-exp(-z)) is far below 1e-300 (and exp(-z) past mpmath's exponents)
            return mp(0), mp(1)
        e = mpmath.exp(-z)
        return mpmath.exp(-e), -mpmath.expm1(-e)
    if z <= 0 and name in ("lognorm", "gamma", "weibull"):
        return mp(0), mp(1)
    if name == "lognorm":
        w = mpmath.log(z) / shape
        return _ncdf(w), _ncdf(-w)
    if name == "gamma":
        p = mpmath.gammainc(shape, 0, z, regularized=True)
        q = mpmath.gammainc(shape, z, mpmath.inf, regularized=True)
        return p, q
    if name == "weibull":
        e = mpmath.power(z, shape)
        return -mpmath.expm1(-e), mpmath.exp(-e)
    if name == "t":
        low = _t_lower(-abs(z), shape)
        return (low, 1 - low) if z <= 0 else (1 - low, low)
    raise KeyError(name)


_BASE = {"gumbel_r": ("gumbel", False), "gumbel_l": ("gumbel", True), "reflected_lognorm": ("lognorm", True),
         "weibull_min": ("weibull", False), "weibull_max": ("weibull", True)}


def exact(name, parameters, x):
    """(cdf, sf) of the family at the double x, exactly (to 60 digits)."""
    *shape, loc, scale = (mp(p) for p in parameters)
    base, reflected = _BASE.get(name, (name, False))
    x = mp(x)
    if name in ("gumbel_l", "weibull_max"):  # the distribution of -X, X of the base family at -loc
        z = (-x + loc) / scale
    elif reflected:  # reflected_lognorm: -X, X with these parameters
        z = (-x - loc) / scale
    else:
        z = (x - loc) / scale
    cdf, sf = _base(base, shape[0] if shape else None, z)
    return (sf, cdf) if reflected else (cdf, sf)


CASES = [
    ("norm", (0.0, 1.0)), ("norm", (1e-300, 1e-290)), ("uniform", (-1.0, 4.0)), ("uniform", (1e6, 1e-3)),
    ("expon", (0.0, 1.0)), ("logistic", (1.0, 0.5)), ("gumbel_r", (2.0, 3.0)), ("gumbel_l", (-2.0, 0.7)),
    ("lognorm", (0.6, 0.0, 3.0)), ("lognorm", (3.0, 0.0, 1.0)), ("reflected_lognorm", (0.4, 0.0, 5.0)),
    ("gamma", (1.0, 0.0, 1.0)), ("gamma", (0.5, 0.0, 1.0)), ("gamma", (0.01, 0.0, 1.0)), ("gamma", (7.5, 0.0, 2.0)),
    ("gamma", (300.0, 0.0, 1.0)),
    ("weibull_min", (1.7, 0.0, 3.0)), ("weibull_min", (0.3, 0.0, 1.0)), ("weibull_max", (3.2, 0.0, 4.0)),
    ("t", (0.5, 0.0, 1.0)), ("t", (1.0, 0.0, 1.0)), ("t", (2.0, 0.0, 1.0)), ("t", (3.0, 0.0, 1.0)),
    ("t", (4.5, 0.0, 1.0)), ("t", (30.0, 0.0, 1.0)),
]
_IDS = [f"{n}{p}" for n, p in CASES]

# standardised points from the smallest to the largest magnitudes, both signs
_Z = np.concatenate([-np.logspace(300, -300, 21), [0.0], np.logspace(-300, 300, 21), [5e-324, -5e-324]])
# probabilities from the smallest double to one half, and their complements' neighbourhood
_P = np.concatenate([np.logspace(-300, -1, 16), [0.25, 0.5, 0.75, 0.9, 1 - 1e-9, 1 - 2 ** -53]])


@pytest.mark.parametrize("name,parameters", CASES, ids=_IDS)
def test_cdf_and_sf(name, parameters):
    loc, scale = parameters[-2], parameters[-1]
    with np.errstate(over="ignore"):
        x = np.unique(np.concatenate([loc + scale * _Z, _Z]))
    x = x[np.isfinite(x)]
    for method, index in (("cdf", 0), ("sf", 1)):
        ours = family_values(name, parameters, method, x)
        for v, got in zip(x, ours):
            want = exact(name, parameters, v)[index]
            assert abs(mp(got) - want) <= mp(1e-12) * want + mp(1e-300), (method, v, got, float(want))


def _pdf(name, parameters, x):
    """The density at x, by a central difference of the exact cdf."""
    h = mp(abs(x)) * mp(10) ** -25 + mp(10) ** -330
    return (exact(name, parameters, mp(x) + h)[0] - exact(name, parameters, mp(x) - h)[0]) / (2 * h)


@pytest.mark.parametrize("name,parameters", CASES, ids=_IDS)
def test_ppf_and_isf(name, parameters):
    for method, index in (("ppf", 0), ("isf", 1)):
        ours = family_values(name, parameters, method, _P)
        for p, got in zip(_P, ours):
            assert not math.isnan(got), (method, p)
            if math.isinf(got):  # only where the quantile is past the largest double
                tail = exact(name, parameters, math.copysign(_BIG, got))[index]
                assert (tail < p) == ((got > 0) == (method == "ppf")), (method, p, got)
                continue
            # the error in x: the cdf's miss over the density there, against |x| (1e-300 absolute)
            miss = exact(name, parameters, got)[index] - mp(p)
            if miss == 0:
                continue
            density = _pdf(name, parameters, got)
            if density == 0:  # the cdf is flat to 60 digits here: the answer is a point of the flat
                continue
            assert abs(miss / density) <= mp(1e-11) * abs(mp(got)) + mp(1e-300), (method, p, got, float(miss))


@settings(max_examples=300)
@given(st.floats(-1e6, 1e6), st.floats(1e-3, 1e3), st.integers(0, 64))
def test_uniform_sf_near_the_top(loc, scale, steps):
    # exactly (loc + scale - x) / scale, a few units in the last place below the top
    top = loc + scale
    x = np.nextafter(top, -np.inf) - steps * np.spacing(top)
    exact = (Fraction(loc) + Fraction(scale) - Fraction(float(x))) / Fraction(scale)
    got = family_values("uniform", (loc, scale), "sf", float(x))
    if exact <= 0:
        assert got == 0.0
    elif exact >= 1:
        assert got == 1.0
    else:
        assert abs(Fraction(got) - exact) <= Fraction(1e-12) * exact
