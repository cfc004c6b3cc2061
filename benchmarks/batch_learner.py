"""Batch constraint learning on local Spark: single pass against one job per constraint.

Generates a frame of --rows rows (default 1,000,000) with 10 categorical and
10 continuous columns, caches it, and times on the same cached frame:

  floor                 one bare rdd.mapPartitions pass counting the selected rows
  learn_constraints_v2  the single-pass form (what production runs)
  learn_constraints     one Spark job per constraint

Two-column learning is on by default (--no-two-col switches it off). The
per-constraint form runs one job per column pair, so it is the slow one; skip
it with --skip-per-constraint.

    python benchmarks/batch_learner.py [--rows 200000] [--no-two-col]
"""
import argparse
import os
import sys
import time

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)

from pyspark.sql import SparkSession  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402

from tovik_merla_utils.drift.batch.constraints.learner import DataConstraintLearner  # noqa: E402

CARDINALITIES = [2, 3, 4, 5, 6, 8, 10, 12, 15, 20]


def generate(spark, rows, partitions):
    frame = spark.range(0, rows, numPartitions=partitions)
    columns = []
    for i, k in enumerate(CARDINALITIES):
        # Skewed categories: the square of a uniform number favours low codes.
        code = F.floor(F.pow(F.rand(seed=i), 2) * k).cast("int")
        columns.append(F.concat(F.lit(f"c{i}_"), code.cast("string")).alias(f"cat{i}"))
    for i in range(10):
        value = F.randn(seed=100 + i) * (i + 1) * 10 + i * 100
        if i % 3 == 0:  # some columns with missing values
            value = F.when(F.rand(seed=200 + i) < 0.02, F.lit(None)).otherwise(value)
        if i % 4 == 1:  # some integer columns
            value = F.round(value).cast("long")
        columns.append(value.alias(f"num{i}"))
    return frame.select(*columns)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--master", default="local[*]")
    parser.add_argument("--no-two-col", dest="two_col", action="store_false")
    # Enough buckets that no continuous column of a million rows is skipped for
    # having more buckets than its limit.
    parser.add_argument("--max-ranges-modifier", type=float, default=1.0)
    parser.add_argument("--skip-per-constraint", action="store_true")
    args = parser.parse_args()

    spark = (SparkSession.builder.master(args.master).appName("batch-learner-benchmark")
             .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", str(args.partitions))
             .config("spark.driver.memory", "3g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")

    frame = generate(spark, args.rows, args.partitions).cache()
    frame.count()
    features = frame.columns
    categorical = [c for c in features if c.startswith("cat")]
    learning = dict(enable_two_col_learner=args.two_col, categorical_unique_threshold=0.8,
                    max_distinct_categories=1000, max_ranges_modifier=args.max_ranges_modifier, tail_discard_threshold=0.01)
    print(f"rows={args.rows:,} partitions={args.partitions} two_col={args.two_col} master={args.master} "
          f"max_ranges_modifier={args.max_ranges_modifier}")

    def floor():
        return sum(frame.select(features).rdd.mapPartitions(lambda rows: [sum(1 for _ in rows)]).collect())

    t_floor, counted = timed(floor)
    assert counted == args.rows
    print(f"floor (bare mapPartitions count): {t_floor:8.2f} s")

    t_v2, v2 = timed(lambda: DataConstraintLearner(frame, features, categorical, lambda *a, **k: None)
                     .learn_constraints_v2(**learning))
    skipped = [c.name for c in v2.columns.values() if c.skip_learning or c.sparse]
    print(f"learn_constraints_v2:             {t_v2:8.2f} s  ({len(v2.constraints)} constraints, "
          f"skipped columns {skipped})"
          f"  {t_v2 / t_floor:6.1f} x floor")

    if not args.skip_per_constraint:
        t_v1, v1 = timed(lambda: DataConstraintLearner(frame, features, categorical, lambda *a, **k: None)
                         .learn_constraints(**learning))
        print(f"learn_constraints:                {t_v1:8.2f} s  ({len(v1.constraints)} constraints)"
              f"  {t_v1 / t_floor:6.1f} x floor")
        print(f"per-constraint / single-pass:     {t_v1 / t_v2:8.2f}")
    spark.stop()


if __name__ == "__main__":
    main()
