"""The learner's shortcuts give what scipy's own calls give, to the last bit:
the Weibull fits (their start and the native simplex search), the logistic
fit, the t fit, the generic start of a fit, the native root search of the Gumbel fits,
the sample skewness, and the cdf and sf of the fitted families."""
import warnings

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp
from scipy import optimize, stats

from service.core.constraints import util
from scipy.special import cython_special

from service.core.constraints.sebrin import _gumbel_search, _weibull_search, _weibull_shape

RNG = np.random.default_rng(7)
SAMPLES = {
    "lognormal": RNG.lognormal(3.0, 1.0, 333),
    "normal": RNG.normal(50.0, 5.0, 500),
    "uniform": RNG.uniform(0.0, 1.0, 120),
    "few": RNG.exponential(2.0, 20),
    "ties": np.repeat(RNG.integers(0, 6, 40).astype(float), 5),
    "large": RNG.gamma(2.0, 1e6, 2000),
    "left": -RNG.lognormal(0.0, 1.0, 200),  # skewed too far left for weibull_min's start by moments
}


def both_fits(family, data, upper):
    """scipy's fit with its default search, and the learner's fit (None where scipy's raises)."""
    data = np.sort(data)
    span = data[-1] - data[0]
    loc = data[-1] + 1e-3 * span if upper else data[0] - 1e-3 * span
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            expected = tuple(family.fit(data, floc=loc))
        except stats.FitError:
            expected = None
        return expected, util._fit_family(family.name, data)


@pytest.mark.parametrize("name", sorted(SAMPLES))
@pytest.mark.parametrize("family, upper", [(stats.weibull_min, False), (stats.weibull_max, True)])
def test_native_search_finds_scipys_parameters(name, family, upper):
    expected, got = both_fits(family, SAMPLES[name], upper)
    assert got == expected  # the same doubles, not merely close ones


@settings(max_examples=25, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(2, 60), elements=st.floats(-1e6, 1e6), unique=True),
       upper=st.booleans())
def test_native_search_property(data, upper):
    family = stats.weibull_max if upper else stats.weibull_min
    expected, got = both_fits(family, data, upper)
    assert (got is None) == (expected is None)
    if got is not None:
        np.testing.assert_array_equal(np.asarray(got), np.asarray(expected))


def scipys_start_shape(skew):
    """The shape weibull_min.fit starts from for a sample of skewness ``skew``, or "raises"."""
    try:
        return optimize.root_scalar(lambda c: util._weibull_skew(c) - skew, bracket=[0.02, 1e4], method="bisect").root
    except ValueError:
        return "raises"


@settings(max_examples=100, deadline=None)
@given(skew=st.floats(-1.2, 8.0) | st.floats(-1e3, 1e6) | st.sampled_from([0.0, -1.1390, 6.6, np.nan]))
def test_native_start_shape_is_scipys(skew):
    skew = np.float64(skew)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        expected = scipys_start_shape(skew)
        got = _weibull_shape(skew, cython_special.__pyx_capi__["__pyx_fuse_1gamma"])
        assert got is None or got == expected  # None: scipy's own search answers
        if expected != "raises":
            assert util._weibull_start_shape(skew) == expected


@pytest.mark.parametrize("gamma", [None, 1.0, cython_special.__pyx_capi__["__pyx_fuse_0gamma"]])
def test_native_start_shape_refuses_other_functions(gamma):
    with pytest.raises(TypeError):
        _weibull_shape(1.0, gamma)


def t_fit_one_by_one(data):
    """The t fit with one scipy cdf call per degrees of freedom."""
    q1, median, q3 = np.percentile(data, [25, 50, 75])
    fits = [(util._ks_statistic(stats.t.cdf(data, df, median, scale), data), (df, median, scale))
            for df in util.T_DEGREES for scale in [(q3 - q1) / (2.0 * stats.t.ppf(0.75, df))]]
    return min(fits, key=lambda fit: fit[0])[1]  # the first of equal statistics, as the fit keeps it


@pytest.mark.parametrize("data", [*SAMPLES.values(), np.array([-1e308, 0.0, 1e-300, 2e-300, 1e308] * 4)],
                         ids=[*SAMPLES, "overflow"])
def test_t_fit_is_one_cdf_call_per_degrees(data):
    data = np.sort(data)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        assert util._fit_family("t", data) == t_fit_one_by_one(data)


START_FAMILIES = [(stats.weibull_max, (1.0,)), (stats.weibull_min, (1.0,)), (stats.logistic, ()),
                  (stats.uniform, ()), (stats.expon, ())]


