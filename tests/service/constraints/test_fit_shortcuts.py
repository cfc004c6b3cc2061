"""The learner's shortcuts give what scipy's own calls give, to the last bit:
the Weibull fits (their start and the native simplex search), the native
steps run on threads of their own while a sample's other families are fitted
(searches, Gumbel fits, t statistics), the cdf of a sorted sample, the logistic
fit (its native scores and root search), the t fit, the generic start of a
fit, the native Gumbel fits, the sample skewness, the KS statistic, and the
cdf, sf, ppf and isf of the fitted families.

The native searches compute with libm's exp, log, log1p and pow, which is
what NumPy computes with on most CPUs. Where NumPy's own loops (AVX-512 ones)
give other last bits (``NUMPY_IS_LIBM``), the native Weibull search is still
compared with scipy's simplex search step for step, on the objective computed
with libm, and the Gumbel fits agree with scipy's within rounding."""
import math
import os
import platform
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp
from scipy import optimize, special, stats

from service.core.constraints import util
from scipy.special import cython_special

from service.core.constraints.sebrin import _fits_found, _gumbel_fit, _ks_statistic, _numpy_sum, _start_crew, \
    _start_fits, _stop_crew, _weibull_search, _weibull_shape


def numpy_is_libm():
    """Whether NumPy's exp, log, log1p and power of float64 arrays give libm's
    doubles (the math module's) on this CPU."""
    rng = np.random.default_rng(11)
    x = np.concatenate([rng.uniform(-700.0, 700.0, 3000), rng.uniform(-3.0, 3.0, 3000)])
    positive = np.concatenate([rng.lognormal(0.0, 4.0, 3000), rng.uniform(0.0, 2.0, 3000)])
    cases = [(np.exp, math.exp, x), (np.log, math.log, positive), (np.log1p, math.log1p, positive - 0.999)]
    for exponent in (0.37, 1.7, 3.3):
        cases.append((lambda a, e=exponent: np.power(a, e), lambda v, e=exponent: math.pow(v, e), positive))
    return all(np.array_equal(numpy_call(values), np.array([libm_call(v) for v in values]))
               for numpy_call, libm_call, values in cases)


NUMPY_IS_LIBM = numpy_is_libm()
needs_libm = pytest.mark.skipif(not NUMPY_IS_LIBM, reason="NumPy's exp/log/pow are not libm's on this CPU: "
                                "the search is compared with scipy's step for step instead")


def assert_same_fit(got, expected):
    """The same doubles where NumPy computes with libm, the same within rounding elsewhere."""
    if NUMPY_IS_LIBM or isinstance(got, str) or isinstance(expected, str):
        assert got == expected
    else:
        expected = np.asarray(expected)
        np.testing.assert_allclose(np.asarray(got), expected, rtol=1e-9, atol=1e-9 * np.max(np.abs(expected)))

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


@needs_libm
@pytest.mark.parametrize("name", sorted(SAMPLES))
@pytest.mark.parametrize("family, upper", [(stats.weibull_min, False), (stats.weibull_max, True)])
def test_native_search_finds_scipys_parameters(name, family, upper):
    expected, got = both_fits(family, SAMPLES[name], upper)
    assert got == expected  # the same doubles, not merely close ones


@needs_libm
@settings(max_examples=25, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(2, 60), elements=st.floats(-1e6, 1e6), unique=True),
       upper=st.booleans())
def test_native_search_property(data, upper):
    family = stats.weibull_max if upper else stats.weibull_min
    expected, got = both_fits(family, data, upper)
    assert (got is None) == (expected is None)
    if got is not None:
        np.testing.assert_array_equal(np.asarray(got), np.asarray(expected))


def libm_weibull_nnlf(theta, data, loc, upper):
    """The penalised negative log-likelihood the native search minimises, with
    the math module's log and pow and NumPy's pairwise sum: scipy's objective
    wherever NumPy computes with libm."""
    c, scale = float(theta[0]), float(theta[1])
    if not c > 0 or scale <= 0:
        return math.inf
    terms, bad = [], 0
    for value in data:
        x = (value - loc) / scale
        if not (x <= 0 if upper else x >= 0):
            bad += 1
            continue
        x = -x if upper else x
        power = {1.0: x, 2.0: x * x, 0.5: math.sqrt(x), 0.0: 1.0}.get(c)
        try:
            xlogy = 0.0 if c - 1.0 == 0 else (c - 1.0) * math.log(x)
        except ValueError:  # log(0)
            xlogy = -math.inf if c > 1.0 else math.inf
        try:
            power = math.pow(x, c) if power is None else power
        except OverflowError:
            power = math.inf
        term = (math.log(c) + xlogy) - power
        if math.isfinite(term):
            terms.append(term)
        else:
            bad += 1
    total = 0.0 + np.sum(np.array(terms, dtype=float))
    return (-total + bad * math.log(np.finfo(float).max) * 100.0) + len(data) * math.log(scale)


@pytest.mark.parametrize("name", sorted(SAMPLES))
@pytest.mark.parametrize("upper", [False, True])
def test_native_search_is_scipys_simplex_search_step_for_step(name, upper):
    """On any CPU: the native search and scipy's fmin, on one objective, end on the same doubles."""
    data = np.sort(SAMPLES[name])[:300]
    span = data[-1] - data[0]
    loc = data[-1] + 1e-3 * span if upper else data[0] - 1e-3 * span
    start = [1.3, float(np.std(data)) or 1.0]
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        expected = optimize.fmin(libm_weibull_nnlf, start, args=(data, loc, upper), disp=0)
    assert _weibull_search(data, loc, start, upper) == tuple(expected)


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
    """The t fit with one scipy cdf call per degrees of freedom: (statistic, parameters)."""
    q1, median, q3 = np.percentile(data, [25, 50, 75])
    fits = [(ks_statistic(stats.t.cdf(data, df, median, scale)), (df, median, scale))
            for df in util.T_DEGREES for scale in [(q3 - q1) / (2.0 * stats.t.ppf(0.75, df))]]
    return min(fits, key=lambda fit: fit[0])  # the first of equal statistics, as the fit keeps it


@pytest.mark.parametrize("data", [*SAMPLES.values(), np.array([-1e308, 0.0, 1e-300, 2e-300, 1e308] * 4)],
                         ids=[*SAMPLES, "overflow"])
