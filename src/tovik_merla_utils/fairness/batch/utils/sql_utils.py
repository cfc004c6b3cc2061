"""Row filters of the fairness batch jobs.

The filters are Spark column expressions, not SQL text: column names are
quoted as identifiers and values are bound as literals, so neither can change
what the filter does. Spark is imported when a filter is built, so importing
this module needs no Spark.
"""


def quoted_column(name):
    """The column named `name` exactly, dots and backticks included."""
    from pyspark.sql import functions as F

    if not isinstance(name, str):
        raise TypeError("column name must be a str, got {}".format(type(name).__name__))
    return F.col("`" + name.replace("`", "``") + "`")


class SQLUtils:
    """Builders of row filters that DataFrame.filter accepts."""

    CATEGORICAL_OPERATORS = ("==", "!=")

    @classmethod
    def get_cat_filter_query(cls, column, operator, values):
        """Rows whose `column` equals one of `values` ("==") or none of them ("!=").

        Equality is null-safe: a value None matches the rows whose value is missing.
        """
        if operator not in cls.CATEGORICAL_OPERATORS:
            raise ValueError("Unsupported operator {!r}; expected one of {}".format(operator, cls.CATEGORICAL_OPERATORS))
        from pyspark.sql import functions as F

        col = quoted_column(column)
        condition = F.lit(False)
        for value in values:
            condition = condition | col.eqNullSafe(F.lit(value))
        return condition if operator == "==" else ~condition

    @classmethod
    def get_num_filter_query(cls, column, groups):
        """Rows whose `column` lies in one of `groups`.

        A group is a [lo, hi] range (a list or tuple of two values), both ends
        included, or a single value, such as an integer code, which keeps the
        rows equal to it (null-safe, as in the categorical filter).
        """
        from pyspark.sql import functions as F

        col = quoted_column(column)
        condition = F.lit(False)
        for group in groups:
            if getattr(group, "ndim", 0) == 1 and hasattr(group, "tolist"):  # a NumPy array of bounds
                group = group.tolist()
            if isinstance(group, (list, tuple)):
                if len(group) != 2 or any(bound is None for bound in group):
                    raise ValueError("A range must be a [lo, hi] pair, got {!r}".format(group))
                lo, hi = group
                condition = condition | ((col >= F.lit(lo)) & (col <= F.lit(hi)))
            elif isinstance(group, (dict, set, frozenset)) or getattr(group, "ndim", 0):
                raise ValueError("A group is a value or a [lo, hi] range, got {!r}".format(group))
            else:
                condition = condition | col.eqNullSafe(F.lit(group))
        return condition
