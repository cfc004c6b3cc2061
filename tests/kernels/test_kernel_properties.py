"""The kernels, through the checks that reach them, against straightforward
NumPy on generated columns: every native numeric dtype, either byte order,
strided views, NaN and infinities, and empty columns."""
import math

import numpy as np
import pandas as pd
from hypothesis import given, strategies as st
from hypothesis.extra import numpy as hnp

from service.core.constraints import ulvane
from tovik_merla_utils.drift.batch.constraints.orrento import NumericRangeConstraint
from tovik_merla_utils.drift.batch.constraints.quenta import Range, merge_ranges
from tovik_merla_utils.drift.batch.util.constraint_utils import get_limits_with_buffer

DTYPES = ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f4", "f8"]


@st.composite
def columns(draw):
    """A 1-D array of a numeric dtype, in either byte order, maybe a strided view."""
    dtype = np.dtype(draw(st.sampled_from(DTYPES))).newbyteorder(draw(st.sampled_from("<>")))
    step = draw(st.sampled_from([1, 1, 2, 3]))
    if dtype.kind == "f":
        near = st.integers(-30, 200).map(float)
        elements = st.one_of(near, near.map(lambda v: v + 0.5), st.sampled_from([np.nan, np.inf, -np.inf, -0.0]),
                             st.floats(width=8 * dtype.itemsize))
    else:
        info = np.iinfo(dtype)
        elements = st.one_of(st.integers(max(int(info.min), -30), min(int(info.max), 200)),
                             st.sampled_from([int(info.min), int(info.max)]))
    base = draw(hnp.arrays(dtype, draw(st.integers(0, 40)) * step, elements=elements))
    return base[::step]


ranges_content = st.dictionaries(st.integers(-20, 150).map(str), st.integers(1, 500), min_size=1, max_size=8)


def expected_range_marks(content, values):
    """Rows outside every merged, buffered range of the stored buckets."""
    edges = sorted(int(k) for k in content)
    step = int(np.diff(edges).min()) if len(edges) > 1 else 0
    ranges = [Range(bounds=(e, e + step), count=content[str(e)]) for e in edges]
    inside = np.zeros(len(values), dtype=bool)
    for r in merge_ranges(ranges, discard=True):
        lower, upper = get_limits_with_buffer(r.min, r.max)
        with np.errstate(invalid="ignore"):
            inside |= (values >= lower) & (values <= upper)
    return ~inside


@given(values=columns(), content=ranges_content)
def test_range_marks_match_numpy(values, content):
    c = NumericRangeConstraint()
    c.columns, c.id = ["x"], "id"
    c.content = {"ranges": dict(sorted(content.items(), key=lambda kv: int(kv[0])))}
    result = pd.DataFrame({"id": np.zeros(len(values), dtype=bool)})
    c._check_violations({"x": pd.Series(values, copy=False)}, result)
    np.testing.assert_array_equal(result["id"].to_numpy(dtype=bool), expected_range_marks(content, values))


def distinct_count(values):
    """Distinct values as the checks count them: NaNs are one value, 0.0 and -0.0 two."""
    items = values.tolist()
    return len({(v, math.copysign(1.0, v)) for v in items if v == v}) + any(v != v for v in items)


@given(values=columns(), cut=st.integers(-5, 60), by_sign=st.booleans())
def test_distinct_values_are_tested_once_and_spread_to_their_rows(values, cut, by_sign):
    tested = []

    def is_outlier(value, counts):
        # by_sign: a test that tells -0.0 from 0.0 (and any negative from the rest)
        tested.append(value)
        return value != value or value > cut or (by_sign and math.copysign(1.0, value) < 0)

    c = ulvane.CategoricalDistributionConstraint()
    c.columns = ["x"]
    c.content = {"frequency_distribution": {}}
    n = len(values)
    result = pd.DataFrame({"scoring_id": range(n), c.id: 0})
    saved = ulvane.is_categorical_outlier
    ulvane.is_categorical_outlier = is_outlier
    try:
        c._check_violations({"x": pd.Series(values, copy=False), "scoring_id": pd.Series(range(n))}, result)
    finally:
        ulvane.is_categorical_outlier = saved
    with np.errstate(invalid="ignore"):
        expected = np.isnan(values) | (values > cut) if values.dtype.kind == "f" else values > cut
    if by_sign:
        expected = expected | (np.signbit(values) & ~np.isnan(values) if values.dtype.kind == "f" else values < 0)
    np.testing.assert_array_equal(result[c.id].to_numpy(), expected.astype(int))
    assert len(tested) == distinct_count(values)
    assert all(type(v) in (int, float) for v in tested)
