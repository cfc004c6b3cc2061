"""The batch learner names the spark extra when what it needs of Spark is
missing, before any Spark call, instead of an import failing inside Spark."""
import sys

import pyspark
import pytest

from tovik_merla_utils.drift.batch.constraints.learner import DataConstraintLearner

EXTRA = "pip install 'tovik-merla-utils[spark]'"
NEEDS_DISTUTILS = pyspark.__version__.startswith("3.")


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame([(float(i), "ab"[i % 2]) for i in range(20)], ["x", "c"])


def learn(frame, driver):
    learner = DataConstraintLearner(frame, ["x", "c"], ["c"], lambda *a, **k: None)
    return getattr(learner, driver)(True, 0.8, 1000, 1.0, 0.01)


@pytest.mark.parametrize("driver", ["learn_constraints", "learn_constraints_v2"])
@pytest.mark.parametrize("missing, message", [
    ("pyspark", "DataConstraintLearner.{driver} needs PySpark: " + EXTRA),
    ("distutils.version", "DataConstraintLearner.{driver} needs distutils with PySpark "
                          + pyspark.__version__ + " on Python 3.12 or later, which setuptools provides: " + EXTRA),
])
def test_a_missing_piece_names_the_extra(frame, monkeypatch, driver, missing, message):
    monkeypatch.setitem(sys.modules, missing, None)  # what the interpreter does for a module it cannot import
    if missing == "distutils.version" and not NEEDS_DISTUTILS:
        assert learn(frame, driver).constraints  # PySpark 4 does without it
        return
    with pytest.raises(ImportError) as info:
        learn(frame, driver)
    assert str(info.value) == message.format(driver=driver)
    assert isinstance(info.value.__cause__, ImportError)
