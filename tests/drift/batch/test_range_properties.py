"""Ranges on generated input: merge_ranges against a straightforward version
of its rule, the range writers read back by their readers (documents
through JSON text, the service's range text), and a column's own values
against the numeric range check of its buckets."""
import copy
import json
import os
import sys

import numpy as np
import pandas as pd
from hypothesis import assume, given, settings, strategies as st

from service.runtime.indirect_bias.utils.gostin import IndirectBiasUtil
from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.constraints.entity import DataConstraintSet
from tovik_merla_utils.drift.batch.constraints.orrento import NumericRangeConstraint
from tovik_merla_utils.drift.batch.constraints.quenta import Range, merge_ranges
from tovik_merla_utils.drift.batch.util.constants import ColumnType
from tovik_merla_utils.drift.batch.util.constraint_utils import get_primitive_value, get_tail_thresholds

sys.path.insert(0, os.path.dirname(__file__))
from own_rows import in_small_buckets  # noqa: E402

bounds = st.one_of(st.integers(-1000, 1000), st.floats(-1e6, 1e6, allow_nan=False), st.integers(-5, 5).map(float))
ranges = st.lists(st.tuples(bounds, bounds, st.integers(0, 1000)).map(
    lambda t: Range(bounds=sorted(t[:2]), count=t[2])), max_size=12)


def plain_merge(items, buffer, discard, is_integer):
    """The rule written out: sort by min, join while within buffer x span, drop rare ranges."""
    if not items:
        return []
    threshold = buffer * (max(r.max for r in items) - min(r.min for r in items))
    if is_integer:
        threshold = int(np.ceil(threshold))
    out = []
    for r in sorted(items, key=lambda r: r.min):
        last = out[-1] if out else None
        if last is None or last.min > r.max + threshold or last.max + threshold < r.min:
            out.append(copy.deepcopy(r))
        else:
            last.min = r.min if r.min < last.min else last.min  # a tie keeps the head's bound
            last.max = r.max if r.max > last.max else last.max
            last.count = last.count + r.count
    if discard:
        total = sum(r.count for r in items)
        out = [r for r in out if r.count > 0.005 * total]
    return out


def as_tuples(items):
    return [(r.min, r.max, r.count) for r in items]


@given(items=ranges, buffer=st.sampled_from([0.0, 0.05, 0.1, 0.5]), discard=st.booleans(), is_integer=st.booleans())
def test_merge_ranges_follows_the_rule(items, buffer, discard, is_integer):
    before = as_tuples(items)
    got = merge_ranges(items, buffer=buffer, discard=discard, is_integer=is_integer)
    assert as_tuples(got) == as_tuples(plain_merge(items, buffer, discard, is_integer))
    assert as_tuples(items) == before  # the input is never changed
    assert all(a.max < b.min for a, b in zip(got, got[1:]))


@given(items=ranges)
def test_range_documents_survive_json_text(items):
    for r in items:
        document = json.loads(json.dumps(r.to_json()))
        back = Range(bounds=(document["min"], document["max"]), count=document["count"])
        assert back.to_json() == r.to_json() and str(back) == str(r) == str(r.to_json())


numbers = st.one_of(st.integers(-2**53, 2**53), st.floats(allow_nan=False, allow_infinity=True),
                   st.floats(-1e3, 1e3, allow_nan=False))


@given(lower=numbers, upper=numbers)
def test_range_text_is_read_back(lower, upper):
    text = IndirectBiasUtil.get_formatted_range([lower, upper])
    got = IndirectBiasUtil.get_numerical_range(text)
    assert got == [lower, upper], text


# ---------------------------------------------------------------- a column's own values against its range check

def summary_of(values, tail_names):
    """The summary row the batch learner computes for a column (percentiles as data values)."""
    q = lambda p: float(np.percentile(values, p, method="inverted_cdf"))  # noqa: E731
    iqr = q(75) - q(25)
    bin_width = 2 * iqr / len(values) ** (1 / 3) / 3
    return pd.Series({"count": len(values), "min": values.min(), "max": values.max(), "mean": values.mean(),
                      "stddev": values.std(), "25%": q(25), "50%": q(50), "75%": q(75),
                      tail_names[0]: q(1), tail_names[1]: q(99),
                      "bins": (values.max() - values.min()) / bin_width, "bin_width": bin_width})


def column_values(seed, n, shape):
    rng = np.random.default_rng(seed)
    values = rng.normal(100, 10, n)
    if shape == "just under the lower cut":  # [min, lower cut) narrower than one bucket
        low = np.percentile(values, 1)
        values = np.where(values < low, low - rng.uniform(0.001, 0.2, n), values)
    elif shape == "long lower tail":
        values[: n // 50] = 100 - rng.pareto(0.8, n // 50) * 40
    elif shape == "long upper tail":
        values = rng.lognormal(0, 1.6, n) * 30
    elif shape == "mostly zeros":
        values = np.where(rng.random(n) < 0.7, 0.0, rng.exponential(5, n) ** 2)
    if shape.startswith("integers"):
        values = np.round(rng.lognormal(2, 1.2, n) * (50 if shape == "integers, long tail" else 1)).astype(np.int64)
    return values


@settings(max_examples=60, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), n=st.integers(200, 3000), limit=st.integers(3, 80),
       shape=st.sampled_from(["normal", "just under the lower cut", "long lower tail", "long upper tail",
                              "mostly zeros", "integers", "integers, long tail"]))
def test_a_column_s_own_values_pass_its_range_check(seed, n, limit, shape):
    values = column_values(seed, n, shape)
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.summary = summary_of(values, get_tail_thresholds(0.01))
    col.is_integer = values.dtype.kind == "i"
    col.set_numeric_stats(limit, 0.01)
    assume(not col.skip_learning)
    # Count per bucket as the bucketizer does: [s_i, s_i+1), the last bucket holding its top.
    splits = list(col.splits)
    bucket = np.clip(np.searchsorted(np.asarray(splits, dtype=float), values, side="right") - 1, 0, len(splits) - 2)
    c = NumericRangeConstraint()
    c.columns = ["x"]
    c.generate_id()
    c.content["ranges"] = {get_primitive_value(splits[b]): int(k) for b, k in zip(*np.unique(bucket, return_counts=True))}
    c.constraint_learned = True
    # The column and the constraint as a set holds them, through the set document and back.
    ctrset = DataConstraintSet()
    ctrset.add_cl(col)
    ctrset.add_ctr(c)
    back = DataConstraintSet()
    back.from_json(json.loads(json.dumps(ctrset.to_json())))
    payload = pd.DataFrame({"x": values})
    marks = []
    for ct in (c, back.constraints[c.id]):
        result = pd.DataFrame({c.id: False}, index=payload.index)
        ct._check_violations(payload, result)
        marks.append(result[c.id].to_numpy())
    assert (marks[0] == marks[1]).all()
    wrong = marks[0] & ~in_small_buckets(c, values.astype(float), splits)
    assert not wrong.any(), (np.unique(values[wrong])[:8], col.to_json())
