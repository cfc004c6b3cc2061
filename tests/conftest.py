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


# A Connect run's local server is PySpark's own, started in this process as
# getOrCreate starts it for remote("local[...]"), but bound to a port the system
# gives it (binding port 0), and the client is sent to that port: remote("local[...]")
# itself always connects to Spark Connect's default port, where a second run of the
# suite, or a user's own server, may be listening. As the server binds the port it
# is given, no other program can take it between the choice and the bind, and runs
# on one machine never wait for one another.
def _local_connect_session(builder):
    from pyspark import SparkContext
    from pyspark.sql.connect.session import SparkSession as ConnectSession

    options = dict(builder._options, **{"spark.connect.grpc.binding.port": "0"})
    os.environ["SPARK_LOCAL_REMOTE"] = "1"  # session.stop() stops the server too
    ConnectSession._start_connect_server(options.pop("spark.remote"), options)
    service = getattr(getattr(SparkContext._jvm, "org.apache.spark.sql.connect.service.SparkConnectService$"),
                      "MODULE$")
    os.environ["SPARK_CONNECT_MODE_ENABLED"] = "1"
    return ConnectSession.builder.remote(f"sc://localhost:{service.localPort()}").config(map=options).getOrCreate()


# The JVM options of a test session's own Spark and its executors (below), as of
# scripts/check-cluster's.
JVM_OPTIONS = "-XX:+UseSerialGC -XX:TieredStopAtLevel=1"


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
    if SPARK_SESSION == "connect" or SPARK_MASTER.startswith("local["):
        # A Spark of this process, on the suite's small frames: no whole-stage
        # code generation (compiling a stage's generated code costs more than
        # the few rows it would save), each query planned once without
        # adaptive re-planning, a collector without threads of its own beside
        # the two task threads, and only the JVM's quick compiler (its
        # optimizing one spends more processor time on the many short queries
        # than it saves them). The executors of scripts/check-cluster run
        # Spark's own settings but the JVM options.
        builder = (builder.config("spark.sql.codegen.wholeStage", "false")
                   .config("spark.sql.adaptive.enabled", "false")
                   .config("spark.driver.extraJavaOptions", JVM_OPTIONS))
        if sys.version_info < (3, 13):
            # Workers of this machine, started from this process's environment:
            # they take tests/spark_daemon/lazy_zip_daemon.py as their daemon.
            os.environ["PYTHONPATH"] = os.pathsep.join(
                [os.path.join(os.path.dirname(__file__), "spark_daemon"),
                 *filter(None, [os.environ.get("PYTHONPATH")])])
            builder = builder.config("spark.python.daemon.module", "lazy_zip_daemon")
    elif SPARK_SESSION == "classic":
        builder = (builder.config("spark.driver.extraJavaOptions", JVM_OPTIONS)
                   .config("spark.executor.extraJavaOptions", JVM_OPTIONS))
    return (
        builder.appName("tovik-merla-tests")
        # One partition per processor of local[2]: the tests that need more
        # partitions ask for them, and every other task is one more round trip
        # to a Python worker.
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.default.parallelism", "2")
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
        local_connect = SPARK_SESSION == "connect" and not SPARK_REMOTE
        session = _local_connect_session(builder) if local_connect else builder.getOrCreate()
    if SPARK_SESSION == "classic":
        session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


# The drift detection model refuses, by its version gate, any scikit-learn but
# the few it supports (the drift-model extra installs one). Its behaviour tests
# (marked drift_model) run where the gate accepts the installed version; where
# it refuses it, they are skipped and the gate's own refusal is what is tested.
def drift_model_refusal():
    """The gate's refusal of the installed scikit-learn (a DriftException), or None."""
    from service.core.entity.calvane import DriftDetectionModel, DriftException

    try:
        DriftDetectionModel("label", ["x"])
    except DriftException as refusal:
        return refusal
    return None


def pytest_configure(config):
    config.addinivalue_line("markers", "drift_model: needs a scikit-learn that the drift detection model accepts")


def pytest_collection_modifyitems(config, items):
    marked = [item for item in items if item.get_closest_marker("drift_model")]
    if not marked:
        return
    refusal = drift_model_refusal()
    if refusal is None:
        return
    skip = pytest.mark.skip(reason=f"the drift detection model refuses this scikit-learn: {refusal}")
    for item in marked:
        item.add_marker(skip)
