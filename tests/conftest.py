"""Shared fixtures: one local SparkSession for every Spark test of the run,
and the settings of the generated (property) tests."""
import os
import sys

import pytest
from hypothesis import HealthCheck, settings

# Generated cases are the same on every run (derandomized, no example
# database), bounded in number and not timed per example: CI runs them in the
# normal stage and again under the sanitizers, where each example is slower.
settings.register_profile("project", derandomize=True, database=None, deadline=None, max_examples=200,
                          print_blob=True, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "project"))


@pytest.fixture(scope="session")
def spark():
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[2]")
        .appName("tovik-merla-tests")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.default.parallelism", "4")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.execution.arrow.pyspark.enabled", "false")
        .config("spark.driver.memory", "2g")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()
