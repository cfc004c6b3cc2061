"""Group counts of correlated attributes on Spark, and their distribution rows.

Counts one group's rows and favourable rows over ten stored numerical bins and
five stored categories, against a straightforward version measured in the same
run that filters and counts once per stored bin or value. Then flattens many
count records into distribution rows, against a Python list comprehension.

    python benchmarks/fairness_group_counts.py [rows]
"""
import math
import os
import sys
import time

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
from pyspark.sql import SparkSession, functions as F  # noqa: E402

from tovik_merla_utils.fairness.batch.utils.indirect_bias.kintra import CorrelatedAttrDistributionUtils as U  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
REPEAT = 3


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def naive_counts(group, fav, details, numerical, group_count):
    attr = details["feature"]
    pairs = [v["feature_value"] for v in details["values"]]
    records = []
    if numerical:
        lows = sorted(p[0] for p in pairs)
        top = max(p[1] for p in pairs)
        ends = {lo: (lows[i + 1] if i + 1 < len(lows) else math.nextafter(top, math.inf)) for i, lo in enumerate(lows)}
        cond = {p[0]: (F.col(attr) >= p[0]) & (F.col(attr) < ends[p[0]]) for p in pairs}
        keyed = [(p, cond[p[0]]) for p in pairs]
    else:
        keyed = [(v, F.col(attr).eqNullSafe(v)) for v in pairs]
    for value, condition in keyed:
        total = group.filter(condition).count()
        if total > 0:
            records.append({"feature_value": value, "fav_count": fav.filter(condition).count(),
                            "total_count": total, "row_percent": round(total / group_count * 100.0, 2)})
    return records


def main():
    spark = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.shuffle.partitions", "4").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    group = (spark.range(ROWS)
             .select((F.col("id") * 7919 % 100_000).alias("fnlwgt"),
                     F.element_at(F.array(*[F.lit(s) for s in ["a", "b", "c", "d", "e", "f"]]),
                                  (F.col("id") % 6 + 1).cast("int")).alias("rel"),
                     (F.col("id") % 3 == 0).alias("fav"))
             .cache())
    fav = group.filter("fav").cache()
    group_count, fav_count = group.count(), fav.count()
    bins = [[i * 10_000, i * 10_000 + 9_999] for i in range(10)]
    num = {"feature": "fnlwgt", "values": [{"feature_value": b, "relative_weight": 0.1} for b in bins]}
    cat = {"feature": "rel", "values": [{"feature_value": v, "relative_weight": 0.2} for v in "abcde"]}

    print(f"group of {group_count} rows, {fav_count} favourable (cached)")
    for name, details, numerical in (("numerical, 10 bins", num, True), ("categorical, 5 values", cat, False)):
        op = U._get_group_counts_for_num_correlated_attr if numerical else U._get_group_counts_for_cat_correlated_attr
        t_ours, ours = best(lambda: op(details, group, fav, group_count, fav_count))
        t_naive, naive = best(lambda: naive_counts(group, fav, details, numerical, group_count))
        assert ours == naive, (ours, naive)
        print(f"{name:24s} ours {t_ours:7.3f} s   per-value filters {t_naive:7.3f} s   ratio {t_naive / t_ours:5.1f}x")

    counts = {f"attr{a}": [{"feature_value": [i, i + 1], "fav_count": i, "total_count": 2 * i, "row_percent": 1.0}
                           for i in range(2_000)] for a in range(50)}

    def naive_rows():
        return [["sex", "Female", attr, r.get("feature_value"), r.get("fav_count"),
                 r.get("total_count") - r.get("fav_count"), r.get("row_percent"), "monitored"]
                for attr, records in counts.items() for r in records]

    t_ours, ours = best(lambda: U.get_correlated_attr_dist_values("sex", "Female", counts, "monitored"))
    t_naive, naive = best(naive_rows)
    assert ours == naive
    print(f"{'distribution rows':24s} ours {t_ours:7.3f} s   list comprehension {t_naive:7.3f} s   "
          f"ratio {t_naive / t_ours:5.2f}x  ({len(ours)} rows)")
    spark.stop()


if __name__ == "__main__":
    main()
