"""Helper functions shared by the batch constraints and learners."""
import datetime
import decimal
import importlib.machinery
import json
import math
import numbers
import re
import sys
import uuid
import zoneinfo

import numpy as np
import pandas as pd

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
    width = max_value - min_value
    if isinstance(width, float) and math.isinf(width) and math.isfinite(min_value) and math.isfinite(max_value):
        # a span past the largest double (-1e308 and 1e308): the share of each bound
        buffer = abs(max_value * LIMIT_BUFFER_FRACTION - min_value * LIMIT_BUFFER_FRACTION)
    else:
        buffer = abs(width) * LIMIT_BUFFER_FRACTION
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


def _naive_walls_in_utc(wall, zone):
    """The UTC wall times of the naive timestamp ``wall`` read as a wall time
    in ``zone`` (an IANA name): one, or two where the zone's clocks pass that
    wall time twice or skip it."""
    if getattr(wall, "nanosecond", 0):
        return ()
    try:
        tz = zoneinfo.ZoneInfo(zone)
    except (ValueError, zoneinfo.ZoneInfoNotFoundError):
        return ()
    plain = datetime.datetime(wall.year, wall.month, wall.day, wall.hour, wall.minute, wall.second, wall.microsecond)
    walls = []
    for fold in (0, 1):
        try:
            walls.append(plain.replace(tzinfo=tz, fold=fold).astimezone(datetime.timezone.utc).replace(tzinfo=None))
        except (OverflowError, ValueError):  # past the ends of the calendar
            pass
    return tuple(dict.fromkeys(walls))


