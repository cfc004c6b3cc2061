"""The unified learner object: construction, pickling, and a real Spark pass."""
import copy
import json
import pickle
import subprocess
import sys
import textwrap

import pytest

from brennix_reference import canonical
from memory import assert_memory_flat
from sparkframes import map_partitions, partition_rows
from tovik_merla_utils.drift.batch.constraints import brennix
from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner
from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.util.constants import ColumnType

ATTRIBUTES = ["columns", "bucket_columns", "buckets", "cat_columns", "categorical_categories", "num_range_columns",
              "catcat_distribution_columns"]


def make_learner():
    return UnifiedConstraintLearner(
        columns=["city", "grade", "price", "price_buckets"],
        bucket_columns=["price_buckets"],
        buckets={"price": [(0.0, 25.0), (25.0, 50.0), (50.0, 75.0), (75.0, 100.0)]},
        categorical_columns=["city", "grade"],
        categorical_categories={"city": ["rome", "oslo"], "grade": [1, 2]},
        numerical_range_columns=[DataColumn("price", ColumnType.NUMERIC_CONTINUOUS)],
        catcat_distribution_columns=[("city", "grade")],
    )


def make_rows(n):
    cities = ["rome", "oslo", "lima", None]
    rows = []
    for i in range(n):
        price = None if i % 17 == 0 else float((i * 37) % 100)
        bucket = 4.0 if price is None else float(price // 25)  # 4.0: the NaN bucket
        rows.append((cities[i % 4], [1, 2, 3, None][(i // 3) % 4], price, bucket))
    return rows


def test_constructor():
    values = [object() for _ in ATTRIBUTES]
    ucl = UnifiedConstraintLearner(*values)
    assert [getattr(ucl, a) for a in ATTRIBUTES] == values
    assert list(vars(ucl)) == ATTRIBUTES
    assert not hasattr(ucl, "categorical_columns") and not hasattr(ucl, "numerical_range_columns")
    with pytest.raises(TypeError, match=r"__init__\(\) takes exactly 8 positional arguments \(7 given\)"):
        UnifiedConstraintLearner(*values[:6])


def test_module():
    assert brennix.logger.name == "tovik_merla_utils.drift.batch.constraints.brennix"
    assert UnifiedConstraintLearner.__module__ == brennix.__name__ and UnifiedConstraintLearner.__bases__ == (object,)
    assert UnifiedConstraintLearner.__doc__ is None


def test_pickle_round_trip_in_a_fresh_interpreter():
    ucl = make_learner()
    rows = make_rows(300)
    expected = ucl(rows)
    script = textwrap.dedent(
        """
        import json, pickle, sys
        ucl, rows = pickle.loads(sys.stdin.buffer.read())
        attrs = {k: repr(v) if k != "num_range_columns" else [c.name for c in v] for k, v in vars(ucl).items()}
        sys.stdout.write(json.dumps([attrs, repr(ucl(iter(rows)))]))
        """
    )
    for protocol in (pickle.DEFAULT_PROTOCOL, 5):
        out = subprocess.run([sys.executable, "-c", script], input=pickle.dumps((ucl, rows), protocol=protocol),
                             capture_output=True, check=True).stdout
        attrs, records = json.loads(out)
        assert attrs == {k: repr(v) if k != "num_range_columns" else [c.name for c in v] for k, v in vars(ucl).items()}
        assert records == repr(expected)


def test_spark_map_partitions(spark):
    ucl = make_learner()
    rows = make_rows(2_000)
    schema = "city string, grade long, price double, price_buckets double"
    df = spark.createDataFrame(rows, schema).repartition(3).select(*ucl.columns)

    collected = map_partitions(df, ucl)
    partitions = partition_rows(df)
    assert len(partitions) == 3 and all(partitions)
    direct = [record for part in partitions for record in ucl(iter(part))]
    assert canonical(collected) == canonical(direct)
    assert sum(1 for r in collected if "lumbra" in r) == 3

    # Reduced on the driver, the counts cover every row once.
    [numeric] = ucl.get_orrentos(result=collected, buckets=ucl.buckets)
    priced = [r for r in rows if r[2] is not None]
    assert list(numeric.content["ranges"]) == [0.0, 25.0, 50.0, 75.0]
    assert sum(numeric.content["ranges"].values()) == len(priced)
    by_city, by_grade = ucl.get_nesbrins(result=collected)
    assert sorted(by_city.content["ranges"]) == ["oslo", "rome"]
    # grade is a long column with gaps: its keys stay "1" and "2", never "1.0"
    assert sorted(by_grade.content["ranges"]) == ["1", "2"]
    lumbras = ucl.get_lumbras(result=collected)
    assert all(c.columns == ["city", "grade"] for c in lumbras)


def test_memory_stays_flat():
    ucl = make_learner()
    rows = make_rows(500)
    bad = UnifiedConstraintLearner(["a"], ["nope"], {}, [], {}, [], [])
    records = ucl(rows)

    def work():
        for _ in range(20):
            ucl(iter(rows))
            ucl.get_orrentos(records, ucl.buckets)
            ucl.get_nesbrins(copy.deepcopy(records))
            ucl.get_lumbras(records)
            try:
                bad([(1.0,)])
            except KeyError:
                pass

    assert_memory_flat(work, rounds=2, budget=50_000, warm_up=2)