def test_t_fit_is_one_cdf_call_per_degrees(data):
    data = np.sort(data)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        statistic, parameters = t_fit_one_by_one(data)
        assert util._fit_family("t", data) == parameters
        kept = util._t_fit(data, np.percentile(data, util._FIT_PERCENTILES))
        np.testing.assert_array_equal(kept[1], statistic)  # the statistic it keeps is the one measured again


def ks_statistic(cdf):
    """The two-sided KS statistic of a sorted sample of cdf values ``cdf``, by NumPy."""
    n = cdf.size
    ranks = np.arange(1, n + 1) / n
    return float(max(np.max(ranks - cdf), np.max(cdf - (ranks - 1.0 / n))))


@settings(max_examples=200, deadline=None)
@given(cdf=hnp.arrays(np.float64, st.integers(1, 300), elements=st.floats(0.0, 1.0)
                      | st.sampled_from([0.0, -0.0, 1.0, 0.5, np.nan, np.inf, -np.inf, 1e-300])))
def test_native_ks_statistic_is_numpys(cdf):
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(_ks_statistic(cdf, cdf), ks_statistic(cdf))


def test_native_ks_statistic_is_scipys_kstest():
    data = np.sort(SAMPLES["normal"])
    cdf = stats.norm.cdf(data, 50.0, 5.0)
    expected = stats.kstest(data, lambda x: stats.norm.cdf(x, 50.0, 5.0)).statistic
    assert _ks_statistic(cdf, data) == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("cdf, data", [(np.ones((2, 2)), np.ones(4)), (np.array([]), []), (np.ones(3), np.ones(4)),
                                       (["a"], ["a"]), (np.ones(3), 3)])
def test_native_ks_statistic_refuses_bad_input(cdf, data):
    with pytest.raises((ValueError, TypeError)):
        _ks_statistic(cdf, data)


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
        assert_same_fit(scipy_or_error(lambda d: util._fit_family(family, d), data), expected)


@settings(max_examples=50, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(1, 60), elements=st.floats(-1e6, 1e6)
                       | st.sampled_from([0.0, -0.0, 1.0, 3.5, -2.25])))
def test_native_gumbel_fit_property(data):
    data = np.sort(data)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for family in ("gumbel_r", "gumbel_l"):
            expected = scipy_or_error(getattr(stats, family).fit, data)
            assert_same_fit(scipy_or_error(lambda d: util._fit_family(family, d), data), expected)


@pytest.mark.skipif(not util._NATIVE_LOGSUMEXP, reason="the native location repeats scipy 1.17's logsumexp")
@settings(max_examples=100, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(1, 80), elements=st.floats(-1e3, 1e3)
                       | st.sampled_from([0.0, -0.0, 1.0, 7.5])),
       scale=st.floats(1e-3, 1e3))
def test_native_gumbel_location_is_scipys(data, scale):
    """The location from a scale, as logsumexp computes it (ties at the top, terms that underflow)."""
    from service.core.constraints.sebrin import _gumbel_fit as native

    with np.errstate(all="ignore"):
        try:
            found, _ = native(data)
        except ValueError:
            found = None
        if found is not None:  # the location of the scale the search found
            expected = -found * (special.logsumexp(-data / found) - np.log(len(data)))
            assert_same_fit(native(data)[1], expected)


@pytest.mark.parametrize("data", [np.ones((2, 3)), np.array([]), ["a"]])
def test_native_gumbel_fit_refuses_bad_input(data):
    with pytest.raises(ValueError):
        _gumbel_fit(data)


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


@pytest.mark.parametrize("name, parameters", FAMILIES)
def test_fitted_family_answers_single_values_as_scipy(name, parameters):
    family = getattr(stats, name)
    probabilities = [1e-300, 5e-5, 0.05, 0.5, 0.9, 1.0 - 1e-12, 0.0, 1.0, np.nan, -0.5]
    with np.errstate(all="ignore"):
        for reflected in (False, True):
            fitted = util._Fitted(family, parameters, reflected)
            sign = -1.0 if reflected else 1.0
            for point in [*POINTS, np.nan]:
                calls = [(fitted.cdf, family.sf if reflected else family.cdf),
                         (fitted.sf, family.cdf if reflected else family.sf)]
                for call, generic in calls:
                    got, expected = call(point), generic(sign * point, *parameters)
                    np.testing.assert_array_equal(got, expected)
                    assert np.shape(got) == ()
            for q in probabilities:
                ppf, isf = (family.isf, family.ppf) if reflected else (family.ppf, family.isf)
                np.testing.assert_array_equal(fitted.ppf(q), sign * ppf(q, *parameters))
                np.testing.assert_array_equal(fitted.isf(q), sign * isf(q, *parameters))
            np.testing.assert_array_equal(fitted.ppf(np.array(probabilities)),
                                          sign * ppf(np.array(probabilities), *parameters))


@pytest.mark.parametrize("name", ["lognormal", "ties", "large"])
def test_gumbel_location_by_scipys_logsumexp_where_the_native_one_is_not_scipys(name, monkeypatch):
    monkeypatch.setattr(util, "_NATIVE_LOGSUMEXP", False)
    data = np.sort(SAMPLES[name])
    for family in ("gumbel_r", "gumbel_l"):
        expected = scipy_or_error(getattr(stats, family).fit, data)
        assert scipy_or_error(lambda d: util._fit_family(family, d), data) == expected


@settings(max_examples=300, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(1, 120), elements=st.floats(-1e308, 1e308)
                       | st.sampled_from([0.0, -0.0, 1.0, 1.0 + 2 ** -52, -3.5, 1e-300]))
       | hnp.arrays(np.float64, st.integers(1, 40), elements=st.sampled_from([np.nan, np.inf, -np.inf, 0.0, 2.0])))
def test_percentiles_of_a_sorted_sample_are_numpys(data):
    with np.errstate(all="ignore"):
        # the quartiles of the sample as it comes (NaN and infinities too), then the fits' percentiles of it sorted
        cases = [(util._quartiles(data), np.percentile(data, [25, 50, 75]))]
        data = np.sort(data[~np.isnan(data)])
        if data.size:
            cases.append((util._sorted_percentiles(data), np.percentile(data, util._FIT_PERCENTILES)))
    for got, expected in cases:
        np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(np.signbit(got), np.signbit(expected))  # -0.0 stays -0.0


