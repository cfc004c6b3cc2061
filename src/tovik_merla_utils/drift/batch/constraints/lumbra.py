"""Batch categorical-categorical distribution constraint."""
from tovik_merla_utils.drift.batch.constraints.sebrin import DataConstraint
from tovik_merla_utils.drift.batch.util.constants import ConstraintKind, ConstraintName


class CatCatDistributionConstraint(DataConstraint):
    """Rare combinations of two categorical columns.

    Content: {"source_column", "target_column", "rare_combinations": [
    {"source_value", "target_values"}]}.
    """

    def __init__(self):
        super().__init__(ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, ConstraintKind.TWO_COLUMN)
        self.source_column = None
        self.target_column = None

    def from_json(self, document):
        super().from_json(document)
        self.source_column = self.content.get("source_column")
        self.target_column = self.content.get("target_column")
        return self

    def _check_violations(self, payload, result):
        rare = {
            str(entry["source_value"]): {str(v) for v in entry["target_values"]}
            for entry in self.content.get("rare_combinations", [])
        }
        if not rare:
            return
        rows = payload[[self.source_column, self.target_column]].dropna()
        sources = rows[self.source_column].astype(str)
        targets = rows[self.target_column].astype(str)
        violating = [s in rare and t in rare[s] for s, t in zip(sources, targets)]
        result.loc[rows.index[violating], self.id] = True
