// The summary table of the numerical columns and the folded Spark statistics
// jobs: the summary table, the row count and the approximate distinct counts
// of every feature from one grouping of the unpivoted frame (a job of a fixed
// size whatever the width), and several columns' value counts in one grouping.
#include "learner.hpp"
#include <rules/spark_names.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace learner {

// A column's values with NaN read as missing: a NaN is a missing value exactly
// as a null is, so statistics and distinct counts are those of the other values.
py::object present_values(py::handle F, py::handle name, py::dict types) {
    py::object column = F.attr("col")(rules::spark_name(name));
    if (!types.contains(name)) return column;  // Spark names what is wrong with it
    std::string t = py::str(types[name]);
    if (!rules::real_spark_type(t)) return column;
    return F.attr("nanvl")(column, F.attr("lit")(py::none()).attr("cast")("double"));
}

namespace {

// ---------------------------------------------------------------- the summary table

// The statistics the summary table asks Spark for, each an exact str: a
// Connect session's summary refuses anything else, a str subclass included.
py::list summary_statistics(py::handle tail) {
    py::list statistics;
    for (const char *s : {"count", "mean", "stddev", "min", "25%", "50%", "75%", "max"}) statistics.append(py::str(s));
    for (py::handle name : G("get_tail_thresholds"_id)(tail))
        statistics.append(PyUnicode_Check(name.ptr()) ? pyext::steal(PyObject_Str(name.ptr())) : py::reinterpret_borrow<py::object>(name));
    return statistics;
}

// The position of the summary table's row `label` among its index labels, or -1.
Py_ssize_t label_row(py::handle labels, const char *label) {
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(labels.ptr()); ++r)
        if (pyext::compare(PyList_GET_ITEM(labels.ptr(), r), py::str(label), Py_EQ)) return r;
    return -1;
}

// Mean and standard deviation of the columns whose values are too large to
// sum or square in doubles (a standard deviation overflows from about
// 1.3e154 on, a mean near the largest double): computed again, in one Spark
// action for all of them, on the values scaled by the power of two that
// brings the largest magnitude below 1, and scaled back. Scaling by a power
// of two is exact, so the statistics are those of the values themselves; a
// standard deviation that no double holds (values spanning more than the
// largest double) stays infinite.
void moments_without_overflow(py::handle frame, py::handle df) {
    py::list labels = pyext::steal(PySequence_List(df.attr("index").ptr()));
    auto row_of = [&](const char *label) { return label_row(labels, label); };
    const Py_ssize_t count = row_of("count"), mean = row_of("mean"), stddev = row_of("stddev"), lo = row_of("min"),
                     hi = row_of("max");
    if (count < 0 || mean < 0 || stddev < 0 || lo < 0 || hi < 0) return;
    py::object iat = df.attr("iat");
    py::list names = pyext::steal(PySequence_List(df.attr("columns").ptr()));
    py::array_t<double, py::array::c_style | py::array::forcecast> table(df.attr("to_numpy")("dtype"_a = "float64"));
    if (table.ndim() != 2 || table.shape(0) != PyList_GET_SIZE(labels.ptr()) ||
        table.shape(1) != PyList_GET_SIZE(names.ptr()))
        return;
    auto values = table.unchecked<2>();
    auto cell = [&](Py_ssize_t r, Py_ssize_t j) { return values(r, j); };
    std::vector<std::pair<Py_ssize_t, int>> redo;  // (column, exponent of its largest magnitude)
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(names.ptr()); ++j) {
        const double largest = std::max(std::fabs(cell(lo, j)), std::fabs(cell(hi, j)));
        const double m = cell(mean, j), sd = cell(stddev, j);
        const bool overflowed = !std::isfinite(m) || std::isinf(sd) || (std::isnan(sd) && cell(count, j) >= 2);
        if (!std::isfinite(largest) || !overflowed) continue;
        int exponent = 0;
        std::frexp(largest, &exponent);
        redo.emplace_back(j, exponent);
    }
    if (redo.empty()) return;
    py::object F = pyext::import("pyspark.sql.functions");
    py::dict types = frame_types(frame);
    py::list aggregates;
    for (auto [j, exponent] : redo) {
        py::object scaled = pyext::mul(present_values(F, names[py::int_(j)], types).attr("cast")("double"),
                                       F.attr("lit")(std::ldexp(1.0, -exponent)));
        aggregates.append(F.attr("avg")(scaled));
        aggregates.append(F.attr("stddev_samp")(scaled));
    }
    py::object row = frame.attr("agg")(*aggregates).attr("collect")()[py::int_(0)];
    for (size_t i = 0; i < redo.size(); ++i) {
        auto [j, exponent] = redo[i];
        for (auto [r, at] : {std::pair{mean, 2 * i}, std::pair{stddev, 2 * i + 1}}) {
            py::object value = row[py::int_(at)];
            if (value.is_none()) continue;
            pyext::set_item(iat, py::make_tuple(r, j), py::float_(std::ldexp(pyext::to_double(value), exponent)));
        }
    }
}

