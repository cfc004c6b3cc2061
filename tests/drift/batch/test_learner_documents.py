"""The single-pass driver's constraint documents, held as JSON text: what it
learns from skewed text categories, heavy-tailed and partly missing reals and
an integer code does not move when its Spark work is rearranged."""
import json
import math
import os
import pathlib

import numpy as np
import pytest

from sparkframes import is_connect, partitioned_frame
from tovik_merla_utils.drift.batch.constraints.learner import DataConstraintLearner

DOCUMENTS = pathlib.Path(__file__).with_name("data") / "skewed_documents.json"

SCHEMA = ", ".join([f"text{i} string" for i in range(6)] + [f"x{i} double" for i in range(8)] + ["code int"])
CATEGORICALS = [f"text{i}" for i in range(6)]


def skewed_rows(n=20_000, seed=23):
    """6 skewed text categoricals of 3 to 60 values, 8 reals (4 normal, 2
    log-normal, 2 Pareto; x1, x4 and x6 with 5 % missing) and a code of 40
    values."""
    rng = np.random.default_rng(seed)
    columns = []
    for i, k in enumerate([3, 5, 9, 17, 33, 60]):
        codes = np.floor(rng.random(n) ** 3 * k).astype(int)
        columns.append([f"v{i}_{c}" for c in codes])
    for i in range(8):
        if i % 2 == 0:
            values = rng.normal(50 * i, 5 + 3 * i, n)
        elif i % 4 == 1:
            values = np.exp(rng.normal(2, 1.2, n))
        else:
            values = (1 - rng.random(n)) ** (-1 / 1.5) * 10
        values = [round(float(v), 6) for v in values]
        if i in (1, 4, 6):
            values = [None if m else v for v, m in zip(values, rng.random(n) < 0.05)]
        columns.append(values)
    columns.append([int(c) for c in rng.integers(0, 40, n)])
    return list(zip(*columns))


def learn(spark, rows, partitions):
    frame = partitioned_frame(spark, rows, SCHEMA, partitions).cache()
    try:
        learner = DataConstraintLearner(frame, list(frame.columns), list(CATEGORICALS), lambda *a, **k: None)
        ctrset = learner.learn_constraints_v2(True, 0.8, 1000, 1.0, 0.01)
        document = ctrset.to_json()
        document.pop("id")
        return json.dumps(document)
    finally:
        frame.unpersist()


@pytest.fixture(scope="module")
def rows():
    return skewed_rows()


# 3 partitions: the driver merges the blocks of counts itself; 40: the
# executors merge them first.
@pytest.mark.parametrize("partitions", [3, 40])
def test_documents_hold_their_json_text(spark, rows, partitions):
    expected = json.loads(DOCUMENTS.read_text())[str(partitions)]
    learned = learn(spark, rows, partitions)
    assert without_spark_sums(learned) == without_spark_sums(expected)
    for mine, saved in zip(spark_sums(learned), spark_sums(expected)):
        assert mine[0] == saved[0] and math.isclose(mine[1], saved[1], rel_tol=1e-13), (mine, saved)


# Statistics that Spark sums in floating point, whose last digit differs
# between Spark versions (the 3.5 and 4.x lines): compared to the precision
# they share. Everything else, counts, extremes and quantiles that Spark
# takes from the data included, is held as its exact JSON text.
SPARK_SUMS = ("mean", "std")


def spark_sums(text):
    return [((column["name"], key), column[key]) for column in json.loads(text)["columns"] for key in SPARK_SUMS
            if key in column]


def without_spark_sums(text):
    document = json.loads(text)
    for column in document["columns"]:
        for key in SPARK_SUMS:
            if key in column:
                column[key] = "Spark's"
    return json.dumps(document)


def test_the_session_is_the_kind_the_run_asks_for(spark):
    # A stage meant for Spark Connect that ran classic would prove nothing.
    assert is_connect(spark) == (os.environ.get("SPARK_TEST_SESSION", "classic") == "connect")
