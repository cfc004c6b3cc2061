"""Learning the service-side data constraints of a training frame.

``DataConstraintMgr().learn_constraints(frame, features, categoricals, ...)``
types each feature column, learns

* a numeric distribution constraint per numeric column,
* a categorical distribution constraint per categorical column,
* with two-column learning on, a categorical-numeric distribution constraint
  per (categorical, numeric) pair and a rare-combinations constraint per pair
  of categorical columns (the earlier column in ``features`` as the source),

and returns a ``DataConstraintSet`` of those that learned something. The set
is true when it holds a constraint; ``to_json`` gives its JSON-ready document
and ``check_violations`` checks a scoring payload with every constraint.

Dates, times and timestamps are learned and checked as their ISO 8601 text
("2012-01-01", "2012-01-01T08:30:00"), periods as their text ("2012-01"),
durations as seconds and decimals as floats, in training and payload columns
alike; the other values of an object column of mixed types become the text
``json.dumps`` writes for them as keys. A document holds only what strict
JSON holds (``json.dumps(..., allow_nan=False)``), and reads back to the
same checks. Missing values (None, NaN, NaT, decimal NaNs) are left out of
the statistics, and a payload row missing a value of a constraint's columns
is not checked by that constraint.

Columns of pandas' nullable and Arrow dtypes, and categories over them, are
learned by their values: a categorical one as the Python values it holds, a
numeric one as floats (Arrow decimals too), so that a document never holds a
NumPy scalar; Arrow times, durations and bytes as the same values in an object
column.

A column of dates, timestamps or periods is learned only when it is declared
categorical (time moves on: a later value would violate what the training
data held); a column no constraint compares (complex numbers, intervals) is
not learned either. A skipped column says why in its ``skip_learning_reason``,
which the document's column entry holds and the module logger writes.
"""
import datetime
import decimal
import logging
import math
import time
import uuid
from collections.abc import Mapping

import numpy as np
import pandas as pd

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.lumbra import CatCatDistributionConstraint
from service.core.constraints import pallix, tollan, util
from service.core.constraints.pallix import CategoricalNumericDistributionConstraint, category_samples
from service.core.constraints.sebrin import value_kind
from service.core.constraints.tollan import NumericDistributionConstraint
from service.core.constraints.ulvane import CategoricalDistributionConstraint
from service.core.constraints.util import describe_samples, json_key

#: Version of the constraint-set document.
VERSION = "0.01_service"
#: Most values (of numeric columns and of their categories) whose
#: distributions are described in one call, together.
DESCRIBED_TOGETHER = 1 << 20

#: Constraint class per ``ConstraintName`` value, for reading documents back.
CONSTRAINT_CLASSES = {
    ConstraintName.TOLLAN.value: NumericDistributionConstraint,
    ConstraintName.ULVANE.value: CategoricalDistributionConstraint,
    ConstraintName.CAT_NUM_DISTRIBUTION_CONSTRAINT.value: CategoricalNumericDistributionConstraint,
    ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT.value: CatCatDistributionConstraint,
}


#: Why a column of dates, timestamps or periods is learned only when declared categorical.
TEMPORAL_REASON = ("Columns of dates, timestamps or periods are learned only when declared categorical: time "
                   "moves on, and every later value would violate what the training data held.")
#: Why a column of another dtype than these is not learned ({} is the dtype).
UNSUPPORTED_REASON = ("Columns of dtype {} are not learned: constraints compare numbers, texts, booleans, dates, "
                      "times and timestamps.")
#: Why a categorical column of many distinct values is not learned.
UNIQUE_REASON = ("The number of unique values[{}] is too high for total count [{}]. Try to reduce the number of "
                 "unique values in the column or increase the categorical_unique_threshold [{}].")

logger = logging.getLogger(__name__)

#: Object columns that ``infer_dtype`` finds to hold only these are kept as they are.
_PLAIN_KINDS = frozenset(("string", "empty", "integer", "floating", "mixed-integer-float", "boolean"))
_NUMBERS = (int, float, decimal.Decimal, np.integer, np.floating)


def _iso_text(series):
    """An object Series of the ISO 8601 text of each value; missing values stay None."""
    codes, uniques = pd.factorize(series)
    texts = [value.isoformat() for value in uniques] + [None]
    return pd.Series([texts[code] for code in codes], index=series.index, name=series.name, dtype=object)


def _as_float(value):
    """A number as a float; a decimal NaN (quiet or signalling) as NaN."""
    if isinstance(value, decimal.Decimal) and value.is_nan():
        return math.nan
    return float(value)