// The bucket rows of the columns whose values span more than a double holds
// (-1e308 and 1e308: max - min is inf, and the bucket count inf or NaN), or
// whose interquartile range is past half of it (values below 1 beside 1e308:
// twice the range, and so the bucket width, is inf, and the bucket count 0):
// computed again on the values scaled by the power of two that brings the
// largest magnitude below 1, and scaled back, as the moments are. Of width
// and range only a row that was not finite is replaced; the bucket count is
// replaced as a whole. A bucket count that no double holds (subnormal
// buckets beside values of 1e300) stays infinite, and the column cuts its
// tails or widens its buckets.
void buckets_without_overflow(py::handle df) {
    py::list labels = pyext::steal(PySequence_List(df.attr("index").ptr()));
    auto row_of = [&](const char *label) { return label_row(labels, label); };
    const Py_ssize_t count = row_of("count"), lo = row_of("min"), hi = row_of("max"), q1 = row_of("25%"),
                     q3 = row_of("75%"), width = row_of("width"), iqr = row_of("iqr"), bin_width = row_of("bin_width"),
                     bins = row_of("bins"), expected = row_of("expected");
    for (Py_ssize_t r : {count, lo, hi, q1, q3, width, iqr, bin_width, bins, expected})
        if (r < 0) return;
    py::list names = pyext::steal(PySequence_List(df.attr("columns").ptr()));
    py::array_t<double, py::array::c_style | py::array::forcecast> table(df.attr("to_numpy")("dtype"_a = "float64"));
    if (table.ndim() != 2 || table.shape(0) != PyList_GET_SIZE(labels.ptr()) ||
        table.shape(1) != PyList_GET_SIZE(names.ptr()))
        return;
    auto values = table.unchecked<2>();
    py::object iat = df.attr("iat");
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(names.ptr()); ++j) {
        const double low = values(lo, j), high = values(hi, j);
        if ((std::isfinite(values(bins, j)) && std::isfinite(values(bin_width, j))) || !std::isfinite(low) ||
            !std::isfinite(high))
            continue;
        int exponent = 0;
        std::frexp(std::max(std::fabs(low), std::fabs(high)), &exponent);
        auto scaled = [&](Py_ssize_t r) { return std::ldexp(values(r, j), -exponent); };
        const double width_s = scaled(hi) - scaled(lo), iqr_s = scaled(q3) - scaled(q1);
        const double bin_width_s = 2.0 * iqr_s / std::pow(values(count, j), 1.0 / 3.0) / 3.0;
        const double bins_s = width_s / bin_width_s;
        auto replace = [&](Py_ssize_t r, double value) {
            if (!std::isfinite(values(r, j))) pyext::set_item(iat, py::make_tuple(r, j), py::float_(value));
        };
        replace(width, std::ldexp(width_s, exponent));
        replace(iqr, std::ldexp(iqr_s, exponent));
        replace(bin_width, std::ldexp(bin_width_s, exponent));
        pyext::set_item(iat, py::make_tuple(bins, j), py::float_(bins_s));
        if (std::isfinite(bins_s)) pyext::set_item(iat, py::make_tuple(expected, j), py::float_(std::nearbyint(values(count, j) / (10.0 * bins_s))));
    }
}