def logistic_fits(data):
    """scipy's logistic fit and the learner's (the error's type where scipy's raises)."""
    data = np.sort(data)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return [tuple(fit(data)) for fit in (stats.logistic.fit, lambda d: util._fit_family("logistic", d))]


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_logistic_fit_and_generic_start_are_scipys(name):
    data = np.sort(SAMPLES[name])
    expected, got = logistic_fits(data)
    assert got == expected
    for family, shapes in START_FAMILIES:
        assert util._generic_start(family, data, *shapes) == family._fitstart(data)


@settings(max_examples=25, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(2, 60), elements=st.floats(-1e6, 1e6)))
def test_logistic_fit_and_generic_start_property(data):
    expected, got = logistic_fits(data)
    np.testing.assert_array_equal(np.asarray(got), np.asarray(expected))
    with np.errstate(all="ignore"):
        for family, shapes in START_FAMILIES:
            np.testing.assert_array_equal(util._generic_start(family, data, *shapes), family._fitstart(data))


@settings(max_examples=50, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(1, 80), elements=st.floats(-1e9, 1e9)
                       | st.sampled_from([0.0, 1.0, 1e-300, 3.5])))
def test_skewness_is_scipys(data):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        np.testing.assert_array_equal(util._skew(data), stats.skew(data))


def test_skewness_of_the_samples_is_scipys():
    for sample in SAMPLES.values():
        assert util._skew(sample) == stats.skew(sample)


@pytest.mark.parametrize("data, loc, start, error", [
    (np.ones((3, 2)), 0.0, [1.0, 1.0], ValueError),
    (np.ones(5), 0.0, [1.0], ValueError),
    (np.ones(5), 0.0, [[1.0, 1.0]], ValueError),
    (["a", "b"], 0.0, [1.0, 1.0], ValueError),
    (np.ones(5), "x", [1.0, 1.0], TypeError),
])
def test_native_search_refuses_bad_input(data, loc, start, error):
    with pytest.raises(error):
        _weibull_search(data, loc, start, False)


def scipy_or_error(fit, data):
    try:
        return tuple(float(v) for v in fit(data))
    except Exception as error:  # noqa: BLE001 - which error scipy raises does not matter, that it does
        return "raises"


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_native_gumbel_fit_finds_scipys_parameters(name):
    data = np.sort(SAMPLES[name])
    for family in ("gumbel_r", "gumbel_l"):
        expected = scipy_or_error(getattr(stats, family).fit, data)
        assert scipy_or_error(lambda d: util._fit_family(family, d), data) == expected


@settings(max_examples=25, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(1, 60), elements=st.floats(-1e6, 1e6)))
def test_native_gumbel_fit_property(data):
    data = np.sort(data)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for family in ("gumbel_r", "gumbel_l"):
            expected = scipy_or_error(getattr(stats, family).fit, data)
            assert scipy_or_error(lambda d: util._fit_family(family, d), data) == expected


@pytest.mark.parametrize("data", [np.ones((2, 3)), np.array([]), ["a"]])
def test_native_gumbel_search_refuses_bad_input(data):
    with pytest.raises(ValueError):
        _gumbel_search(data)


FAMILIES = [
    ("norm", (1.0, 2.0)), ("uniform", (0.0, 1.0)), ("expon", (0.0, 3.0)), ("logistic", (0.5, 0.2)),
    ("gumbel_r", (0.0, 1.5)), ("gumbel_l", (0.0, 1.5)), ("lognorm", (0.8, -0.5, 2.0)), ("gamma", (2.5, -1.0, 0.7)),
    ("weibull_min", (1.7, 0.0, 1.2)), ("weibull_max", (2.0, 1.0, 1.0)), ("weibull_min", (2.0, 0.0, 1.0)),
    ("t", (3.0, 0.0, 1.0)), ("norm", (0.0, 0.0)), ("gamma", (-1.0, 0.0, 1.0)),  # invalid: the generic answer
]
POINTS = np.array([-np.inf, -5.0, -1.0, -0.5, 0.0, 1e-12, 0.3, 0.5, 1.0, 1.0 + 1e-15, 2.0, 7.5, 40.0, np.inf])


@pytest.mark.parametrize("name, parameters", FAMILIES)
@pytest.mark.parametrize("points", [POINTS, np.append(POINTS, np.nan), np.linspace(0.1, 0.9, 7)])
def test_fitted_family_answers_as_scipy(name, parameters, points):
    family = getattr(stats, name)
    with np.errstate(all="ignore"):
        for reflected in (False, True):
            fitted = util._Fitted(family, parameters, reflected)
            x = -points if reflected else points
            np.testing.assert_array_equal(fitted.cdf(points), family.cdf(x, *parameters) if not reflected
                                          else family.sf(x, *parameters))
            np.testing.assert_array_equal(fitted.sf(points), family.sf(x, *parameters) if not reflected
                                          else family.cdf(x, *parameters))
        assert fitted.cdf(0.5).shape == np.shape(family.sf(-0.5, *parameters))
