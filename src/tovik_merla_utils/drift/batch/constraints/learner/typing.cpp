// Column typing: ColStatsComputer types every feature column (categorical,
// discrete or continuous, or skipped with its reason), profiles it and adds
// it to the constraint set.
#include "learner.hpp"

#include <cmath>
#include <string>

namespace learner {

// A frame without rows has no statistics to learn from; fail clearly before
// any column work instead of deep inside the typing arithmetic.
void require_rows(py::handle total_rows) {
    if (pyext::compare(total_rows, py::int_(0), Py_LE))
        pyext::raise(py::handle(PyExc_ValueError),
                     pyext::format("Cannot learn constraints from training data without rows (total_rows is {}).",
                                   total_rows));
}

namespace {

// ---------------------------------------------------------------- ColStatsComputer

void col_stats_init(py::object self, py::object ctrset, py::object training_data, py::object summary_df,
                    py::object feature_columns, py::object categorical_columns, py::object callback) {
    pyext::check_list(feature_columns, "feature_columns");
    pyext::check_list(categorical_columns, "categorical_columns");
    pyext::set(self, "constraint_set"_id, ctrset);
    pyext::set(self, "training_data"_id, training_data);
    pyext::set(self, "summary_df"_id, summary_df);
    pyext::set(self, "feature_columns"_id, feature_columns);
    pyext::set(self, "categorical_columns"_id, categorical_columns);
    pyext::set(self, "callback"_id, callback);
}

void validate_params(py::handle categorical_unique_threshold, py::handle max_distinct_categories) {
    if (pyext::compare(categorical_unique_threshold, py::int_(0), Py_LE) ||
        pyext::compare(categorical_unique_threshold, py::int_(1), Py_GE))
        pyext::raise(PyExc_ValueError, "categorical_unique_threshold must be between 0 and 1");
    if (pyext::compare(max_distinct_categories, py::int_(0), Py_LE))
        pyext::raise(PyExc_ValueError, "max_distinct_categories must be greater than 0");
}

// Every feature column's approximate distinct count (NaN read as missing), in
// one Spark action; a driver that already has them from its folded
// statistics hands them in.
py::object approx_distinct_counts(py::handle self, py::handle features, py::handle training_data) {
    logger.info("[SPARK-OP] Calculating approx distinct count in feature columns.");
    py::object approx_count;
    const Py_ssize_t n_features = py::len(features);
    if (pyext::has(self, "_folded_approx_count"_id)) {
        approx_count = pyext::get(self, "_folded_approx_count"_id);
    } else if (n_features == 0) {
        approx_count = py::dict();  // nothing to count: no Spark job over the rows
    } else {
        py::object F = pyext::import("pyspark.sql.functions");
        py::dict types = frame_types(training_data);
        py::list aggregates;
        for (py::handle name : features)
            aggregates.append(F.attr("approx_count_distinct")(present_values(F, name, types)).attr("alias")(name));
        py::object table = training_data.attr("select")(aggregates).attr("toPandas")().attr("transpose")();
        if (n_features == 1)
            approx_count = table.attr("to_dict")()[py::int_(0)];
        else
            approx_count = table.attr("squeeze")().attr("to_dict")();
    }
    logger.info("[SPARK-OP] Calculated approx distinct count in feature columns. {}", approx_count);
    return approx_count;
}

// Spark types whose values a constraint can count or compare: numbers, texts,
// booleans, dates and timestamps. Binary, array, map and struct values are not.
// An unknown type (a name the frame does not hold) is left to Spark to report.
bool comparable_type(const std::string &t) {
    if (t.empty() || rules::numeric_spark_type(t)) return true;
    return t == "string" || t == "boolean" || t == "date" || t.rfind("timestamp", 0) == 0 ||
           t.rfind("char", 0) == 0 || t.rfind("varchar", 0) == 0;
}

// The type of a feature column and, when learning skips it, why.
struct Typing {
    py::handle dtype;
    py::object floored, reason;
};

// Dates and timestamps (with or without a zone): time moves on, so every
// later value would fall outside what training saw.
bool temporal_type(const std::string &t) { return t == "date" || t.rfind("timestamp", 0) == 0; }

// Types the feature columns: a column declared categorical, a boolean and any
// other column that is neither a number nor of a type without values to
// compare (a text, date or timestamp) is categorical; a number is discrete or
// continuous by its distinct count. A categorical or discrete column with too
// many distinct values, a column of a type no constraint compares (binary,
// array, map, struct) and a date or timestamp column that the caller did not
// declare categorical are skipped with their reason.
struct ColumnTyper {
    py::object categoricals, total_rows, threshold, max_distinct_categories, approx_count;
    py::dict spark_types;
    double rows, discrete_limit, threshold_value;
    py::object categorical = column_type("CATEGORICAL"), discrete = column_type("NUMERIC_DISCRETE"),
               continuous = column_type("NUMERIC_CONTINUOUS");