def test_numbers_of_every_container_are_the_finite_floats():
    values = [3.0, np.nan, -0.0, np.inf, 1.5]
    for container in (np.array(values), pd.Series(values), pd.Series(values, dtype="Float64"), values,
                      pd.Series(["3", "x", "-0.0", "inf", "1.5"])):
        got = util._numbers(container)
        np.testing.assert_array_equal(got, [3.0, -0.0, 1.5])
        assert np.signbit(got[1])
    with pytest.raises(ValueError):  # a table is no column
        util._numbers(np.ones((2, 2)))


def native_steps(data):
    """A sorted sample's native steps, and what the single calls give for each."""
    data = np.sort(data)
    span = data[-1] - data[0]
    weibull = [(data[0] - 1e-3 * span, 1.3, span or 1.0, False), (data[-1] + 1e-3 * span, 2.0, span or 1.0, True)]
    median, scales = float(np.median(data)), [span / 2.0 + 1e-300, span + 1.0]
    tasks = [("weibull", *task) for task in weibull] + [("gumbel",), ("t", median, scales, (1.0, 30.0), STDTR)]
    expected = [_weibull_search(data, loc, [c, scale], upper) for loc, c, scale, upper in weibull]
    gumbel = []
    for x in (data, -data):
        try:
            gumbel += [1.0, *_gumbel_fit(x)]
        except ValueError:
            gumbel += [0.0, 0.0, 0.0]
    expected.append(tuple(gumbel))
    z = (data[None, :] - median) / np.array(scales)[:, None]
    expected.append(tuple(_ks_statistic(special.stdtr(df, row), data) for df, row in zip((1.0, 30.0), z))
                    if np.isfinite(z).all() else None)
    return data, tasks, expected


STDTR = cython_special.__pyx_capi__["__pyx_fuse_0stdtr"]


def same_steps(found, expected):
    assert len(found) == len(expected)
    for got, want in zip(found, expected):
        assert (got is None) == (want is None)
        if got is not None:
            np.testing.assert_array_equal(np.array(got), np.array(want))


@settings(max_examples=40, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(1, 80), elements=st.floats(-1e6, 1e6)
                       | st.sampled_from([0.0, -0.0, 1.0, 1e-300, 2.5, 1e308])))
def test_concurrent_steps_are_the_single_calls(data):
    with np.errstate(all="ignore"):
        data, tasks, expected = native_steps(data)
    handle = _start_fits(data, tasks)
    found = _fits_found(handle)
    same_steps(found, expected)
    assert _fits_found(handle) == found  # a handle answers again with the same results


def test_concurrent_steps_handles_dropped_unread_or_shared_by_threads():
    data, tasks, expected = native_steps(SAMPLES["lognormal"])
    for _ in range(50):  # dropped while the threads still run: the handle waits for them
        _start_fits(data, tasks)
    handle = _start_fits(data, tasks * 3)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: _fits_found(handle), range(8)))
    for result in results:
        same_steps(result, expected * 3)


def in_a_child(work):
    """``repr(work())`` as a child of a fork of this process computes it."""
    read, write = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads
        pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.write(write, repr(work()).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        child = pipe.read()
    os.waitpid(pid, 0)
    return child


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
@pytest.mark.parametrize("repeat", range(5))  # forks at different points of the threads' work
def test_concurrent_steps_started_before_a_fork_answer_in_the_child(repeat):
    data, tasks, expected = native_steps(SAMPLES["normal"])
    handle = _start_fits(data, tasks * 2)
    expected = expected * 2
    child = in_a_child(lambda: _fits_found(handle))
    assert child == repr(_fits_found(handle))
    same_steps(_fits_found(handle), expected)


@pytest.mark.parametrize("data, tasks, error", [
    (np.ones((2, 2)), [], ValueError),
    (np.ones(5), [("weibull", 0.0, 1.0, 1.0)], ValueError),
    (np.ones(5), [("weibull", 0.0, "c", 1.0, False)], TypeError),
    (np.ones(5), [("t", 0.0, [1.0], [1.0, 2.0], STDTR)], ValueError),
    (np.ones(5), [("t", 0.0, [1.0], [1.0], cython_special.__pyx_capi__["__pyx_fuse_1gamma"])], TypeError),
    (np.ones(5), [("normal",)], ValueError),
    (np.ones(5), [["gumbel"]], TypeError),
    (np.ones(5), [(1,)], TypeError),
    (np.ones(5), 3, TypeError),
])
def test_concurrent_steps_refuse_bad_input(data, tasks, error):
    with pytest.raises(error):
        _start_fits(data, tasks)
    with pytest.raises(TypeError):
        _fits_found(object())


FITTED = [("norm", (0.5, 2.0)), ("uniform", (0.0, 3.0)), ("expon", (0.1, 1.5)), ("gamma", (2.5, -1.0, 0.7)),
          ("lognorm", (0.6, -0.5, 1.2)), ("reflected_lognorm", (0.6, -4.0, 1.2)), ("weibull_min", (1.7, -0.1, 1.0)),
          ("weibull_max", (2.2, 3.1, 1.4)), ("gumbel_l", (1.0, 0.8)), ("logistic", (0.2, 0.3))]


@settings(max_examples=60, deadline=None)
@given(fitted=st.sampled_from(FITTED),
       data=hnp.arrays(np.float64, st.integers(1, 60), elements=st.floats(-5.0, 5.0)
                       | st.sampled_from([0.0, -0.0, 3.0, 3.1, -1.0, 1e-300, -1e300, 1e300])))
def test_sorted_sample_cdf_is_the_fitted_familys(fitted, data):
    name, parameters = fitted
    family, reflected = util._family(name)
    data = np.sort(data)
    with np.errstate(all="ignore"):
        fit = util._Fitted(family, parameters, reflected)
        expected = (family.sf(-data, *parameters) if reflected else family.cdf(data, *parameters))
        np.testing.assert_array_equal(util._sorted_cdf(fit, data), expected)


@settings(max_examples=100, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(1, 300), elements=st.floats(-1e150, 1e150)
                       | st.sampled_from([0.0, -0.0, 1.0, 1e-300, 3.5])))
def test_moments_are_numpys_mean_and_variance(data):
    other = data[::-1].copy()  # another array of the same values: its own sums
    with np.errstate(all="ignore"):
        for values in (data, other, data):
            mean, variance, _ = util._moments(values)
            np.testing.assert_array_equal([mean, variance, util._mean(values), util._var(values)],
                                          [values.mean(), values.var(), values.mean(), values.var()])


