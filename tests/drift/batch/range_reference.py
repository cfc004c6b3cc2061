"""The straightforward payload checks of the two batch range constraints.

The tests compare the constraints' `_check_violations` with these loops, and
benchmarks/range_checks.py times the constraints against them.
"""
import numpy as np

from tovik_merla_utils.drift.batch.constraints.quenta import Range, merge_ranges
from tovik_merla_utils.drift.batch.util.constraint_utils import get_limits_with_buffer


def within(values, lower, upper):
    """Rows whose value lies in [lower, upper]; a missing value (NaN, None, pandas' NA) lies in none."""
    return values.between(lower, upper).fillna(False).astype(bool)


def stored_edges(c):
    keys = list(c.content["ranges"])
    try:
        return [int(k) if not isinstance(k, float) or k.is_integer() else int("x") for k in keys]
    except ValueError:
        return [float(k) for k in keys]


def smallest_gap_tops(edges):
    """Upper edges when every bucket is taken as wide as the smallest gap between edges."""
    step = np.diff(edges).min() if len(edges) > 1 else 0
    return [e + step for e in edges]


def column_tops(edges, column):
    """Upper edges of the column's own buckets: one width each, the stretched
    [min, lower cut) and [last split, max] where the tails were cut."""
    width = column.bin_width
    tops = [e + width for e in edges]
    if column.is_tails_discarded:
        low = min(column.tail_thresholds.values())
        first = int(np.arange(low, low + width, width, dtype=int)[0]) if isinstance(width, int) else low
        tops = [first if e < first else t for e, t in zip(edges, tops)]
    tops[-1] = max(tops[-1], column.max)
    return tops


def numeric_range_check(c, payload, result):
    """The straightforward loop: one aligned OR per merged range, then the negation."""
    edges = stored_edges(c)
    column = getattr(c, "_column", None)
    tops = column_tops(edges, column) if column is not None and edges else smallest_gap_tops(edges)
    ranges = [Range(bounds=(e, t), count=n) for e, t, n in zip(edges, tops, c.content["ranges"].values())]
    for r in merge_ranges(ranges, discard=True):
        lower, upper = get_limits_with_buffer(r.min, r.max)
        result[c.id] = result[c.id] | within(payload[c.columns[0]], lower, upper)
    result[c.id] = ~result[c.id]


def _as_number(value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        return np.nan
    return float(value)


def _key_number(key):
    try:
        return float(key)
    except ValueError:
        return None


def categorical_numeric_range_check(c, payload, result):
    """The straightforward loop: text conversion and one aligned OR per category;
    a number that no key's text names is of the category of the key of equal value."""
    source = payload[c.columns[0]]
    texts = source.astype(str)
    named = texts.isin(list(c.content["ranges"]))
    numbers = source.map(_as_number).astype(float)
    for key, ranges in c.content["ranges"].items():
        conditions = texts == key
        if _key_number(key) is not None:
            conditions = conditions | (~named & (numbers == _key_number(key)))
        for r in ranges:
            lower, upper = get_limits_with_buffer(r["min"], r["max"])
            conditions = conditions & ~within(payload[c.columns[1]], lower, upper)
        result[c.id] = result[c.id] | conditions
