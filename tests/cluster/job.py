"""A batch job as users submit it: scripts/check-cluster runs the README's spark-submit
commands on this file, as job.py. It learns drift constraints in one pass, which runs the
package's compiled code in every executor's Python worker, checks what was learned, and
checks where each worker found the package. It exits non-zero on any difference.

CLUSTER_JOB_WORKERS_SITE names the directory each worker must import the package from (a
relative one lies in the worker's working directory, where spark.archives unpacks)."""
import json
import os
import pathlib
import sys

import pandas as pd
from pyspark.sql import SparkSession

import tovik_merla_utils
from tovik_merla_utils.drift.batch.constraints.entity import DataConstraintSet
from tovik_merla_utils.drift.batch.constraints.learner import DataConstraintLearner

REGIONS = ("north", "south", "east")


def where_workers_import_the_package(spark):
    """{(Python version, working directory, package file, learner file, package version)}
    as each partition's Python worker sees them."""

    def report(batches):
        import os
        import sys

        import pyarrow as pa

        import tovik_merla_utils
        from tovik_merla_utils.drift.batch.constraints import learner

        for _ in batches:
            pass
        yield pa.RecordBatch.from_pylist([{
            "python": "%d.%d" % sys.version_info[:2], "cwd": os.getcwd(), "package": tovik_merla_utils.__file__,
            "learner": learner.__file__, "version": tovik_merla_utils.__version__,
        }])

    schema = "python string, cwd string, package string, learner string, version string"
    return {tuple(row) for row in spark.range(0, 64, numPartitions=4).mapInArrow(report, schema).collect()}


def check_workers(spark, site):
    seen = where_workers_import_the_package(spark)
    assert seen, "no worker reported"
    driver_python = "%d.%d" % sys.version_info[:2]
    for python, cwd, package, learner, version in seen:
        assert python == driver_python, (python, driver_python)
        assert version == tovik_merla_utils.__version__, (version, tovik_merla_utils.__version__)
        # The compiled learner itself, not only the package's __init__.py.
        assert pathlib.Path(learner).suffix == ".so", learner
        if site:
            where = (pathlib.Path(cwd) / site).resolve()
            for path in (package, learner):
                assert where in pathlib.Path(path).resolve().parents, (path, where)
    print(f"workers: CPython {driver_python}, tovik-merla-utils {tovik_merla_utils.__version__}, "
          f"from {sorted({str(pathlib.Path(p).parent) for _, _, p, _, _ in seen})}")


def check_learning(spark):
    # Ages 20..59 (discrete), amounts from 100 to about 14400 (2400 distinct, continuous),
    # every region at each; 12 partitions over the two executors, so the blocks of counts
    # merge across processes.
    rows = [(20 + i % 40, 100 + (i * 7919) % 100000 / 7.0, REGIONS[i % 3]) for i in range(2400)]
    frame = spark.createDataFrame(rows, "age bigint, amount double, region string").repartition(12)
    learner = DataConstraintLearner(frame, ["age", "amount", "region"], ["region"], lambda *args, **kwargs: None)
    ctrset = learner.learn_constraints_v2(enable_two_col_learner=True, categorical_unique_threshold=0.8,
                                          max_distinct_categories=1000, max_ranges_modifier=1.0,
                                          tail_discard_threshold=0.01)
    names = {c.name.value for c in ctrset.constraints.values()}
    assert {"numeric_range_constraint", "categorical_distribution_constraint"} <= names, names

    loaded = DataConstraintSet()
    loaded.from_json(json.loads(json.dumps(ctrset.to_json(), allow_nan=False)))
    assert list(loaded.constraints) == list(ctrset.constraints)
    # A training row, and the same row with an amount ten times the largest.
    payload = pd.DataFrame({"age": [rows[5][0]] * 2, "amount": [rows[5][1], 150000.0], "region": [rows[5][2]] * 2})
    result = pd.DataFrame(index=payload.index)
    for constraint in loaded.constraints.values():
        constraint.check_violations(payload, result)
    assert not result.loc[0].any() and result.loc[1].any(), result
    print(f"learned {sorted(names)}; the large amount violates {int(result.loc[1].sum())} of them")


def main():
    spark = SparkSession.builder.appName("tovik-merla-cluster-job").getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    try:
        check_workers(spark, os.environ.get("CLUSTER_JOB_WORKERS_SITE"))
        check_learning(spark)
    finally:
        spark.stop()
    print("job: passed")


if __name__ == "__main__":
    main()
