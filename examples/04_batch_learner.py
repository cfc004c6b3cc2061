"""Learn batch drift constraints on local Spark in one pass, then check a drifted payload."""
import json
import os
import sys
from collections import Counter

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from pyspark.sql import SparkSession  # noqa: E402

from tovik_merla_utils.drift.batch.constraints.learner import DataConstraintLearner  # noqa: E402


def loans(rng, n, drift=False):
    """A small loan book; with `drift`, older applicants, bigger loans and a new purpose."""
    region = rng.choice(["north", "south", "east", "west"], size=n, p=[0.4, 0.3, 0.2, 0.1])
    # Business loans are nearly absent in the north: a rare combination.
    purpose = np.where(region == "north", rng.choice(["car", "home", "business"], size=n, p=[0.6, 0.39, 0.01]),
                       rng.choice(["car", "home", "business"], size=n, p=[0.3, 0.3, 0.4]))
    age = rng.integers(21, 70, size=n) + (25 if drift else 0)
    amount = np.round(rng.uniform(1_000, 40_000, size=n) * (2.5 if drift else 1.0), 2)
    if drift:
        purpose[: n // 10] = "boat"
        region[n // 10: n // 5], purpose[n // 10: n // 5] = "north", "business"
    return pd.DataFrame({"region": region, "purpose": purpose, "age": age, "amount": amount,
                         "term": rng.choice([12, 24, 36, 60], size=n)})


def main():
    spark = (SparkSession.builder.master("local[2]").appName("batch-learner-example")
             .config("spark.ui.enabled", "false").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    rng = np.random.default_rng(42)
    training = spark.createDataFrame(loans(rng, 5000))

    statuses = []
    learner = DataConstraintLearner(training, ["region", "purpose", "age", "amount", "term"], ["region", "purpose"],
                                    lambda *args, **kwargs: statuses.append(kwargs.get("status", args[:1])))
    ctrset = learner.learn_constraints_v2(enable_two_col_learner=True, categorical_unique_threshold=0.8,
                                          max_distinct_categories=1000, max_ranges_modifier=1.0,
                                          tail_discard_threshold=0.01)

    print("columns:")
    for name, column in ctrset.columns.items():
        note = f" (skipped: {column.skip_learning_reason})" if column.skip_learning else ""
        print(f"  {name:8} {column.dtype.value:20} approx distinct {column.approx_count_distinct}{note}")
    print("constraints:", dict(Counter(c.name.value for c in ctrset.constraints.values())))
    print("document:", len(json.dumps(ctrset.to_json())), "bytes of JSON")

    payload = loans(np.random.default_rng(7), 500, drift=True)
    result = pd.DataFrame(index=payload.index)
    print("violations in a drifted payload of", len(payload), "rows:")
    for constraint in ctrset.constraints.values():
        constraint.check_violations(payload, result)
        violated = int(result[constraint.id].sum())
        if violated:
            print(f"  {constraint.name.value:36} {','.join(constraint.columns):16} {violated} rows")
    spark.stop()


if __name__ == "__main__":
    main()
