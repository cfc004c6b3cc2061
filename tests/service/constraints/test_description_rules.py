"""The statistics module's descriptions at the edges of their rules: spans past
the largest double, the candidate families read by name, and documents that
follow the data under a change of units or sign (ties decided by a fixed rule,
not by the last bit of a cdf)."""
import math
import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from service.core.constraints import util
from service.core.constraints.sebrin import FIT_FAMILIES, fit_families

BIG = sys.float_info.max


def described(values):
    return util.get_best_distribution(util.remove_outliers(pd.Series(values)))


# ---------------------------------------------------------------- spans past the largest double


def test_outliers_at_both_ends_of_the_double_range_are_flagged():
    bulk = np.random.default_rng(11).normal(0.0, 1.0, 1000)
    values = np.concatenate([bulk, [-BIG, BIG]])
    alone = described(values)
    (together,) = util.describe_samples([pd.Series(values)])
    for description in (alone, together):
        assert description["observed"] == [bulk.min(), bulk.max()]  # both ends went as outliers
        assert -6.0 < description["lower"] < -3.0 and 3.0 < description["upper"] < 6.0
        assert util.is_distribution_outlier(1e300, description) and util.is_distribution_outlier(-1e300, description)


@pytest.mark.parametrize("values", [
    [-BIG, BIG], [-BIG, 0.0, BIG], [-BIG] * 3 + [BIG] * 30, [-BIG, -1.0, 1.0] * 10 + [BIG],
    list(np.linspace(-1.0, 1.0, 60) * BIG), [BIG / 2, BIG], [-BIG, -BIG / 3],
], ids=["two", "three", "two_modes", "one_high", "linspace", "high_half", "low_third"])
def test_every_bound_is_a_finite_double_beyond_the_observed_range(values):
    x = np.sort(np.asarray(values, dtype=float))
    row = dict(zip(FIT_FAMILIES, fit_families([x], min_shape_values=2, t_degrees=util.T_DEGREES)[0]))
    assert any(entry is not None for entry in row.values())  # a span past the largest double still fits
    for family, entry in row.items():
        if entry is not None:
            assert all(math.isfinite(p) for p in entry[0]) and 0.0 <= entry[2] <= 1.0, family
    for description in (util.get_best_distribution(pd.Series(values)), described(values)):
        lower, upper = description["lower"], description["upper"]
        assert math.isfinite(lower) and math.isfinite(upper), description
        assert lower <= description["observed"][0] and upper >= description["observed"][1]


# ---------------------------------------------------------------- the candidates, by name


def test_candidates_are_read_by_name(monkeypatch):
    x = pd.Series(np.random.default_rng(12).gumbel(5.0, 2.0, 2000))
    whole = util.get_best_distribution(x)
    assert whole["name"] == "gumbel_r"
    fits = dict(zip(FIT_FAMILIES, fit_families([np.sort(x.to_numpy())], min_shape_values=20,
                                                t_degrees=util.T_DEGREES)[0]))
    monkeypatch.setattr(util, "CANDIDATE_DISTRIBUTIONS", ("gumbel_r", "expon"))
    assert util.get_best_distribution(x) == whole
    monkeypatch.setattr(util, "CANDIDATE_DISTRIBUTIONS", ("expon",))
    narrowed = util.get_best_distribution(x)
    assert narrowed["name"] == "expon" and narrowed["statistic"] == fits["expon"][2]
    assert narrowed["parameters"] == dict(zip(("loc", "scale"), fits["expon"][0]))
    monkeypatch.setattr(util, "CANDIDATE_DISTRIBUTIONS", ("norm", "cauchy"))
    with pytest.raises(ValueError, match="cauchy"):
        util.get_best_distribution(x)


# ---------------------------------------------------------------- the same document in other units


_MIRROR = {"gumbel_r": "gumbel_l", "gumbel_l": "gumbel_r", "weibull_min": "weibull_max",
           "weibull_max": "weibull_min", "lognorm": "reflected_lognorm", "reflected_lognorm": "lognorm"}
# families whose preference order is its own mirror image (no family listed before its reflection)
_SYMMETRIC = ("norm", "uniform", "logistic", "t")


def _discrete(draw):
    """Small whole numbers (a rating, a count) with many ties, the median among them."""
    levels = draw(st.integers(3, 12))
    weights = draw(st.lists(st.integers(1, 30), min_size=levels, max_size=levels))
    values = np.repeat(np.arange(levels, dtype=float), weights)
    return values if np.median(values) in values else np.append(values, np.median(values))


def _image(description, a, b):
    """``description``'s bounds mapped by v -> a v + b (a < 0 swaps them)."""
    ends = sorted((a * description["lower"] + b, a * description["upper"] + b))
    return ends


@settings(max_examples=80, deadline=None)
@given(st.data(), st.sampled_from([3.0, 1 / 7, 1.0, 2.5e-3, 1e6]), st.sampled_from([0.0, 0.1, -7.25, 1e3]))
def test_a_change_of_units_changes_nothing_but_the_units(data, a, b):
    x = _discrete(data.draw)
    span = x.max() - x.min()
    base = util.get_best_distribution(pd.Series(x))
    moved = util.get_best_distribution(pd.Series(a * x + b))
    assert (moved["name"], moved["parameters"].get("df")) == (base["name"], base["parameters"].get("df"))
    np.testing.assert_allclose([moved["lower"], moved["upper"]], _image(base, a, b), rtol=0, atol=1e-9 * a * span)


@settings(max_examples=80, deadline=None)
@given(st.data(), st.sampled_from([1.0, 3.0, 1 / 7]), st.sampled_from([0.0, 0.1]))
def test_a_mirrored_column_gets_the_mirrored_document(data, a, b):
    x = _discrete(data.draw)
    span = x.max() - x.min()
    samples = [np.sort(x), np.sort(-a * x + b)]
    t_fits = [fits[FIT_FAMILIES.index("t")] for fits in fit_families(samples, 20, util.T_DEGREES)]
    if t_fits[0] is not None:
        assert t_fits[1][0][0] == t_fits[0][0][0]  # the same degrees of freedom
        assert t_fits[1][2] == pytest.approx(t_fits[0][2], abs=1e-12)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(util, "CANDIDATE_DISTRIBUTIONS", _SYMMETRIC)
        base = util.get_best_distribution(pd.Series(x))
        mirrored = util.get_best_distribution(pd.Series(-a * x + b))
    assert (mirrored["name"], mirrored["parameters"].get("df")) == (base["name"], base["parameters"].get("df"))
    np.testing.assert_allclose([mirrored["lower"], mirrored["upper"]], _image(base, -a, b), rtol=0,
                               atol=1e-9 * a * span)
