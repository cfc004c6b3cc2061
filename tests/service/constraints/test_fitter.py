"""The native fitter (sebrin.fit_families, sebrin.family_values) against the
statistics module as oracle, at the tolerance docs/architecture.md states:

- each family's log-likelihood is not worse than the statistics module's own
  fit of that family (the same parameters held fixed) beyond 1e-9 relative;
- maximum-likelihood parameters solve their score equations to 1e-10 (so lie
  within 1e-9 relative of the maximum), closed forms agree to 1e-9;
- the KS statistic and log-likelihood are those of the returned parameters,
  to 1e-12 absolute and 1e-9 relative;
- cdf/sf to 1e-12 relative (or 1e-300 absolute), ppf/isf to 1e-11 relative.

No test depends on the last bits of either side.
"""
import _thread
import math
import os
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp
from scipy import stats

from service.core.constraints.sebrin import FIT_FAMILIES, family_values, fit_families

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", ".."))
import realdata  # noqa: E402

T_DEGREES = (1.0, 2.0, 3.0, 5.0, 10.0, 30.0)
MIN_SHAPE = 20
MAX_VALUES = 2000
SHAPED = {"lognorm", "reflected_lognorm", "gamma", "weibull_min", "weibull_max", "t"}


def fit(samples, **kw):
    kw.setdefault("min_shape_values", MIN_SHAPE)
    kw.setdefault("t_degrees", T_DEGREES)
    return fit_families(samples, **kw)


def fit_one(x, **kw):
    return dict(zip(FIT_FAMILIES, fit([x], **kw)[0]))


def thinned(values):
    x = np.sort(np.asarray(values, dtype=float))
    if x.size > MAX_VALUES:
        x = x[np.linspace(0, x.size - 1, MAX_VALUES).round().astype(int)]
    return x


def frozen(name, parameters):
    """(scipy frozen family, reflected) for a name and our parameters."""
    if name == "reflected_lognorm":
        return stats.lognorm(*parameters), True
    return getattr(stats, name)(*parameters), False


def scipy_cdf(name, parameters, x):
    f, reflected = frozen(name, parameters)
    return f.sf(-x) if reflected else f.cdf(x)


def scipy_loglik(name, parameters, x):
    f, reflected = frozen(name, parameters)
    return float(np.sum(f.logpdf(-x if reflected else x)))


def ks_of(cdf):
    n = cdf.size
    ranks = np.arange(1, n + 1) / n
    return float(max(np.max(ranks - cdf), np.max(cdf - (ranks - 1.0 / n))))


def _real_columns():
    picks = {
        "penguins": ["bill_length_mm", "bill_depth_mm", "flipper_length_mm", "body_mass_g"],
        "cars": ["Miles_per_Gallon", "Displacement", "Horsepower", "Weight_in_lbs", "Acceleration"],
        "seattle_weather": ["precipitation", "temp_max", "wind"],
        "stocks": ["price"],
        "airports": ["latitude", "longitude"],
        "fair": ["age", "yrs_married", "affairs"],
        "randhie": ["mdvis", "lpi", "physlm"],
        "breast_cancer": ["mean area", "mean concavity", "mean fractal dimension", "area error"],
    }
    columns = []
    for name, cols in picks.items():
        frame = realdata.load(name)
        for col in cols:
            values = pd.to_numeric(frame[col], errors="coerce").to_numpy(dtype=float)
            columns.append(pytest.param(thinned(values[np.isfinite(values)]), id=f"{name}.{col}"))
    return columns


def _synthetic():
    rng = np.random.default_rng(20261217)
    draws = {
        "normal": rng.normal(3.0, 2.0, 2000),
        "gamma": rng.gamma(2.0, 3.0, 2000),
        "weibull": rng.weibull(1.5, 800) * 10.0,
        "t3": rng.standard_t(3, 500),
        "lognormal_left": -rng.lognormal(1.0, 0.6, 1000),
        "gumbel": rng.gumbel(5.0, 2.0, 1500),
        "twenty": rng.normal(0.0, 1.0, 20),
        "ties": np.round(rng.normal(50.0, 10.0, 1000)),
        "huge_outlier": np.append(rng.normal(0.0, 1.0, 999), 1e12),
    }
    return [pytest.param(thinned(v), id=k) for k, v in draws.items()]