def _missing(value):
    return value is None or value is pd.NaT or value is pd.NA or (isinstance(value, float) and value != value) or (
        isinstance(value, decimal.Decimal) and value.is_nan())


def _text(value):
    """A value of a column of mixed types as text: dates and times in ISO 8601, other values as
    ``json.dumps`` writes them as object keys (what the categorical check matches them with)."""
    if isinstance(value, str):
        return value
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    return json_key(value)


def _mapped(series, convert, dtype=object):
    values = [None if _missing(value) else convert(value) for value in series.to_numpy(dtype=object)]
    if dtype is float:
        values = [math.nan if value is None else value for value in values]
    return pd.Series(values, index=series.index, name=series.name, dtype=dtype)


def _plain_objects(series):
    """(column, temporal) of an object column (see ``plain_column``)."""
    kind = pd.api.types.infer_dtype(series, skipna=True)
    if kind in _PLAIN_KINDS:
        return series, False
    if kind in ("date", "datetime", "datetime64"):
        return _mapped(series, lambda value: value.isoformat()), True
    if kind == "time":
        return _mapped(series, lambda value: value.isoformat()), False
    if kind == "period":
        return _mapped(series, str), True
    if kind in ("timedelta", "timedelta64"):
        return pd.to_timedelta(series).dt.total_seconds().rename(series.name), False
    present = [value for value in series.to_numpy(dtype=object) if not _missing(value)]
    if all(isinstance(value, _NUMBERS) and not isinstance(value, (bool, np.bool_)) for value in present):
        return _mapped(series, _as_float, float), False
    temporal = any(isinstance(value, (datetime.date, pd.Period)) for value in present)
    return _mapped(series, _text), temporal


def _python_value(value):
    """A NumPy scalar as the Python value it holds (dates and durations stay as they are)."""
    if isinstance(value, np.generic) and not isinstance(value, (np.datetime64, np.timedelta64)):
        return value.item()
    return value


def _boxed(series):
    """An object Series of the values of ``series`` as Python values (a nullable
    or Arrow column gives NumPy scalars); missing values become None."""
    codes, uniques = pd.factorize(series)
    values = np.empty(len(uniques) + 1, dtype=object)
    values[:-1] = [_python_value(value) for value in uniques]
    return pd.Series(values[codes], index=series.index, name=series.name, dtype=object)


def _floats(series):
    """A column of numbers as a float64 Series (NaN for missing values)."""
    return pd.Series(series.to_numpy(dtype=float, na_value=np.nan), index=series.index, name=series.name)


def _learned(series, categorical):
    """A plain column as learning keeps it: a categorical column of a dtype other
    than NumPy's as Python values, a numeric one as float64 (NaN for missing
    values), so that documents hold plain JSON values; NumPy columns as they are."""
    dtype = series.dtype
    if isinstance(dtype, np.dtype):
        return series
    if value_kind(dtype) == "category":
        return series if isinstance(dtype.categories.dtype, np.dtype) else _boxed(series)
    return _boxed(series) if categorical else _floats(series)


def _dense(series):
    """A sparse column as a dense one. A missing fill value its subtype cannot hold (``<NA>`` in a
    float64 sparse column, which a sparse ``Int64`` column becomes) gives the nullable column of its values."""
    fill = series.dtype.fill_value
    if not (fill is pd.NA or fill is pd.NaT or fill is None):
        return series.sparse.to_dense()
    values = np.asarray(series.array, dtype=object)
    return pd.Series(pd.array([None if _missing(value) else value for value in values]), index=series.index,
                     name=series.name)


def _plain(series):
    """(column as the constraints learn and check it, whether it holds dates, timestamps or periods)."""
    dtype = series.dtype
    if isinstance(dtype, pd.SparseDtype):
        return _plain(_dense(series))
    kind = value_kind(dtype)
    if isinstance(dtype, pd.ArrowDtype) and not pd.api.types.is_datetime64_any_dtype(dtype):
        import pyarrow as pa  # an Arrow column is only ever met with pyarrow loaded

        if kind == "real" and pa.types.is_decimal(dtype.pyarrow_dtype):  # decimals as floats
            return _floats(series), False
        if kind not in ("integer", "real", "boolean", "text"):
            # times, durations, bytes, nested values: as the same values in an object column
            return _plain_objects(pd.Series(series.to_numpy(dtype=object, na_value=None), index=series.index,
                                            name=series.name, dtype=object))
    if kind == "category":
        categories = pd.Series(dtype.categories)
        plain, temporal = _plain(categories)
        if plain is categories:
            return series, False
        return _plain(series.astype(object))[0], temporal
    if isinstance(dtype, pd.PeriodDtype):
        return _mapped(series, str), True
    if kind == "time":
        return _iso_text(series), True
    if pd.api.types.is_timedelta64_dtype(dtype):
        return series.dt.total_seconds(), False
    if kind == "text":
        # object columns may hold values of any type; texts held as str or string stay as they are
        return _plain_objects(series)
    return series, False