// The derived rows of the summary table, and its log line.
py::object finish_summary(py::handle frame, py::object df) {
    moments_without_overflow(frame, df);
    py::object loc = df.attr("loc");
    auto row = [&](const char *label) { return py::object(loc[py::str(label)]); };
    auto put = [&](const char *label, py::handle values) { pyext::set_item(loc, py::str(label), values, df); };
    put("width", pyext::sub(row("max"), row("min")));
    put("iqr", pyext::sub(row("75%"), row("25%")));
    py::object twice_iqr = pyext::mul(py::int_(2), row("iqr"));
    py::object cube_root = G("np"_id).attr("power"_id)(row("count"), py::float_(1.0 / 3.0));
    put("bin_width", pyext::truediv(pyext::truediv(twice_iqr, cube_root), py::int_(3)));
    put("bins", pyext::truediv(row("width"), row("bin_width")));
    put("expected", G("np"_id).attr("round"_id)(pyext::truediv(row("count"), pyext::mul(py::int_(10), row("bins")))));
    buckets_without_overflow(df);

    if (logger.enabled(pyext::Logger::INFO))
        logger.info("{}", G("json"_id).attr("dumps"_id)(df.attr("to_dict")("split")));
    return df;
}

Py_ssize_t aggregates_per_job(py::handle frame);

// The summary table of the numerical columns: one Spark action for the basic
// statistics of each group of columns that one job holds (below), then the
// derived rows computed on the small collected frame.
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
    const Py_ssize_t per_job = std::max<Py_ssize_t>(1, aggregates_per_job(frame) / py::len(statistics));
    py::list parts;
    for (Py_ssize_t start = 0, total = py::len(values); start < total; start += per_job) {
        py::list group;
        for (Py_ssize_t i = start; i < std::min(total, start + per_job); ++i) group.append(values[py::int_(i)]);
        parts.append(frame.attr("select")(group)
                         .attr("summary")(*statistics)  // one argument per statistic, as both session kinds read them
                         .attr("toPandas")()
                         .attr("set_index")("summary"));
    }
    py::object df = py::len(parts) == 1 ? py::object(parts[py::int_(0)])
                                        : G("pd"_id).attr("concat"_id)(parts, "axis"_a = 1);
    return finish_summary(frame, df.attr("astype")(py::module_::import("builtins").attr("float")));
}

// ---------------------------------------------------------------- folded statistics jobs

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
        if (!rules::text_column_name(name) || !types.contains(name) || seen.contains(name)) return false;
        seen.add(name);
    }
    for (py::handle name : numerical)
        if (!rules::numeric_spark_type(py::str(types[name]))) return false;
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

// The statistics of every feature from one grouping: each row becomes one
// row per feature, (g, x, d0.., h0..) with g the feature's index, x its
// present value as a double (numerical columns only), d<k> its value in
// decimal slot k (a decimal column's own type: its mean and percentiles are
// those of its decimals) and h<t> its present value in the slot of its type
// (the distinct count hashes the value as its own type), the other slots
// missing. One groupBy on g then gives each feature the aggregates the
// summary table, count and approx_count_distinct compute, with their
// functions, arguments and accuracies: a fixed number of aggregates (and so a
// job of a fixed size) whatever the width.
struct Unpivot {
    std::vector<std::string> decimal_types;  // the types of the decimal slots
    std::vector<std::string> hashed_types;   // the types of the distinct-count slots
    std::vector<std::string> hashed_sample;  // for each, a feature's present value of that type
    std::vector<int> decimal_of, hashed_of;  // per feature: its slot (-1: none)
    std::vector<char> numerical;             // per feature: a numerical column
    std::string shares;                      // the percentile shares, as SQL doubles
};