SAMPLES = _real_columns() + _synthetic()


# ---------------------------------------------------------------- the contract's shape


def test_families_and_results_shape():
    assert FIT_FAMILIES == ("norm", "uniform", "expon", "logistic", "gumbel_r", "gumbel_l", "lognorm",
                            "reflected_lognorm", "gamma", "weibull_min", "weibull_max", "t")
    x = np.linspace(1.0, 30.0, 19) ** 1.5  # fewer than MIN_SHAPE values: no shape family
    (row,) = fit([x])
    assert len(row) == len(FIT_FAMILIES)
    for name, entry in zip(FIT_FAMILIES, row):
        if name in SHAPED:
            assert entry is None
            continue
        parameters, loglik, ks = entry
        assert type(parameters) is tuple and len(parameters) == 2
        assert all(type(p) is float for p in parameters) and type(loglik) is float and type(ks) is float
    assert [e is None for e in fit([x], min_shape_values=19)[0]].count(True) <= 2  # lognorm or its reflection


# ---------------------------------------------------------------- against the oracle


def _scipy_fit(name, x, parameters):
    """The statistics module's own fit of a family, with the parameters our rule fixes held fixed;
    None for gamma (ours by moments) and t (ours by quantiles), which promise their rules instead."""
    if name in ("norm", "logistic", "gumbel_r", "gumbel_l", "uniform", "expon"):
        return getattr(stats, name).fit(x)
    if name in ("weibull_min", "weibull_max", "lognorm"):
        return getattr(stats, name).fit(x, floc=parameters[1])
    if name == "reflected_lognorm":
        return stats.lognorm.fit(-x, floc=parameters[1])
    return None


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("x", SAMPLES)
def test_fits_against_the_statistics_module(x):
    for name, entry in fit_one(x).items():
        if entry is None:
            continue
        parameters, loglik, ks = entry
        assert all(math.isfinite(p) for p in parameters) and parameters[-1] > 0, name
        # the statistic and likelihood are those of the parameters returned
        assert ks == pytest.approx(ks_of(scipy_cdf(name, parameters, x)), rel=0, abs=1e-12), name
        reference = scipy_loglik(name, parameters, x)
        assert loglik == pytest.approx(reference, rel=1e-9, abs=1e-9), name
        # never worse than the statistics module's own fit
        theirs = _scipy_fit(name, x, parameters)
        if theirs is not None:
            their_loglik = scipy_loglik(name, theirs, x)
            if math.isfinite(their_loglik):
                assert loglik >= their_loglik - 1e-9 * abs(their_loglik), (name, parameters, theirs)
            if name in ("norm", "lognorm", "reflected_lognorm"):  # closed forms on both sides
                np.testing.assert_allclose(parameters, theirs, rtol=1e-9, atol=0, err_msg=name)
        elif name == "gamma":  # the moment equations: mean, variance and skewness of the sample
            shape, loc, scale = parameters
            below = x[0] - 1e-3 * (x[-1] - x[0])
            assert shape == pytest.approx(4.0 / stats.skew(x) ** 2, rel=1e-9) and shape <= 1e15
            assert scale == pytest.approx(np.std(x) / math.sqrt(shape), rel=1e-9)
            assert loc == pytest.approx(min(np.mean(x) - shape * scale, below), rel=1e-9, abs=1e-9 * np.ptp(x))


def _scores(name, parameters, x):
    """The score equations a maximum-likelihood fit solves, each scaled to be about 1 in size."""
    if name in ("gumbel_r", "gumbel_l"):
        loc, scale = parameters
        z = (x - loc) / scale if name == "gumbel_r" else (loc - x) / scale
        e = np.exp(-z)
        return [np.mean(e) - 1.0, np.mean(z * (1.0 - e)) - 1.0]
    if name == "logistic":
        loc, scale = parameters
        z = (x - loc) / scale
        t = np.tanh(z / 2.0)
        return [np.mean(t), np.mean(z * t) - 1.0]
    if name in ("weibull_min", "weibull_max"):
        c, loc, scale = parameters
        y = (x - loc) / scale if name == "weibull_min" else (loc - x) / scale
        log_y = np.log(y)
        yc = np.exp(c * log_y)
        return [np.mean(yc) - 1.0, c * (1.0 / c + np.mean(log_y) - np.mean(yc * log_y))]
    return []