@settings(max_examples=100, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(1, 120), elements=st.floats(-1e6, 1e6)
                       | st.sampled_from([0.0, -0.0, 1e-300, 2.0])),
       below=st.floats(-1e3, 1e3) | st.sampled_from([0.0, -0.0, 1e-12]))
def test_lognormal_fit_with_a_fixed_location_is_scipys(data, below):
    data = np.sort(data)
    loc = data[0] - below
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            expected = stats.lognorm.fit(data, floc=loc)
        except Exception as error:  # the same refusal
            with pytest.raises(Exception) as raised:
                util._lognorm_fit(data, loc)
            assert isinstance(raised.value, (ValueError, type(error)))
            return
        np.testing.assert_array_equal(util._lognorm_fit(data, loc), expected)


@settings(max_examples=200, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(0, 3000), elements=st.floats(-1e300, 1e300)
                       | st.sampled_from([0.0, -0.0, 1.0, 1e-300, np.nan, np.inf, -np.inf])))
def test_native_sum_is_numpys(data):
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(_numpy_sum(data), np.add.reduce(data))


@settings(max_examples=60, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(1, 400), elements=st.floats(-1e6, 1e6)
                       | st.sampled_from([0.0, -0.0, 3.5])),
       loc=st.floats(-1e3, 1e3), scale=st.floats(1e-6, 1e6) | st.sampled_from([-2.0, 0.0, np.inf]))
def test_native_logistic_scores_are_the_python_ones(data, loc, scale):
    if util._native_scores(np.sort(data)) is None:  # the probe found scipy's expit capsule not the ufunc's here
        return
    capsule = util._special_capsule("expit", 1)
    native, python = util._logistic_scores(np.sort(data), capsule, np.tanh), util._python_scores(np.sort(data))
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(np.array(native(np.array([loc, scale]))),
                                      np.array(python(np.array([loc, scale]))))


def test_logistic_fit_uses_the_native_scores_where_they_are_the_python_ones():
    assert util._native_scores(SAMPLES["normal"]) is not None or util._SCORES_EXPIT is False
    for sample in SAMPLES.values():
        data = np.sort(sample)
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            np.testing.assert_array_equal(util._logistic_fit(data), stats.logistic.fit(data))


NATIVE_FITTED = [("norm", (0.5, 2.0)), ("uniform", (0.0, 3.0)), ("uniform", (-1.0, 1.5)), ("expon", (0.1, 1.5)),
                 ("expon", (-5.0, 0.5)), ("gamma", (2.5, -1.0, 0.7)), ("gamma", (0.3, -6.0, 2.0)),
                 ("lognorm", (0.6, -0.5, 1.2)), ("lognorm", (2.0, -6.0, 0.1)), ("reflected_lognorm", (0.6, -4.0, 1.2)),
                 ("reflected_lognorm", (1.5, -6.0, 3.0)), ("logistic", (0.2, 0.3)), ("logistic", (-1e3, 1e-3))]


@settings(max_examples=150, deadline=None)
@given(fitted=st.sampled_from(NATIVE_FITTED),
       data=hnp.arrays(np.float64, st.integers(1, 300), elements=st.floats(-5.0, 5.0)
                       | st.sampled_from([0.0, -0.0, 3.0, 1.5, -1.0, 1e-300, -1e300, 1e300])))
def test_native_statistics_are_the_python_paths(fitted, data):
    name, parameters = fitted
    cdf = util._cdf_capsules().get(name)
    if cdf is None:  # not measured natively here
        return
    family, reflected = util._family(name)
    data = np.sort(data)
    fit = util._Fitted(family, parameters, reflected)
    with np.errstate(all="ignore"):
        expected = util._ks_statistic(util._sorted_cdf(fit, data), data)
        got = util._family_statistics(data, [util._request_of(cdf, fit, data)])[0]
    assert got is not None
    np.testing.assert_array_equal(got, expected)


def test_native_statistics_cover_the_families_with_one_special_function():
    assert set(util._cdf_capsules()) <= set(util._NATIVE_CDFS)
    if util._NATIVE_CDFS:
        assert {"norm", "uniform", "expon", "logistic", "gamma"} <= set(util._cdf_capsules())


@pytest.mark.parametrize("data, requests, error", [
    (np.ones((2, 2)), [], ValueError),
    (np.array([]), [], ValueError),
    (np.ones(3), [("ndtr", 0.0, 1.0, -np.inf, np.inf, False, 1.0)], TypeError),
    (np.ones(3), [("normal", 0.0, 1.0, -np.inf, np.inf, False, 1.0, None)], ValueError),
    (np.ones(3), [("ndtr", 0.0, 0.0, -np.inf, np.inf, False, 1.0, None)], ValueError),
    (np.ones(3), [("ndtr", np.nan, 1.0, -np.inf, np.inf, False, 1.0, None)], ValueError),
    (np.ones(3), [("ndtr", 0.0, 1.0, -np.inf, np.inf, False, 1.0, None)], TypeError),
    (np.ones(3), [("gammainc", 0.0, 1.0, 0.0, np.inf, False, 1.0, cython_special.__pyx_capi__["__pyx_fuse_1gamma"])],
     TypeError),
    (np.ones(3), [("expit", 0.0, 1.0, -np.inf, np.inf, True, 1.0, None)], ValueError),
    (np.ones(3), [["ndtr", 0.0, 1.0, -np.inf, np.inf, False, 1.0, None]], TypeError),
    (np.ones(3), 3, TypeError),
])
def test_native_statistics_refuse_bad_input(data, requests, error):
    with pytest.raises(error):
        util._family_statistics(data, requests)


@pytest.mark.parametrize("data, expit, tanh, params, error", [
    (np.ones((2, 2)), "expit", np.tanh, None, ValueError),
    (np.array([]), "expit", np.tanh, None, ValueError),
    (np.ones(3), STDTR, np.tanh, None, TypeError),
    (np.ones(3), None, np.tanh, None, TypeError),
    (np.ones(3), "expit", 3, None, TypeError),
    (np.ones(3), "expit", np.tanh, np.ones(3), ValueError),
    (np.ones(3), "expit", np.tanh, np.ones((1, 2)), ValueError),
    (np.ones(3), "expit", lambda x, out: x, np.ones(2), RuntimeError),
])
def test_native_logistic_scores_refuse_bad_input(data, expit, tanh, params, error):
    expit = util._special_capsule("expit", 1) if expit == "expit" else expit
    with pytest.raises(error):
        util._logistic_scores(data, expit, tanh)(params)


