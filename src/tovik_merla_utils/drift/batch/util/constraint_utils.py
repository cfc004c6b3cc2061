"""Helper functions shared by the batch constraints and learners."""
import datetime
import json
import math
import uuid

import numpy as np
import pandas as pd

from service.core.constraints.sebrin import value_kind
from tovik_merla_utils.drift.batch.util.constants import ConstraintKind

#: Namespace of the deterministic constraint ids.
_CONSTRAINT_ID_NAMESPACE = uuid.UUID("6f1c2b1e-7d0a-4a53-9a53-2f1d3e0b8c41")

#: Share of a range's width added on each side by ``get_limits_with_buffer``.
LIMIT_BUFFER_FRACTION = 0.05

#: Buckets allowed for a range constraint at a modifier of 1. The bucket count
#: of the summary table grows with the cube root of the row count: about 300
#: for a million uniformly spread values and about 500 for normally spread
#: ones once their 1 % tails are cut, so 1000 keeps ordinary columns learnable.
DEFAULT_MAX_BINS = 1000
#: Fewest buckets ``get_max_bins_for_column`` ever returns.
MIN_MAX_BINS = 10


def get_primitive_value(value):
    """Return ``value`` as a plain interpreter number of equal value.

    NumPy scalars become the matching int, float or bool; plain numbers come
    back unchanged, so a document read back and written again stays the same.
    """
    if isinstance(value, np.generic):
        return value.item()
    return value


def get_tail_thresholds(tail_discard_threshold=0.01):
    """Names of the lower and upper tail statistics for a tail share.

    The names are percentiles that Spark's ``DataFrame.summary`` accepts, e.g.
    ``["1%", "99%"]`` for 0.01 and ``["0.5%", "99.5%"]`` for 0.005.
    """
    share = float(tail_discard_threshold) * 100.0
    lower = round(share, 10)
    upper = round(100.0 - share, 10)
    return ["{:g}%".format(lower), "{:g}%".format(upper)]


def get_limits_with_buffer(min_value, max_value):
    """Widen a range by ``LIMIT_BUFFER_FRACTION`` of its width on each side.

    Returns ``(lower, upper)``; a point range (min equal to max) stays a point.
    """
    buffer = abs(max_value - min_value) * LIMIT_BUFFER_FRACTION
    return min_value - buffer, max_value + buffer


def _temporal(value):
    """``value`` as a date, time or timestamp object, or None when it is none
    of them (a missing timestamp, NaT, included)."""
    if isinstance(value, np.datetime64):
        value = pd.Timestamp(value)
    if isinstance(value, (datetime.date, datetime.time)) and value is not pd.NaT:
        return value
    return None


def get_processed_key(value):
    """Key of a category value: the text pandas gives for it (``astype(str)``),
    except that dates, times and timestamps have their ISO 8601 text.

    3 gives "3", 3.0 gives "3.0", a text stays itself, the date 2001-01-01
    gives "2001-01-01" and midnight of that day as a timestamp
    "2001-01-01T00:00:00".
    """
    temporal = _temporal(value)
    if temporal is not None:
        return temporal.isoformat()
    return str(value)


def _key_texts(value):
    """Every text under which ``value`` matches a stored category key, its own key first.

    A date, time or timestamp also matches the key that earlier documents
    stored for it (``str``: "2001-01-01 00:00:00"). A timestamp with a zone
    also matches the keys of its wall-clock time in UTC, under which the
    learner keys such a column, and in its own zone, as earlier documents may
    hold them. A timestamp
    at midnight also matches the key of its date, since pandas holds dates as
    such timestamps, and a date the keys of its midnight.
    """
    temporal = _temporal(value)
    if temporal is None:
        return (str(value),)
    texts = [temporal.isoformat(), str(temporal)]
    if type(temporal) is datetime.date:
        midnight = datetime.datetime.combine(temporal, datetime.time())
        texts += [midnight.isoformat(), str(midnight)]
    if isinstance(temporal, datetime.datetime):
        walls = [temporal]
        if temporal.tzinfo is not None:
            walls = [temporal.astimezone(datetime.timezone.utc).replace(tzinfo=None), temporal.replace(tzinfo=None)]
        for wall in walls:
            texts += [wall.isoformat(), str(wall)]
            if wall.tzinfo is None and wall.time() == datetime.time() and getattr(wall, "nanosecond", 0) == 0:
                texts.append(wall.date().isoformat())
    return tuple(dict.fromkeys(texts))


