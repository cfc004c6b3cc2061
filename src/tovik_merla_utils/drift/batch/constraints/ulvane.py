"""Batch categorical distribution constraint."""
from tovik_merla_utils.drift.batch.constraints.sebrin import DataConstraint
from tovik_merla_utils.drift.batch.util.constants import ConstraintKind, ConstraintName
from tovik_merla_utils.drift.batch.util.constraint_utils import get_processed_key, matches_category_keys


class CategoricalDistributionConstraint(DataConstraint):
    """Category frequencies of one column: content {"frequency_distribution": {key: count}}."""

    def __init__(self):
        super().__init__(ConstraintName.ULVANE, ConstraintKind.SINGLE_COLUMN)

    def learn_constraints(self, column, training_data=None):
        """Learn the frequencies from the column's value counts (no Spark job)."""
        self.columns = [column.name]
        self.generate_id()
        counts = getattr(column, "value_counts", None)
        if counts is None or len(counts) == 0:
            return self
        frequencies = {}
        for value, count in counts.items():
            key = get_processed_key(value)
            frequencies[key] = frequencies.get(key, 0) + int(count)
        self.content["frequency_distribution"] = frequencies
        self.constraint_learned = True
        return self

    def _check_violations(self, payload, result):
        column = self.columns[0]
        known = set(self.content.get("frequency_distribution", {}))
        values = payload[column]
        present = values[values.notna()]
        # Numbers match by value whatever type holds them; dates, times and
        # timestamps by their ISO 8601 text, and by the text that earlier
        # documents stored for them.
        violating = present.index[~matches_category_keys(present, known, self.content.get("naive_time_zone"))]
        result.loc[violating, self.id] = True