@settings(max_examples=100, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(1, 300), elements=st.floats(-1e150, 1e150)
                       | st.sampled_from([0.0, -0.0, 1.0, 1e-300, np.inf, np.nan])))
def test_normal_fit_is_scipys(data):
    data = np.sort(data)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            expected = stats.norm.fit(data)
        except ValueError:
            with pytest.raises(ValueError):
                util._norm_fit(data)
            return
        np.testing.assert_array_equal(util._norm_fit(data), expected)


@pytest.mark.parametrize("threads", [None, [[0, 1, 2, 3]], [[1], [0, 2, 3]], [[2, 0], [1], [3]]])
def test_concurrent_steps_shared_by_threads_are_the_single_calls(threads):
    data, tasks, expected = native_steps(SAMPLES["lognormal"])
    assert len(tasks) == 4
    same_steps(_fits_found(_start_fits(data, tasks, threads)), expected)


@pytest.mark.parametrize("size", [0, 1, 3, 8])
def test_steps_taken_by_a_crew_are_the_single_calls(size):
    data, tasks, expected = native_steps(SAMPLES["lognormal"])
    crew = _start_crew(size)
    handles = [_start_fits(data, tasks, threads, crew) for threads in (None, [[0, 1, 2, 3]], [[1], [0, 2, 3]])] * 4
    dropped = [_start_fits(data, tasks * 2, None, crew) for _ in range(10)]  # dropped unread: waited for
    del dropped
    with ThreadPoolExecutor(4) as pool:  # read from several threads
        results = list(pool.map(_fits_found, handles))
    _stop_crew(crew)
    late = _start_fits(data, tasks, None, crew)  # a stopped crew leaves the steps to the caller
    _stop_crew(crew)
    for result in results + [_fits_found(late)]:
        same_steps(result, expected)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_crew_and_its_steps_answer_in_a_child_of_a_fork():
    data, tasks, expected = native_steps(SAMPLES["normal"])
    crew = _start_crew(2)
    handles = [_start_fits(data, tasks * 2, None, crew) for _ in range(6)]

    def child():  # the parent's steps run again here, and new ones in this thread
        return [_fits_found(handle) for handle in handles] + [_fits_found(_start_fits(data, tasks, None, crew))]

    got = in_a_child(child)
    assert got == repr([_fits_found(handle) for handle in handles] + [_fits_found(_start_fits(data, tasks, None, crew))])
    _stop_crew(crew)
    same_steps(_fits_found(handles[0]), expected * 2)


@pytest.mark.parametrize("call, error", [(lambda: _start_crew(-1), ValueError), (lambda: _start_crew(65), ValueError),
                                         (lambda: _start_crew("2"), TypeError), (lambda: _stop_crew(object()), TypeError),
                                         (lambda: _start_fits(np.ones(30), [("gumbel",)], None, object()), TypeError)])
def test_crews_refuse_bad_input(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("threads, error", [([[0], [0, 1, 2, 3]], ValueError), ([[0, 1, 2]], ValueError),
                                            ([[0, 1, 2, 7]], ValueError), ([[0, 1, 2, "3"]], TypeError),
                                            ([[-1, 0, 1, 2, 3]], ValueError), (3, TypeError)])
def test_concurrent_steps_refuse_bad_threads(threads, error):
    data, tasks, _ = native_steps(SAMPLES["lognormal"])
    with pytest.raises(error):
        _start_fits(data, tasks, threads)


EXPM1 = util._special_capsule("expm1", 1)


@needs_libm
@settings(max_examples=60, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(20, 200), elements=st.floats(-1e6, 1e6)
                       | st.sampled_from([0.0, -0.0, 1.0, 1e-300, 2.5])))
def test_native_steps_measure_their_families_as_the_python_path(data):
    data = np.sort(data)
    measures = (EXPM1, EXPM1 if util._NATIVE_LOGSUMEXP else None)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        fits = util._NativeFits(data, None, measures)
        for name in ("weibull_min", "weibull_max", "gumbel_r", "gumbel_l"):
            try:
                parameters = fits.parameters(name)
            except Exception:
                continue
            statistic = fits.statistic(name)
            if parameters is None or statistic is None:
                continue
            fitted = util._Fitted(util._family(name)[0], parameters, False)
            np.testing.assert_array_equal(statistic, util._ks_statistic(util._sorted_cdf(fitted, data), data))


@pytest.mark.parametrize("task, error", [
    (("weibull", 0.0, 1.0, 1.0, False, None), TypeError), (("weibull", 0.0, 1.0, 1.0, False, STDTR), TypeError),
    (("weibull", 0.0, 1.0, 1.0, False, EXPM1, EXPM1), ValueError), (("gumbel", 3), TypeError),
    (("gumbel", None), TypeError), (("gumbel", EXPM1, EXPM1), ValueError),
])
def test_measuring_steps_refuse_bad_input(task, error):
    with pytest.raises(error):
        _start_fits(np.sort(SAMPLES["normal"]), [task])


EXIT_WHILE_FITTING = """
import sys, threading
import numpy as np
from service.core.constraints import util
rng = np.random.default_rng(int(sys.argv[1]))
samples = [rng.lognormal(3.0, 1.0, 400) for _ in range(6)]
fitted = threading.Event()
def learn():
    with util._samples_ahead() as follow:  # the crew's threads as well
        while True:
            follow(lambda: samples)
            util._describe_samples(samples)
            fitted.set()
threading.Thread(target=learn, daemon=True).start()
fitted.wait()
print("exiting", flush=True)
"""


def test_exit_while_a_thread_fits_leaves_the_process_its_status(seed=0):
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", EXIT_WHILE_FITTING, str(seed)], capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    assert out.stdout == b"exiting\n"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_child_of_a_fork_fits_as_its_parent():
    samples = [np.sort(RNG.lognormal(1.0, 0.5, 300)) for _ in range(3)]
    expected = repr([util._best_fit(s)[:2] for s in samples] + util._describe_samples(samples))
    util._last_fit = (None, None)

    def fits():
        util._last_fit = (None, None)
        return [util._best_fit(s)[:2] for s in samples] + util._describe_samples(samples)

    child = in_a_child(fits)
    assert child == expected


@settings(max_examples=40, deadline=None)
@given(data=hnp.arrays(np.float64, st.integers(20, 300), elements=st.floats(-1e6, 1e6)
                       | st.sampled_from([0.0, -0.0, 1.0, 1e-300, 2.5, 1e15])))