def _key_texts(value, naive_zone=None):
    """Every text under which ``value`` matches a stored category key, its own key first.

    A date, time or timestamp also matches the key that earlier documents
    stored for it (``str``: "2001-01-01 00:00:00"). A timestamp with a zone
    also matches the keys of its wall-clock time in UTC, under which the
    learner keys such a column, and in its own zone, as earlier documents may
    hold them. A timestamp without a zone matches as a UTC wall time and,
    given ``naive_zone``, also as a wall time in that zone (the zone in which
    the learning session read wall times). A timestamp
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
        if temporal.tzinfo is None and naive_zone:
            for wall in _naive_walls_in_utc(temporal, naive_zone):
                texts += [wall.isoformat(), str(wall)]
    return tuple(dict.fromkeys(texts))


def _shadowing(module, error):
    """Where importing ``module`` failed with ``error`` (a ModuleNotFoundError)
    because the top-level module that the missing name starts with is another
    file than a package of that name further down sys.path which holds it (a
    user's own ``service.py`` ahead of the package ``service``): the text that
    names both, as the compiled modules' imports give it. None otherwise, or
    when looking fails."""
    top, dot, rest = (getattr(error, "name", None) or "").partition(".")
    file = getattr(sys.modules.get(top), "__file__", None)
    if not (top and dot and isinstance(file, str)):
        return None
    below = top + "." + rest.partition(".")[0]
    find = importlib.machinery.PathFinder.find_spec
    try:
        for entry in list(sys.path):
            if not isinstance(entry, str):
                continue
            spec = find(top, [entry])
            if (spec is None or not isinstance(spec.origin, str) or spec.submodule_search_locations is None
                    or spec.origin == file or find(below, spec.submodule_search_locations) is None):
                continue
            folder = list(spec.submodule_search_locations)[0]
            return (f"the module '{top}' at {file} shadows the package '{top}' at {folder}, so '{module}' cannot "
                    f"be imported ({error}): rename that module, or take its folder off sys.path")
    except Exception:
        return None
    return None


def _value_kind(dtype):
    """The kind of values a column of ``dtype`` holds, a category's by its
    categories: the one rule, ``service.core.constraints.sebrin.value_kind``,
    imported here at its first use, so that the batch side loads without the
    service side."""
    module = "service.core.constraints.sebrin"
    try:
        from service.core.constraints.sebrin import value_kind
    except ModuleNotFoundError as error:
        text = _shadowing(module, error)
        if text is None:
            raise
        raise ImportError(text, name=module) from error
    return value_kind(dtype, categories=True)


def get_payload_key_texts(values, naive_zone=None):
    """The texts under which the payload values ``values`` (a pandas Series)
    match stored category keys: a list of object arrays as long as ``values``.

    The first array holds each value's key (``get_processed_key``); further
    arrays, present only for dates, times and timestamps, hold the other texts
    that the value matches (``_key_texts``, with ``naive_zone``), repeating
    the first text where a value has fewer. A value matches a key when any
    array holds that key at its row.
    """
    kind = _value_kind(values.dtype)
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
    per_value = [_key_texts(value, naive_zone) for value in uniques]
    width = max((len(texts) for texts in per_value), default=1)
    arrays = []
    for i in range(width):
        column = np.empty(len(per_value), dtype=object)
        column[:] = [texts[i] if i < len(texts) else texts[0] for texts in per_value]
        arrays.append(column[codes] if len(per_value) else np.empty(0, dtype=object))
    return arrays


#: A stored key that reads as a number: the texts Python, NumPy and Spark
#: give numbers ("12", "12.0", "-0.5", "1e+20", "12.00", "inf").
_NUMBER_TEXT = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|[+-]?inf")


def _key_numbers(key):
    """The numbers a stored key text stands for: its exact decimal value, the
    double it reads as and, where it is the shortest text of a float32, that
    float32's value ("2.41" of a float32 column is 2.4100000858306885)."""
    if not isinstance(key, str) or not _NUMBER_TEXT.fullmatch(key):
        return ()
    double = float(key)
    found = [double]
    if math.isfinite(double):
        exact = decimal.Decimal(key)
        found.append(exact)
        with np.errstate(over="ignore"):
            single = np.float32(double)
        if np.isfinite(single) and decimal.Decimal(str(single)) == exact:
            found.append(float(single))
    return found


def _number_index(keys):
    """{number: position of the first key in ``keys`` that stands for it}.

    Python's numbers are equal (and hash alike) across types by value, so an
    int, a float, a Decimal and a Fraction of one value find one entry."""
    index = {}
    for position, key in enumerate(keys):
        for number in _key_numbers(key):
            index.setdefault(number, position)
    return index


def _payload_number(value):
    """``value`` as a plain number to look up by value, or None when it is no
    number (booleans are categories of their own, as their keys are)."""
    if isinstance(value, np.generic):
        if not isinstance(value, np.number):
            return None
        value = value.item()
    if isinstance(value, bool) or not isinstance(value, numbers.Number):
        return None
    return value


def _number_positions(cells, index):
    """Position of the key each of ``cells`` (Python objects) equals by value, or -1."""
    out = np.full(len(cells), -1, dtype=np.int64)
    if not len(cells):
        return out
    # Booleans are no numbers, but a hash table takes True for 1: they go first.
    plain = np.fromiter((not isinstance(cell, (bool, np.bool_)) for cell in cells), dtype=bool, count=len(cells))
    rows = np.flatnonzero(plain)
    try:
        codes, uniques = pd.factorize(cells[rows])
    except TypeError:  # unhashable cells: one at a time
        codes, uniques = np.arange(rows.size), cells[rows]
    found = np.full(len(uniques), -1, dtype=np.int64)
    for u, cell in enumerate(uniques):
        number = _payload_number(cell)
        if number is None:
            continue
        try:
            found[u] = index.get(number, -1)
        except TypeError:  # unhashable (a signalling NaN): equal to no key
            continue
    hit = codes >= 0
    out[rows[hit]] = found[codes[hit]]
    return out


def _array_number_positions(array, index):
    """``_number_positions`` of a NumPy integer or real array, by array operations
    where doubles hold the values exactly."""
    doubles = {}
    for number, position in index.items():
        try:
            double = float(number)
        except (OverflowError, TypeError, ValueError):
            continue
        if double == number:  # a double of that value (not a decimal between doubles)
            doubles[double] = min(position, doubles.get(double, position))
    out = np.full(array.size, -1, dtype=np.int64)
    if array.dtype.kind in "iu":
        exact = np.abs(array.astype(np.float64)) < 2.0 ** 53
        slow = np.flatnonzero(~exact)
        if slow.size:
            out[slow] = _number_positions(array[slow].astype(object), index)
    else:
        exact = np.ones(array.size, dtype=bool)
    if doubles:
        known = np.array(sorted(doubles), dtype=np.float64)
        at = np.array([doubles[d] for d in known.tolist()], dtype=np.int64)
        x = array.astype(np.float64)
        i = np.minimum(np.searchsorted(known, x), known.size - 1)
        hit = exact & (known[i] == x)
        out[hit] = at[i[hit]]
    return out


def category_key_positions(values, keys, naive_zone=None):
    """For each payload value of the Series ``values``, the position in
    ``keys`` (stored category key texts) of the key it matches, or -1.

    A value matches the key of its text (``get_payload_key_texts``, dates and
    timestamps under each of their texts). A number also matches a key that
    stands for a number of equal value, whatever types hold either: 12,
    12.0, ``np.int8(12)``, ``Decimal("12.00")`` and ``<NA>``-capable or Arrow
    integers all match "12" and "12.0", and a float32 matches the shortest
    text of its value ("2.41") as well as the text of its value widened to a
    double, which earlier documents hold.
    """
    keys = list(keys)
    n = len(values)
    if not keys or not n:
        return np.full(n, -1, dtype=np.int64)
    if values.dtype != object and getattr(values.dtype, "kind", None) != "M":
        # One answer per distinct value.
        try:
            codes, uniques = pd.factorize(values, use_na_sentinel=False)
        except TypeError:
            codes = None
        if codes is not None:
            uniques = pd.Series(uniques.array if isinstance(uniques, pd.Index) else uniques)
            return _positions(uniques, keys, naive_zone)[codes]
    return _positions(values, keys, naive_zone)


def _positions(values, keys, naive_zone):
    """``category_key_positions`` row by row: by text first, then numbers by value."""
    slots = {}
    for position, key in enumerate(keys):
        try:
            slots.setdefault(key, position)
        except TypeError:
            continue
    stored = pd.Index(list(slots), dtype=object)
    at = np.fromiter(slots.values(), dtype=np.int64, count=len(slots))
    positions = np.full(len(values), -1, dtype=np.int64)
    for texts in get_payload_key_texts(values, naive_zone):
        found = stored.get_indexer(pd.Index(texts, dtype=object))
        fill = (positions < 0) & (found >= 0)
        positions[fill] = at[found[fill]]
    rest = np.flatnonzero(positions < 0)
    if rest.size and values.dtype != bool:
        index = _number_index(keys)
        if index:
            dtype = values.dtype
            if isinstance(dtype, np.dtype) and dtype.kind in "iuf":
                positions[rest] = _array_number_positions(values.to_numpy()[rest], index)
            else:
                cells = values.iloc[rest].astype(object).to_numpy()
                if pd.api.types.infer_dtype(cells, skipna=True) not in ("string", "bytes", "boolean", "empty"):
                    positions[rest] = _number_positions(cells, index)
    return positions


def matches_category_keys(values, keys, naive_zone=None):
    """Whether each payload value of the Series ``values`` matches one of the
    category ``keys`` (texts), as a boolean array (``category_key_positions``)."""
    return category_key_positions(values, list(keys), naive_zone) >= 0


#: Session zones in which a wall time is the UTC wall time.
_UTC_ZONES = {"UTC", "ETC/UTC", "GMT", "ETC/GMT", "UCT", "ETC/UCT", "ZULU", "ETC/ZULU", "UNIVERSAL",
              "ETC/UNIVERSAL", "Z", "+00:00", "GMT0", "ETC/GMT0", "ETC/GMT+0", "ETC/GMT-0"}


def float32_key(key):
    """The key of a float32 category: the shortest text that reads back as the
    same float32 ("2.41"), whether ``key`` holds that text or the text of the
    value widened to a double ("2.4100000858306885"). Other keys stay as
    they are."""
    if not isinstance(key, str) or not _NUMBER_TEXT.fullmatch(key):
        return key
    with np.errstate(over="ignore"):
        single = np.float32(float(key))
    if not np.isfinite(single) and math.isfinite(float(key)):
        return key
    return str(single)


def _float32_born(keys):
    """Whether every key is the text of a double that a float32 holds exactly,
    some of them fractions: the categories of a float32 column that reached Spark as doubles (as
    ``createDataFrame`` without Arrow makes them)."""
    fractions = False
    for key in keys:
        if not isinstance(key, str) or not _NUMBER_TEXT.fullmatch(key):
            return False
        double = float(key)
        with np.errstate(over="ignore"):
            if not math.isfinite(double) or float(np.float32(double)) != double:
                return False
        fractions = fractions or not double.is_integer()
    # Whole numbers alone say nothing of a float32 (and keep a double's text).
    return fractions


def _float32_keys(column_type, keys):
    return column_type == "float" or (column_type == "double" and _float32_born(keys))


def settle_category_keys(constraints, column_types, session_zone):
    """Settle the category keys that a Spark learner wrote, the same way for every driver.

    ``constraints`` are the learned constraints, ``column_types`` maps a
    column to its Spark type text and ``session_zone`` is the session's time
    zone. Categories of a float column (float32), and of a double column
    whose every category a float32 holds exactly (a float32 column widened on
    its way into Spark), are keyed by the shortest text of their float32
    value (``float32_key``). A constraint over a categorical
    timestamp with a zone records, when the session's zone is not UTC, that
    zone as "naive_time_zone": the zone whose wall times the training data's
    timestamps without a zone stood for (Spark reads them so through Arrow
    and from files), under which the check also reads a payload's.
    """
    zoned = session_zone and str(session_zone).upper() not in _UTC_ZONES
    for constraint in constraints:
        content = getattr(constraint, "content", None)
        if not isinstance(content, dict):
            continue
        if "frequency_distribution" in content:
            categorical = list(constraint.columns[:1])
            if _float32_keys(column_types.get(categorical[0]), list(content["frequency_distribution"])):
                settled = {}
                for key, count in content["frequency_distribution"].items():
                    key = float32_key(key)
                    settled[key] = settled.get(key, 0) + count
                content["frequency_distribution"] = settled
        elif "ranges" in content and "source_column" in content:
            categorical = [content["source_column"]]
            if _float32_keys(column_types.get(categorical[0]), list(content["ranges"])):
                content["ranges"] = {float32_key(key): ranges for key, ranges in content["ranges"].items()}
        elif "rare_combinations" in content:
            categorical = [content.get("source_column"), content.get("target_column")]
        else:
            continue
        if zoned and any(column_types.get(name) == "timestamp" for name in categorical):
            content["naive_time_zone"] = str(session_zone)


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
    "category_key_positions",
    "check_user_override",
    "get_constraint_id",
    "get_limits_with_buffer",
    "get_max_bins_for_column",
    "get_payload_key_texts",
    "get_primitive_value",
    "get_processed_key",
    "get_tail_thresholds",
    "matches_category_keys",
    "settle_category_keys",
]
