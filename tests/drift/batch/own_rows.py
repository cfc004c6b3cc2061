"""Which of its own training rows a batch range constraint may flag.

A numeric range flags a training row only when the merge dropped its range,
and the merge drops only ranges that hold at most 0.5 % of the rows: so only
rows of buckets that hold no more than that. The buckets are the learner's
own split points, which the document does not keep. A category's ranges
carry their bounds and counts, so every row they count passes; only rows
they leave out (the tail buckets and the dropped ranges) may be flagged.
"""
import numpy as np
import pandas as pd

RANGE_KINDS = ("numeric_range_constraint", "catnum_range_constraint")


def learned_splits(ctrset):
    """The split points of each bucketed column of a set the learner returned."""
    return {name: list(cl.splits) for name, cl in ctrset.columns.items() if len(cl.splits) > 1}


def flags(c, payload):
    """The `payload` rows that hold the constraint's columns, and which of them `c` flags."""
    rows = payload.dropna(subset=c.columns)
    result = pd.DataFrame(index=rows.index)
    c.check_violations(rows, result)
    return rows, result[c.id].to_numpy(bool)


def in_small_buckets(c, values, splits):
    """Whether each value lies in a bucket that holds at most 0.5 % of the counted rows."""
    s = np.asarray(splits, dtype=float)
    bucket = np.clip(np.searchsorted(s, values, side="right") - 1, 0, len(s) - 2)  # the last bucket holds its top
    counts = {float(edge): n for edge, n in c.content["ranges"].items()}
    per_bucket = np.array([counts.get(float(edge), 0) for edge in s[:-1]])
    return per_bucket[bucket] <= 0.005 * sum(counts.values())


def assert_own_rows_pass(ctrset, rows, splits=None):
    """Each range constraint of `ctrset` flags none of the training `rows` beyond what it drops by design.
    `splits` defaults to the split points that `learn` kept beside a set it read back."""
    splits = ctrset.learned_splits if splits is None else splits
    for c in ctrset.constraints.values():
        if c.name.value not in RANGE_KINDS:
            continue
        kept, flagged = flags(c, rows)
        if c.name.value == "numeric_range_constraint":
            values = kept[c.columns[0]].to_numpy(dtype=float)
            wrong = flagged & ~in_small_buckets(c, values, splits[c.columns[0]])
            assert not wrong.any(), (c.columns, int(wrong.sum()), np.unique(values[wrong])[:8], len(kept))
        else:
            per_category = kept[c.columns[0]].astype(str).value_counts()
            # max: a category the payload rows leave out (one learned from missing values) flags nothing
            allowed = sum(max(int(per_category.get(key, 0)) - sum(r["count"] for r in ranges), 0)
                          for key, ranges in c.content["ranges"].items())
            assert flagged.sum() <= allowed, (c.columns, int(flagged.sum()), allowed, len(kept))
