"""What each statistic of the batch learner's statistics job costs, cold and warm.

The batch learner's first Spark job computes, in one aggregation, the row
count, every feature's approximate distinct count and the summary table of the
numerical columns (count, mean, stddev, min, max and five percentiles). This
script times that aggregation and each family of its statistics alone, on the
skewed data set of batch_learner.py, each in a fresh Spark application (its
own Python process and JVM):

  cold   the aggregation as the first job after the frame is cached and counted
  warm   the best of three more runs in the same application

against two floors measured the same way: "rows" (count(1) alone: the scan of
the cached frame) and the bare Row pass of batch_learner.py. The per-row
figure is (warm - warm rows) / rows, per column the family reads.

    python benchmarks/batch_statistics.py --rows 1000000
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)

import batch_learner  # noqa: E402

SHARES = "array(0.25D, 0.5D, 0.75D, 0.01D, 0.99D)"
FAMILIES = ["rows", "min and max", "moments", "distinct counts", "percentiles", "all"]


def present(name, numeric):
    return f"nanvl({name}, CAST(NULL AS DOUBLE))" if numeric and name.startswith("x") else name


def aggregates(family, features, numerical):
    """The aggregation's expressions for one family, as the learner writes them; columns read."""
    out = ["count(1) AS `rows`"]
    if family in ("distinct counts", "all"):
        out += [f"approx_count_distinct({present(c, True)}) AS a{i}" for i, c in enumerate(features)]
    for j, c in enumerate(numerical):
        v = present(c, True)
        if family in ("moments", "all"):
            out += [f"CAST(count({v}) AS DOUBLE) AS n{j}", f"CAST(avg({v}) AS DOUBLE) AS m{j}",
                    f"CAST(stddev_samp({v}) AS DOUBLE) AS d{j}"]
        if family in ("min and max", "moments", "all"):
            out += [f"CAST(min({v}) AS DOUBLE) AS lo{j}", f"CAST(max({v}) AS DOUBLE) AS hi{j}"]
        if family in ("percentiles", "all"):
            out += [f"CAST(percentile_approx({v}, {SHARES}, 10000)[{q}] AS DOUBLE) AS p{j}_{q}" for q in range(5)]
    read = {"rows": 0, "distinct counts": len(features)}.get(family, len(numerical))
    if family == "all":
        read = len(features)
    return out, read


def child(args):
    from pyspark.sql import SparkSession

    spark = (SparkSession.builder.master(args.master).appName("batch-statistics")
             .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", str(args.partitions))
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    frame, _ = batch_learner.generate_skewed(spark, args.rows, args.partitions)
    frame = frame.cache()
    assert frame.count() == args.rows
    numerical = [c for c in frame.columns if c.startswith("x")] + ["code"]
    if args.child == "row pass":
        times = []
        for _ in range(4):
            start = time.perf_counter()
            batch_learner.row_pass(frame)
            times.append(time.perf_counter() - start)
        print(json.dumps({"times": times, "read": len(frame.columns)}))
        return
    expressions, read = aggregates(args.child, frame.columns, numerical)
    times = []
    for _ in range(4):
        start = time.perf_counter()
        frame.selectExpr(*expressions).collect()
        times.append(time.perf_counter() - start)
    spark.stop()
    print(json.dumps({"times": times, "read": read}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--master", default="local[*]")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    load = os.getloadavg()
    print(f"skewed, {args.rows:,} rows, partitions={args.partitions} master={args.master} "
          f"load={load[0]:.1f},{load[1]:.1f},{load[2]:.1f}")
    results = {}
    for family in FAMILIES + ["row pass"]:
        command = [sys.executable, os.path.abspath(__file__), "--child", family, "--rows", str(args.rows),
                   "--partitions", str(args.partitions), "--master", args.master]
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode:
            sys.stderr.write(done.stderr[-4000:])
            raise SystemExit(f"the fresh application for {family} failed")
        results[family] = json.loads(done.stdout.strip().splitlines()[-1])
    floor = min(results["rows"]["times"][1:])
    cold_pass, warm_pass = results["row pass"]["times"][0], min(results["row pass"]["times"][1:])
    print(f"  {'':<17}{'cold':>8}{'warm':>8}{'cold-warm':>11}{'x cold pass':>13}{'x warm pass':>13}"
          f"{'ns/row/col':>12}")
    for family in FAMILIES + ["row pass"]:
        times, read = results[family]["times"], results[family]["read"]
        cold, warm = times[0], min(times[1:])
        per_row = f"{(warm - floor) / args.rows / read * 1e9:12.0f}" if read and family != "row pass" else f"{'':>12}"
        print(f"  {family:<17}{cold:8.2f}{warm:8.2f}{cold - warm:11.2f}{cold / cold_pass:13.2f}"
              f"{warm / warm_pass:13.2f}{per_row}")
    load = os.getloadavg()
    print(f"load at the end: {load[0]:.1f},{load[1]:.1f},{load[2]:.1f}")


if __name__ == "__main__":
    main()