// A column's present values as SQL text: a float or double column's NaN
// reads as missing, as present_values reads it; its type is then double.
std::string present_type(py::handle name, py::dict types) {
    std::string t = py::str(types[name]);
    return t == "float" ? "double" : t;
}

Unpivot unpivot_plan(py::handle features, py::handle numerical, const std::vector<SummaryStatistic> &plan,
                     py::dict types) {
    Unpivot u;
    py::set numeric_names;
    for (py::handle name : numerical) numeric_names.add(name);
    for (py::handle name : features) {
        const std::string hashed = present_type(name, types), own = py::str(types[name]);
        auto slot = [](std::vector<std::string> &slots, const std::string &t) {
            auto at = std::find(slots.begin(), slots.end(), t);
            if (at == slots.end()) slots.push_back(t);
            return static_cast<int>(std::find(slots.begin(), slots.end(), t) - slots.begin());
        };
        const size_t before = u.hashed_types.size();
        u.hashed_of.push_back(slot(u.hashed_types, hashed));
        if (u.hashed_types.size() != before) u.hashed_sample.push_back(present_text(name, types));
        const bool numeric = numeric_names.contains(name);
        u.numerical.push_back(numeric);
        u.decimal_of.push_back(numeric && rules::decimal_spark_type(own) ? slot(u.decimal_types, own) : -1);
    }
    for (const SummaryStatistic &stat : plan)
        if (!stat.function)
            u.shares += (u.shares.empty() ? "" : ", ") + std::string(py::str(py::repr(py::float_(stat.share)))) + "D";
    return u;
}

// One feature's row of the unpivot: `i` its index (negative for the empty
// keys below, whose slots are all missing), `value` its present value.
std::string unpivot_struct(const Unpivot &u, Py_ssize_t i, const std::string &value) {
    const bool real = i >= 0;
    std::string s = "struct(" + std::to_string(i) + " AS g, ";
    s += real && u.numerical[i] ? "CAST(" + value + " AS DOUBLE)" : std::string("CAST(NULL AS DOUBLE)");
    s += " AS x";
    for (size_t k = 0; k < u.decimal_types.size(); ++k)
        s += ", " + (real && u.decimal_of[i] == static_cast<int>(k) ? value : "CAST(NULL AS " + u.decimal_types[k] + ")") +
             " AS d" + std::to_string(k);
    for (size_t t = 0; t < u.hashed_types.size(); ++t)
        s += ", " + (real && u.hashed_of[i] == static_cast<int>(t) ? value : "IF(false, " + u.hashed_sample[t] + ", NULL)") +
             " AS h" + std::to_string(t);
    return s + ")";
}

// The aggregates per feature: "n" the rows, "a<t>" the distinct count of slot
// t, and the numerical statistics, each as DataFrame.summary computes it:
// "c", "m", "s", "lo", "hi" count, mean, standard deviation, minimum and
// maximum, "q" the percentiles of all shares from one percentile_approx with
// summary's accuracy, "m<k>" and "q<k>" the mean and percentiles of decimal
// slot k, all as doubles.
py::list unpivot_aggregates(const Unpivot &u, bool any_numerical) {
    py::list out;
    out.append(py::str("count(1) AS n"));
    for (size_t t = 0; t < u.hashed_types.size(); ++t)
        out.append(pyext::format("approx_count_distinct(h{0}) AS a{0}", t));
    if (!any_numerical) return out;
    for (const char *e : {"CAST(count(x) AS DOUBLE) AS c", "CAST(avg(x) AS DOUBLE) AS m",
                          "CAST(stddev_samp(x) AS DOUBLE) AS s", "CAST(min(x) AS DOUBLE) AS lo",
                          "CAST(max(x) AS DOUBLE) AS hi"})
        out.append(py::str(e));
    if (!u.shares.empty())
        out.append(py::str("percentile_approx(x, array(" + u.shares + "), 10000) AS q"));
    for (size_t k = 0; k < u.decimal_types.size(); ++k) {
        out.append(pyext::format("CAST(avg(d{0}) AS DOUBLE) AS m{0}", k));
        if (!u.shares.empty())
            out.append(py::str("CAST(percentile_approx(d" + std::to_string(k) + ", array(" + u.shares +
                               "), 10000) AS ARRAY<DOUBLE>) AS q" + std::to_string(k)));
    }
    return out;
}

