// Batch constraint learner: the front door of batch drift-constraint learning.
//
// A Spark batch job builds a DataConstraintLearner on its training DataFrame
// and calls one of two drivers:
//   learn_constraints     one Spark job per constraint (SingleColCtrLearner,
//                         then TwoColCtrLearner);
//   learn_constraints_v2  one pass over the partitions with the unified
//                         learner as the per-partition function
//                         (ConstraintLearner).
// Both compute the summary table of the numerical columns, type and profile
// every feature column (ColStatsComputer), add a bucket-index column
// "<name>_buckets" per usable continuous column and fill a new
// DataConstraintSet, which they return.
//
// Spark is imported inside the operations that use it, never at load.
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <rules/thresholds.hpp>
#include <rules/spark_names.hpp>
#include <pyext/unpack.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

pyext::Logger logger;

// The module's imported names, read at each use.
pyext::Globals G;

// A ColumnType member, and the value of a ConstraintKind member.
py::object column_type(const char *member) { return G("ColumnType"_id).attr(member); }
py::object kind_value(const char *member) { return G("ConstraintKind"_id).attr(member).attr("value"); }
// This module's own classes, bound at init.
PyObject *ColStatsComputer_t, *SingleColCtrLearner_t, *TwoColCtrLearner_t, *ConstraintLearner_t;

// Defaults of the `user_overrides` parameters. A call that omits the argument
// is recognised by identity and gets a new empty list of its own, so no two
// calls (and no two constraint sets) ever share one overrides list.
PyObject *DEFAULT_OVERRIDES_LEARN, *DEFAULT_OVERRIDES_LEARN_V2, *DEFAULT_OVERRIDES_SINGLE,
    *DEFAULT_OVERRIDES_TWO, *DEFAULT_OVERRIDES_ONE_PASS;

py::object overrides_or_new(py::object given, PyObject *default_list) {
    if (given.ptr() == default_list) return py::list();
    return given;
}

// ------------------------------------------------------------------ helpers

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

bool is_distribution_type(py::handle dtype) {
    return pyext::compare(dtype, column_type("CATEGORICAL"), Py_EQ) ||
           pyext::compare(dtype, column_type("NUMERIC_DISCRETE"), Py_EQ);
}

// A column takes part in learning unless it is sparse or marked skipped.
bool is_usable(py::handle column) {
    if (pyext::truth(pyext::get(column, "sparse"_id))) return false;
    return !pyext::truth(pyext::get(column, "skip_learning"_id));
}

py::object set_columns_values(py::handle self) {
    return pyext::get(self, "constraint_set"_id).attr("columns"_id).attr("values"_id)();
}

// The two flags of check_user_override for one column or column pair.
std::pair<py::object, py::object> override_flags(py::list column_names, py::handle kind, py::handle overrides) {
    py::object flags = G("check_user_override"_id)("column_names"_a = column_names, "constraint_kind"_a = kind,
                                                    "user_overrides"_a = overrides);
    return pyext::unpack2(flags);
}

py::list sorted_copy(py::handle list) {
    py::list copy = pyext::steal(PySequence_List(list.ptr()));
    if (PyList_Sort(copy.ptr()) < 0) throw py::error_already_set();
    return copy;
}

using pyext::contains;

py::str bucket_column_name(py::handle name) { return pyext::format("{}_buckets", name); }

// ------------------------------------------------------------------ DataConstraintLearner

void learner_init(py::object self, py::object training_data, py::object feature_columns,
                  py::object categorical_columns, py::object callback) {
    pyext::check_list(feature_columns, "feature_columns");
    pyext::check_list(categorical_columns, "categorical_columns");
    pyext::set(self, "training_data"_id, training_data);
    py::list features = sorted_copy(feature_columns);
    pyext::set(self, "feature_columns"_id, features);
    py::list categoricals = sorted_copy(categorical_columns);
    pyext::set(self, "categorical_columns"_id, categoricals);
    pyext::set(self, "callback"_id, callback);
    py::list numerical;
    for (py::handle name : features)
        if (!contains(categoricals, name)) numerical.append(name);
    if (PyList_Sort(numerical.ptr()) < 0) throw py::error_already_set();
    pyext::set(self, "numerical_columns"_id, numerical);
    logger.info("******** Numerical Columns [{}]: {} ********", py::len(numerical), numerical);
}

py::list summary_statistics(py::handle tail) {
    py::list statistics;
    for (const char *s : {"count", "mean", "stddev", "min", "25%", "50%", "75%", "max"}) statistics.append(py::str(s));
    for (py::handle name : G("get_tail_thresholds"_id)(tail)) statistics.append(name);
    return statistics;
}

py::object finish_summary(py::object df);

py::dict frame_types(py::handle frame) { return py::module_::import("builtins").attr("dict")(frame.attr("dtypes")); }

// A column's values with NaN read as missing: a NaN is a missing value exactly
// as a null is, so statistics and distinct counts are those of the other values.
py::object present_values(py::handle F, py::handle name, py::dict types) {
    py::object column = F.attr("col")(rules::spark_name(name));
    if (!types.contains(name)) return column;  // Spark names what is wrong with it
    std::string t = py::str(types[name]);
    if (t != "float" && t != "double") return column;
    return F.attr("nanvl")(column, F.attr("lit")(py::none()).attr("cast")("double"));
}

// The summary table of the numerical columns: one Spark action for the basic
// statistics, then the derived rows computed on the small collected frame.
py::object compute_summary_df(py::object self, py::object tail_discard_threshold) {
    py::float_ tail = pyext::as_float(tail_discard_threshold);
    py::object numerical = pyext::get(self, "numerical_columns"_id);
    if (py::len(numerical) == 0) return G("pd"_id).attr("DataFrame"_id)();

    py::list statistics = summary_statistics(tail);
    py::object frame = pyext::get(self, "training_data"_id);
    py::object F = pyext::import("pyspark.sql.functions");
    py::dict types = frame_types(frame);
    py::list values;
    for (py::handle name : numerical)
        values.append(present_values(F, name, types).attr("cast")("double").attr("alias")(name));
    py::object df = frame.attr("select")(values)
                        .attr("summary")(statistics)
                        .attr("toPandas")()
                        .attr("set_index")("summary")
                        .attr("astype")(py::module_::import("builtins").attr("float"));
    return finish_summary(df);
}

