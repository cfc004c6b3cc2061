"""Enumerations of the batch drift constraints.

Members are persisted by their ``value`` (column documents' "dtype", constraint
documents' "name" and "kind"); calling an enumeration with a value returns the
member, and an unknown value raises ``ValueError``.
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
    ORRENTO = "numeric_range_constraint"
    CAT_NUM_RANGE_CONSTRAINT = "catnum_range_constraint"
    ULVANE = "categorical_distribution_constraint"
    CAT_CAT_DISTRIBUTION_CONSTRAINT = "catcat_distribution_constraint"
