"""Batch categorical-categorical distribution constraint."""
import datetime
import math

import numpy as np

from tovik_merla_utils.drift.batch.constraints.sebrin import DataConstraint
from tovik_merla_utils.drift.batch.util.constants import ConstraintKind, ConstraintName
from tovik_merla_utils.drift.batch.util.constraint_utils import category_key_positions, get_processed_key


#: Share of the independent joint count below which a combination is rare.
CATEGORY_PROPORTION_THRESHOLD = 0.1
#: An expected joint count must exceed this to judge a combination.
LOWER_THRESHOLD = 2
#: ... and stay below this share of all rows.
UPPER_THRESHOLD_SHARE = 0.02


def _spark_column(name):
    """The top-level column ``name``, read as written (dots and backticks included)."""
    from pyspark.sql import functions

    return functions.col("`{}`".format(str(name).replace("`", "``")))


def _is_missing(value):
    return value is None or (isinstance(value, float) and math.isnan(value))


def _json_value(value):
    """A category value as the document holds it: a date, time or timestamp as its key text."""
    if isinstance(value, (datetime.date, datetime.time, np.datetime64)):
        return get_processed_key(value)
    return value


def _temporal_in(entry):
    return any(_json_value(v) is not v for v in [entry["source_value"], *entry["target_values"]])


def _pair_counts(source_column, target, training_data):
    """The rows of each distinct (source, target) value pair with their count:
    the learner's counts of this frame where it counted every pair in one job
    (``_frame_memo`` of the source column, for this very frame), else a job of
    this pair's own."""
    memo = getattr(source_column, "_frame_memo", None)
    if type(memo) is tuple and len(memo) == 2 and memo[0] is training_data and type(memo[1]) is dict:
        rows = memo[1].get(("pair_counts", target))
        if rows is not None:
            return rows
    source = source_column.name
    return training_data.groupBy(_spark_column(source), _spark_column(target)).count().collect()


def find_rare_combinations(src_counts, trgt_counts, joint_counts, total_rows):
    """Rare (source value, target values) combinations of two categorical columns.

    A target value t is rare for a source value s when the expected joint count
    under independence, int(n_s / N * n_t / N * 0.1 * N), lies strictly between
    2 and int(0.02 * N) and more than the actual joint count. Returns the list
    of {"source_value", "target_values"} in ascending order of source value,
    each with its rare target values in ascending order.
    """
    upper = int(UPPER_THRESHOLD_SHARE * total_rows)
    target_support = {t: n / total_rows for t, n in trgt_counts.items()}
    rare_combinations = []
    for s in sorted(src_counts):
        source_support = src_counts[s] / total_rows
        actual = joint_counts.get(s, {})
        rare = []
        for t, t_support in target_support.items():
            expected = int((source_support * t_support * CATEGORY_PROPORTION_THRESHOLD) * total_rows)
            if LOWER_THRESHOLD < expected < upper and actual.get(t, 0) < expected:
                rare.append(t)
        if rare:
            rare_combinations.append({"source_value": s, "target_values": sorted(rare)})
    return rare_combinations


class CatCatDistributionConstraint(DataConstraint):
    """Rare combinations of two categorical columns.

    Content: {"source_column", "target_column", "rare_combinations": [
    {"source_value", "target_values"}]}.
    """

    def __init__(self):
        super().__init__(ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, ConstraintKind.TWO_COLUMN)
        self.source_column = None
        self.target_column = None

    def learn_constraints(self, source_column, target_column, training_data, total_rows=None):
        """Learn the pair's rare combinations from a Spark DataFrame in one job.

        ``source_column`` and ``target_column`` are batch ``DataColumn``s;
        ``total_rows`` is the frame's row count (counted when None). Missing
        values count toward the row total only. The constraint is learned when
        the pair has at least one rare combination.
        """
        source, target = source_column.name, target_column.name
        self.source_column, self.target_column = source, target
        self.columns = [source, target]
        self.generate_id()
        if total_rows is None:
            total_rows = training_data.count()
        if not total_rows:
            return self
        src_counts, trgt_counts, joint_counts = {}, {}, {}
        for s, t, n in _pair_counts(source_column, target, training_data):
            s_missing, t_missing = _is_missing(s), _is_missing(t)
            if not s_missing:
                src_counts[s] = src_counts.get(s, 0) + n
            if not t_missing:
                trgt_counts[t] = trgt_counts.get(t, 0) + n
            if not (s_missing or t_missing):
                joint_counts.setdefault(s, {})[t] = n
        trgt_counts = dict(sorted(trgt_counts.items()))
        rare_combinations = find_rare_combinations(src_counts, trgt_counts, joint_counts, total_rows)
        if not rare_combinations:
            return self
        self.content["source_column"] = source
        self.content["target_column"] = target
        self.content["rare_combinations"] = rare_combinations
        self.constraint_learned = True
        return self

    def to_json(self):
        """The constraint's document, or None when it has not learned. Dates,
        times and timestamps among the values are written as their key text
        (ISO 8601), which JSON holds and the check matches."""
        document = super().to_json()
        combinations = self.content.get("rare_combinations") if document else None
        if combinations and any(_temporal_in(entry) for entry in combinations):
            content = dict(self.content)
            content["rare_combinations"] = [
                {**entry, "source_value": _json_value(entry["source_value"]),
                 "target_values": [_json_value(v) for v in entry["target_values"]]}
                for entry in combinations
            ]
            document["content"] = content
        return document

    def from_json(self, document):
        super().from_json(document)
        self.source_column = self.content.get("source_column")
        self.target_column = self.content.get("target_column")
        return self

    def _check_violations(self, payload, result):
        # Values match by their text, numbers by value whatever type holds
        # them, and a date, time or timestamp by its ISO 8601 text and by the
        # text that earlier documents stored for it.
        rare = {}
        for entry in self.content.get("rare_combinations", []):
            targets = {text for v in entry["target_values"] for text in (str(v), get_processed_key(v))}
            for text in {str(entry["source_value"]), get_processed_key(entry["source_value"])}:
                rare.setdefault(text, set()).update(targets)
        if not rare:
            return
        zone = self.content.get("naive_time_zone")
        rows = payload[[self.source_column, self.target_column]].dropna()
        source_keys = list(rare)
        target_keys = sorted({t for ts in rare.values() for t in ts})
        sources = category_key_positions(rows[self.source_column], source_keys, zone)
        targets = category_key_positions(rows[self.target_column], target_keys, zone)
        target_at = {t: i for i, t in enumerate(target_keys)}
        rare_pairs = {(s, target_at[t]) for s, key in enumerate(source_keys) for t in rare[key]}
        violating = [(s, t) in rare_pairs for s, t in zip(sources.tolist(), targets.tolist())]
        result.loc[rows.index[violating], self.id] = True
