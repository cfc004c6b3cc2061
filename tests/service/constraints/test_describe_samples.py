"""Describing many samples at once: ``describe_samples`` fits every sample in
one call of the fitter and those that lost outliers in a second one, and must
describe each as ``get_best_distribution(remove_outliers(...))`` does alone;
the manager describes a learning call's samples that way and must learn the
document it learns constraint by constraint."""
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, strategies as st

import realdata
from service.core.constraints import manager, pallix, sebrin, util
from service.core.constraints.manager import DataConstraintMgr


def one_by_one(samples):
    out = []
    for values in samples:
        numbers = pd.to_numeric(pd.Series(values), errors="coerce").to_numpy(dtype=float)
        numbers = numbers[np.isfinite(numbers)]
        with np.errstate(all="ignore"):
            quartiles = np.percentile(numbers, [25, 50, 75]) if numbers.size else None
        util._last_fit = (None, None)
        out.append(util.get_best_distribution(util.remove_outliers(values, quartiles)))
    return out


def penguin_samples():
    frame = realdata.load("penguins")
    samples = [frame[name].dropna() for name in ("bill_length_mm", "bill_depth_mm", "body_mass_g")]
    samples += [group.dropna() for _, group in frame.groupby("species")["flipper_length_mm"]]
    return samples


RNG = np.random.default_rng(3)
SAMPLES = {
    "penguins": penguin_samples(),
    "with outliers": [np.concatenate([RNG.normal(0, 1, 400), [40.0, -35.0]]),
                      np.concatenate([RNG.lognormal(1, 0.5, 300), [1e4]])],
    "few values": [np.array([1.0, 2.0]), np.array([3.0]), np.arange(10.0), np.array([-0.0, 0.0, 1.0])],
    "no numbers": [np.array([]), np.array([np.nan, np.inf]), pd.Series(["a", None, "b"], dtype=object)],
    "constants and ties": [np.full(50, 2.5), np.repeat([1.0, 2.0], 40), np.concatenate([np.full(95, 7.0), [9.0] * 5])],
    "wide scales": [RNG.normal(0, 1e-300, 100), RNG.normal(1e300, 1e299, 100), np.array([-1e308, 1e308] * 20)],
    "mixed": [pd.Series([1, 2, None, 4.5, "x", 3] * 10, dtype=object), RNG.integers(0, 5, 200)],
}


@pytest.mark.parametrize("case", SAMPLES)
def test_together_describes_as_one_by_one(case, monkeypatch):
    samples = SAMPLES[case]
    expected = one_by_one(samples)
    assert util.describe_samples(samples) == expected
    monkeypatch.setattr(util, "FIT_THREADS", 1)  # the caller's thread alone: the same descriptions
    assert util.describe_samples(samples) == expected


def test_together_reads_the_given_quartiles_and_checks_their_count():
    values = np.concatenate([np.arange(100.0), [1e3]])
    assert util.describe_samples([values], [None])[0]["observed"] == [0.0, 99.0]
    # quartiles far apart: nothing is outside their fences
    assert util.describe_samples([values], [[-1e4, 50.0, 1e4]])[0]["observed"] == [0.0, 1000.0]
    with pytest.raises(ValueError, match="one set of percentiles per sample"):
        util.describe_samples([values, values], [None])


@given(st.lists(st.lists(st.one_of(st.floats(allow_nan=True, allow_infinity=True, width=64),
                                   st.sampled_from([0.0, -0.0, 1.0, 1.0, 2.0])), max_size=60), max_size=4))
def test_together_describes_hostile_samples_as_one_by_one(samples):
    samples = [np.array(sample, dtype=float) for sample in samples]
    assert util.describe_samples(samples) == one_by_one(samples)


@given(st.lists(st.one_of(st.floats(allow_nan=False, allow_infinity=False, width=64),
                          st.sampled_from([0.0, -0.0, 1.0, 1.0, 5e-324])), min_size=1, max_size=50))
def test_quartiles_are_numpys_linear_percentiles(values):
    data = np.array(values)
    with np.errstate(all="ignore"):
        expected = np.percentile(data, [25, 50, 75])
    got = util._quartiles(data)
    scale = np.max(np.abs(data))
    finite = np.isfinite(expected)
    assert np.array_equal(np.isfinite(got), finite)
    np.testing.assert_allclose(got[finite], expected[finite], rtol=0, atol=1e-15 * scale)


def test_the_candidates_are_the_fitters_families():
    assert util.CANDIDATE_DISTRIBUTIONS == sebrin.FIT_FAMILIES


def learned_document(frame, features, categorical):
    document = DataConstraintMgr().learn_constraints(frame, features, categorical, progress_bar=False).to_json()
    for constraint in document["constraints"]:
        constraint.pop("id")
    document.pop("id")
    return document


def test_the_manager_learns_together_what_it_learns_constraint_by_constraint(monkeypatch):
    frame = realdata.load("penguins")
    features = ["species", "island", "bill_length_mm", "bill_depth_mm", "flipper_length_mm", "body_mass_g", "sex"]
    categorical = ["species", "island", "sex"]
    together = learned_document(frame, features, categorical)
    assert sum(c["name"] == "catnum_distribution_constraint" for c in together["constraints"]) == 12
    monkeypatch.setattr(manager, "DESCRIBED_TOGETHER", 1)  # a group per constraint
    assert learned_document(frame, features, categorical) == together
    # a statistics function the caller bound in a constraint's module is called, constraint by constraint
    calls = []
    monkeypatch.setattr(pallix, "remove_outliers", lambda v, p: calls.append(len(v)) or util.remove_outliers(v, p))
    assert learned_document(frame, features, categorical) == together and len(calls) == 4 * (3 + 3 + 2)
