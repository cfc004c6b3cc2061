// The drivers of DataConstraintLearner: learn_constraints (one Spark job per
// constraint) and learn_constraints_v2 (one pass over the partitions), and the
// steps they share up to the column statistics.
#include "learner.hpp"
#include <rules/spark_extra.hpp>
#include <rules/spark_names.hpp>

#include <string>

namespace learner {
namespace {

// ---------------------------------------------------------------- the drivers

struct DriverArgs {
    py::object enable_two_col_learner;
    py::float_ categorical_unique_threshold;
    py::object max_distinct_categories;
    py::object max_ranges_modifier;
    py::float_ tail_discard_threshold;
    py::object user_overrides;
};

DriverArgs driver_args(py::object enable_two_col_learner, py::object categorical_unique_threshold,
                       py::object max_distinct_categories, py::object max_ranges_modifier,
                       py::object tail_discard_threshold, py::object user_overrides, PyObject *default_overrides) {
    DriverArgs a;
    a.categorical_unique_threshold = pyext::as_float(categorical_unique_threshold);
    a.tail_discard_threshold = pyext::as_float(tail_discard_threshold);
    pyext::check_int(max_distinct_categories, "max_distinct_categories");
    a.enable_two_col_learner = std::move(enable_two_col_learner);
    a.max_distinct_categories = std::move(max_distinct_categories);
    a.max_ranges_modifier = std::move(max_ranges_modifier);
    a.user_overrides = overrides_or_new(std::move(user_overrides), default_overrides);
    return a;
}

py::dict user_inputs(const DriverArgs &a) {
    py::dict record;
    record["enable_two_col_learner"] = a.enable_two_col_learner;
    record["categorical_unique_threshold"] = a.categorical_unique_threshold;
    record["max_distinct_categories"] = a.max_distinct_categories;
    record["max_ranges_modifier"] = a.max_ranges_modifier;
    record["tail_discard_threshold"] = a.tail_discard_threshold;
    record["user_overrides"] = a.user_overrides;
    return record;
}

// Every learning call starts from the caller's frame. A frame this learner
// bucketized itself is never bucketized again: when `training_data` still
// holds it, the frame it was derived from comes back.
void restore_source_frame(py::handle self) {
    py::object current = pyext::get(self, "training_data"_id);
    if (pyext::has(self, "_bucketized_training_data"_id) &&
        current.is(pyext::get(self, "_bucketized_training_data"_id)))
        current = pyext::get(self, "_source_training_data"_id);
    pyext::set(self, "training_data"_id, current);
    pyext::set(self, "_source_training_data"_id, current);
    pyext::set(self, "_bucketized_training_data"_id, current);
}

// Every feature column must be a column of the training frame: the error
// names those that are not, before any Spark work. The summary table covers
// the numerical columns whose Spark type is a number; the others are typed
// with the non-numeric columns.
void check_feature_columns(py::handle self) {
    py::dict types = frame_types(pyext::get(self, "training_data"_id));
    py::list missing;
    for (py::handle name : pyext::get(self, "feature_columns"_id))
        if (!types.contains(name)) missing.append(name);
    if (py::len(missing))
        pyext::raise(py::handle(PyExc_ValueError),
                     pyext::format("Feature columns {} are not columns of the training data, whose columns are {}.",
                                   missing, pyext::get(self, "training_data"_id).attr("columns")));
    py::list numerical;
    for (py::handle name : pyext::get(self, "numerical_columns"_id))
        if (rules::numeric_spark_type(py::str(types[name]))) numerical.append(name);
    pyext::set(self, "numerical_columns"_id, numerical);
}

// A timestamp with a zone (Spark's "timestamp") is an instant, which Spark
// hands back as its wall time in the session's zone. A declared categorical
// one is learned as its wall time in UTC, a timestamp without a zone, so that
// its keys are the same in every session; a payload's zoned value matches by
// its UTC wall time. The microseconds since the epoch are added to the epoch
// without a zone, so no zone (and no change of daylight saving) plays a part.
void key_zoned_timestamps_by_utc(py::handle self) {
    py::object frame = pyext::get(self, "training_data"_id);
    py::dict types = frame_types(frame);
    py::object F;
    py::dict utc;
    for (py::handle name : pyext::get(self, "feature_columns"_id)) {
        if (!types.contains(name) || std::string(py::str(types[name])) != "timestamp") continue;
        if (!contains(pyext::get(self, "categorical_columns"_id), name) || utc.contains(name)) continue;
        if (!F) F = pyext::import("pyspark.sql.functions");
        py::object micros = F.attr("unix_micros")(rules::spark_column(name)).attr("cast")("decimal(20,0)");
        py::object seconds = pyext::truediv(micros, F.attr("lit")(1000000)).attr("cast")("decimal(18,6)");
        py::object zero = F.attr("lit")(0);
        py::object epoch = F.attr("lit")("1970-01-01 00:00:00").attr("cast")("timestamp_ntz");
        utc[name] = pyext::add(epoch, F.attr("make_dt_interval")(zero, zero, zero, seconds));
    }
    if (!py::len(utc)) return;
    frame = frame.attr("withColumns")(utc);
    // A frame of the learner's own making: the next call starts from the caller's.
    pyext::set(self, "training_data"_id, frame);
    pyext::set(self, "_bucketized_training_data"_id, frame);
}

// The keys of the learned categories, settled alike by both drivers (the
// shortest text of a float32 value; the session's zone for the timestamps
// without a zone that stood for a zoned column), from the caller's frame.
void settle_category_keys(py::handle self) {
    py::object frame = pyext::get(self, "_source_training_data"_id);
    py::object zone = frame.attr("sparkSession").attr("conf").attr("get")("spark.sql.session.timeZone");
    py::object constraints = pyext::get(pyext::get(self, "constraint_set"_id), "constraints"_id).attr("values")();
    pyext::import("tovik_merla_utils.drift.batch.util.constraint_utils")
        .attr("settle_category_keys")(py::list(constraints), frame_types(frame), zone);
}

// Steps shared by both drivers up to the column statistics; returns total_rows
// and, when the statistics were folded into one aggregation, sets
// `approx_count` to the approximate distinct counts (else None).
py::object summary_set_and_rows(py::handle self, const DriverArgs &a, py::object &approx_count) {
    restore_source_frame(self);
    check_feature_columns(self);
    key_zoned_timestamps_by_utc(self);
    Statistics folded;
    py::object summary;
    approx_count = py::none();
    if (folded_statistics(self, a.tail_discard_threshold, folded)) {
        summary = folded.summary;
        approx_count = folded.approx_count;
    } else {
        summary = self.attr("_DataConstraintLearner__compute_summary_df")(a.tail_discard_threshold);
    }
    pyext::set(self, "summary_df"_id, summary);
    pyext::get(self, "callback"_id)("status"_a = "Data Drift: Summary Stats Calculated");
    py::object ctrset = G("DataConstraintSet"_id)();
    pyext::set(self, "constraint_set"_id, ctrset);
    pyext::set(ctrset, "summary_stats"_id, summary);

    logger.info("[SPARK-OP] Counting rows in training data.");
    py::object total_rows =
        approx_count.is_none() ? pyext::get(self, "training_data"_id).attr("count")() : folded.total_rows;
    logger.info("[SPARK-OP] {} rows in training data.", total_rows);
    require_rows(total_rows);
    return total_rows;
}

void run_column_stats(py::handle self, const DriverArgs &a, py::handle total_rows, py::handle approx_count) {
    py::object computer = py::handle(ColStatsComputer_t)(
        pyext::get(self, "constraint_set"_id), pyext::get(self, "training_data"_id), pyext::get(self, "summary_df"_id),
        pyext::get(self, "feature_columns"_id), pyext::get(self, "categorical_columns"_id),
        pyext::get(self, "callback"_id));
    if (!approx_count.is_none()) pyext::set(computer, "_folded_approx_count"_id, approx_count);
    computer.attr("compute_stats")(total_rows, a.categorical_unique_threshold, a.max_distinct_categories,
                                   a.max_ranges_modifier, a.tail_discard_threshold);
}

py::object learn_constraints(py::object self, py::object enable_two_col_learner,
                             py::object categorical_unique_threshold, py::object max_distinct_categories,
                             py::object max_ranges_modifier, py::object tail_discard_threshold,
                             py::object user_overrides) {
    DriverArgs a = driver_args(enable_two_col_learner, categorical_unique_threshold, max_distinct_categories,
                               max_ranges_modifier, tail_discard_threshold, user_overrides, DEFAULT_OVERRIDES_LEARN);
    rules::require_spark("DataConstraintLearner.learn_constraints");
    py::object approx_count;
    py::object total_rows = summary_set_and_rows(self, a, approx_count);
    run_column_stats(self, a, total_rows, approx_count);
    add_bucket_columns(self, [](py::handle name, py::handle, py::handle) {
        logger.info(" - Added column {} buckets transformation.", name);
    });

    auto learner_args = [&] {
        return py::make_tuple(pyext::get(self, "constraint_set"_id), pyext::get(self, "training_data"_id),
                              pyext::get(self, "feature_columns"_id), pyext::get(self, "categorical_columns"_id),
                              pyext::get(self, "callback"_id));
    };
    py::handle single_cls(SingleColCtrLearner_t), two_cls(TwoColCtrLearner_t);
    single_cls(*learner_args()).attr("learn_constraints")("user_overrides"_a = a.user_overrides);
    if (pyext::truth(a.enable_two_col_learner))
        two_cls(*learner_args())
            .attr("learn_constraints")("total_rows"_a = total_rows,
                                       "max_distinct_categories"_a = a.max_distinct_categories,
                                       "user_overrides"_a = a.user_overrides);
    settle_category_keys(self);

    py::object ctrset = pyext::get(self, "constraint_set"_id);
    pyext::set(ctrset, "user_inputs"_id, user_inputs(a));
    return ctrset;
}

py::object learn_constraints_v2(py::object self, py::object enable_two_col_learner,
                                py::object categorical_unique_threshold, py::object max_distinct_categories,
                                py::object max_ranges_modifier, py::object tail_discard_threshold,
                                py::object user_overrides) {
    DriverArgs a = driver_args(enable_two_col_learner, categorical_unique_threshold, max_distinct_categories,
                               max_ranges_modifier, tail_discard_threshold, user_overrides, DEFAULT_OVERRIDES_LEARN_V2);
    rules::require_spark("DataConstraintLearner.learn_constraints_v2");
    py::object approx_count;
    py::object total_rows = summary_set_and_rows(self, a, approx_count);
    logger.info("Computing column statistics: Start, {}.", pyext::now_iso());
    run_column_stats(self, a, total_rows, approx_count);
    logger.info("Computing column statistics: Complete, {}.", pyext::now_iso());

    py::list bucket_columns;
    py::dict buckets;
    add_bucket_columns(self, [&](py::handle name, py::handle column, py::handle out) {
        bucket_columns.append(out);
        // Bounds become the keys of the range documents: plain numbers, so
        // the set's document stays JSON text (NumPy scalars are not).
        py::list points = pyext::steal(PySequence_List(pyext::get(column, "splits"_id).ptr()));
        py::object np_generic = G("np"_id).attr("generic"_id);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(points.ptr()); ++i) {
            py::handle point = PyList_GET_ITEM(points.ptr(), i);
            if (PyObject_IsInstance(point.ptr(), np_generic.ptr()) == 1) points[py::int_(i)] = point.attr("item")();
        }
        py::list bounds;
        for (Py_ssize_t i = 1; i < PyList_GET_SIZE(points.ptr()); ++i)
            bounds.append(pair(PyList_GET_ITEM(points.ptr(), i - 1), PyList_GET_ITEM(points.ptr(), i)));
        buckets[name] = bounds;
        logger.info(" - Added column {} buckets transformation.", name);
    });
    logger.info("Bucket Columns: {}", bucket_columns);