def plain_column(series):
    """``series`` as the constraints learn and check it: dates, times and
    timestamps as ISO 8601 text, periods as their text, durations as seconds,
    decimals as floats, other values of a column of mixed types as text;
    other columns unchanged."""
    return _plain(series)[0]


def unsupported(series):
    """Whether no constraint compares the values of a column (complex numbers,
    intervals...), once ``plain_column`` made it plain."""
    return value_kind(series.dtype, categories=True) not in ("integer", "real", "boolean", "text")


def plain_frame(frame, columns):
    """``frame`` with ``plain_column`` applied to ``columns``: the frame itself
    when none changes, else a shallow copy with the changed columns replaced."""
    changed = {}
    for name in dict.fromkeys(columns):
        if name in frame.columns:
            series = frame[name]
            if isinstance(series, pd.Series):
                plain = plain_column(series)
                if plain is not series:
                    changed[name] = plain
    if not changed:
        return frame
    frame = frame.copy(deep=False)
    for name, plain in changed.items():
        frame[name] = plain
    return frame


def strict_json(value):
    """``value`` (a JSON-ready document) as strict JSON holds it: a NaN or an
    infinity as a value becomes None, and as an object key the text
    ``json.dumps`` writes for it ("NaN", "Infinity", "-Infinity")."""
    if isinstance(value, dict):
        return {json_key(key) if isinstance(key, float) and not math.isfinite(key) else key: strict_json(item)
                for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [strict_json(item) for item in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _frame(value, argument):
    """``value`` when it is a pandas DataFrame; anything else is refused with a ``TypeError`` naming ``argument``."""
    if not isinstance(value, pd.DataFrame):
        raise TypeError("{} must be a pandas DataFrame, not {}.".format(argument, _type_name(value)))
    return value


def _names(value, argument):
    """The column names of ``value`` as a list, read once (a generator too). A text is one name, not a list of
    its letters, and is refused as anything but an iterable is, with a ``TypeError`` naming ``argument``."""
    if isinstance(value, (str, bytes)):
        raise TypeError("{} must be a list of column names, not {} (write [{!r}] for one column).".format(
            argument, _type_name(value), value))
    if isinstance(value, (Mapping, pd.DataFrame)) or not _iterable(value):
        raise TypeError("{} must be a list of column names, not {}.".format(argument, _type_name(value)))
    return list(value)


def _overrides(value):
    """``user_overrides`` as a list of dictionaries whose "columns" are lists of names (see ``learns_distribution``)."""
    if value is None:
        return []
    if isinstance(value, (str, bytes, Mapping)) or not _iterable(value):
        raise TypeError("user_overrides must be a list of dictionaries, not {}{}.".format(
            _type_name(value), " (write [...] around one)" if isinstance(value, Mapping) else ""))
    overrides = list(value)
    for override in overrides:
        if not isinstance(override, Mapping):
            raise TypeError("user_overrides must be a list of dictionaries, not a list holding {}.".format(
                _type_name(override)))
        if override.get("columns") is not None:
            _names(override["columns"], "user_overrides' \"columns\"")
    return overrides


def _type_name(value):
    cls = type(value)
    return cls.__qualname__ if cls.__module__ == "builtins" else "{}.{}".format(cls.__module__, cls.__qualname__)


def _iterable(value):
    try:
        iter(value)
    except TypeError:
        return False
    return True


def learns_distribution(columns, kind, user_overrides):
    """Whether the user lets a distribution constraint be learned on ``columns``.

    ``user_overrides`` is a list of dictionaries::

        {"constraint_kind": "single_column" | "two_column",
         "columns": ["a"] or ["source", "target"],
         "learn_distribution_constraint": bool}   # optional, default True

    An override applies when its kind and its columns (in order) match; the
    last matching one wins. Without one the constraint is learned.
    """
    learn = True
    for override in user_overrides or []:
        override_kind = override.get("constraint_kind")
        if getattr(override_kind, "value", override_kind) != kind.value:
            continue
        if list(override.get("columns") or []) != list(columns):
            continue
        learn = bool(override.get("learn_distribution_constraint", True))
    return learn


class DataConstraintSet:
    """Learned service constraints with the statistics of their columns."""

    def __init__(self):
        self.id = str(uuid.uuid4())
        self.version = VERSION
        self.columns = []
        self.constraints = []
        self.user_inputs = {}

    def __len__(self):
        return len(self.constraints)

    def __bool__(self):
        return bool(self.constraints)

    def __iter__(self):
        return iter(self.constraints)

    def add_constraint(self, constraint):
        self.constraints.append(constraint)

    def to_json(self):
        return strict_json({
            "id": self.id,
            "version": self.version,
            "columns": [column.to_json() for column in self.columns],
            "constraints": [constraint.to_json() for constraint in self.constraints],
            "user_inputs": self.user_inputs,
        })

    def from_json(self, document):
        """Fill the set from a document ``to_json`` wrote; returns self.

        Column statistics are not read back: checking needs only the
        constraints. A constraint of an unknown name raises ``ValueError``.
        """
        self.id = document.get("id")
        self.version = document.get("version", VERSION)
        self.user_inputs = document.get("user_inputs") or {}
        self.columns = []
        self.constraints = []
        for entry in document.get("constraints") or []:
            cls = CONSTRAINT_CLASSES.get(entry.get("name"))
            if cls is None:
                raise ValueError("Unknown constraint name '{}'.".format(entry.get("name")))
            constraint = cls()
            constraint.from_json(entry)
            self.constraints.append(constraint)
        return self

    def check_violations(self, payload, result_df):
        """Check ``payload`` with every constraint, marking ``result_df``; returns
        the violation-information records of the violated constraints merged
        into one dictionary (constraint id to record)."""
        payload = _frame(payload, "payload")
        result_df = _frame(result_df, "result_df")
        records = {}
        columns = [name for constraint in self.constraints for name in (constraint.columns or [])]
        payload = plain_frame(payload, columns)
        for constraint in self.constraints:
            records.update(constraint.check_violations(payload, result_df))
        return records


class DataConstraintMgr:
    """Learns the data constraints of a training frame (see the module)."""

    def learn_constraints(self, training_data, feature_columns, categorical_columns=None, progress_bar=True,
                          enable_two_col_learner=True, categorical_unique_threshold=0.8, debug=False,
                          user_overrides=None):
        """Learn the constraints of ``training_data[feature_columns]``.

        Arguments:
            training_data: pandas DataFrame of training rows.
            feature_columns: the columns to learn on.
            categorical_columns: the categorical ones among them; None or a
                column not listed is typed by its dtype (numbers are numeric,
                anything else, booleans included, categorical). A listed
                column that is not a feature is not learned; a warning names it.
            progress_bar: show a progress bar (unless ``debug``).
            enable_two_col_learner: also learn the two-column constraints.
            categorical_unique_threshold: a categorical column whose distinct
                values exceed this share of its non-missing rows is skipped.
            debug: print each learned constraint and its time.
            user_overrides: list of overrides (see ``learns_distribution``).

        Returns a ``DataConstraintSet``; false when nothing was learned.
        """
        training_data = _frame(training_data, "training_data")
        feature_columns = _names(feature_columns, "feature_columns")
        if categorical_columns is not None:
            categorical_columns = _names(categorical_columns, "categorical_columns")
        user_overrides = _overrides(user_overrides)
        threshold = float(categorical_unique_threshold)
        missing = [name for name in feature_columns if name not in training_data.columns]
        if missing:
            raise ValueError("Feature columns missing from the training data: {}".format(missing))
        listed = set(categorical_columns or [])
        features = set(feature_columns)
        for name in dict.fromkeys(categorical_columns or []):
            if name not in features:
                logger.warning("Categorical column %r is not among the feature columns and is not learned.", name)

        result = DataConstraintSet()
        result.user_inputs = {
            "enable_two_col_learner": bool(enable_two_col_learner),
            "categorical_unique_threshold": threshold,
            "user_overrides": list(user_overrides or []),
        }
        plain = {}
        categorical, numeric = [], []
        for name in feature_columns:
            series, temporal = _plain(training_data[name])
            column = DataColumn(name)
            if name in listed:
                column.column_type = ColumnType.CATEGORICAL
            if temporal and name not in listed:
                column.skip(TEMPORAL_REASON)
            elif unsupported(series):
                column.skip(UNSUPPORTED_REASON.format(training_data[name].dtype))
            else:
                if column.column_type is None:
                    column.column_type = DataColumn.infer_type(series)
                series = _learned(series, column.is_categorical)
            column.compute_stats(series)
            result.columns.append(column)
            if column.skip_learning:
                logger.info("%s: %s", name, column.skip_learning_reason)
                continue
            plain[name] = series
            present = column.count - column.missing_count
            if not column.is_categorical:
                numeric.append(column)
            elif present and column.unique_count > threshold * present:
                column.skip(UNIQUE_REASON.format(column.unique_count, present, threshold))
                logger.info("%s: %s", name, column.skip_learning_reason)
            elif present:
                categorical.append(column)
        if any(plain[name] is not training_data[name] for name in plain):
            training_data = training_data.copy(deep=False)
            for name, series in plain.items():
                training_data[name] = series

        single = ConstraintKind.SINGLE_COLUMN
        two = ConstraintKind.TWO_COLUMN
        tasks = [(NumericDistributionConstraint, single, (column,)) for column in numeric]
        tasks += [(CategoricalDistributionConstraint, single, (column,)) for column in categorical]
        if enable_two_col_learner:
            tasks += [(CategoricalNumericDistributionConstraint, two, (source, target))
                      for source in categorical for target in numeric]
            tasks += [(CatCatDistributionConstraint, two, (source, target))
                      for i, source in enumerate(categorical) for target in categorical[i + 1:]]
        tasks = [task for task in tasks
                 if learns_distribution([column.name for column in task[2]], task[1], user_overrides)]

        # The pairs of a categorical column share its groups of rows, computed
        # once for this frame; nothing of it outlives the call.
        for column in categorical:
            column._frame_memo = (training_data, {})
        try:
            self._learn(tasks, training_data, result, progress_bar and not debug, debug)
        finally:
            for column in categorical:
                column.__dict__.pop("_frame_memo", None)
        return result

    def _learn(self, tasks, training_data, result, progress_bar, debug):
        """Learn ``tasks`` in order. The distributions of consecutive numeric
        columns and categories (up to ``DESCRIBED_TOGETHER`` values) are
        described together first, in one ``describe_samples`` call."""
        together = _describes_together()
        bar = self._progress(len(tasks), progress_bar)
        try:
            self._learn_tasks(tasks, training_data, result, debug, together, bar)
        finally:
            if bar is not None:
                bar.close()

    def _learn_tasks(self, tasks, training_data, result, debug, together, bar):
        group, values = [], 0
        for k, task in enumerate(tasks):
            samples = _samples(task, training_data) if together else None
            group.append((task, samples))
            values += sum(len(sample) for sample in samples[1]) if samples else 0
            if values >= DESCRIBED_TOGETHER or k + 1 == len(tasks):
                self._learn_group(group, training_data, result, debug)
                if bar is not None:
                    bar.update(len(group))
                group, values = [], 0

    def _learn_group(self, group, training_data, result, debug):
        samples = [sample for _, described in group if described for sample in described[1]]
        percentiles = [quartiles for _, described in group if described for quartiles in described[2]]
        descriptions = iter(describe_samples(samples, percentiles))
        for (cls, _, columns), described in group:
            started = time.perf_counter()
            constraint = cls()
            if described is None:
                constraint.learn_constraints(*columns, training_data)
            else:
                keys, learned = described[0], [next(descriptions) for _ in described[1]]
                if cls is NumericDistributionConstraint:
                    constraint.learn_described(columns[0], learned[0] if learned else None)
                else:
                    constraint.learn_described(*columns, keys, learned)
            if constraint.constraint_learned:
                result.add_constraint(constraint)
            if debug:
                print("{} on {}: {} in {:.3f}s".format(
                    cls.__name__, [column.name for column in columns],
                    "learned" if constraint.constraint_learned else "nothing learned",
                    time.perf_counter() - started))

    @staticmethod
    def _progress(count, show):
        if not show or not count:
            return None
        from tqdm.auto import tqdm
        return tqdm(total=count, desc="Learning data constraints", unit="constraint")


def _describes_together():
    """Whether the distribution constraints learn through the statistics
    module's own functions (a caller may bind others in their modules):
    their samples are then described together, by ``describe_samples``."""
    grouped = getattr(util, "grouped_description", None)
    return grouped is not None and grouped(pallix, tollan) is not None


def _samples(task, training_data):
    """(keys, samples, quartiles) that learning ``task`` describes: a numeric
    column's present values, or a pair's categories and their target values;
    None for a task that describes none."""
    cls, _, columns = task
    if cls is NumericDistributionConstraint:
        column = columns[0]
        values = training_data[column.name].dropna()
        return (None, [values], [column.percentiles]) if len(values) else (None, [], [])
    if cls is CategoricalNumericDistributionConstraint:
        categories, samples = category_samples(*columns, training_data)
        return categories, list(samples), [None] * len(samples)
    return None