// The derived rows of the summary table, and its log line.
py::object finish_summary(py::object df) {
    py::object loc = df.attr("loc");
    auto row = [&](const char *label) { return py::object(loc[py::str(label)]); };
    auto put = [&](const char *label, py::handle values) { loc[py::str(label)] = values; };
    put("width", pyext::sub(row("max"), row("min")));
    put("iqr", pyext::sub(row("75%"), row("25%")));
    py::object twice_iqr = pyext::mul(py::int_(2), row("iqr"));
    py::object cube_root = G("np"_id).attr("power"_id)(row("count"), py::float_(1.0 / 3.0));
    put("bin_width", pyext::truediv(pyext::truediv(twice_iqr, cube_root), py::int_(3)));
    put("bins", pyext::truediv(row("width"), row("bin_width")));
    put("expected", G("np"_id).attr("round"_id)(pyext::truediv(row("count"), pyext::mul(py::int_(10), row("bins")))));

    if (logger.enabled(pyext::Logger::INFO))
        logger.info("{}", G("json"_id).attr("dumps"_id)(df.attr("to_dict")("split")));
    return df;
}

// ------------------------------------------------------------------ folded statistics jobs

// A column name given as text: Spark reads it as written once quoted.
bool plain_name(py::handle name) { return PyUnicode_CheckExact(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0; }

// The columns of `names`, each read as written.
py::list spark_columns(py::handle names) {
    py::list columns;
    for (py::handle name : names) columns.append(rules::spark_column(name));
    return columns;
}

bool numeric_type(const std::string &t) {
    return t == "tinyint" || t == "smallint" || t == "int" || t == "bigint" || t == "float" || t == "double" ||
           t.rfind("decimal", 0) == 0;
}

// Spark types whose values a constraint can count or compare: numbers, texts,
// booleans, dates and timestamps. Binary, array, map and struct values are not.
// An unknown type (a name the frame does not hold) is left to Spark to report.
bool comparable_type(const std::string &t) {
    if (t.empty() || numeric_type(t)) return true;
    return t == "string" || t == "boolean" || t == "date" || t.rfind("timestamp", 0) == 0 ||
           t.rfind("char", 0) == 0 || t.rfind("varchar", 0) == 0;
}

// Statistics that both drivers take from the training frame before the column
// work, from one Spark aggregation.
struct Statistics {
    py::object summary;       // the summary table
    py::object total_rows;    // the frame's row count
    py::object approx_count;  // feature name -> approximate distinct count
};

// One statistic of the summary table as the folded aggregation computes it:
// a Spark aggregate function, or (without one) a percentile at `share`.
struct SummaryStatistic {
    py::object label;                // the statistic's name, the table's row label
    const char *function = nullptr;  // count, avg, stddev_samp, min or max
    double share = 0;
};

// Every feature resolves as written, once, and every numerical column has a
// numeric type.
bool foldable_columns(py::dict types, py::handle features, py::handle numerical) {
    py::set seen;
    for (py::handle name : features) {
        if (!plain_name(name) || !types.contains(name) || seen.contains(name)) return false;
        seen.add(name);
    }
    for (py::handle name : numerical)
        if (!numeric_type(py::str(types[name]))) return false;
    return true;
}

// The statistics of the summary table, as DataFrame.summary reads them
// ("mean", "25%", ...). False when one of them is not a name it reads so.
bool summary_plan(py::handle tail, std::vector<SummaryStatistic> &plan) {
    for (py::handle stat : summary_statistics(tail)) {
        if (!PyUnicode_Check(stat.ptr())) return false;
        SummaryStatistic entry{py::reinterpret_borrow<py::object>(stat)};
        std::string s = py::str(stat);
        if (!s.empty() && s.back() == '%') {
            PyObject *p = PyFloat_FromString(py::str(s.substr(0, s.size() - 1)).ptr());
            if (!p) {
                PyErr_Clear();
                return false;
            }
            entry.share = PyFloat_AS_DOUBLE(p) / 100.0;
            Py_DECREF(p);
            if (!(entry.share >= 0.0 && entry.share <= 1.0)) return false;
        } else {
            std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
            if (s == "count") entry.function = "count";
            else if (s == "mean") entry.function = "avg";
            else if (s == "stddev") entry.function = "stddev_samp";
            else if (s == "min") entry.function = "min";
            else if (s == "max") entry.function = "max";
            else return false;
        }
        plan.push_back(std::move(entry));
    }
    return true;
}

// A column's present values as SQL text: a float or double column's NaN
// reads as missing, as present_values reads it.
std::string present_text(py::handle name, py::dict types) {
    std::string quoted = rules::spark_name(name);
    std::string t = py::str(types[name]);
    if (t != "float" && t != "double") return quoted;
    return "nanvl(" + quoted + ", CAST(NULL AS DOUBLE))";
}

// The aggregates of the folded job, as SQL text (one call builds them all):
// "rows", "a<i>" the approximate distinct count of feature i, "s<j>_<k>"
// statistic k of numerical column j as a double, all over present values.
// The functions, arguments and literal types are those of
// pyspark.sql.functions' forms that DataFrame.summary uses; a column's
// percentiles come from one percentile_approx of all its shares (doubles),
// with summary's accuracy.
py::list statistics_aggregates(py::handle features, py::handle numerical, const std::vector<SummaryStatistic> &plan,
                               py::dict types) {
    py::list aggregates;
    aggregates.append(py::str("count(1) AS `rows`"));
    Py_ssize_t i = 0;
    for (py::handle name : features)
        aggregates.append(pyext::format("approx_count_distinct({}) AS a{}", present_text(name, types), i++));
    std::string shares;
    for (const SummaryStatistic &stat : plan)
        if (!stat.function)
            shares += (shares.empty() ? "" : ", ") + std::string(py::str(py::repr(py::float_(stat.share)))) + "D";
    Py_ssize_t j = 0;
    for (py::handle name : numerical) {
        const std::string column = present_text(name, types);
        const std::string quantiles = "percentile_approx(" + column + ", array(" + shares + "), 10000)";
        Py_ssize_t k = 0, q = 0;
        for (const SummaryStatistic &stat : plan) {
            std::string value = stat.function ? std::string(stat.function) + "(" + column + ")"
                                              : quantiles + "[" + std::to_string(q++) + "]";
            aggregates.append(pyext::format("CAST({} AS DOUBLE) AS s{}_{}", value, j, k++));
        }
        ++j;
    }
    return aggregates;
}

// The summary table from the folded job's row: one line per statistic, one
// column per numerical column, as floats, then the derived rows.
py::object summary_from_row(py::handle row, py::handle numerical, const std::vector<SummaryStatistic> &plan) {
    const Py_ssize_t n = py::len(numerical);
    py::list table;
    Py_ssize_t k = 0;
    for (const SummaryStatistic &stat : plan) {
        py::list line;
        line.append(stat.label);
        for (Py_ssize_t j = 0; j < n; ++j) line.append(row[pyext::format("s{}_{}", j, k)]);
        table.append(line);
        ++k;
    }
    py::list columns;
    columns.append(py::str("summary"));
    for (py::handle name : numerical) columns.append(name);
    py::object df = G("pd"_id).attr("DataFrame"_id)(table, "columns"_a = columns)
                        .attr("set_index")("summary")
                        .attr("astype")(py::module_::import("builtins").attr("float"));
    return finish_summary(df);
}

// The summary table, the row count and every feature column's approximate
// distinct count in one aggregation. Its aggregates are those that
// DataFrame.summary, count and approx_count_distinct compute, over the
// present values (NaN counts as missing), and the statistics come back as
// doubles: a float or decimal column's extremes are its own values, never a
// shortened text of them. False (and no Spark work) when a name or type
// leaves the separate actions to decide, errors included.
bool folded_statistics(py::handle self, py::handle tail, Statistics &out) {
    py::object frame = pyext::get(self, "training_data"_id);
    py::object features = pyext::get(self, "feature_columns"_id);
    py::object numerical = pyext::get(self, "numerical_columns"_id);
    py::dict types = frame_types(frame);
    if (!foldable_columns(types, features, numerical)) return false;
    std::vector<SummaryStatistic> plan;
    if (py::len(numerical) && !summary_plan(tail, plan)) return false;

    py::list aggregates = statistics_aggregates(features, numerical, plan, types);
    py::object row = frame.attr("selectExpr")(*aggregates).attr("collect")()[py::int_(0)];
    out.total_rows = row[py::str("rows")];
    py::dict approx;
    Py_ssize_t i = 0;
    for (py::handle name : features) approx[name] = row[pyext::format("a{}", i++)];
    out.approx_count = approx;
    out.summary = py::len(numerical) ? summary_from_row(row, numerical, plan) : G("pd"_id).attr("DataFrame"_id)();
    return true;
}

// Spark type names whose values the folded value-count job hands back as
// DataFrame.toPandas would: the pandas type of the values' index.
const char *value_index_dtype(const std::string &t) {
    if (t == "string") return "object";
    if (t == "bigint") return "int64";
    if (t == "int") return "int32";
    if (t == "smallint") return "int16";
    if (t == "tinyint") return "int8";
    if (t == "double") return "float64";
    if (t == "float") return "float32";
    if (t == "boolean") return "bool";
    return nullptr;
}

// The value counts of several columns in one Spark job, as DataColumn counts
// one column per job (groupBy(name).count(), missing values dropped, ascending
// by value, toPandas, indexed by the column): name -> Series "frequency".
// Each row becomes one row per column: the column's index and its value, in
// the value slot of the column's type (the other slots missing), and one
// grouping counts them all. Columns whose type this does not reproduce, or
// without any present value, get no entry.
py::dict folded_value_counts(py::handle frame, py::handle names) {
    py::dict out;
    py::dict types = frame_types(frame);
    py::list usable;
    for (py::handle name : names)
        if (plain_name(name) && types.contains(name) && value_index_dtype(py::str(types[name])) && !usable.contains(name))
            usable.append(name);
    const Py_ssize_t n = py::len(usable);
    if (n < 2) return out;

    // One value slot per Spark type: columns of one type share it, the index
    // tells them apart. The grouping keys are the same (column, value) pairs
    // as with a slot per column, on narrower rows.
    std::vector<std::string> slot_types;
    std::vector<size_t> slot_of;
    for (py::handle name : usable) {
        std::string t = py::str(types[name]);
        auto at = std::find(slot_types.begin(), slot_types.end(), t);
        slot_of.push_back(static_cast<size_t>(at - slot_types.begin()));
        if (at == slot_types.end()) slot_types.push_back(t);
    }
    std::string structs;
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string fields = std::to_string(i) + " AS g";
        for (size_t s = 0; s < slot_types.size(); ++s) {
            fields += ", ";
            fields += s == slot_of[i] ? std::string(rules::spark_name(usable[py::int_(i)]))
                                      : "CAST(NULL AS " + slot_types[s] + ")";
            fields += " AS v" + std::to_string(s);
        }
        structs += (i ? ", struct(" : "struct(") + fields + ")";
    }
    py::list keys;
    keys.append(py::str("g"));
    for (size_t s = 0; s < slot_types.size(); ++s) keys.append(py::str("v" + std::to_string(s)));
    py::object rows = frame.attr("selectExpr")(py::str("inline(array(" + structs + "))"))
                          .attr("groupBy")(*keys)
                          .attr("count")()
                          .attr("collect")();
    const Py_ssize_t count_at = 1 + static_cast<Py_ssize_t>(slot_types.size());

    std::vector<std::vector<std::pair<py::object, py::object>>> per(n);
    for (py::handle row : rows) {
        const Py_ssize_t g = row[py::int_(0)].cast<Py_ssize_t>();
        if (g < 0 || g >= n) continue;
        py::object value = row[py::int_(1 + static_cast<Py_ssize_t>(slot_of[g]))];
        if (value.is_none()) continue;
        if (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()))) continue;
        per[g].emplace_back(value, row[py::int_(count_at)]);
    }
    py::object np = G("np"_id);
    py::object pd = G("pd"_id);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (per[i].empty()) continue;
        std::stable_sort(per[i].begin(), per[i].end(),
                         [](const auto &a, const auto &b) { return pyext::compare(a.first, b.first, Py_LT); });
        py::list values, counts;
        for (auto &[value, count] : per[i]) {
            values.append(value);
            counts.append(count);
        }
        py::object name = usable[py::int_(i)];
        py::object index = pd.attr("Index")(np.attr("array")(values, "dtype"_a = value_index_dtype(py::str(types[name]))),
                                            "name"_a = name);
        out[name] = pd.attr("Series")(np.attr("array")(counts, "dtype"_a = "int64"), "index"_a = index,
                                      "name"_a = "frequency");
    }
    return out;
}

