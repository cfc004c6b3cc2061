"""Indirect bias on Spark: correlated attributes, group mapping, group counts and distribution rows."""
import os
import sys

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
from pyspark.sql import SparkSession  # noqa: E402

from tovik_merla_utils.fairness.batch.utils.indirect_bias.fendar import CorrelationUtils, MappingUtils  # noqa: E402
from tovik_merla_utils.fairness.batch.utils.indirect_bias.kintra import CorrelatedAttrDistributionUtils  # noqa: E402
from tovik_merla_utils.fairness.batch.utils.sql_utils import SQLUtils  # noqa: E402

spark = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
         .config("spark.ui.showConsoleProgress", "false").config("spark.sql.shuffle.partitions", "4").getOrCreate())
spark.sparkContext.setLogLevel("ERROR")

# Generated census-like rows: sex follows relationship; age and hours do not.
rows = []
for i in range(300):
    relationship = "Not-in-family" if i % 10 == 9 else ["Husband", "Wife"][i % 2]
    sex = {"Husband": "Male", "Wife": "Female"}.get(relationship, ["Male", "Female"][i % 20 == 9])
    rows.append((20 + (i * 7) % 45, sex, relationship, 30 + (i * 13) % 31, "approved" if i % 4 else "denied"))
data = spark.createDataFrame(rows, "age int, sex string, relationship string, hours int, outcome string")

entry = {"feature": "sex", "majority": ["Male"], "minority": ["Female"]}
model = {"feature_columns": ["age", "relationship", "hours"], "categorical_columns": ["relationship"]}

entry["correlated_attributes"] = CorrelationUtils.find_correlated_attributes(data, model, "sex")
print("correlated attributes:", entry["correlated_attributes"])

names = [a["feature"] for a in entry["correlated_attributes"]] or ["relationship"]
entry["correlated_majority"], entry["correlated_minority"] = MappingUtils.find_correlated_maj_min(data, entry, names + ["age"])
print("minority mapping:", entry["correlated_minority"])

for mapping, kind in ((entry["correlated_majority"][0], "reference"), (entry["correlated_minority"][0], "monitored")):
    group = data.filter(SQLUtils.get_cat_filter_query("sex", "==", [mapping["feature_value"]]))
    favourable = group.filter(SQLUtils.get_cat_filter_query("outcome", "==", ["approved"]))
    counts = CorrelatedAttrDistributionUtils.get_correlated_attr_group_counts(
        mapping["feature_value"], mapping["correlations"], group, favourable, group.count(), favourable.count())
    for row in CorrelatedAttrDistributionUtils.get_correlated_attr_dist_values("sex", mapping["feature_value"], counts, kind):
        print(row)
spark.stop()