def test_a_fit_started_ahead_is_the_fit_in_one_thread(data):
    values, data = data, util._fit_sample(util._numbers(data))  # what the fit ahead fits
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        util._last_fit = (None, None)
        util.CONCURRENT_FITS = False
        try:
            expected = util._best_fit(data)
        finally:
            util.CONCURRENT_FITS = True
        util._last_fit = (None, None)
        ahead = util._ahead()
        try:
            util._fit_ahead(values, ahead)
            assert data.tobytes() in ahead and ahead[data.tobytes()].prefits
            got = util._best_fit(data)
        finally:
            ahead.clear()
    assert (got is None) == (expected is None)
    if got is not None:
        assert (got[0], got[1], got[3]) == (expected[0], expected[1], expected[3])


def test_samples_described_next_start_their_fits_during_the_last_ones():
    pairs = [[RNG.lognormal(3.0, 1.0, n) for n in (300, 40, 5, 250)], [RNG.gamma(2.0, 1.0, 200) for _ in range(3)],
             [RNG.normal(0.0, 1.0, 120)]]
    util._last_fit = (None, None)
    expected = [util._describe_samples(samples) for samples in pairs]
    ahead = util._ahead()
    assert not ahead
    keys = [util._fit_sample(util._numbers(values)).tobytes() for values in pairs[1][:util.FITS_AHEAD]]
    got = []
    with util._samples_ahead() as follow:
        for k, samples in enumerate(pairs):
            util._last_fit = (None, None)
            follow((lambda k=k: pairs[k + 1]) if k + 1 < len(pairs) else None)
            got.append(util._describe_samples(samples))
            if k == 0:  # the next call's first fits are under way, and nothing else is kept
                assert set(ahead) == set(keys)
        follow(lambda: pairs[0])  # a call that does not come: its fits go with the scope
        util._describe_samples(pairs[2])
        assert set(ahead) == {util._fit_sample(util._numbers(values)).tobytes() for values in pairs[0][:2]}
    assert not ahead and util._AHEAD.following is None
    assert got == expected


def test_samples_described_next_may_not_come_or_fail():
    samples = [RNG.lognormal(1.0, 0.5, 150) for _ in range(3)]
    util._last_fit = (None, None)
    expected = util._describe_samples(samples)

    def broken():
        raise RuntimeError("no samples")

    for following in (broken, lambda: [samples[0][:10], "text", None], lambda: [samples[1]]):
        with util._samples_ahead() as follow:
            follow(following)
            util._last_fit = (None, None)
            assert util._describe_samples(samples) == expected
            follow(None)
            util._last_fit = (None, None)
            assert util._describe_samples(samples) == expected
        assert not util._ahead()


def test_learning_starts_the_next_pairs_fits_with_the_same_documents(monkeypatch):
    from service.core.constraints import manager
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"t0": rng.choice(["a", "b", "c"], 400), "t1": rng.choice(["x", "y"], 400),
                          "n0": rng.lognormal(3.0, 1.0, 400), "n1": rng.normal(0.0, 2.0, 400)})
    frame.loc[::7, "n1"] = np.nan

    def learned():
        util._last_fit = (None, None)
        document = manager.DataConstraintMgr().learn_constraints(frame, list(frame.columns), ["t0", "t1"],
                                                                 progress_bar=False).to_json()
        return [{k: v for k, v in entry.items() if k != "id"} for entry in document["constraints"]]

    asked = []
    following = manager._following_samples
    monkeypatch.setattr(manager, "_following_samples",
                        lambda *args: asked.append(following(*args)[1]) or following(*args))
    got = learned()
    assert asked.count(True) == 1 and len(asked) > 4 and not util._ahead()  # n1's fit started during n0's
    monkeypatch.setattr(manager, "_following_samples", lambda *args: (None, False))
    assert got == learned()


def with_outliers(rng, n, kind):
    values = {"lognormal": lambda: rng.lognormal(2.0, 0.6, n), "normal": lambda: rng.normal(50.0, 4.0, n),
              "integers": lambda: rng.poisson(30.0, n)}[kind]()
    values[: n // 40] = values.max() * rng.uniform(20.0, 60.0, n // 40)  # far in the tail: dropped
    return values


@settings(max_examples=25, deadline=None)
@given(seed=st.integers(0, 2 ** 16), kinds=st.lists(st.sampled_from(["lognormal", "normal", "integers", "few"]),
                                                    min_size=1, max_size=7))
def test_samples_losing_outliers_are_described_as_one_at_a_time(seed, kinds):
    rng = np.random.default_rng(seed)
    samples = [rng.normal(0.0, 1.0, 5) if kind == "few" else with_outliers(rng, 300, kind) for kind in kinds]
    samples = [pd.Series(values) if values.dtype.kind == "i" else values for values in samples]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = [util.get_best_distribution(util.remove_outliers(values, np.percentile(values, [25, 50, 75])))
                    for values in samples]
        for concurrent in (True, False):
            util.CONCURRENT_FITS = concurrent
            try:
                util._last_fit = (None, None)
                assert util._describe_samples(samples) == expected
            finally:
                util.CONCURRENT_FITS = True
            assert not util._ahead()


def native_scores_are_used():
    """Whether the native scores are scipy's here (their probe) and scipy's MINPACK call is known
    (scipy 1.17): then the native root search, plain IEEE arithmetic on them, is scipy's search too."""
    util._native_scores(SAMPLES["normal"])
    return util._HYBRD is not None and util._SCORES_EXPIT is not False


def native_root_is_expected():
    """Whether the native root search must give scipy's doubles here: wherever the native scores
    are used on x86-64, where neither scipy's wheels nor this build fuse a * b + c into one
    rounding. Elsewhere scipy's MINPACK may be compiled with fused multiply-adds: there the probe
    decides, and where it finds other doubles the library runs scipy's own search."""
    if not native_scores_are_used():
        return False
    if platform.machine().lower() in ("x86_64", "amd64"):
        return True
    data = np.sort(SAMPLES["normal"])
    util._native_root(data, util._generic_start(stats.logistic, data))
    return bool(util._ROOT_AGREES)


def scipys_root(data, start):
    """MINPACK's search as scipy runs it on the Python scores: (x, info, evaluations)."""
    x, found, info = util._HYBRD(util._python_scores(data), np.asarray(start, float).flatten(), (), 1, 1.49012e-08,
                                 600, -10, -10, util._EPSILON, 100, None)
    return x, info, found["nfev"]


@settings(max_examples=150, deadline=None)
@given(values=hnp.arrays(np.float64, st.integers(1, 3000), elements=st.floats(-1e3, 1e3)
                         | st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.5, 1e-300])),
       power=st.integers(-300, 300) | st.sampled_from([0, 0, 0]), shift=st.floats(-1e6, 1e6) | st.just(0.0))