// ------------------------------------------------------------------ ColStatsComputer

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

// A frame without rows has no statistics to learn from; fail clearly before
// any column work instead of deep inside the typing arithmetic.
void require_rows(py::handle total_rows) {
    if (pyext::compare(total_rows, py::int_(0), Py_LE))
        pyext::raise(py::handle(PyExc_ValueError),
                     pyext::format("Cannot learn constraints from training data without rows (total_rows is {}).",
                                   total_rows));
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
        if (contains(categoricals, name) || !numeric_type(spark_type))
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

// ------------------------------------------------------------------ the derived learners' constructor

void derived_init(py::object self, py::object ctrset, py::object training_data, py::object feature_columns,
                  py::object categorical_columns, py::object callback) {
    pyext::check_list(feature_columns, "feature_columns");
    pyext::check_list(categorical_columns, "categorical_columns");
    pyext::set(self, "constraint_set"_id, ctrset);
    pyext::set(self, "training_data"_id, training_data);
    pyext::set(self, "feature_columns"_id, feature_columns);
    pyext::set(self, "categorical_columns"_id, categorical_columns);
    pyext::set(self, "callback"_id, callback);
}

// ------------------------------------------------------------------ SingleColCtrLearner

py::object single_helper(py::object self, py::object column, py::object constraint, py::object is_learn_constraint) {
    if (pyext::truth(is_learn_constraint)) {
        constraint.attr("learn_constraints"_id)(column, pyext::get(self, "training_data"_id));
        pyext::get(self, "constraint_set"_id).attr("add_ctr"_id)(constraint);
    }
    return constraint;
}

void single_group(py::handle self, py::handle group, py::handle constraint_cls, bool range_flag,
                  const char *status_fmt, py::handle overrides) {
    const Py_ssize_t total = py::len(group);
    py::object callback = pyext::get(self, "callback"_id);
    py::object helper = pyext::get(self, "_learn_constraints_helper"_id);
    logger.info("(#/total) : Column,Constraint,Time(ms)");
    Py_ssize_t idx = 0;
    for (py::handle column : group) {
        const double start = now_ms();
        py::object name = pyext::get(column, "name"_id);
        py::list names;
        names.append(name);
        auto flags = override_flags(names, kind_value("SINGLE_COLUMN"), overrides);
        py::object flag = range_flag ? flags.second : flags.first;
        py::object constraint = py::handle(constraint_cls)();
        constraint = helper("column"_a = column, "constraint"_a = constraint, "is_learn_constraint"_a = flag);
        logger.info("({}/{}) : {},{},{}", idx + 1, total, name,
                    pyext::get(pyext::get(constraint, "name"_id), "value"_id), now_ms() - start);
        ++idx;
        if (idx % 5 == 0) callback("status"_a = pyext::format(status_fmt, idx, total));
    }
    callback("status"_a = pyext::format(status_fmt, total, total));
}

void single_learn(py::object self, py::object user_overrides) {
    py::object overrides = overrides_or_new(user_overrides, DEFAULT_OVERRIDES_SINGLE);
    py::list distribution, range;
    for (py::handle column : set_columns_values(self)) {
        if (!is_usable(column)) continue;
        (is_distribution_type(pyext::get(column, "dtype"_id)) ? distribution : range).append(column);
    }
    single_group(self, distribution, G("CategoricalDistributionConstraint"_id), false,
                 "Data Drift: ({}/{}) CategoricalDistributionConstraint columns processed", overrides);
    single_group(self, range, G("NumericRangeConstraint"_id), true,
                 "Data Drift: ({}/{}) NumericRangeConstraint columns processed", overrides);
}

// ------------------------------------------------------------------ pair rules

py::tuple pair(py::handle a, py::handle b) { return py::make_tuple(a, b); }

// Every unordered pair of distinct names once, oriented (earlier, later) in
// list order and ordered by the earlier name's position, then the later's.
// The names come from the set's columns, so each occurs once.
py::list candidate_pairs(py::handle names) {
    py::list pairs;
    py::list seq = pyext::steal(PySequence_List(names.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle s = PyList_GET_ITEM(seq.ptr(), i);
        for (Py_ssize_t j = i + 1; j < n; ++j) {
            py::handle t = PyList_GET_ITEM(seq.ptr(), j);
            if (!pyext::compare(s, t, Py_EQ)) pairs.append(pair(s, t));
        }
    }
    return pairs;
}

// Keeps the pairs whose product of approximate distinct counts stays within
// the limit; logs each dropped pair.
py::list limit_pairs(py::handle columns, py::handle candidates, py::handle max_distinct_categories) {
    py::list kept;
    for (py::handle p : candidates) {
        py::object a = pyext::get(columns[p[py::int_(0)]], "approx_count_distinct"_id);
        py::object b = pyext::get(columns[p[py::int_(1)]], "approx_count_distinct"_id);
        py::object product = pyext::mul(a, b);
        if (pyext::compare(product, max_distinct_categories, Py_GT))
            logger.info("Skipping combination '{}' from constraint learning process as it has {} unique values.", p,
                        product);
        else
            kept.append(p);
    }
    return kept;
}

// ------------------------------------------------------------------ TwoColCtrLearner

py::object two_helper(py::object self, py::object src_col, py::object tgt_col, py::object constraint,
                      py::object total_rows, py::object is_learn_constraint) {
    if (pyext::truth(is_learn_constraint)) {
        py::object columns = pyext::get(self, "constraint_set"_id).attr("columns"_id);
        constraint.attr("learn_constraints"_id)("source_column"_a = columns[src_col],
                                                 "target_column"_a = columns[tgt_col],
                                                 "training_data"_a = pyext::get(self, "training_data"_id),
                                                 "total_rows"_a = total_rows);
        pyext::get(self, "constraint_set"_id).attr("add_ctr"_id)(constraint);
    }
    return constraint;
}

void two_group(py::handle self, py::handle pairs, py::handle constraint_cls, bool range_flag, py::handle total_rows,
               const char *status_fmt, py::handle overrides) {
    const Py_ssize_t total = py::len(pairs);
    py::object callback = pyext::get(self, "callback"_id);
    py::object helper = pyext::get(self, "_learn_constraints_helper"_id);
    logger.info("(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)");
    Py_ssize_t i = 0;
    for (py::handle p : pairs) {
        ++i;
        const double start = now_ms();
        py::object src = p[py::int_(0)], tgt = p[py::int_(1)];
        py::list names;
        names.append(src);
        names.append(tgt);
        auto flags = override_flags(names, kind_value("TWO_COLUMN"), overrides);
        py::object gate = range_flag ? flags.second : flags.first;
        py::object constraint = py::handle(constraint_cls)();
        if (total_rows)
            constraint = helper("src_col"_a = src, "tgt_col"_a = tgt, "constraint"_a = constraint,
                                "total_rows"_a = total_rows, "is_learn_constraint"_a = gate);
        else
            constraint = helper("src_col"_a = src, "tgt_col"_a = tgt, "constraint"_a = constraint,
                                "is_learn_constraint"_a = gate);
        logger.info("({}/{}) : {},{},{},{}", i, total, src, tgt,
                    pyext::get(pyext::get(constraint, "name"_id), "value"_id), now_ms() - start);
        if (i % 5 == 0) callback("status"_a = pyext::format(status_fmt, i, total));
    }
    callback("status"_a = pyext::format(status_fmt, total, total));
}

void two_learn(py::object self, py::object total_rows, py::object max_distinct_categories,
               py::object user_overrides) {
    pyext::check_int(total_rows, "total_rows");
    pyext::check_int(max_distinct_categories, "max_distinct_categories");
    py::object overrides = overrides_or_new(user_overrides, DEFAULT_OVERRIDES_TWO);

    py::list categorical, numerical;
    for (py::handle column : set_columns_values(self)) {
        if (!is_usable(column)) continue;
        py::object name = pyext::get(column, "name"_id);
        (is_distribution_type(pyext::get(column, "dtype"_id)) ? categorical : numerical).append(name);
    }
    if (PyList_Sort(categorical.ptr()) < 0 || PyList_Sort(numerical.ptr()) < 0) throw py::error_already_set();

    py::list catnum;
    for (py::handle s : categorical)
        for (py::handle t : numerical) catnum.append(pair(s, t));
    logger.info("******** CatNum Range Columns [{}]: {} ********", py::len(catnum), catnum);
    two_group(self, catnum, G("CategoricalNumericRangeConstraint"_id), true, py::handle(),
              "Data Drift: ({}/{}) CategoricalNumericRangeConstraint columns processed", overrides);

    py::list candidates = candidate_pairs(categorical);
    logger.info("******** CatCat Distribution Columns [{}]: {} ********", py::len(candidates), candidates);
    py::object columns = pyext::get(self, "constraint_set"_id).attr("columns"_id);
    py::list catcat = limit_pairs(columns, candidates, max_distinct_categories);
    logger.info("******** CatCat Distribution Columns [{}]: {} ********", py::len(catcat), catcat);
    two_group(self, catcat, G("CatCatDistributionConstraint"_id), false, total_rows,
              "Data Drift: ({}/{}) CatCatDistributionConstraint columns processed", overrides);
}

// ------------------------------------------------------------------ ConstraintLearner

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

// The columns of `names` under the names "_0", "_1", ...: the counting reads a
// batch's columns by position, and mapInArrow reads each column of its frame
// by its name as Spark parses it, which a dot or a backtick would break.
py::list positional_columns(py::handle names) {
    py::list columns;
    Py_ssize_t j = 0;
    for (py::handle name : names) columns.append(rules::spark_column(name).attr("alias")(pyext::format("_{}", j++)));
    return columns;
}

// Blocks of counts that one executor task merges into one; the merging goes
// on, level by level, until one block is left for the driver to collect.
constexpr Py_ssize_t COUNTS_FAN_IN = 32;

// The learner that the pass's tasks receive: the same plan of counts, but of
// each range column only what the plan reads, its name and type (not its
// statistics tables), so that each task unpickles a few hundred bytes.
py::object shipped_learner(py::handle unified) {
    py::list range_columns;
    for (py::handle column : pyext::get(unified, "num_range_columns"_id))
        range_columns.append(G("DataColumn"_id)(pyext::get(column, "name"_id), pyext::get(column, "dtype"_id)));
    return G("UnifiedConstraintLearner"_id)(
        pyext::get(unified, "columns"_id), pyext::get(unified, "bucket_columns"_id),
        pyext::get(unified, "buckets"_id), pyext::get(unified, "cat_columns"_id),
        pyext::get(unified, "categorical_categories"_id), range_columns,
        pyext::get(unified, "catcat_distribution_columns"_id));
}

// The single pass in the form whose result is bounded by the model: Spark's
// Arrow batches of the columns the counts need (mapInArrow), one block of
// counts per partition, merged into one. None when the columns' types or the
// installation leave the pass to the partition step's records.
py::object compact_pass(py::handle frame, py::handle unified) {
    py::object columns = unified.attr("_compact_columns")();
    if (columns.is_none() || !pyext::has(frame, "mapInArrow"_id)) return py::none();
    PyObject *arrow = PyImport_ImportModule("pyarrow");
    if (!arrow) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    Py_DECREF(arrow);
    py::dict types = frame_types(frame);
    py::object bucket_columns = pyext::get(unified, "bucket_columns"_id);
    for (py::handle name : columns) {
        if (!plain_name(name) || !types.contains(name)) return py::none();
        std::string t = py::str(types[name]);
        if (contains(bucket_columns, name) ? !numeric_type(t) || t.rfind("decimal", 0) == 0 : !value_index_dtype(t))
            return py::none();
    }
    if (!py::len(columns)) return unified.attr("_merge_counts")(py::list());

    py::object shipped = shipped_learner(unified);
    py::object counted =
        frame.attr("select")(positional_columns(columns)).attr("mapInArrow")(shipped.attr("_count_batches"), "counts binary");
    for (Py_ssize_t blocks = counted.attr("rdd").attr("getNumPartitions")().cast<Py_ssize_t>(); blocks > 1;) {
        blocks = (blocks + COUNTS_FAN_IN - 1) / COUNTS_FAN_IN;
        counted = counted.attr("repartition")(blocks).attr("mapInArrow")(shipped.attr("_merge_batches"), "counts binary");
    }
    py::list blocks;
    for (py::handle row : counted.attr("collect")()) blocks.append(row[py::int_(0)]);
    return unified.attr("_merge_counts")(blocks);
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
        result = training_data.attr("select")(spark_columns(columns)).attr("rdd").attr("mapPartitions")(unified).attr("collect")();
        logger.debug("Collected result: {}", result);  // formatted only when debug logging is on
    } else {
        logger.debug("Collected result: {} bytes of merged counts", py::len(counts));
    }
    logger.info("Calling partition function and collecting results: Complete, {}.", pyext::now_iso());

    py::object add = pyext::get(self, "_ConstraintLearner__add_constraints_to_set"_id);
    auto add_allowed = [&](py::handle constraints, const char *kind, bool range_flag) {
        add("constraints"_a = allowed(constraints, kind_value(kind), range_flag, overrides));
    };
    add_allowed(unified.attr("get_ulvane")("categorical_columns"_a = cat_distribution_columns), "SINGLE_COLUMN", false);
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
            // The continuous columns of an integer type: the partition step
            // marks their ranges "is_integer".
            py::dict types = frame_types(training_data);
            py::list integer_columns;
            for (py::handle name : num_columns) {
                if (!types.contains(name)) continue;
                std::string t = py::str(types[name]);
                if (t == "tinyint" || t == "smallint" || t == "int" || t == "bigint") integer_columns.append(name);
            }
            add_allowed(unified.attr("_compact_nesbrins")("counts"_a = counts, "integer_columns"_a = integer_columns),
                        "TWO_COLUMN", true);
            add_allowed(unified.attr("_compact_lumbras")("counts"_a = counts), "TWO_COLUMN", false);
        }
    }
    logger.info("Complete!!!");
}

