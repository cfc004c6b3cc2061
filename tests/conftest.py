"""Shared fixtures: one local SparkSession for every Spark test of the run
(classic or Connect, by SPARK_TEST_SESSION), and the settings of the generated (property) tests."""
import os
import sys
import warnings

import pytest
from hypothesis import HealthCheck, settings

# Generated cases are the same on every run (derandomized, no example
# database), bounded in number and not timed per example: CI runs them in the
# normal stage and again under the sanitizers, where each example is slower.
settings.register_profile("project", derandomize=True, database=None, deadline=None, max_examples=200,
                          print_blob=True, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "project"))


# Which kind of SparkSession the Spark tests run on: "classic" (the default), or
# "connect", a Spark Connect session whose local server PySpark 4 starts inside
# this process. .ci/run runs the Spark tests on both. Two more settings put the
# same tests on a cluster's layout (scripts/check-cluster):
#   - SPARK_TEST_REMOTE (sc://host:port): a Connect server already running in a
#     process of its own, with its own settings and Python workers, as a client
#     without a JVM reaches one;
#   - SPARK_TEST_MASTER: the classic session's master in place of local[2], such
#     as local-cluster[2,1,1024], whose executors are processes of their own
#     that start the Python PYSPARK_PYTHON names.
SPARK_REMOTE = os.environ.get("SPARK_TEST_REMOTE")
SPARK_MASTER = os.environ.get("SPARK_TEST_MASTER", "local[2]")
SPARK_SESSION = os.environ.get("SPARK_TEST_SESSION", "connect" if SPARK_REMOTE else "classic")


def _session_builder():
    from pyspark.sql import SparkSession

    if SPARK_SESSION not in ("classic", "connect"):
        raise pytest.UsageError(f"SPARK_TEST_SESSION must be classic or connect, not {SPARK_SESSION!r}")
    if SPARK_REMOTE:
        if SPARK_SESSION != "connect":
            raise pytest.UsageError("SPARK_TEST_REMOTE names a Connect server: SPARK_TEST_SESSION must be connect")
        # The server runs with the settings it was started with.
        return SparkSession.builder.remote(SPARK_REMOTE)
    if SPARK_SESSION == "connect":
        builder = SparkSession.builder.remote("local[2]")
    else:
        # The driver's own services on the loopback address, where a
        # local-cluster's executors reach them.
        builder = (SparkSession.builder.master(SPARK_MASTER)
                   .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1"))
    return (
        builder.appName("tovik-merla-tests")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.default.parallelism", "4")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.execution.arrow.pyspark.enabled", "false")
        .config("spark.driver.memory", "2g")
    )


@pytest.fixture(scope="session")
def spark():
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    builder = _session_builder()
    with warnings.catch_warnings():
        # The Connect client sets the builder's options again once the local
        # server runs, and warns for those only a starting server takes.
        warnings.simplefilter("ignore", UserWarning)
        session = builder.getOrCreate()
    if SPARK_SESSION == "classic":
        session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()