@pytest.mark.parametrize("x", SAMPLES)
def test_maximum_likelihood_parameters_solve_their_scores(x):
    for name, entry in fit_one(x).items():
        if entry is not None:
            for score in _scores(name, entry[0], x):
                assert abs(score) < 1e-10, (name, entry[0], score)


# ---------------------------------------------------------------- family values


_EXAMPLES = [
    ("norm", (3.0, 2.0)), ("uniform", (-1.0, 4.0)), ("expon", (0.5, 2.0)), ("logistic", (1.0, 0.5)),
    ("gumbel_r", (2.0, 3.0)), ("gumbel_l", (-2.0, 0.7)), ("lognorm", (0.6, -1.0, 3.0)),
    ("reflected_lognorm", (0.4, 2.0, 5.0)), ("gamma", (2.5, -1.0, 2.0)), ("gamma", (0.3, 0.0, 1.0)),
    ("gamma", (250.0, -10.0, 0.5)), ("weibull_min", (1.7, 0.0, 3.0)), ("weibull_max", (3.2, 10.0, 4.0)),
    ("t", (1.0, 0.0, 1.0)), ("t", (2.0, 1.0, 2.0)), ("t", (3.0, 0.0, 1.0)), ("t", (30.0, -1.0, 0.5)),
    ("t", (4.5, 0.0, 1.0)), ("t", (0.7, 0.0, 1.0)), ("t", (100.5, 2.0, 3.0)), ("t", (1e4, 0.0, 1.0)),
]
_PROBABILITIES = np.array([0.0, 1e-300, 1e-100, 1e-12, 1e-3, 0.05, 0.3, 0.5, 0.7, 0.95, 1 - 1e-3, 1 - 1e-12, 1.0])


@pytest.mark.parametrize("name,parameters", _EXAMPLES, ids=[f"{n}{p}" for n, p in _EXAMPLES])
def test_family_values_against_the_statistics_module(name, parameters):
    f, reflected = frozen(name, parameters)
    ppf = (lambda q: -f.isf(q)) if reflected else f.ppf
    isf = (lambda q: -f.ppf(q)) if reflected else f.isf
    cdf = (lambda v: f.sf(-v)) if reflected else f.cdf
    sf = (lambda v: f.cdf(-v)) if reflected else f.sf
    inner = _PROBABILITIES[1:-1]
    x = np.unique(np.concatenate([ppf(inner), isf(inner)]))
    x = np.concatenate([x[np.isfinite(x)], x[np.isfinite(x)] + 1e-3, [-1e300, 1e300]])
    for method, reference in (("cdf", cdf), ("sf", sf)):
        ours, expected = family_values(name, parameters, method, x), reference(x)
        # where the statistics module's own tail underflows to 0 (test_family_precision reads those)
        read = (expected > 0) | (ours > 1e-200)
        np.testing.assert_allclose(ours[read], expected[read], rtol=1e-12, atol=1e-300, err_msg=method)
        assert family_values(name, parameters, method, float(x[3])) == pytest.approx(float(ours[3]), rel=1e-15)
    for method, reference in (("ppf", ppf), ("isf", isf)):
        ours = family_values(name, parameters, method, _PROBABILITIES)
        expected = reference(_PROBABILITIES)
        # the statistics module's own tails go only so far: compare where it can be read back
        edge = (_PROBABILITIES == 0.0) | (_PROBABILITIES == 1.0)
        keep = edge | (np.isfinite(expected) & (np.abs(reference_roundtrip(cdf, sf, method, expected) - _PROBABILITIES)
                                                <= 1e-9 * _PROBABILITIES + 1e-300))
        np.testing.assert_allclose(ours[keep], expected[keep], rtol=1e-11, atol=1e-300, err_msg=method)
    assert np.isnan(family_values(name, parameters, "ppf", np.array([-0.1, 1.1, np.nan]))).all()


