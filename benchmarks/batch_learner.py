"""Batch constraint learning on local Spark: both drivers against the warm bare Row pass.

Generates a frame with 10 categorical and 10 continuous columns for each row
count of --rows (default 200,000 and 1,000,000), caches it, and measures on the
same cached frame, in one run:

  floor                 the bare rdd.mapPartitions pass over the feature
                        columns, counting rows; run twice, the warm second run
  learn_constraints_v2  the single-pass form (what production runs)
  learn_constraints     one Spark job per constraint

Before the table, each driver runs once on 20,000 rows, untimed, so that the
timed runs are warm like the floor (Spark's code generation, Python workers).
For each it prints the time, the ratio to the floor, the number of Spark jobs
and the bytes that the tasks sent back to the driver (the task result sizes of
every stage of the call's jobs, as Spark records them).

--scale-rows N adds one learn_constraints_v2 run on N generated rows (for
example 10,000,000) that are not cached: each scan regenerates them, which the
seeded generators make identical. It runs with Spark's default driver limits,
and with --scale-max-ranges-modifier (default 3.0): the bucket count of the
summary table grows with the cube root of the rows, past the default limit at
10 million rows, where the continuous columns would be skipped.

--save-docs DIR writes each driver's constraint-set document (without the set's
random id) per row count; --compare-docs DIR compares with documents saved so,
both as equal values and as equal JSON text (key order included).

    python benchmarks/batch_learner.py [--rows 200000,1000000] [--scale-rows 10000000]
                                       [--no-two-col] [--skip-per-constraint]
"""
import argparse
import json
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


class Meter:
    """Wall time, Spark jobs and task result bytes of one call."""

    def __init__(self, spark):
        self.sc = spark.sparkContext
        self.store = self.sc._jsc.sc().statusStore()
        self.count = 0

    def __call__(self, fn):
        self.count += 1
        group = f"benchmark-{self.count}"
        self.sc.setJobGroup(group, group)
        start = time.perf_counter()
        try:
            result = fn()
        finally:
            elapsed = time.perf_counter() - start
            self.sc.setLocalProperty("spark.jobGroup.id", None)
        jobs = list(self.sc.statusTracker().getJobIdsForGroup(group))
        collected = 0
        for job in jobs:
            stages = self.store.job(job).stageIds().iterator()
            while stages.hasNext():
                try:
                    collected += self.store.lastStageAttempt(stages.next()).resultSize()
                except Exception:  # a skipped stage has no attempt
                    pass
        return elapsed, len(jobs), collected, result


def document(ctrset):
    doc = ctrset.to_json()
    doc.pop("id")
    return json.loads(json.dumps(doc))


def megabytes(n):
    return f"{n / 1e6:9.2f} MB"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="200000,1000000", help="comma-separated row counts (may be empty)")
    parser.add_argument("--scale-rows", type=int, default=0)
    parser.add_argument("--scale-max-ranges-modifier", type=float, default=3.0)
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--master", default="local[*]")
    parser.add_argument("--no-two-col", dest="two_col", action="store_false")
    # Enough buckets that no continuous column of a million rows is skipped for
    # having more buckets than its limit.
    parser.add_argument("--max-ranges-modifier", type=float, default=1.0)
    parser.add_argument("--skip-per-constraint", action="store_true")
    parser.add_argument("--save-docs")
    parser.add_argument("--compare-docs")
    args = parser.parse_args()

    spark = (SparkSession.builder.master(args.master).appName("batch-learner-benchmark")
             .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", str(args.partitions))
             .config("spark.driver.memory", "3g").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    meter = Meter(spark)
    learning = dict(enable_two_col_learner=args.two_col, categorical_unique_threshold=0.8,
                    max_distinct_categories=1000, max_ranges_modifier=args.max_ranges_modifier,
                    tail_discard_threshold=0.01)
    print(f"partitions={args.partitions} two_col={args.two_col} master={args.master} "
          f"max_ranges_modifier={args.max_ranges_modifier}")

    def learn(frame, driver, **changed):
        categorical = [c for c in frame.columns if c.startswith("cat")]
        learner = DataConstraintLearner(frame, frame.columns, categorical, lambda *a, **k: None)
        return getattr(learner, driver)(**dict(learning, **changed))

    def floor(frame):
        features = frame.columns
        return sum(frame.select(features).rdd.mapPartitions(lambda rows: [sum(1 for _ in rows)]).collect())

    drivers = ["learn_constraints_v2"] + ([] if args.skip_per_constraint else ["learn_constraints"])
    warm = generate(spark, 20_000, args.partitions).cache()
    for driver in drivers:
        learn(warm, driver)
    warm.unpersist()
    table = []
    for rows in [int(r) for r in args.rows.split(",") if r]:
        frame = generate(spark, rows, args.partitions).cache()
        frame.count()
        meter(lambda: floor(frame))
        t_floor, jobs, collected, counted = meter(lambda: floor(frame))
        assert counted == rows
        table.append((rows, "warm bare Row pass", t_floor, 1.0, jobs, collected, ""))
        for driver in drivers:
            t, jobs, collected, ctrset = meter(lambda: learn(frame, driver))
            note = f"{len(ctrset.constraints)} constraints"
            doc = document(ctrset)
            name = f"{driver}-{rows}.json"
            if args.save_docs:
                os.makedirs(args.save_docs, exist_ok=True)
                with open(os.path.join(args.save_docs, name), "w") as f:
                    json.dump(doc, f)
            if args.compare_docs and os.path.exists(os.path.join(args.compare_docs, name)):
                with open(os.path.join(args.compare_docs, name)) as f:
                    saved = json.load(f)
                note += f", document {'equal' if doc == saved else 'DIFFERENT'}"
                note += f" ({'same' if json.dumps(doc) == json.dumps(saved) else 'other'} JSON text)"
            table.append((rows, driver, t, t / t_floor, jobs, collected, note))
        frame.unpersist()

    print(f"{'rows':>10}  {'what':<22}{'time':>9}  {'x floor':>7}  {'jobs':>4}  {'to driver':>12}  notes")
    for rows, what, t, ratio, jobs, collected, note in table:
        print(f"{rows:>10,}  {what:<22}{t:8.2f}s  {ratio:7.1f}  {jobs:>4}  {megabytes(collected)}  {note}")

    if args.scale_rows:
        frame = generate(spark, args.scale_rows, args.partitions)
        t, jobs, collected, ctrset = meter(lambda: learn(frame, "learn_constraints_v2",
                                                         max_ranges_modifier=args.scale_max_ranges_modifier))
        print(f"scale run: {args.scale_rows:,} rows (generated, not cached), max_ranges_modifier "
              f"{args.scale_max_ranges_modifier}: learn_constraints_v2 {t:.1f} s, {jobs} jobs, "
              f"{megabytes(collected).strip()} to the driver, {len(ctrset.constraints)} constraints")
    spark.stop()


if __name__ == "__main__":
    main()