def test_native_logistic_root_is_scipys(values, power, shift):
    if not native_root_is_expected():
        pytest.skip("the native scores are not the Python ones here, scipy is not 1.17, or its search fuses")
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        data = values * 10.0 ** power
        data = np.sort(data + shift if shift else data)  # adding 0.0 would turn -0.0 into 0.0
        if not np.all(np.isfinite(data)):
            return
        try:
            start = util._generic_start(stats.logistic, data)
        except Exception:
            return
        evaluations = []

        def tanh(x, out):
            evaluations.append(1)
            return np.tanh(x, out)

        loc, scale, info = util._logistic_root(data, start, util._SCORES_EXPIT, tanh)
        x, success = util._root(util._python_scores(data), start)
        expected, expected_info, expected_evaluations = scipys_root(data, start)
    assert np.array([loc, scale]).tobytes() == np.asarray(x, float).tobytes() == expected.tobytes()
    assert (info == 1) == success and info == expected_info
    assert len(evaluations) == expected_evaluations


def test_logistic_fit_runs_the_native_root_search_where_the_native_scores_run():
    if not native_root_is_expected():
        pytest.skip("the native scores are not the Python ones here, scipy is not 1.17, or its search fuses")
    rng = np.random.default_rng(4)
    for data in [np.sort(rng.lognormal(0.0, 1.0, 333)), np.sort(rng.normal(0.0, 1e-200, 50)), np.full(5, 2.0)]:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            start = util._generic_start(stats.logistic, data)
            native = util._native_root(data, start)
            assert util._ROOT_AGREES
            x, success = util._root(util._python_scores(data), start)
            assert native is not None and native[1] == success and native[0].tobytes() == x.tobytes()
            np.testing.assert_array_equal(util._logistic_fit(data), stats.logistic.fit(data))


def raising_tanh(x, out):
    raise ZeroDivisionError("tanh")


@pytest.mark.parametrize("data, start, expit, tanh, error", [
    (np.ones((2, 2)), (0.0, 1.0), "expit", np.tanh, ValueError),
    (np.array([]), (0.0, 1.0), "expit", np.tanh, ValueError),
    (["a", "b"], (0.0, 1.0), "expit", np.tanh, ValueError),
    (np.ones(3), (0.0, 1.0, 2.0), "expit", np.tanh, ValueError),
    (np.ones(3), np.ones((1, 2)), "expit", np.tanh, ValueError),
    (np.ones(3), (np.nan, 1.0), "expit", np.tanh, ValueError),
    (np.ones(3), (0.0, np.inf), "expit", np.tanh, ValueError),
    (np.ones(3), (0.0, 1.0), STDTR, np.tanh, TypeError),
    (np.ones(3), (0.0, 1.0), None, np.tanh, TypeError),
    (np.ones(3), (0.0, 1.0), "expit", 3, TypeError),
    (np.ones(3), (0.0, 1.0), "expit", lambda x, out: x, RuntimeError),
    (np.ones(3), (0.0, 1.0), "expit", raising_tanh, ZeroDivisionError),
])
def test_native_logistic_root_refuses_bad_input(data, start, expit, tanh, error):
    expit = util._special_capsule("expit", 1) if expit == "expit" else expit
    with pytest.raises(error):
        util._logistic_root(data, start, expit, tanh)


def tanh_loop():
    loop = util._numpy_tanh_loop()
    if loop is None:
        pytest.skip("this NumPy hands out no strided loops")
    return loop


@settings(max_examples=150, deadline=None)
@given(values=hnp.arrays(np.float64, st.integers(0, 600), elements=st.floats(allow_nan=True, allow_infinity=True)
                         | st.sampled_from([0.0, -0.0, 5e-324, 19.06, 1e-9])))
def test_numpys_tanh_loop_run_without_the_interpreter_is_np_tanh(values):
    with np.errstate(all="ignore"):
        assert util._numpy_loop(tanh_loop(), values).tobytes() == np.tanh(values).tobytes()


@settings(max_examples=60, deadline=None)
@given(values=hnp.arrays(np.float64, st.integers(util.MIN_SHAPE_VALUES, 800),
                         elements=st.floats(-1e4, 1e4) | st.sampled_from([0.0, -0.0, 1.0, 2.5, 1e-300])),
       power=st.integers(-200, 200) | st.just(0))
def test_the_logistic_fit_of_a_fitting_step_is_the_callers(values, power):
    """Where the threads search the logistic family's root, its parameters and KS statistic are
    those of the caller's own search and statistic; where they don't, the caller searches."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        data = np.sort(values * 10.0 ** power)
        if not np.isfinite(data).all():
            return
        fits = util._NativeFits(data, util._sorted_percentiles(data), prefit=True)
        try:
            expected = util._fit_family("logistic", data)
        except Exception as error:
            with pytest.raises(type(error)):
                fits.prefit("logistic")
            return
        got = fits.prefit("logistic")
        assert np.array(got).tobytes() == np.array(expected).tobytes()
        assert ("logistic" in fits.steps) == (util._logistic_step() is not None)
        statistic = fits.statistic("logistic")
        if statistic is not None:
            request = util._statistic_request("logistic", util._Fitted(stats.logistic, expected, False), data)
            assert request is not None and statistic == util._family_statistics(data, [request])[0]


@pytest.mark.parametrize("task, error", [
    (("logistic", 0.0, 1.0, "expit", "loop"), ValueError),
    (("logistic", np.nan, 1.0, "expit", "loop", None), ValueError),
    (("logistic", 0.0, 1.0, STDTR, "loop", None), TypeError),
    (("logistic", 0.0, 1.0, "expit", np.tanh, None), TypeError),
    (("logistic", 0.0, 1.0, "expit", "loop", 3), TypeError),
])
def test_a_logistic_step_refuses_bad_input(task, error):
    expit, loop = util._special_capsule("expit", 1), tanh_loop()
    task = tuple(expit if item == "expit" else loop if isinstance(item, str) and item == "loop" else item
                 for item in task)
    with pytest.raises(error):
        _start_fits(np.ones(5), [task])
    with pytest.raises(TypeError):
        util._numpy_loop(expit, np.ones(3))
    with pytest.raises(ValueError):
        util._numpy_loop(loop, np.ones((2, 2)))


def python_path(fitted, call, x):
    """``fitted.<call>(x)`` computed by scipy's methods, the C++ core left out."""
    kept = util._CALL_LOOPS
    util._CALL_LOOPS = {}
    try:
        return getattr(fitted, call)(x)
    finally:
        util._CALL_LOOPS = kept