@pytest.mark.parametrize("shape", [2e4, 1e5, 3e6])
def test_gamma_of_a_large_shape(shape):
    # an asymptotic form there: absolute accuracy where the statistics module's own is sure (a few sd)
    x = shape + np.sqrt(shape) * np.linspace(-4.0, 4.0, 33)
    for method, reference in (("cdf", stats.gamma(shape).cdf), ("sf", stats.gamma(shape).sf)):
        np.testing.assert_allclose(family_values("gamma", (shape, 0.0, 1.0), method, x), reference(x),
                                   rtol=0, atol=1e-12, err_msg=method)


def reference_roundtrip(cdf, sf, method, values):
    with np.errstate(all="ignore"):
        return cdf(values) if method == "ppf" else sf(values)


def test_family_values_errors():
    with pytest.raises(ValueError, match="unknown family"):
        family_values("cauchy", (0.0, 1.0), "cdf", 0.0)
    with pytest.raises(ValueError, match="takes 3 parameters"):
        family_values("gamma", (0.0, 1.0), "cdf", 0.0)
    with pytest.raises(ValueError, match="method"):
        family_values("norm", (0.0, 1.0), "pdf", 0.0)
    for bad in ((0.0, 0.0), (0.0, -1.0), (float("nan"), 1.0), (0.0, float("inf"))):
        with pytest.raises(ValueError, match="distribution"):
            family_values("norm", bad, "cdf", 0.0)
    with pytest.raises(ValueError, match="distribution"):
        family_values("t", (0.0, 0.0, 1.0), "cdf", 0.0)
    with pytest.raises(ValueError, match="one-dimensional"):
        family_values("norm", (0.0, 1.0), "cdf", np.zeros((2, 2)))
    with pytest.raises(TypeError):
        family_values("norm", (0.0, 1.0), "cdf", "0.5")
    with pytest.raises(TypeError):
        family_values("norm", (0.0, 1.0), "cdf", np.array(["a"]))


# ---------------------------------------------------------------- hostile samples


def _subnormal():
    return np.sort(np.array([1e-310, 2e-310, 2e-310, 3.5e-310, 4e-310] * 5) + np.arange(25) * 1e-322)