// Spark's object aggregation (percentile_approx's) keeps a task's first keys
// in a hash map and, past `fallback` keys, sorts the rest and merges the map's
// buffers into theirs last: values that reached the map would be merged in
// another order than one aggregation over the whole frame merges them, and
// rounding and sketches would differ. With that many features, so that no
// feature's value reaches a map: each partition's first row first gives
// `fallback` keys of no values (its task's map is full of them before any
// feature comes), and a partition of one row of no values goes first (the
// final step's map takes its empty buffers, which merge as nothing, before
// the partitions of the frame).
Py_ssize_t object_map_keys(py::handle session) {
    py::object value = session.attr("conf").attr("get")("spark.sql.objectHashAggregate.sortBased.fallbackThreshold",
                                                        "128");
    PyObject *number = PyNumber_Long(value.ptr());
    if (!number) {
        PyErr_Clear();
        return 128;
    }
    const long long keys = PyLong_AsLongLong(number);
    Py_DECREF(number);
    if (keys == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 128;
    }
    return keys < 1 ? 1 : static_cast<Py_ssize_t>(std::min<long long>(keys, 1 << 20));
}

// The statistics job's rows, one per feature index (and per empty key).
py::object unpivot_rows(py::handle frame, py::handle features, const Unpivot &u, py::dict types, bool &padded) {
    const Py_ssize_t n = py::len(features);
    py::object session = frame.attr("sparkSession");
    py::object F = pyext::import("pyspark.sql.functions");
    const Py_ssize_t fallback = object_map_keys(session);
    padded = n >= fallback;
    std::string structs;
    Py_ssize_t i = 0;
    for (py::handle name : features) {
        structs += (i ? ", " : "") + unpivot_struct(u, i, present_text(name, types));
        ++i;
    }
    std::string rows = "array(" + structs + ")";
    py::object source = select_as_written(frame, features);
    if (padded) {
        std::string empty;
        for (Py_ssize_t k = 0; k < fallback; ++k) empty += (k ? ", " : "") + unpivot_struct(u, -1 - k, "");
        // The row of nulls: one row joined to none of the features' (Spark
        // plans it as one row of nulls of their types, in one partition).
        std::string first = "__first_of_partition";
        while (types.contains(py::str(first))) first += "_";
        py::object one = session.attr("range")(0, 1, 1, 1).attr("withColumnRenamed")("id", first);
        py::object nothing = one.attr("join")(source.attr("limit")(0), "how"_a = "left").attr("drop")(first);
        source = nothing.attr("union")(source);
        // The first row of each partition: monotonically_increasing_id's low
        // 33 bits number the rows of a partition (computed in a projection of
        // its own, as a generator's arguments are not set up per partition).
        source = source.attr("withColumn")(first, F.attr("expr")("(monotonically_increasing_id() & 8589934591) = 0"));
        rows = "concat(IF(" + std::string(rules::spark_name(py::str(first))) + ", array(" + empty + "), array()), " +
               rows + ")";
    }
    py::list aggregates;
    const bool any_numerical = std::find(u.numerical.begin(), u.numerical.end(), 1) != u.numerical.end();
    for (py::handle text : unpivot_aggregates(u, any_numerical)) aggregates.append(F.attr("expr")(text));
    return source.attr("selectExpr")(py::str("inline(" + rows + ")"))
        .attr("groupBy")("g")
        .attr("agg")(*aggregates)
        .attr("collect")();
}