@settings(max_examples=200, deadline=None)
@given(name=st.sampled_from(["norm", "expon", "lognorm"]), reflected=st.booleans(),
       shape=st.floats(1e-3, 50.0), loc=st.floats(-1e6, 1e6) | st.sampled_from([0.0, -0.0]),
       scale=st.floats(1e-12, 1e6),
       x=hnp.arrays(np.float64, st.integers(0, 40), elements=st.floats(allow_nan=False)
                    | st.sampled_from([0.0, -0.0, 5e-324, np.inf, -np.inf])),
       q=st.floats(0.0, 1.0) | st.sampled_from([1e-300, 5e-324, 1 - 1e-16, np.nan, 1.5]))
def test_a_fitted_familys_methods_in_the_cpp_core_are_scipys(name, reflected, shape, loc, scale, x, q):
    if name not in util._call_loops():
        pytest.skip("this scipy's formulas are not the core's, or its loops give other doubles here")
    family = getattr(stats, name)
    fitted = util._Fitted(family, ((shape,) if family.shapes else ()) + (loc, scale), reflected)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for call, value in [("cdf", x), ("sf", x), ("ppf", q), ("isf", q)] + \
                           [(call, v) for v in x[:3] for call in ("cdf", "sf")]:
            got, expected = getattr(fitted, call)(value), python_path(fitted, call, value)
            assert type(got) is type(expected) and np.asarray(got).tobytes() == np.asarray(expected).tobytes()


@pytest.mark.parametrize("args, error", [
    (("gamma", "cdf", 1.0, 0.0, 1.0, False, np.ones(2)), ValueError),
    (("norm", "pdf", 1.0, 0.0, 1.0, False, np.ones(2)), ValueError),
    ((3, "cdf", 1.0, 0.0, 1.0, False, np.ones(2)), TypeError),
    (("norm", "cdf", "a", 0.0, 1.0, False, np.ones(2)), TypeError),
    (("norm", "cdf", 1.0, 0.0, 1.0, False, np.ones((2, 2))), ValueError),
])
def test_a_fitted_call_refuses_bad_input(args, error):
    loops = tuple(util._ufunc_loop(ufunc) for ufunc in util._CALL_UFUNCS)
    if any(loop is None for loop in loops):
        pytest.skip("this NumPy hands out no strided loops")
    with pytest.raises(error):
        util._fitted_call(*args, loops)
    with pytest.raises(TypeError):
        util._fitted_call("norm", "cdf", 1.0, 0.0, 1.0, False, np.ones(2), loops[:5])
    # what the Python path answers: parameters out of range, a probability not strictly inside (0, 1), NaNs
    for args in [("norm", "cdf", 1.0, 0.0, -1.0, False, np.ones(2)), ("lognorm", "sf", 0.0, 0.0, 1.0, False, 1.0),
                 ("expon", "ppf", 1.0, 0.0, 1.0, False, 1.0), ("expon", "isf", 1.0, 0.0, 1.0, False, np.ones(1)),
                 ("norm", "cdf", 1.0, 0.0, 1.0, False, np.array([1.0, np.nan]))]:
        assert util._fitted_call(*args, loops) is None


@settings(max_examples=80, deadline=None)
@given(values=hnp.arrays(np.float64, st.integers(util.MIN_SHAPE_VALUES, 600),
                         elements=st.floats(-1e4, 1e4) | st.sampled_from([0.0, -0.0, 1.0, 2.5, 1e-300])),
       power=st.integers(-200, 200) | st.just(0), exponential=st.booleans())
def test_the_families_a_fitting_step_fits_ahead_are_the_callers(values, power, exponential):
    """The closed-form fits and KS statistics the threads make for a sample started ahead are
    the doubles (and types) this thread's fits and statistics give, raising where they raise."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        data = np.sort(np.exp(values / 1e3) if exponential else values * 10.0 ** power)
        if not np.isfinite(data).all():
            return
        percentiles = util._sorted_percentiles(data)
        fits = util._NativeFits(data, percentiles, prefit=True)
        assert ("prefit" in fits.steps) == (util._prefit_step() is not None)
        for name in util._STEP_PREFITS:
            try:
                expected = util._python_prefit(name, data, percentiles)
            except Exception as error:
                with pytest.raises(type(error)):
                    fits.prefit(name)
                continue
            got = fits.prefit(name)
            assert (got is None) == (expected is None)
            if got is None:
                continue
            assert [type(p) for p in got] == [type(p) for p in expected]
            assert np.array(got, float).tobytes() == np.array(expected, float).tobytes()
            statistic = fits.statistic(name)
            if statistic is not None:
                family, reflected = util._family(name)
                request = util._statistic_request(name, util._Fitted(family, expected, reflected), data)
                assert request is not None and statistic == util._family_statistics(data, [request])[0]


def test_a_prefit_step_refuses_bad_input():
    step = util._prefit_step()
    if step is None:
        pytest.skip("the threads do not fit these families here")
    data = np.sort(RNG.lognormal(0.0, 1.0, 40))
    task = util._prefit_task(data, util._sorted_percentiles(data), step)
    for bad, error in [(task[:-1], ValueError), (task[:1] + ((1.0, 2.0),) + task[2:], ValueError),
                       (task[:2] + ("log",) + task[3:], TypeError), (task[:-1] + (task[-1][:5],), ValueError),
                       (task[:-1] + ((("ndtr", None, 0.0, 1.0, False),) * 6,), TypeError)]:
        with pytest.raises(error):
            _start_fits(data, [bad])
    # too few values: every family is left to the caller's own fits
    found = _fits_found(_start_fits(data[:5], [util._prefit_task(data[:5], None, step)]))[0]
    assert all(found[6 * k] == 0.0 for k in range(len(util._STEP_PREFITS)))
