"""Learn range constraints on Spark, save the constraint set, load it back and check a drifted payload.

A small training DataFrame (city, age, income) is generated. The columns compute
their statistics and bucket splits from a summary table, the continuous columns
are bucketized, and the numeric range and categorical-numeric range
constraints learn from the bucketized frame. The set document goes to a JSON
file and is read back into a new set, whose constraints check a payload in
which some rows drifted.
"""
import json
import math
import os
import sys
import tempfile

import numpy as np
import pandas as pd

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
from pyspark.ml.feature import Bucketizer  # noqa: E402
from pyspark.sql import SparkSession  # noqa: E402

from tovik_merla_utils.drift.batch.constraints.column import DataColumn  # noqa: E402
from tovik_merla_utils.drift.batch.constraints.entity import DataConstraintSet  # noqa: E402
from tovik_merla_utils.drift.batch.constraints.nesbrin import CategoricalNumericRangeConstraint  # noqa: E402
from tovik_merla_utils.drift.batch.constraints.orrento import NumericRangeConstraint  # noqa: E402
from tovik_merla_utils.drift.batch.util.constants import ColumnType  # noqa: E402

MAX_BINS = 50
TAIL = 0.01


def training_frame(spark, rows=2000):
    rng = np.random.default_rng(5)
    cities = rng.choice(["Lyon", "Oslo", "Porto"], rows, p=[0.5, 0.3, 0.2])
    base = {"Lyon": 3000.0, "Oslo": 5200.0, "Porto": 1800.0}
    income = [round(base[c] + rng.normal(0, 250), 2) for c in cities]
    age = rng.integers(18, 70, rows)
    data = [(str(c), int(a), float(i)) for c, a, i in zip(cities, age, income)]
    return spark.createDataFrame(data, "city string, age bigint, income double")


def summary_table(frame, numeric):
    """Spark's summary statistics plus the bucket width (Freedman-Diaconis) and bucket count."""
    stats = ["count", "mean", "stddev", "min", "1%", "25%", "50%", "75%", "99%", "max"]
    table = frame.select(numeric).summary(*stats).toPandas().set_index("summary").astype(float)
    n = table.loc["count"]
    iqr = table.loc["75%"] - table.loc["25%"]
    table.loc["bin_width"] = 2 * iqr / n ** (1 / 3)
    table.loc["bins"] = (table.loc["max"] - table.loc["min"]) / table.loc["bin_width"]
    return table


def learn(spark):
    frame = training_frame(spark)
    total = frame.count()
    table = summary_table(frame, ["age", "income"])

    constraint_set = DataConstraintSet()
    columns = {}
    for name, dtype in [("city", ColumnType.CATEGORICAL), ("age", ColumnType.NUMERIC_CONTINUOUS),
                        ("income", ColumnType.NUMERIC_CONTINUOUS)]:
        column = DataColumn(name, dtype)
        column.summary = table[name] if name in table else None
        column.approx_count_distinct = 3 if name == "city" else total
        column.compute_stats(frame, total, MAX_BINS, TAIL)
        constraint_set.add_cl(column)
        columns[name] = column

    continuous = [c for c in columns.values() if c.dtype is ColumnType.NUMERIC_CONTINUOUS and not c.skip_learning]
    for column in continuous:
        print(f"{column.name}: {len(column.splits) - 1} buckets, tails discarded: {column.is_tails_discarded}")
    bucketizer = Bucketizer(splitsArray=[[float(s) for s in c.splits] for c in continuous],
                            inputCols=[c.name for c in continuous],
                            outputCols=[f"{c.name}_buckets" for c in continuous], handleInvalid="keep")
    bucketized = bucketizer.transform(frame)

    for column in continuous:
        constraint = NumericRangeConstraint()
        constraint.learn_constraints(column, bucketized)
        constraint_set.add_ctr(constraint)
    pair = CategoricalNumericRangeConstraint()
    pair.learn_constraints(source_column=columns["city"], target_column=columns["income"],
                           training_data=bucketized, total_rows=total)
    constraint_set.add_ctr(pair)
    constraint_set.user_inputs = {"max_ranges_modifier": 1.0, "tail_discard_threshold": TAIL}
    return constraint_set


def main():
    spark = SparkSession.builder.master("local[2]").appName("batch-constraints-demo") \
        .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false").getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    try:
        learned = learn(spark)
    finally:
        spark.stop()

    loaded = DataConstraintSet()
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "constraints.json")
        with open(path, "w") as f:
            json.dump(learned.to_json(), f, indent=1)
        print(f"saved {len(learned.constraints)} constraints and {len(learned.columns)} columns to {path}")
        with open(path) as f:
            loaded.from_json(json.load(f))
    for constraint in loaded.constraints.values():
        ranges = constraint.content["ranges"]
        if isinstance(constraint, NumericRangeConstraint):
            edges = [float(edge) for edge in ranges]
            print(f"  numeric range of {constraint.columns[0]}: {len(edges)} occupied buckets, "
                  f"lower edges {min(edges):g} to {max(edges):g}")
        else:
            print(f"  numeric ranges of {constraint.target_column} per {constraint.source_column}:")
            for key, docs in ranges.items():
                print(f"    {key}: " + ", ".join(f"[{r['min']:.0f}, {r['max']:.0f}]" for r in docs))

    payload = pd.DataFrame({
        "city": ["Lyon", "Oslo", "Porto", "Oslo", "Lyon", "Porto"],
        "age": [34, 51, 140, 29, math.nan, 45],
        "income": [3100.0, 2900.0, 1750.0, 5300.0, 3050.0, 9400.0],
    })
    result = pd.DataFrame(index=payload.index)
    for constraint in loaded.constraints.values():
        constraint.check_violations(payload, result)
    labels = {c.id: "+".join(c.columns) for c in loaded.constraints.values()}
    print("payload:")
    print(payload.to_string())
    print("violations:")
    print(result.rename(columns=labels).to_string())
    for row in result.index[result.any(axis=1)]:
        broken = [labels[i] for i in result.columns if result.loc[row, i]]
        print(f"row {row} violates {', '.join(broken)}")


if __name__ == "__main__":
    main()