    logger.info("Learning constraints: Start, {}.", pyext::now_iso());
    py::handle one_pass_cls(ConstraintLearner_t);
    one_pass_cls(pyext::get(self, "constraint_set"_id), pyext::get(self, "training_data"_id),
                                    pyext::get(self, "feature_columns"_id),
                                    pyext::get(self, "categorical_columns"_id), pyext::get(self, "callback"_id))
        .attr("learn_constraints")("bucket_columns"_a = bucket_columns, "buckets"_a = buckets,
                                   "enable_two_col_learner"_a = a.enable_two_col_learner,
                                   "max_distinct_categories"_a = a.max_distinct_categories,
                                   "user_overrides"_a = a.user_overrides);
    settle_category_keys(self);
    py::object ctrset = pyext::get(self, "constraint_set"_id);
    pyext::set(ctrset, "user_inputs"_id, user_inputs(a));
    logger.info("Learning constraints: Complete, {}.", pyext::now_iso());
    return ctrset;
}

}  // namespace

void init_drivers(pyext::ClassDef &cls) {
    const std::vector<P> driver_params = {P("enable_two_col_learner").annotated("bool"),
                                          P("categorical_unique_threshold").annotated("float"),
                                          max_distinct_categories_param(), max_ranges_modifier_param(),
                                          P("tail_discard_threshold").annotated("float")};
    auto with_overrides = [&](PyObject *default_list) {
        std::vector<P> params = driver_params;
        params.push_back(overrides_param(default_list));
        return params;
    };
    cls.def("learn_constraints", with_overrides(DEFAULT_OVERRIDES_LEARN), learn_constraints,
            "Learn the constraints one Spark job per constraint and return the new DataConstraintSet.")
        .def("learn_constraints_v2", with_overrides(DEFAULT_OVERRIDES_LEARN_V2), learn_constraints_v2,
             "Learn the constraints in one pass over the partitions and return the new DataConstraintSet.");
}

}  // namespace learner