    ColumnTyper(py::object categoricals_, py::object total_rows_, py::object threshold_,
                py::object max_distinct_categories_, py::object approx_count_, py::dict spark_types_)
        : categoricals(std::move(categoricals_)), total_rows(std::move(total_rows_)), threshold(std::move(threshold_)),
          max_distinct_categories(std::move(max_distinct_categories_)), approx_count(std::move(approx_count_)),
          spark_types(std::move(spark_types_)) {
        rows = pyext::to_double(total_rows);
        discrete_limit = 5.0 * std::nearbyint(std::log2(rows));
        threshold_value = pyext::to_double(threshold);
    }

    Typing operator()(py::handle name) const {
        Typing t;
        const std::string spark_type = spark_types.contains(name) ? std::string(py::str(spark_types[name])) : "";
        py::object count = approx_count[name];
        if (contains(categoricals, name) || !rules::numeric_spark_type(spark_type))
            t.dtype = categorical;
        else
            t.dtype = pyext::to_double(count) <= discrete_limit ? discrete : continuous;
        t.floored = pyext::compare(count, py::int_(1), Py_GE) ? count : py::object(py::int_(1));
        if (!comparable_type(spark_type)) {
            t.reason = pyext::format(
                "Columns of Spark type {} are not learned: constraints compare numbers, texts, booleans, dates "
                "and timestamps.",
                py::str(spark_type));
            return t;
        }
        if (temporal_type(spark_type) && !contains(categoricals, name)) {
            t.reason = pyext::format(
                "Columns of Spark type {} are not learned unless declared categorical: later dates and times "
                "would all fall outside the training data.",
                py::str(spark_type));
            return t;
        }
        if (t.dtype.is(continuous)) return t;
        if (pyext::to_double(t.floored) / rows > threshold_value) {
            t.reason = pyext::format(
                "The number of unique values[{}] is too high for total count [{}]. Try to reduce the number of "
                "unique values in the column or increase the categorical_unique_threshold [{}].",
                t.floored, total_rows, threshold);
        } else if (pyext::compare(t.floored, max_distinct_categories, Py_GT)) {
            t.reason = pyext::format(
                "The number of unique values[{}] is too high. Try to reduce the number of unique values in the "
                "column or increase the max_distinct_categories [{}].",
                t.floored, max_distinct_categories);
        }
        return t;
    }
};

// One feature column: its type, its skip and its statistics (value counts
// from the folded job when it holds them), added to the constraint set.
void describe_column(py::handle self, py::handle name, const ColumnTyper &typing, const Typing &t,
                     py::handle max_ranges_modifier, py::handle tail, py::object &value_counts,
                     py::handle to_count) {
    py::object training_data = pyext::get(self, "training_data"_id);
    py::object summary = t.dtype.is(typing.categorical) ? py::none()
                                                        : py::object(pyext::get(self, "summary_df"_id)[name]);
    py::object column = G("DataColumn"_id)(name, t.dtype);
    pyext::set(column, "summary"_id, summary);
    pyext::set(column, "approx_count_distinct"_id, t.floored);

    if (!t.dtype.is(typing.continuous)) validate_params(typing.threshold, typing.max_distinct_categories);
    if (t.reason) {
        pyext::set(column, "skip_learning"_id, py::bool_(true));
        pyext::set(column, "skip_learning_reason"_id, t.reason);
        logger.info("{}: {}", name, t.reason);
    }
    pyext::get(self, "callback"_id)(pyext::format("Computing stats for column: {}", name));
    py::object max_bins = G("get_max_bins_for_column"_id)(name, typing.approx_count, max_ranges_modifier);
    PyObject *counted = nullptr;
    if (!t.dtype.is(typing.continuous) && !t.reason && PyLong_CheckExact(max_bins.ptr())) {
        if (!value_counts) value_counts = folded_value_counts(training_data, to_count);
        counted = PyDict_GetItemWithError(value_counts.ptr(), name.ptr());
        if (!counted && PyErr_Occurred()) throw py::error_already_set();
    }
    if (counted) {
        // What the column's own statistics step sets for a counted column.
        py::object counts = pyext::borrow(counted);
        pyext::set(column, "value_counts"_id, counts);
        pyext::set(column, "count"_id, pyext::steal(PyNumber_Long(counts.attr("sum")().ptr())));
    } else if (t.dtype.is(typing.continuous) && !t.reason && PyLong_CheckExact(max_bins.ptr()) &&
               typing.spark_types.contains(name)) {
        // What the column's own statistics step does for a continuous column,
        // its Spark type read from the table typing read once (the step reads
        // the frame's types, a list as long as the frame is wide, per column).
        rules::set_continuous_stats(column, typing.spark_types[name], max_bins, tail);
    } else {
        column.attr("compute_stats"_id)(training_data, typing.total_rows, max_bins, tail);
    }
    pyext::get(self, "constraint_set"_id).attr("add_cl"_id)(column);
}

void compute_stats(py::object self, py::object total_rows, py::object categorical_unique_threshold,
                   py::object max_distinct_categories, py::object max_ranges_modifier,
                   py::object tail_discard_threshold) {
    py::float_ threshold = pyext::as_float(categorical_unique_threshold);
    py::float_ tail = pyext::as_float(tail_discard_threshold);
    pyext::check_int(total_rows, "total_rows");
    pyext::check_int(max_distinct_categories, "max_distinct_categories");
    require_rows(total_rows);

    py::object features = pyext::get(self, "feature_columns"_id);
    py::object training_data = pyext::get(self, "training_data"_id);
    ColumnTyper typing(pyext::get(self, "categorical_columns"_id), total_rows, threshold, max_distinct_categories,
                       approx_distinct_counts(self, features, training_data), frame_types(training_data));

    // The columns that will count their values: counted together, in one
    // Spark job, when the first of them is reached.
    py::list to_count;
    for (py::handle name : features) {
        Typing t = typing(name);
        if (!t.dtype.is(typing.continuous) && !t.reason) to_count.append(name);
    }
    py::object value_counts;
    for (py::handle name : features)
        describe_column(self, name, typing, typing(name), max_ranges_modifier, tail, value_counts, to_count);
    pyext::get(self, "callback"_id)("status"_a = "Data Drift: Column Stats calculated.");
}

}  // namespace

void init_typing(py::module_ &m, py::tuple base) {
    pyext::ClassDef(m, "ColStatsComputer", base, "Class to compute column information from training data")
        .def("__init__",
             {P("ctrset"), P("training_data"), P("summary_df"), feature_columns_param(), categorical_columns_param(),
              P("callback")},
             col_stats_init)
        .def("compute_stats",
             {P("total_rows").annotated("int"), P("categorical_unique_threshold").annotated("float"),
              max_distinct_categories_param(), max_ranges_modifier_param(),
              P("tail_discard_threshold").annotated("float")},
             compute_stats)
        .def("__validate_params", {P("categorical_unique_threshold"), P("max_distinct_categories")},
             [](py::object, py::object threshold, py::object max_distinct_categories) {
                 validate_params(threshold, max_distinct_categories);
             })
        .finish(&ColStatsComputer_t);
}

}  // namespace learner
