// The single-pass learner: ConstraintLearner plans the counts of every
// constraint, runs one pass over the partitions (the compact pass over
// Spark's Arrow batches where it applies, else the unified learner's
// partition step) and adds the constraints the user overrides allow. Every
// step runs on a classic and on a Spark Connect session alike.
#include "learner.hpp"
#include <rules/map_in_arrow.hpp>
#include <rules/spark_names.hpp>
#include <rules/thresholds.hpp>


namespace learner {

// `frame`'s columns of `names`, each read as written, in one projection of SQL
// texts (a Column object per name would be a call into the JVM each on a
// classic session).
py::object select_as_written(py::handle frame, py::handle names) {
    py::list texts;
    for (py::handle name : names) texts.append(rules::spark_name(name));
    return frame.attr("selectExpr")(*texts);
}

namespace {

// ---------------------------------------------------------------- ConstraintLearner

void add_constraints_to_set(py::object self, py::object constraints) {
    py::object add_ctr = pyext::get(self, "constraint_set"_id).attr("add_ctr"_id);
    for (py::handle constraint : constraints) add_ctr(constraint);
}

// The constraints of a reduction that the user overrides allow: the same
// check, kinds and flags as the per-constraint form applies before learning.
py::list allowed(py::handle constraints, py::handle kind, bool range_flag, py::handle overrides) {
    py::list kept;
    for (py::handle constraint : constraints) {
        py::list names = pyext::steal(PySequence_List(pyext::get(constraint, "columns"_id).ptr()));
        auto flags = override_flags(names, kind, overrides);
        if (pyext::truth(range_flag ? flags.second : flags.first)) kept.append(constraint);
    }
    return kept;
}

// Frequent categories of one column: the values holding at least 2 % of the
// column's present values, in ascending order of value. The column statistics
// already counted each value of the column on this very data (the same
// grouping, missing values dropped, ascending order), so those counts are
// reused; a column without them is counted with one Spark job.
py::object frequent_categories(py::handle training_data, py::handle column) {
    py::object name = pyext::get(column, "name"_id);
    py::object counts = py::none();
    if (pyext::has(column, "value_counts"_id)) counts = pyext::get(column, "value_counts"_id);
    if (counts.is_none())
        counts = training_data.attr("groupBy")(rules::spark_column(name))
                     .attr("count")()
                     .attr("dropna")()
                     .attr("sort")(rules::spark_column(name))
                     .attr("withColumnRenamed")("count", "frequency")
                     .attr("toPandas")()
                     .attr("set_index")(name)[py::str("frequency")];
    py::object present = pyext::steal(PyNumber_Long(counts.attr("sum")().ptr()));
    py::object floor = py::float_(rules::MIN_CATEGORY_SHARE * pyext::to_double(present));
    py::object mask = pyext::richcompare(counts, floor, Py_GE);
    return counts[mask].attr("index").attr("tolist")();
}

// The columns of `names` of `frame` under the names "_0", "_1", ...: the
// counting reads a batch's columns by position, and mapInArrow reads each
// column of its frame by its name as Spark parses it, which a dot or a
// backtick would break. One projection of SQL texts: a Column object per
// name would be a call into the JVM each on a classic session.
py::object positional_select(py::handle frame, py::handle names) {
    py::list texts;
    Py_ssize_t j = 0;
    for (py::handle name : names) texts.append(pyext::format("{} AS `_{}`", rules::spark_name(name), j++));
    return frame.attr("selectExpr")(*texts);
}

// Blocks of counts that one executor task merges into one; the merging goes
// on, level by level, until one block is left for the driver to collect.
constexpr Py_ssize_t COUNTS_FAN_IN = 32;

// The cached blocks of a Connect session's pass, released when the pass ends,
// however it ends (an error of the release itself is dropped: the error or
// result of the pass is what the caller gets).
struct KeptBlocks {
    py::object frame;
    KeptBlocks() = default;
    KeptBlocks(const KeptBlocks &) = delete;
    KeptBlocks &operator=(const KeptBlocks &) = delete;
    ~KeptBlocks() {
        if (!frame) return;
        pyext::ErrorKept pending;
        PyObject *done = PyObject_CallMethodNoArgs(frame.ptr(), "unpersist"_id.ptr());
        if (done) Py_DECREF(done);
        else PyErr_Clear();
    }
};

// The single pass in the form whose result is bounded by the model: Spark's
// Arrow batches of the columns the counts need (mapInArrow), one block of
// counts per partition, merged into one. None when the learner's columns or
// their types (the unified learner says which it reads) or the installation
// leave the pass to the partition step's records.
py::object compact_pass(py::handle frame, py::handle unified) {
    if (!pyext::has(frame, "mapInArrow"_id)) return py::none();
    py::object columns = unified.attr("_compact_columns")(frame_types(frame));
    if (columns.is_none()) return py::none();
    PyObject *arrow = PyImport_ImportModule("pyarrow");
    if (!arrow) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    Py_DECREF(arrow);
    if (!py::len(columns)) return unified.attr("_merge_counts")(py::list());

    py::object shipped = unified.attr("_task_learner")();
    py::object counted =
        positional_select(frame, columns).attr("mapInArrow")(shipped.attr("_count_batches"), "counts binary");
    // The merge tree is sized by the number of blocks, one per partition. A
    // classic session reads the partition count from the plan's RDD, which
    // runs nothing. A Connect session has no RDD: there the blocks are kept
    // (cached) as they are counted and their rows counted, and the merging
    // reads them from the cache, so the data is still scanned once.
    Py_ssize_t blocks = 0;
    KeptBlocks kept;
    if (connect_frame(frame)) {
        kept.frame = counted = counted.attr("cache")();
        blocks = counted.attr("count")().cast<Py_ssize_t>();
    } else {
        blocks = counted.attr("rdd").attr("getNumPartitions")().cast<Py_ssize_t>();
    }
    while (blocks > 1) {
        blocks = (blocks + COUNTS_FAN_IN - 1) / COUNTS_FAN_IN;
        counted = counted.attr("repartition")(blocks).attr("mapInArrow")(shipped.attr("_merge_batches"), "counts binary");
    }
    py::list collected;
    for (py::handle row : counted.attr("collect")()) collected.append(row[py::int_(0)]);
    return unified.attr("_merge_counts")(collected);
}

// ---------------------------------------------------------------- the records on Spark Connect

// A Connect session has no RDD to run the partition step over. Its frame runs
// it through mapInArrow instead: `_partition_records` rebuilds each
// partition's rows from Spark's Arrow batches, one batch at a time, as the
// session's own collect rebuilds rows, runs the partition step over them and
// sends its records back pickled, one binary value each.

// ArrowTableToRowsConversion.convert: pyspark.sql.conversion from PySpark 4,
// pyspark.sql.connect.conversion before.
py::object arrow_rows_conversion() {
    PyObject *module = PyImport_ImportModule("pyspark.sql.conversion");
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
        PyErr_Clear();
        module = PyImport_ImportModule("pyspark.sql.connect.conversion");
    }
    return pyext::get(pyext::steal(module), "ArrowTableToRowsConversion"_id).attr("convert"_id);
}

// One Arrow batch's rows, as Row objects of `schema`.
py::object arrow_rows(py::object schema, py::object batch) {
    py::object table = pyext::import("pyarrow").attr("Table").attr("from_batches")(py::make_tuple(batch));
    return arrow_rows_conversion()(table, schema);
}

// mapInArrow function: the partition step of `unified` over one partition's
// batches (columns of `schema`), its records pickled in one batch.
py::object partition_records(py::object unified, py::object schema, py::object batches) {
    py::object rows_of = pyext::import("functools").attr("partial")(G("_arrow_rows"_id), schema);
    py::object rows = pyext::import("itertools").attr("chain").attr("from_iterable")(
        pyext::import("builtins").attr("map")(rows_of, batches));
    py::object dumps = pyext::import("pickle").attr("dumps");
    py::list pickled;
    for (py::handle record : unified(rows)) pickled.append(dumps(record));
    return rules::binary_batches("record", pickled);
}

// The partition step's records of every partition of `frame`'s `columns`, in
// partition order: by the RDD on a classic session, by mapInArrow on a
// Connect one, where the columns go by position ("_0", "_1", ...), so that a
// name listed twice is selected twice there too.
py::object partition_step_records(py::handle frame, py::handle columns, py::handle unified) {
    if (!connect_frame(frame))
        return select_as_written(frame, columns).attr("rdd").attr("mapPartitions")(unified).attr("collect")();
    py::object selected = positional_select(frame, columns);
    py::object step = pyext::import("functools").attr("partial")(G("_partition_records"_id), unified,
                                                                  selected.attr("schema"));
    py::object loads = pyext::import("pickle").attr("loads");
    py::list records;
    for (py::handle row : selected.attr("mapInArrow")(step, "record binary").attr("collect")())
        records.append(loads(row[py::int_(0)]));
    return records;
}

void one_pass_learn(py::object self, py::object bucket_columns, py::object buckets, py::object enable_two_col_learner,
                    py::object max_distinct_categories, py::object user_overrides) {
    pyext::check_int(max_distinct_categories, "max_distinct_categories");
    py::object overrides = overrides_or_new(user_overrides, DEFAULT_OVERRIDES_ONE_PASS);
    const bool two_col = pyext::truth(enable_two_col_learner);

    logger.info("Identifying columns for learning single column constraints");
    py::list cat_distribution_columns, categorical_columns, num_range_columns, num_columns;
    for (py::handle column : set_columns_values(self)) {
        if (!is_usable(column)) continue;
        py::object name = pyext::get(column, "name"_id);
        if (is_distribution_type(pyext::get(column, "dtype"_id))) {
            cat_distribution_columns.append(column);
            categorical_columns.append(name);
        } else {
            num_range_columns.append(column);
            num_columns.append(name);
        }
    }
    logger.info("Identification complete.");
    logger.info("Categorical Columns identified: {}", categorical_columns);
    logger.info("Numerical Columns identified: {}", num_columns);
    logger.info("Identifying columns for learning categorical-numerical range constraint");

    py::object training_data = pyext::get(self, "training_data"_id);
    py::dict categorical_categories;
    if (two_col)
        for (py::handle column : cat_distribution_columns)
            categorical_categories[pyext::get(column, "name"_id)] = frequent_categories(training_data, column);
    logger.info("Identification complete.");
    logger.info("Combinations identified: {}", categorical_categories);
    logger.info("Identifying columns for learning categorical-categorical distribution constraint");

    py::list catcat_distribution_columns;
    if (two_col) {
        py::list candidates = candidate_pairs(categorical_columns);
        logger.info("******** CatCat Distribution Columns [{}]: {} ********", py::len(candidates), candidates);
        py::object columns = pyext::get(self, "constraint_set"_id).attr("columns"_id);
        catcat_distribution_columns = limit_pairs(columns, candidates, max_distinct_categories);
    }
    logger.info("Identification complete.");
    logger.info("Combinations identified: {}", catcat_distribution_columns);

    py::list columns = pyext::steal(PySequence_List(pyext::get(self, "feature_columns"_id).ptr()));
    for (py::handle b : bucket_columns) columns.append(b);

    py::object unified = G("UnifiedConstraintLearner"_id)(
        "columns"_a = columns, "bucket_columns"_a = bucket_columns, "buckets"_a = buckets,
        "categorical_columns"_a = pyext::steal(PySequence_List(categorical_columns.ptr())), "categorical_categories"_a = categorical_categories,
        "numerical_range_columns"_a = num_range_columns, "catcat_distribution_columns"_a = catcat_distribution_columns);

    logger.info("Calling partition function and collecting results: Start, {}.", pyext::now_iso());
    py::object counts = compact_pass(training_data, unified);
    py::object result;
    if (counts.is_none()) {
        result = partition_step_records(training_data, columns, unified);
        logger.debug("Collected result: {}", result);  // formatted only when debug logging is on
    } else {
        logger.debug("Collected result: {} bytes of merged counts", py::len(counts));
    }
    logger.info("Calling partition function and collecting results: Complete, {}.", pyext::now_iso());

    py::object add = pyext::get(self, "_ConstraintLearner__add_constraints_to_set"_id);
    auto add_allowed = [&](py::handle constraints, const char *kind, bool range_flag) {
        add("constraints"_a = allowed(constraints, kind_value(kind), range_flag, overrides));
    };
    // Nothing is learned from no values: a column that no training row fills
    // gets no categorical constraint (which would flag every value), as in
    // the per-constraint form.
    py::list counted_columns;
    for (py::handle column : cat_distribution_columns) {
        py::object counts = pyext::get(column, "value_counts"_id);
        if (!counts.is_none() && pyext::length(counts) > 0) counted_columns.append(column);
    }
    add_allowed(unified.attr("get_ulvane")("categorical_columns"_a = counted_columns), "SINGLE_COLUMN", false);
    if (counts.is_none()) {
        add_allowed(unified.attr("get_orrentos")("result"_a = result, "buckets"_a = buckets), "SINGLE_COLUMN", true);
        if (two_col) {
            add_allowed(unified.attr("get_nesbrins")("result"_a = result), "TWO_COLUMN", true);
            add_allowed(unified.attr("get_lumbras")("result"_a = result), "TWO_COLUMN", false);
        }
    } else {
        add_allowed(unified.attr("_compact_orrentos")("counts"_a = counts, "buckets"_a = buckets), "SINGLE_COLUMN",
                    true);
        if (two_col) {
            // The continuous columns the partition step reads as Python ints,
            // whose ranges it marks "is_integer".
            py::list integer_columns = rules::integer_columns(num_columns, frame_types(training_data));
            add_allowed(unified.attr("_compact_nesbrins")("counts"_a = counts, "integer_columns"_a = integer_columns),
                        "TWO_COLUMN", true);
            add_allowed(unified.attr("_compact_lumbras")("counts"_a = counts), "TWO_COLUMN", false);
        }
    }
    logger.info("Complete!!!");
}

}  // namespace

void init_single_pass(py::module_ &m, py::tuple base) {
    pyext::ClassDef(m, "ConstraintLearner", base, "Class to learn column constraints from training data")
        .def("__init__", derived_params(), derived_init)
        .def("learn_constraints",
             {P("bucket_columns"), P("buckets"), P("enable_two_col_learner").annotated("bool"),
              max_distinct_categories_param(), overrides_param(DEFAULT_OVERRIDES_ONE_PASS)},
             one_pass_learn)
        .def("__add_constraints_to_set", {P("constraints")}, add_constraints_to_set)
        .finish(&ConstraintLearner_t);
    pyext::function(m, "_partition_records", {P("learner"), P("schema"), P("batches")}, partition_records,
                    "mapInArrow function of the single pass on a Spark Connect session: the partition step\n"
                    "of `learner` over one partition's rows, its records pickled.");
    pyext::function(m, "_arrow_rows", {P("schema"), P("batch")}, arrow_rows,
                    "The rows of one Arrow batch of `schema`, as a Connect session collects them.");
}

}  // namespace learner
