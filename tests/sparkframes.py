"""Spark frames laid out by the tests themselves, on a classic session and on a
Spark Connect session alike: a Connect session has no SparkContext and no
RDDs, so partitions are made and read with DataFrame operations there."""
import itertools
import pickle


def is_connect(spark_or_frame):
    """Whether a session, or a frame's session, is a Spark Connect one."""
    return type(spark_or_frame).__module__.startswith("pyspark.sql.connect.")


def partitioned_frame(spark, rows, schema, partitions):
    """A frame of `rows` whose partition i holds the i-th of `partitions`
    contiguous slices of the rows, in order, as SparkContext.parallelize lays
    them out."""
    if not is_connect(spark):
        return spark.createDataFrame(spark.sparkContext.parallelize(rows, partitions), schema)
    n = len(rows)
    frame = spark.createDataFrame([(i * partitions // n, i, *row) for i, row in enumerate(rows)],
                                  f"__slice int, __order int, {schema}")
    return frame.repartitionById(partitions, "__slice").sortWithinPartitions("__order").drop("__slice", "__order")


def partition_rows(frame):
    """The rows of each non-empty partition of `frame`, in order, as tuples."""
    from pyspark.sql import functions as F

    collected = frame.select(*[F.col(f"`{c}`") for c in frame.columns],
                             F.spark_partition_id().alias("__partition")).collect()
    return [[tuple(row)[:-1] for row in rows]
            for _, rows in itertools.groupby(collected, key=lambda row: row[-1])]


def map_partitions(frame, function):
    """`function` over each partition's rows in Spark's executors, its results
    in partition order: RDD.mapPartitions on a classic session, mapInArrow on
    a Connect one (rows rebuilt from the Arrow batches as plain tuples)."""
    if not is_connect(frame):
        return frame.rdd.mapPartitions(function).collect()

    def run(batches):
        import pyarrow as pa

        rows = (tuple(row.values()) for batch in batches for row in batch.to_pylist())
        results = [pickle.dumps(result) for result in function(rows)]
        yield pa.RecordBatch.from_arrays([pa.array(results, pa.binary())], names=["result"])

    return [pickle.loads(row[0]) for row in frame.mapInArrow(run, "result binary").collect()]