// ------------------------------------------------------------------ the drivers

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

// Steps shared by both drivers up to the column statistics; returns total_rows.
// Steps shared by both drivers up to the column statistics; returns total_rows
// and, when the statistics were folded into one aggregation, the approximate
// distinct counts (else None).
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
        if (numeric_type(py::str(types[name]))) numerical.append(name);
    pyext::set(self, "numerical_columns"_id, numerical);
}

py::object summary_set_and_rows(py::handle self, const DriverArgs &a, py::object &approx_count) {
    restore_source_frame(self);
    check_feature_columns(self);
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

// Split points that Spark's Bucketizer accepts: at least three, ascending.
bool valid_splits(py::handle splits) {
    py::list points = pyext::steal(PySequence_List(splits.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(points.ptr());
    if (n < 3) return false;
    double previous = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *f = PyNumber_Float(PyList_GET_ITEM(points.ptr(), i));
        if (!f) {
            PyErr_Clear();
            return false;
        }
        const double v = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        if (i && !(previous < v)) return false;
        previous = v;
    }
    return true;
}

// Sets the JVM parameter `name` of `java` from one JSON text, which the
// parameter decodes itself: a list crosses to the JVM in one call, not one
// call per element.
void set_param_as_json(py::handle java, const char *name, py::handle value) {
    py::object param = java.attr("getParam")(name);
    java.attr("set")(param, param.attr("jsonDecode")(G("json"_id).attr("dumps"_id)(value)));
}

// Gives a Bucketizer's JVM object its split points. False (nothing set) when
// a point is not a finite number, which JSON does not carry.
bool set_splits_in_jvm(py::handle java, py::handle splits) {
    py::list rows;
    for (py::handle column : splits) {
        py::list points;
        for (py::handle point : column) {
            py::object value = pyext::steal(PyNumber_Float(point.ptr()));
            if (!std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) return false;
            points.append(value);
        }
        rows.append(points);
    }
    set_param_as_json(java, "splitsArray", rows);
    return true;
}

// `frame` with the bucket columns `outputs` of `inputs` by one multi-column
// Bucketizer (invalid values kept), made and set up on the JVM side: the
// same transformer as Spark ML's Python class, without loading that library
// and its parameter objects in the driver. None when the session has no JVM
// or a split point is not finite; the Python class serves then.
py::object bucketize_in_jvm(py::handle frame, py::list inputs, py::list outputs, py::handle splits) {
    if (!pyext::has(frame, "_jdf"_id)) return py::none();
    py::object session = frame.attr("sparkSession");
    py::object jvm = session.attr("sparkContext").attr("_jvm");
    if (jvm.is_none()) return py::none();
    py::object java = jvm.attr("org").attr("apache").attr("spark").attr("ml").attr("feature").attr("Bucketizer")();
    if (!set_splits_in_jvm(java, splits)) return py::none();
    set_param_as_json(java, "inputCols", inputs);
    set_param_as_json(java, "outputCols", outputs);
    java.attr("setHandleInvalid")("keep");
    return pyext::import("pyspark.sql").attr("DataFrame")(java.attr("transform")(frame.attr("_jdf")), session);
}

// Appends "<name>_buckets" for every continuous column that is neither sparse
// nor skipped, with one multi-column Bucketizer (a column at a time when there
// is one, or when split points would make Spark refuse them: then each
// column's own Bucketizer reports it). `on_bucketized(name, column)` runs
// after each one.
template <class F>
void add_bucket_columns(py::handle self, F on_bucketized) {
    logger.info("Adding bucketed columns to training data");
    py::object columns = pyext::get(self, "constraint_set"_id).attr("columns"_id);
    struct Bucketized {
        py::object name, column_name, column;
        py::str out;
    };
    std::vector<Bucketized> todo;
    for (py::handle entry : columns.attr("items")()) {
        py::object name = entry[py::int_(0)];
        py::object column = entry[py::int_(1)];
        if (is_distribution_type(pyext::get(column, "dtype"_id))) continue;
        if (!is_usable(column)) continue;
        py::object column_name = pyext::get(column, "name"_id);
        todo.push_back({name, column_name, column, bucket_column_name(column_name)});
    }
    if (todo.empty()) return;
    py::object frame = pyext::get(self, "training_data"_id);
    for (Bucketized &b : todo)
        if (contains(frame.attr("columns"), b.out)) frame = frame.attr("drop")(b.out);  // never a duplicate column
    // The Bucketizer reads its input columns through Dataset.col, which gives
    // names other than plain ones a meaning of their own ("*", "a.b", quoted
    // or regex names): such a column is read through a plain-named copy. So
    // is a float or double column, as x + 0.0: the Bucketizer orders -0.0
    // below a split point of 0.0 and refuses it, and the sum counts it as 0.0.
    // The copies come in one projection and leave in one, however many.
    py::list copies;
    py::dict inputs_of_copies;
    py::dict types = frame_types(frame);
    for (Bucketized &b : todo) {
        const std::string type = types.contains(b.name) ? std::string(py::str(types[b.name])) : "";
        const bool signed_zeros = type == "float" || type == "double";
        if (rules::plain_spark_name(b.name) && !signed_zeros) continue;
        py::object input = rules::spark_column(b.name);
        if (signed_zeros) input = pyext::add(input, py::float_(0.0));
        py::str copy = pyext::format("__bucket_input_{}", py::len(copies));
        inputs_of_copies[copy] = input;
        copies.append(copy);
        b.name = copy;
    }
    if (py::len(copies)) frame = frame.attr("withColumns")(inputs_of_copies);
    auto drop_copies = [&] {
        if (py::len(copies)) frame = frame.attr("drop")(*copies);
    };
    bool together = todo.size() > 1;
    for (Bucketized &b : todo) together = together && valid_splits(pyext::get(b.column, "splits"_id));
    if (together) {
        py::list splits, inputs, outputs;
        for (Bucketized &b : todo) {
            splits.append(pyext::get(b.column, "splits"_id));
            inputs.append(b.name);
            outputs.append(b.out);
        }
        py::object bucketized = bucketize_in_jvm(frame, inputs, outputs, splits);
        if (bucketized.is_none()) {
            py::object bucketizer = pyext::import("pyspark.ml.feature")
                                        .attr("Bucketizer")("inputCols"_a = inputs, "outputCols"_a = outputs,
                                                            "handleInvalid"_a = "keep");
            bucketizer.attr("setSplitsArray")(splits);
            bucketized = bucketizer.attr("transform")(frame);
        }
        frame = bucketized;
        drop_copies();
        pyext::set(self, "training_data"_id, frame);
        pyext::set(self, "_bucketized_training_data"_id, frame);
        for (Bucketized &b : todo) on_bucketized(b.column_name, b.column, b.out);
        return;
    }
    py::object bucketizer_cls = pyext::import("pyspark.ml.feature").attr("Bucketizer");
    for (Bucketized &b : todo) {
        py::object bucketizer = bucketizer_cls("splits"_a = pyext::get(b.column, "splits"_id), "inputCol"_a = b.name,
                                               "outputCol"_a = b.out, "handleInvalid"_a = "keep");
        frame = bucketizer.attr("transform")(frame);
        if (&b == &todo.back()) drop_copies();
        pyext::set(self, "training_data"_id, frame);
        pyext::set(self, "_bucketized_training_data"_id, frame);
        on_bucketized(b.column_name, b.column, b.out);
    }
}

py::object learn_constraints(py::object self, py::object enable_two_col_learner,
                             py::object categorical_unique_threshold, py::object max_distinct_categories,
                             py::object max_ranges_modifier, py::object tail_discard_threshold,
                             py::object user_overrides) {
    DriverArgs a = driver_args(enable_two_col_learner, categorical_unique_threshold, max_distinct_categories,
                               max_ranges_modifier, tail_discard_threshold, user_overrides, DEFAULT_OVERRIDES_LEARN);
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
    py::object ctrset = pyext::get(self, "constraint_set"_id);
    pyext::set(ctrset, "user_inputs"_id, user_inputs(a));
    logger.info("Learning constraints: Complete, {}.", pyext::now_iso());
    return ctrset;
}

PyObject *new_default_list() { return pyext::steal(PyList_New(0)).release().ptr(); }

}  // namespace

PYBIND11_MODULE(learner, m) {
    G.init(m);
    for (const char *name : {"datetime", "json", "logging", "time"}) pyext::import_as(m, name);
    pyext::from_import(m, "itertools", "product");
    pyext::from_import(m, "typing", "Union");
    pyext::import_as(m, "numpy", "np");
    pyext::import_as(m, "pandas", "pd");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.lumbra", "CatCatDistributionConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.ulvane", "CategoricalDistributionConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.nesbrin", "CategoricalNumericRangeConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.column", "DataColumn");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.entity", "DataConstraintSet");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.orrento", "NumericRangeConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.brennix", "UnifiedConstraintLearner");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constants", {"ColumnType", "ConstraintKind"});
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constraint_utils",
                       {"check_user_override", "get_max_bins_for_column", "get_tail_thresholds"});

    logger.init(m);

    DEFAULT_OVERRIDES_LEARN = new_default_list();
    DEFAULT_OVERRIDES_LEARN_V2 = new_default_list();
    DEFAULT_OVERRIDES_SINGLE = new_default_list();
    DEFAULT_OVERRIDES_TWO = new_default_list();
    DEFAULT_OVERRIDES_ONE_PASS = new_default_list();
    auto overrides_param = [](PyObject *default_list) { return pyext::with_default("user_overrides", default_list); };

    // Declared types, shown as annotations; the tests on entry are the bodies' own.
    const P as_list_feature_columns = P("feature_columns").annotated("list");
    const P as_list_categorical_columns = P("categorical_columns").annotated("list");
    const P max_distinct_categories = P("max_distinct_categories").annotated("int");
    const P max_ranges_modifier = P("max_ranges_modifier").annotated("Union[float, dict]");
    const std::vector<P> driver_params = {P("enable_two_col_learner").annotated("bool"),
                                          P("categorical_unique_threshold").annotated("float"),
                                          max_distinct_categories, max_ranges_modifier,
                                          P("tail_discard_threshold").annotated("float")};
    auto with_overrides = [&](PyObject *default_list) {
        std::vector<P> params = driver_params;
        params.push_back(overrides_param(default_list));
        return params;
    };

    PyObject *DataConstraintLearner_t;
    pyext::ClassDef(m, "DataConstraintLearner")
        .def("__init__", {P("training_data"), as_list_feature_columns, as_list_categorical_columns, P("callback")},
             learner_init)
        .def("__compute_summary_df", {P("tail_discard_threshold", 0.01).annotated("float")}, compute_summary_df,
             "Summary table of the numerical columns, computed with one Spark action.")
        .def("learn_constraints", with_overrides(DEFAULT_OVERRIDES_LEARN), learn_constraints,
             "Learn the constraints one Spark job per constraint and return the new DataConstraintSet.")
        .def("learn_constraints_v2", with_overrides(DEFAULT_OVERRIDES_LEARN_V2), learn_constraints_v2,
             "Learn the constraints in one pass over the partitions and return the new DataConstraintSet.")
        .finish(&DataConstraintLearner_t);
    py::tuple base = py::make_tuple(py::handle(DataConstraintLearner_t));

    pyext::ClassDef(m, "ColStatsComputer", base, "Class to compute column information from training data")
        .def("__init__",
             {P("ctrset"), P("training_data"), P("summary_df"), as_list_feature_columns, as_list_categorical_columns,
              P("callback")},
             col_stats_init)
        .def("compute_stats",
             {P("total_rows").annotated("int"), P("categorical_unique_threshold").annotated("float"),
              max_distinct_categories, max_ranges_modifier, P("tail_discard_threshold").annotated("float")},
             compute_stats)
        .def("__validate_params", {P("categorical_unique_threshold"), P("max_distinct_categories")},
             [](py::object, py::object threshold, py::object max_distinct_categories) {
                 validate_params(threshold, max_distinct_categories);
             })
        .finish(&ColStatsComputer_t);

    const std::vector<P> derived_params = {P("ctrset"), P("training_data"), as_list_feature_columns,
                                           as_list_categorical_columns, P("callback")};

    pyext::ClassDef(m, "SingleColCtrLearner", base, "Class to learn single column constraints from training data")
        .def("__init__", derived_params, derived_init)
        .def("_learn_constraints_helper", {P("column"), P("constraint"), P("is_learn_constraint")}, single_helper)
        .def("learn_constraints", {overrides_param(DEFAULT_OVERRIDES_SINGLE)}, single_learn)
        .finish(&SingleColCtrLearner_t);

    pyext::ClassDef(m, "TwoColCtrLearner", base, "Class to learn two column constraints from training data")
        .def("__init__", derived_params, derived_init)
        .def("_learn_constraints_helper",
             {P("src_col"), P("tgt_col"), P("constraint"), pyext::with_default("total_rows", Py_None),
              P("is_learn_constraint", false).annotated("bool")},
             two_helper)
        .def("learn_constraints",
             {P("total_rows").annotated("int"), max_distinct_categories, overrides_param(DEFAULT_OVERRIDES_TWO)},
             two_learn)
        .finish(&TwoColCtrLearner_t);

    pyext::ClassDef(m, "ConstraintLearner", base, "Class to learn column constraints from training data")
        .def("__init__", derived_params, derived_init)
        .def("learn_constraints",
             {P("bucket_columns"), P("buckets"), P("enable_two_col_learner").annotated("bool"),
              max_distinct_categories, overrides_param(DEFAULT_OVERRIDES_ONE_PASS)},
             one_pass_learn)
        .def("__add_constraints_to_set", {P("constraints")}, add_constraints_to_set)
        .finish(&ConstraintLearner_t);
}
