"""A plain pandas version of the partition step, for comparing records.

It follows the step's algorithm literally (a frame per chunk, groupby, apply
per grouped row), with the two corrections the compiled step makes:

- an integer column keeps its integers when some rows miss a value (pandas
  would widen it to floating point, turning the key "3" into "3.0" and
  "is_integer" false in that chunk only);
- bucket indices without a bound pair (the bucketizer's NaN bucket) are left
  out of the "orrento" and "nesbrin" records.
"""
import math
import warnings

import pandas as pd
from more_itertools import ichunked

from tovik_merla_utils.drift.batch.constraints.quenta import Range


def _missing(v):
    return v is None or (isinstance(v, float) and math.isnan(v))


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _keep_integers(df, rows, columns, names):
    for name in names:
        j = columns.index(name)
        values = [row[j] for row in rows]
        present = [v for v in values if not _missing(v)]
        if present and all(_is_int(v) for v in present) and len(present) < len(values):
            df[name] = pd.Series(values, index=df.index, dtype=object)
    return df


def _integer_flag(rows, columns, name):
    j = columns.index(name)
    present = [row[j] for row in rows if not _missing(row[j])]
    if not present:
        return False
    return "int" in str(pd.Series(present).dtype)


def reference_partition(learner, data):
    columns = learner.columns
    result = []
    for chunk in ichunked(data, 10000):
        rows = list(chunk)
        df = pd.DataFrame(rows, columns=columns)
        categorical = set(learner.cat_columns)
        for s, g in learner.catcat_distribution_columns:
            categorical.update((s, g))
        df = _keep_integers(df, rows, columns, [c for c in columns if c in categorical])

        for b in learner.bucket_columns:
            counts = df.groupby(b).size().reset_index(name="counts")
            base = b[: -len("_buckets")]
            if b.endswith("_buckets") and base in learner.buckets:
                n = len(learner.buckets[base])
                counts = counts[(counts[b] > -1) & (counts[b] < n)]
            result.append({"orrento": counts.to_json(orient="records")})

        for c in learner.cat_columns:
            categories = learner.categorical_categories.get(c)
            if not categories:
                continue
            values = df[c].unique().tolist()
            for t in learner.num_range_columns:
                content = {"source_column": c, "ranges": {}, "target_column": t.name}
                k = "{}_buckets".format(t.name)
                if k not in learner.bucket_columns:
                    continue
                content["is_integer"] = _integer_flag(rows, columns, t.name)
                grouped = df.groupby([c, k]).size().reset_index(name="count")
                for v in values:
                    if v not in categories:
                        continue
                    selected = grouped[grouped[c] == v]
                    if not len(selected):
                        continue
                    num_buckets = learner.buckets[t.name]
                    selected = selected[[0 <= int(i) < len(num_buckets) for i in selected[k]]]
                    if not len(selected):
                        continue
                    ranges = selected.apply(
                        lambda row: Range(bounds=num_buckets[int(row[k])], count=int(row["count"])), axis=1
                    ).to_list()
                    key = v if isinstance(v, str) else str(v)
                    content["ranges"][key] = [r.to_json() for r in ranges]
                result.append({"nesbrin": content})

        for s, g in learner.catcat_distribution_columns:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", FutureWarning)
                present_s, present_g = df[s].dropna(), df[g].dropna()
                src = present_s.value_counts().sort_index().to_dict()
                trgt = present_g.value_counts().sort_index().to_dict()
                joint = pd.DataFrame()
                joint[s] = present_s
                joint[g] = present_g
                actual = {}
                for value, group in joint.groupby(s):
                    actual[value] = group[g].value_counts().to_dict()
            result.append(
                {
                    "lumbra": {
                        "source_column": s,
                        "target_column": g,
                        "src_unique_counts": src,
                        "trgt_unique_counts": trgt,
                        "actual_joint_counts": actual,
                        "row_count": len(df),
                    }
                }
            )
    return result


def canonical(records):
    """Records as nested lists of items, order-sensitive everywhere except
    among target values of equal count in "actual_joint_counts" (pandas
    leaves their order to NumPy's unstable sort)."""

    def walk(value, path=()):
        if isinstance(value, dict):
            if path and path[-1] == "actual_joint_counts":
                return [
                    (type(k).__name__, k, sorted(((type(t).__name__, repr(t), n) for t, n in inner.items()),
                                                 key=lambda e: (-e[2], e[1])))
                    for k, inner in value.items()
                ]
            return [(type(k).__name__, k, walk(v, path + (k,))) for k, v in value.items()]
        if isinstance(value, list):
            return [walk(v, path) for v in value]
        return (type(value).__name__, value)

    return walk(records)