// The summary table from the statistics job's rows: one line per statistic,
// one column per numerical column, as floats, then the derived rows.
py::object summary_from_rows(py::handle frame, const std::vector<py::object> &by_feature, py::handle features,
                             py::handle numerical, const Unpivot &u, const std::vector<SummaryStatistic> &plan) {
    py::list table;
    for (const SummaryStatistic &stat : plan) {
        py::list line;
        line.append(stat.label);
        table.append(line);
    }
    py::dict index_of;
    Py_ssize_t i = 0;
    for (py::handle name : features) index_of[name] = py::int_(i++);
    py::list columns;
    columns.append(py::str("summary"));
    for (py::handle name : numerical) {
        columns.append(name);
        const Py_ssize_t j = index_of[name].cast<Py_ssize_t>();
        py::handle row = by_feature[static_cast<size_t>(j)];
        const int k = u.decimal_of[static_cast<size_t>(j)];
        // A decimal column's mean and percentiles are those of its own slot.
        const py::str mean_field = k < 0 ? py::str("m") : pyext::format("m{}", k);
        const py::str quantiles_field = k < 0 ? py::str("q") : pyext::format("q{}", k);
        Py_ssize_t q = 0, r = 0;
        for (const SummaryStatistic &stat : plan) {
            py::object value = py::none();
            if (!stat.function) {
                if (!row.is_none()) {
                    py::object quantiles = row[quantiles_field];
                    if (!quantiles.is_none()) value = quantiles[py::int_(q)];
                }
                ++q;
            } else {
                const std::string f = stat.function;
                const char *field = f == "count" ? "c" : f == "avg" ? "m" : f == "stddev_samp" ? "s" : f == "min" ? "lo" : "hi";
                if (!row.is_none())
                    value = row[f == "avg" ? mean_field : py::str(field)];
                else if (f == "count")
                    value = py::float_(0.0);
            }
            table[py::int_(r++)].cast<py::list>().append(value);
        }
    }
    py::object df = G("pd"_id).attr("DataFrame"_id)(table, "columns"_a = columns)
                        .attr("set_index")("summary")
                        .attr("astype")(py::module_::import("builtins").attr("float"));
    return finish_summary(frame, df);
}

// ---------------------------------------------------------------- summary jobs in column groups

// The summary table's own form (DataFrame.summary, for the names and types the
// grouping above leaves to it) runs as one global aggregation per group of
// columns. Spark generates the code of a job's aggregates in each task that runs it,
// and again for its final step, holding about 100 KB per aggregate while it
// does: the statistics of some hundreds of columns in one job take more than
// a default session's heap (1 GB) on a few processors. A job therefore holds
// at most the aggregates that 256 KB each, for every task a JVM runs at once
// and two more, fit in the driver's heap (local sessions run their tasks in
// the driver's JVM): about 400 on a default session of 8 processors.
constexpr double CODE_BYTES_PER_AGGREGATE = 256.0 * 1024;
constexpr Py_ssize_t MIN_AGGREGATES_PER_JOB = 64;

// A JVM memory setting ("1g", "512m", "2048k", a number of MiB) in bytes; 0 when unreadable.
double memory_setting(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return 0.0;
    std::string text = py::str(value);
    char *end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !(number > 0.0)) return 0.0;
    std::string unit(end);
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (unit.empty() || unit == "m" || unit == "mb") return number * 0x1p20;
    if (unit == "k" || unit == "kb") return number * 0x1p10;
    if (unit == "g" || unit == "gb") return number * 0x1p30;
    if (unit == "t" || unit == "tb") return number * 0x1p40;
    return 0.0;
}

// The tasks one JVM runs at once for a master of that name: N of local[N] or
// local[N, retries], the processors for local[*], 1 for local; 0 otherwise.
Py_ssize_t local_tasks(py::handle master) {
    if (!PyUnicode_Check(master.ptr())) return 0;
    std::string text = py::str(master);
    if (text == "local") return 1;
    if (text.rfind("local[", 0) != 0) return 0;
    if (text.compare(6, 1, "*") == 0) return std::max(1u, std::thread::hardware_concurrency());
    const long tasks = std::strtol(text.c_str() + 6, nullptr, 10);
    return tasks > 0 ? tasks : 0;
}

