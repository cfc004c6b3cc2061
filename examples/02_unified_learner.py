"""Single-pass constraint learning without Spark: run the unified learner's
partition step on three "partitions" of generated rows, then reduce the
collected records on the "driver" and print the constraints."""
import json
import random

from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner
from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.util.constants import ColumnType

rnd = random.Random(42)
buckets = {"price": [(float(lo), float(lo + 20)) for lo in range(0, 100, 20)]}
rows = []
for _ in range(30_000):
    city = rnd.choices(["rome", "oslo", "lima", None], [60, 30, 9, 1])[0]
    size = rnd.choices([1, 2], [70, 30])[0] if city == "oslo" else rnd.choices([1, 2, 3], [70, 25, 5])[0]
    price = rnd.uniform(0, 40) if city == "rome" else rnd.uniform(50, 100)
    rows.append((city, size, price, float(min(int(price // 20), 4))))

learner = UnifiedConstraintLearner(
    columns=["city", "size", "price", "price_buckets"],
    bucket_columns=["price_buckets"],
    buckets=buckets,
    categorical_columns=["city", "size"],
    categorical_categories={"city": ["rome", "oslo", "lima"], "size": [1, 2, 3]},
    numerical_range_columns=[DataColumn("price", ColumnType.NUMERIC_CONTINUOUS)],
    catcat_distribution_columns=[("city", "size")],
)

# What Spark's mapPartitions does: call the learner once per partition.
result = []
for part in (rows[:12_000], rows[12_000:21_000], rows[21_000:]):
    result.extend(learner(iter(part)))
print(f"{len(result)} partial records from {len(rows):,} rows")

constraints = (
    learner.get_orrentos(result=result, buckets=buckets)
    + learner.get_nesbrins(result=result)
    + learner.get_lumbras(result=result)
)
for c in constraints:
    print(json.dumps({"name": c.name.value, "columns": c.columns, "content": c.content}, default=str))