def get_payload_key_texts(values):
    """The texts under which the payload values ``values`` (a pandas Series)
    match stored category keys: a list of object arrays as long as ``values``.

    The first array holds each value's key (``get_processed_key``); further
    arrays, present only for dates, times and timestamps, hold the other texts
    that the value matches (``_key_texts``), repeating the first text where a
    value has fewer. A value matches a key when any array holds that key at
    its row.
    """
    kind = value_kind(values.dtype, categories=True)
    temporal = kind == "time"
    if kind == "text":
        # A column of dates or times (in object storage) holds one at its first
        # present value; a text column is not scanned twice.
        cells = values.to_numpy()
        for head in (cells[:64], cells):
            present = np.flatnonzero(~pd.isna(head))
            if present.size:
                temporal = _temporal(head[present[0]]) is not None
                break
    if not temporal:
        return [values.astype(str).to_numpy(dtype=object)]
    codes, uniques = pd.factorize(values, use_na_sentinel=False)
    per_value = [_key_texts(value) for value in uniques]
    width = max((len(texts) for texts in per_value), default=1)
    arrays = []
    for i in range(width):
        column = np.empty(len(per_value), dtype=object)
        column[:] = [texts[i] if i < len(texts) else texts[0] for texts in per_value]
        arrays.append(column[codes] if len(per_value) else np.empty(0, dtype=object))
    return arrays


def matches_category_keys(values, keys):
    """Whether each payload value of the Series ``values`` matches one of the
    category ``keys`` (a set of texts), as a boolean array."""
    matched = np.zeros(len(values), dtype=bool)
    for texts in get_payload_key_texts(values):
        matched |= pd.Series(texts, dtype=object).isin(keys).to_numpy()
    return matched


def get_constraint_id(constraint_name, columns):
    """Deterministic id of a constraint from its name and columns.

    A UUID (version 5) of the name's value and the column list, as text: the
    same constraint gets the same id on every run, and constraints that differ
    in name or columns (including their order) get different ids.
    """
    name = getattr(constraint_name, "value", constraint_name)
    key = json.dumps([name, list(columns)], ensure_ascii=False)
    return str(uuid.uuid5(_CONSTRAINT_ID_NAMESPACE, key))


def check_user_override(column_names, constraint_kind, user_overrides):
    """Whether the user lets the distribution and the range constraint be learned.

    ``user_overrides`` is a list of dictionaries::

        {"constraint_kind": "single_column" | "two_column",
         "columns": ["a"] or ["source", "target"],
         "learn_distribution_constraint": bool,   # optional, default True
         "learn_range_constraint": bool}          # optional, default True

    An override applies when its kind equals ``constraint_kind`` and its
    columns equal ``column_names`` (in order). The last matching override wins.
    Returns the pair ``(learn_distribution_constraint, learn_range_constraint)``,
    ``(True, True)`` when no override applies.
    """
    kind = getattr(constraint_kind, "value", constraint_kind)
    learn_distribution, learn_range = True, True
    for override in user_overrides or []:
        if getattr(override.get("constraint_kind"), "value", override.get("constraint_kind")) != kind:
            continue
        if list(override.get("columns") or []) != list(column_names):
            continue
        learn_distribution = bool(override.get("learn_distribution_constraint", True))
        learn_range = bool(override.get("learn_range_constraint", True))
    return learn_distribution, learn_range


def get_max_bins_for_column(name, approx_count, max_ranges_modifier):
    """Largest number of buckets of a column's range constraint, as an int.

    ``max_ranges_modifier`` scales ``DEFAULT_MAX_BINS``: a number for every
    column, or a dictionary from column name to a number, where columns missing
    from it get the modifier 1. The result is ``ceil(DEFAULT_MAX_BINS *
    modifier)``, never fewer than ``MIN_MAX_BINS``. ``approx_count`` (column
    name to approximate distinct count) is accepted for the callers' sake; the
    bucket count of the summary table already reflects the data's spread.
    """
    if isinstance(max_ranges_modifier, dict):
        modifier = max_ranges_modifier.get(name, 1.0)
    else:
        modifier = max_ranges_modifier
    return max(MIN_MAX_BINS, int(math.ceil(DEFAULT_MAX_BINS * float(modifier))))


__all__ = [
    "ConstraintKind",
    "check_user_override",
    "get_constraint_id",
    "get_limits_with_buffer",
    "get_max_bins_for_column",
    "get_payload_key_texts",
    "get_primitive_value",
    "get_processed_key",
    "get_tail_thresholds",
    "matches_category_keys",
]
