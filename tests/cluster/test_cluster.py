"""Where the package runs when Spark's Python is not the driver's own: a
local-cluster's executors with a virtualenv of their own, or a Connect server
in another process, reached from a client that has no JVM side at all.

scripts/check-cluster sets these up and runs these tests beside the learner's
and the indirect-bias finders' own Spark tests on the same session; elsewhere
they are skipped. SPARK_TEST_WORKERS_SITE names the directory the workers'
package must be imported from (a relative one lies in each worker's working
directory, where spark.archives unpacks); SPARK_TEST_THIN_CLIENT=1 says the
run's client is the Connect client alone."""
import importlib.metadata
import importlib.util
import os
import pathlib
import sys

import pytest

from sparkframes import is_connect

WORKERS_SITE = os.environ.get("SPARK_TEST_WORKERS_SITE")
THIN_CLIENT = os.environ.get("SPARK_TEST_THIN_CLIENT") == "1"


def _where_workers_import_the_package(spark):
    """(Python version, working directory, package file, learner module file)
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
            "version": "%d.%d" % sys.version_info[:2],
            "cwd": os.getcwd(),
            "package": tovik_merla_utils.__file__,
            "learner": learner.__file__,
        }])

    frame = spark.range(0, 64, numPartitions=4)
    rows = frame.mapInArrow(report, "version string, cwd string, package string, learner string").collect()
    return {tuple(row) for row in rows}


@pytest.mark.skipif(not WORKERS_SITE, reason="SPARK_TEST_WORKERS_SITE is set by scripts/check-cluster")
def test_workers_import_the_package_from_their_own_environment(spark):
    import tovik_merla_utils

    seen = _where_workers_import_the_package(spark)
    assert seen
    for version, cwd, package, learner in seen:
        site = (pathlib.Path(cwd) / WORKERS_SITE).resolve()
        # The compiled learner itself, not only the package's __init__.py.
        assert pathlib.Path(learner).suffix == ".so"
        assert site in pathlib.Path(package).resolve().parents
        assert site in pathlib.Path(learner).resolve().parents
        assert version == "%d.%d" % sys.version_info[:2]
        # The driver's copy is elsewhere, so a pass says the workers found their own.
        assert site not in pathlib.Path(tovik_merla_utils.__file__).resolve().parents


@pytest.mark.skipif(not THIN_CLIENT, reason="SPARK_TEST_THIN_CLIENT is set by scripts/check-cluster")
def test_the_client_is_the_connect_client_alone(spark):
    assert is_connect(spark)
    assert importlib.metadata.version("pyspark-client")
    with pytest.raises(importlib.metadata.PackageNotFoundError):
        importlib.metadata.version("pyspark")
    # Nothing of the classic side: no bridge to a JVM, no Spark jars.
    assert importlib.util.find_spec("py4j") is None
    import pyspark

    assert not (pathlib.Path(pyspark.__file__).parent / "jars").exists()