HOSTILE = {
    "constant": np.full(50, 3.25),
    "two": np.array([-0.0, 1.0]),
    "two_equal": np.array([0.0, -0.0]),
    "signed_zeros": np.sort(np.array([-1.0, -0.0, -0.0, 0.0, 0.0, 0.0, 2.0] * 4)),
    "mostly_ties": np.sort(np.array([0.0] * 90 + [1.0] * 9 + [2.0])),
    "subnormal_span": _subnormal(),
    "tiny_scale": np.sort(np.random.default_rng(1).gamma(2.0, 1e-300, 200)),
    "huge_scale": np.sort(np.random.default_rng(2).normal(1e300, 1e299, 200)),
    "huge_offset": 1e15 + np.arange(100.0),
    "one_huge_outlier": np.append(np.linspace(0.0, 1.0, 99), 1e300),
    "one_low_outlier": np.append(-1e300, np.linspace(0.0, 1.0, 99)),
    "widest": np.array([-1e308, 0.0, 1e308]),
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_samples(name):
    x = HOSTILE[name]
    row = fit_one(x)
    if name in ("constant", "two_equal"):
        assert all(v is None for v in row.values())
    for family, entry in row.items():
        if entry is None:
            continue
        parameters, loglik, ks = entry
        assert all(math.isfinite(p) for p in parameters) and parameters[-1] > 0, family
        assert 0.0 <= ks <= 1.0 and not math.isnan(loglik), family
        ours = family_values(family, parameters, "cdf", x)
        assert ks == pytest.approx(ks_of(ours), abs=1e-12), family


@pytest.mark.parametrize("shape", [5e-324, 1e-300, 1e-20])
def test_gamma_of_a_vanishing_shape(shape):
    # nearly all of the mass at loc: values that are numbers and probabilities, in the double range
    x = np.concatenate([np.logspace(-300, 300, 61), [5e-324]])
    cdf, sf = (family_values("gamma", (shape, 0.0, 1.0), m, x) for m in ("cdf", "sf"))
    assert np.all((cdf >= 0) & (cdf <= 1) & (sf >= 0) & (sf <= 1))
    np.testing.assert_allclose(cdf + sf, 1.0, rtol=1e-15)
    p = np.array([1e-300, 1e-12, 0.5, 1 - 1e-12])
    for method in ("ppf", "isf"):
        q = family_values("gamma", (shape, 0.0, 1.0), method, p)
        assert not np.isnan(q).any() and np.all(q >= 0), method


_finite = st.floats(allow_nan=False, allow_infinity=False)  # to the largest double, whose spans overflow


@settings(max_examples=150)
@given(hnp.arrays(np.float64, st.integers(2, 60), elements=st.one_of(
    _finite, st.sampled_from([0.0, -0.0, 1.0, 5e-324, -5e-324, 2.5e-310, sys.float_info.max, -sys.float_info.max]),
    st.floats(min_value=-3.0, max_value=3.0))))
def test_any_sample_gives_valid_fits(values):
    x = np.sort(values)
    row = fit_one(x, min_shape_values=2)
    if x[0] < x[-1]:
        assert any(entry is not None for entry in row.values())  # a sample with a spread always fits
    for family, entry in row.items():
        if entry is None:
            continue
        parameters, loglik, ks = entry
        assert all(math.isfinite(p) for p in parameters) and parameters[-1] > 0, family
        assert 0.0 <= ks <= 1.0 and not math.isnan(loglik), family
        assert ks == pytest.approx(ks_of(family_values(family, parameters, "cdf", x)), abs=1e-12), family


_REFLECTIONS = {"gumbel_r": "gumbel_l", "gumbel_l": "gumbel_r", "weibull_min": "weibull_max",
                "weibull_max": "weibull_min", "lognorm": "reflected_lognorm", "reflected_lognorm": "lognorm"}


@settings(max_examples=60)
@given(st.integers(0, 2**32 - 1), st.sampled_from([1e-300, 1e-150, 1e-7, 1.0, 3e4, 1e150, 1e300]),
       st.floats(-5.0, 5.0), st.integers(20, 300))
def test_fits_follow_the_sample_under_scaling_and_reflection(seed, scale, shift, n):
    rng = np.random.default_rng(seed)
    base = np.sort(rng.gamma(rng.uniform(0.5, 5.0), 1.0, n) + shift)
    row = fit_one(base)
    scaled = fit_one(np.sort(base * scale))
    mirrored = fit_one(np.sort(-base))
    for family, entry in row.items():
        for other, name, expect in ((scaled, family, lambda p: p), (mirrored, _REFLECTIONS.get(family), None)):
            if name is None:
                continue
            got = other[name]
            if entry is None or got is None:
                # only where a borderline shape rule (skewness, percentiles) flips
                continue
            parameters, _, ks = entry
            if expect is not None:
                want = tuple(parameters[:-2]) + (parameters[-2] * scale, parameters[-1] * scale)
            elif family in ("lognorm", "reflected_lognorm"):
                want = parameters  # the parameters of the reflected variable
            else:
                want = tuple(parameters[:-2]) + (-parameters[-2], parameters[-1])
            np.testing.assert_allclose(got[0], want, rtol=1e-9, atol=0, err_msg=f"{family} -> {name}")
            assert got[2] == pytest.approx(ks, abs=1e-12)


# ---------------------------------------------------------------- input and errors


def test_input_kinds_give_the_same_fits():
    x = np.round(np.sort(np.random.default_rng(3).gamma(2.0, 3.0, 300)) * 64.0) / 64.0  # exact in float32
    raw = np.empty(x.size * 8 + 1, dtype=np.uint8)
    misaligned = raw[1:].view(np.float64)  # a float64 view that is not aligned
    misaligned[:] = x
    strided = np.repeat(x, 2)[::2]
    kinds = [x.tolist(), pd.Series(x), x.astype(np.float32), misaligned, strided, tuple(x), x.astype(">f8")]
    want = fit([x])[0]
    for kind in kinds:
        assert fit([kind])[0] == want
    ints = np.arange(-5, 40, dtype=np.int16)
    assert fit([ints])[0] == fit([ints.astype(float)])[0]


@pytest.mark.parametrize("samples,error,match", [
    ([[2.0, 1.0]], ValueError, "sample 0 is not sorted"),
    ([[0.0, 1.0], [1.0, float("nan"), 2.0]], ValueError, "sample 1 holds a value that is not finite"),
    ([[0.0, float("inf")]], ValueError, "not finite"),
    ([[1.0]], ValueError, "fewer than 2"),
    ([[]], ValueError, "fewer than 2"),
    ([np.zeros((3, 2))], ValueError, "one-dimensional"),
    ([["a", "b"]], TypeError, "real numbers"),
    ([np.array([1 + 1j, 2 + 0j])], TypeError, "real numbers"),
    ([[None, 1.0]], TypeError, "real numbers"),
    (5, TypeError, "sequence"),
], ids=["unsorted", "nan", "inf", "one", "empty", "2d", "text", "complex", "none", "not_a_sequence"])
def test_bad_samples(samples, error, match):
    with pytest.raises(error, match=match):
        fit(samples)


def test_bad_options():
    x = [np.arange(30.0)]
    with pytest.raises(ValueError, match="t_degrees"):
        fit(x, t_degrees=(1.0, 0.0))
    with pytest.raises(ValueError, match="t_degrees"):
        fit(x, t_degrees=(float("nan"),))
    with pytest.raises(ValueError, match="threads"):
        fit(x, threads=-1)
    with pytest.raises(TypeError, match="min_shape_values"):
        fit(x, min_shape_values=2.5)
    assert fit([], min_shape_values=2) == []


def test_any_degrees_of_freedom():
    x = np.sort(np.random.default_rng(4).standard_t(4.0, 400))
    parameters, _, ks = fit_one(x, t_degrees=(0.5, 4.5, 77.0))["t"]
    assert parameters[0] in (0.5, 4.5, 77.0)
    assert ks == pytest.approx(ks_of(stats.t.cdf(x, *parameters)), abs=1e-12)
    q1, q3 = np.percentile(x, [25, 75])
    assert parameters[1:] == pytest.approx((np.median(x), (q3 - q1) / (2 * stats.t.ppf(0.75, parameters[0]))),
                                           rel=1e-12)


# ---------------------------------------------------------------- threads, signals, fork


def test_threads_change_nothing_but_the_time():
    rng = np.random.default_rng(5)
    samples = [np.sort(rng.gamma(rng.uniform(0.5, 4), 1.0, rng.integers(2, 400))) for _ in range(64)]
    one = fit(samples, threads=1)
    assert fit(samples, threads=0) == one
    assert fit(samples, threads=3) == one
    assert fit(samples, threads=1000) == one


def test_an_interrupt_stops_the_call():
    x = np.sort(np.random.default_rng(6).gamma(2.0, 1.0, 2000))
    count = 3000
    started = time.process_time()
    fit([x] * 10, threads=1)
    whole = (time.process_time() - started) / 10 * count  # processor time of the whole call, in one thread
    timer = threading.Timer(0.2, _thread.interrupt_main)
    started = time.process_time()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            fit([x] * count, threads=1)
    finally:
        timer.cancel()
    # the call stopped where the signal came, not after all its samples (processor time, whatever the load)
    assert time.process_time() - started < whole / 2
    assert fit([x])[0] == fit([x], threads=1)[0]  # and the module works on


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_fork_during_a_call_leaves_the_child_nothing_to_clean():
    x = np.sort(np.random.default_rng(7).gamma(2.0, 1.0, 2000))
    samples = [x] * 2000  # a good part of a second on four threads: the fork lands inside the call
    children = []

    def forker():
        time.sleep(0.05)
        pid = os.fork()
        if pid == 0:
            try:
                ok = fit([x], threads=2)[0][0] is not None
            except BaseException:
                ok = False
            os._exit(0 if ok else 1)
        children.append(pid)

    thread = threading.Thread(target=forker)
    thread.start()
    fit(samples, threads=4)
    thread.join()
    (pid,) = children
    deadline = time.monotonic() + 120.0
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.waitstatus_to_exitcode(status) == 0
            return
        time.sleep(0.05)
    os.kill(pid, 9)
    pytest.fail("the forked child hung")


_EXIT_SCRIPT = """
import sys, threading, time
import numpy as np
from service.core.constraints.sebrin import fit_families
x = np.sort(np.random.default_rng(8).gamma(2.0, 1.0, 2000))
started = threading.Event()
def fitting():
    started.set()
    fit_families([x] * 5000, min_shape_values=20, t_degrees=(1.0, 30.0), threads=int(sys.argv[1]))
threading.Thread(target=fitting, daemon=True).start()
started.wait()
time.sleep(0.2)
print("leaving", flush=True)
sys.exit(7)
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_exit_during_a_call(threads):
    import subprocess

    done = subprocess.run([sys.executable, "-c", _EXIT_SCRIPT, str(threads)], capture_output=True, text=True,
                          timeout=300)
    assert (done.returncode, done.stdout) == (7, "leaving\n"), done.stderr
    assert "Fatal" not in done.stderr and "Traceback" not in done.stderr, done.stderr


# ---------------------------------------------------------------- callers that change what they hand in


class _Clears:
    """A value whose conversion empties the list it is an item of (and drops
    the list's references to every other item)."""

    def __init__(self, owner, value):
        self.owner, self.value = owner, value

    def __float__(self):
        del self.owner[:]
        return self.value

    def __array__(self, dtype=None, copy=None):
        del self.owner[:]
        return np.asarray(self.value, dtype=dtype)


def test_a_sequence_changed_by_its_items_conversion():
    x = np.arange(30.0)
    y = np.sort(np.random.default_rng(9).normal(size=50))
    degrees = []
    degrees += [_Clears(degrees, 3.0), 5.0, 10.0]
    samples = []
    samples += [_Clears(samples, x), x + 1.0, y]
    assert fit(samples, t_degrees=degrees) == fit([x, x + 1.0, y], t_degrees=(3.0, 5.0, 10.0))
    for at in range(2):
        parameters = [0.0, 1.0]
        parameters[at] = _Clears(parameters, parameters[at])
        assert family_values("norm", parameters, "cdf", 0.0) == 0.5


_PINNED_SCRIPT = """
import os, threading, time
import numpy as np
from service.core.constraints.sebrin import fit_families
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
x = np.sort(np.random.default_rng(10).gamma(2.0, 1.0, 2000))
before = len(os.listdir("/proc/self/task"))
most, done = before, threading.Event()
def fitting():
    fit_families([x] * 400, 20, (1.0, 30.0), threads=0)
    done.set()
worker = threading.Thread(target=fitting)
worker.start()
while not done.is_set():
    most = max(most, len(os.listdir("/proc/self/task")))
    time.sleep(0.001)
worker.join()
print(most - before)
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_threads_zero_counts_the_cpus_the_process_may_use():
    import subprocess

    done = subprocess.run([sys.executable, "-c", _PINNED_SCRIPT], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) <= 1  # the calling thread alone: no fitting thread beside it on one CPU


_FORK_IN_HANDLER_SCRIPT = """
import os, signal, sys
import numpy as np
from service.core.constraints.sebrin import fit_families
raise_in_child = sys.argv[1] == "raise"
x = np.sort(np.random.default_rng(11).gamma(2.0, 1.0, 2000))
samples = [x] * 800
children = []
class Refused(Exception):
    pass
def handler(signum, frame):
    pid = os.fork()
    if pid == 0:
        signal.setitimer(signal.ITIMER_REAL, 0)
        if raise_in_child:
            raise Refused()
        return
    children.append(pid)
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    got = fit_families(samples, 20, (1.0, 30.0), threads=4)
except Refused:
    os._exit(3)
if not children:  # the child: it finished the call on its own thread
    os._exit(0 if got == fit_families([x], 20, (1.0, 30.0), threads=1) * len(samples) else 1)
pid, status = os.waitpid(children[0], 0)
print(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("handler,code", [("return", 0), ("raise", 3)])
def test_fork_from_a_signal_handler_during_a_call(handler, code):
    import subprocess

    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", _FORK_IN_HANDLER_SCRIPT,
                           handler], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == code, done.stderr
