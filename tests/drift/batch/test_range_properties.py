"""Ranges on generated input: merge_ranges against a straightforward version
of its rule, and the range writers read back by their readers (documents
through JSON text, the service's range text)."""
import copy
import json
import numpy as np
from hypothesis import given, strategies as st

from service.runtime.indirect_bias.utils.gostin import IndirectBiasUtil
from tovik_merla_utils.drift.batch.constraints.quenta import Range, merge_ranges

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