// The aggregates one statistics job may hold on the session of `frame` (above).
Py_ssize_t aggregates_per_job(py::handle frame) {
    py::object session = frame.attr("sparkSession");
    py::object get = session.attr("conf").attr("get");
    double heap = 0.0;
    Py_ssize_t tasks = 0;
    if (!connect_frame(frame)) {
        py::object context = session.attr("sparkContext");
        heap = pyext::to_double(
            context.attr("_jvm").attr("java").attr("lang").attr("Runtime").attr("getRuntime")().attr("maxMemory")());
        tasks = local_tasks(context.attr("master"));
        if (!tasks) tasks = py::cast<Py_ssize_t>(context.attr("defaultParallelism"));
    } else {
        heap = memory_setting(get("spark.driver.memory", "1g"));
        tasks = local_tasks(get("spark.master", py::none()));
    }
    if (!(heap > 0.0)) heap = 0x1p30;
    if (tasks <= 0) tasks = std::max(1u, std::thread::hardware_concurrency());
    const double fit = heap / (CODE_BYTES_PER_AGGREGATE * static_cast<double>(tasks + 2));
    return std::max(MIN_AGGREGATES_PER_JOB, static_cast<Py_ssize_t>(std::min(fit, 1e9)));
}

}  // namespace

// The summary table, the row count and every feature column's approximate
// distinct count from one Spark job (above). Its aggregates are those that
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

    const Py_ssize_t n = py::len(features);
    py::dict approx;
    if (n == 0) {
        out.total_rows = frame.attr("count")();
        out.approx_count = approx;
        out.summary = G("pd"_id).attr("DataFrame"_id)();
        return true;
    }
    Unpivot u = unpivot_plan(features, numerical, plan, types);
    bool padded = false;
    py::object rows = unpivot_rows(frame, features, u, types, padded);
    std::vector<py::object> by_feature(static_cast<size_t>(n), py::none());
    for (py::handle row : rows) {
        const Py_ssize_t g = row[py::str("g")].cast<Py_ssize_t>();
        if (g >= 0 && g < n) by_feature[static_cast<size_t>(g)] = py::reinterpret_borrow<py::object>(row);
    }
    // Every row of the frame gives every feature a row of the grouping; the
    // partition of no values (padded) one more.
    py::object first = by_feature[0];
    const long long counted = first.is_none() ? 0 : first[py::str("n")].cast<long long>();
    out.total_rows = py::int_(padded && counted > 0 ? counted - 1 : counted);
    Py_ssize_t i = 0;
    for (py::handle name : features) {
        py::object row = by_feature[static_cast<size_t>(i)];
        approx[name] = row.is_none() ? py::int_(0) : py::object(row[pyext::format("a{}", u.hashed_of[i])]);
        ++i;
    }
    out.approx_count = approx;
    out.summary = py::len(numerical) ? summary_from_rows(frame, by_feature, features, numerical, u, plan)
                                     : G("pd"_id).attr("DataFrame"_id)();
    return true;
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
        if (rules::text_column_name(name) && types.contains(name) && rules::value_index_dtype(py::str(types[name])) && !usable.contains(name))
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
        py::object index = pd.attr("Index")(np.attr("array")(values, "dtype"_a = rules::value_index_dtype(py::str(types[name]))),
                                            "name"_a = name);
        out[name] = pd.attr("Series")(np.attr("array")(counts, "dtype"_a = "int64"), "index"_a = index,
                                      "name"_a = "frequency");
    }
    return out;
}

void init_statistics(pyext::ClassDef &cls) {
    cls.def("__compute_summary_df", {P("tail_discard_threshold", 0.01).annotated("float")}, compute_summary_df,
            "Summary table of the numerical columns, computed with one Spark action.");
}

}  // namespace learner
