"""Statistics of one training column, as the service constraints read them."""
import numpy as np
import pandas as pd

from service.core.constraints.constants import ColumnType
from service.core.constraints.sebrin import value_kind

#: Percentiles kept for a numeric column, in this order.
PERCENTILES = (25, 50, 75)


class DataColumn:
    """One training column's statistics.

    ``name`` is the column's label in training and payload frames;
    ``value_counts`` is a pandas Series from each non-missing value to its
    number of training rows; ``percentiles`` is a NumPy array of the 25th,
    50th and 75th percentiles of a numeric column's non-missing values (None
    for a categorical column). ``column_type`` is a ``ColumnType`` member.
    A column that learning skips has ``skip_learning`` true and says why in
    ``skip_learning_reason``; only its row and missing counts are kept.

    Built from a pandas Series with ``DataColumn(name, series)``, or empty
    with ``DataColumn(name)`` and filled by ``compute_stats``.
    """

    #: (training frame, dict) while a learning call runs over the column: what its
    #: constraints compute once per column of that frame (its groups of rows)
    #: and share between the column's pairs. None outside such a call.
    _frame_memo = None

    def __init__(self, name, data=None, column_type=None):
        self.name = name
        self.column_type = column_type
        self.count = 0
        self.missing_count = 0
        self.unique_count = 0
        self.value_counts = pd.Series(dtype="int64")
        self.percentiles = None
        self.skip_learning = False
        self.skip_learning_reason = None
        if data is not None:
            self.compute_stats(data)

    @staticmethod
    def infer_type(series):
        """``ColumnType`` of a Series from its dtype: numbers (not booleans) are
        numeric, integers discrete; everything else is categorical."""
        kind = value_kind(series.dtype)
        if kind == "integer":
            return ColumnType.NUMERIC_DISCRETE
        if kind == "real":
            return ColumnType.NUMERIC_CONTINUOUS
        return ColumnType.CATEGORICAL

    def skip(self, reason):
        """Mark the column as skipped by learning, for ``reason``; returns self."""
        self.skip_learning = True
        self.skip_learning_reason = reason
        return self

    @property
    def is_categorical(self):
        return self.column_type is ColumnType.CATEGORICAL

    def compute_stats(self, series):
        """Fill the statistics from the column's training values; returns self."""
        if self.column_type is None:
            self.column_type = self.infer_type(series)
        self.count = int(len(series))
        self.percentiles = None
        if self.skip_learning:
            self.missing_count = int(series.isna().sum())
            return self
        present = series.dropna()
        self.missing_count = int(len(series) - len(present))
        self.value_counts = present.value_counts()
        self.unique_count = int(len(self.value_counts))
        if not self.is_categorical:
            numbers = present.to_numpy(dtype=float)
            numbers = numbers[np.isfinite(numbers)]
            if numbers.size:
                self.percentiles = np.percentile(numbers, list(PERCENTILES))
        return self

    def to_json(self):
        document = {
            "name": self.name,
            "dtype": self.column_type.value if self.column_type is not None else None,
            "count": self.count,
            "missing_count": self.missing_count,
            "unique_count": self.unique_count,
            "percentiles": None if self.percentiles is None else [float(p) for p in self.percentiles],
        }
        # Written only for skipped columns: the entries of learned ones stay as they were.
        if self.skip_learning:
            document["skip_learning"] = True
            document["skip_learning_reason"] = self.skip_learning_reason
        return document
