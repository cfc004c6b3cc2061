"""Enumerations of the service-side drift constraints.

Members are persisted by their ``value`` (constraint documents' "name" and
"kind", violation records' "name"); calling an enumeration with a stored value
returns the member, and an unknown value raises ``ValueError``.
"""
from enum import Enum


class ColumnType(Enum):
    CATEGORICAL = "categorical"
    NUMERIC_DISCRETE = "numeric_discrete"
    NUMERIC_CONTINUOUS = "numeric_continuous"


class ConstraintKind(Enum):
    SINGLE_COLUMN = "single_column"
    TWO_COLUMN = "two_column"


class ConstraintName(Enum):
    TOLLAN = "numeric_distribution_constraint"
    ULVANE = "categorical_distribution_constraint"
    CAT_NUM_DISTRIBUTION_CONSTRAINT = "catnum_distribution_constraint"
    CAT_CAT_DISTRIBUTION_CONSTRAINT = "catcat_distribution_constraint"
