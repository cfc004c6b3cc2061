// One feature column of the batch training data.
//
// DataColumn carries the column's name and type, its counts, the value counts
// of a categorical or discrete column, the statistics and bucket split points
// of a continuous column, and whether constraint learning skips it (and why).
// Its document is written by to_json and read back by from_json.
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <rules/spark_names.hpp>
#include <rules/spark_types.hpp>

#include <algorithm>
#include <cmath>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

pyext::Globals G;
pyext::Logger logger;

const char *const SPARSE_REASON = "Sparse data. 25th and 75th percentiles are same.";
const char *const UNBUCKETED_REASON =
    "The column's statistics are not finite numbers, so its values cannot be split into buckets.";

py::object member(const char *name) { return G("ColumnType"_id).attr(name); }

py::object primitive(py::handle v) { return G("get_primitive_value"_id)(v); }

// json_obj.get(key): None for a missing key; an object without `get` fails
// with the interpreter's attribute error.
py::object doc_get(py::handle doc, py::handle key) { return doc.attr("get"_id)(key); }

bool doc_has(py::handle doc, py::handle key) {
    int r = PySequence_Contains(doc.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object ceil_to_int(py::handle v) { return pyext::steal(PyNumber_Long(G("np"_id).attr("ceil"_id)(v).ptr())); }

// ---- values past what a double's arithmetic holds
//
// A column may span more than the largest double (-1e308 and 1e308: max - min
// is inf) or hold subnormal buckets beside values of 1e300 (a bucket count
// past the largest double). Differences and quotients of its bounds are then
// taken on the bounds scaled by the power of two that brings the larger
// magnitude below 1, and scaled back; other columns keep the arithmetic of
// the statistics as they come.

// The power of two that brings the larger magnitude of `a` and `b` below 1.
int exponent_of(double a, double b) {
    int exponent = 0;
    std::frexp(std::max(std::fabs(a), std::fabs(b)), &exponent);
    return exponent;
}

bool finite_number(py::handle v) {
    PyObject *f = PyNumber_Float(v.ptr());
    if (!f) {
        PyErr_Clear();
        return false;
    }
    const bool finite = std::isfinite(PyFloat_AS_DOUBLE(f));
    Py_DECREF(f);
    return finite;
}

// (high - low) / parts of finite bounds, scaled where the difference
// overflows: inf where the quotient itself is past the largest double.
double scaled_quotient(double high, double low, double parts) {
    if (std::isfinite(high - low)) return (high - low) / parts;
    const int e = exponent_of(high, low);
    return std::ldexp((std::ldexp(high, -e) - std::ldexp(low, -e)) / parts, e);
}

// Whether the bounds are finite numbers whose difference or quotient by
// `parts` a double does not hold.
bool past_doubles(py::handle high, py::handle low, py::handle parts) {
    if (!finite_number(high) || !finite_number(low) || !finite_number(parts)) return false;
    const double h = pyext::to_double(high), l = pyext::to_double(low);
    return !std::isfinite(h - l) || !std::isfinite((h - l) / pyext::to_double(parts));
}

// (high - low) / width: the statistics' own arithmetic, or, past what a
// double holds, the count of buckets of the scaled bounds (inf for a count
// past the largest double).
py::object bucket_ratio(py::handle high, py::handle low, py::handle width) {
    if (!past_doubles(high, low, width)) return pyext::truediv(pyext::sub(high, low), width);
    const double h = pyext::to_double(high), l = pyext::to_double(low), w = pyext::to_double(width);
    const int e = exponent_of(h, l);
    return py::float_((std::ldexp(h, -e) - std::ldexp(l, -e)) / std::ldexp(w, -e));
}

// A bucket count rounded up to an integer; a count past the largest double
// stays inf (more than any limit), and None for one that is not a number.
py::object bucket_count(py::handle ratio) {
    if (finite_number(ratio)) return ceil_to_int(ratio);
    const double r = pyext::to_double(ratio);
    return r > 0 ? py::object(py::float_(r)) : py::none();
}

// (high - low) / parts, scaled where the difference overflows.
py::object part_width(py::handle high, py::handle low, long long parts) {
    py::int_ n(parts);
    if (!past_doubles(high, low, n)) return pyext::truediv(pyext::sub(high, low), n);
    return py::float_(scaled_quotient(pyext::to_double(high), pyext::to_double(low), static_cast<double>(parts)));
}

// np.linspace(low, high, n, retstep=True), scaled where high - low overflows.
py::tuple split_points(py::handle low, py::handle high, py::handle n) {
    py::object np = G("np"_id);
    if (!finite_number(low) || !finite_number(high) ||
        std::isfinite(pyext::to_double(high) - pyext::to_double(low)))
        return np.attr("linspace"_id)(low, high, n, "retstep"_a = true);
    const double l = pyext::to_double(low), h = pyext::to_double(high);
    const int e = exponent_of(h, l);
    py::tuple scaled = np.attr("linspace"_id)(std::ldexp(l, -e), std::ldexp(h, -e), n, "retstep"_a = true);
    py::object ldexp = np.attr("ldexp"_id);  // 2**e itself may be past the largest double
    return py::make_tuple(ldexp(scaled[0], e), py::float_(std::ldexp(pyext::to_double(scaled[1]), e)));
}

// ---------------------------------------------------------------- __init__

void init(py::object self, py::object name, py::object dtype) {
    pyext::check_str(name, "name");
    pyext::set(self, "name"_id, name);
    pyext::set(self, "dtype"_id, dtype);
    pyext::set(self, "sparse"_id, Py_False);
    pyext::set(self, "skip_learning"_id, Py_False);
    pyext::set(self, "summary"_id, Py_None);
    pyext::set(self, "splits"_id, py::list());
    pyext::set(self, "is_integer"_id, Py_False);
    pyext::set(self, "count"_id, py::int_(0));
    pyext::set(self, "approx_count_distinct"_id, py::int_(0));
    pyext::set(self, "is_tails_discarded"_id, Py_False);
    pyext::set(self, "is_bins_widened"_id, Py_False);
    pyext::set(self, "tail_thresholds"_id, Py_None);
    pyext::set(self, "skip_learning_reason"_id, Py_None);
}

// ---------------------------------------------------------------- statistics

void skip(py::handle self, py::handle reason) {
    pyext::set(self, "skip_learning"_id, Py_True);
    pyext::set(self, "skip_learning_reason"_id, reason);
}

// A column whose bucket count is not a number (its statistics are not finite) is not learned.
void unbucketed(py::handle self, py::handle name) {
    py::str reason(UNBUCKETED_REASON);
    skip(self, reason);
    logger.info("{}: {}", name, reason);
}

void set_numeric_stats(py::object self, py::object max_bins_arg, py::object threshold_arg) {
    py::float_ threshold = pyext::as_float(threshold_arg);
    pyext::check_int(max_bins_arg, "max_bins_for_range_constraint");
    py::int_ limit = py::reinterpret_borrow<py::int_>(max_bins_arg);

    py::object name = pyext::get(self, "name"_id);
    py::object summary = pyext::get(self, "summary"_id);
    auto stat = [&](const char *row) { return py::object(summary[py::str(row)]); };

    // 1. Statistics straight from the summary table.
    pyext::set(self, "count"_id, pyext::steal(PyNumber_Long(stat("count").ptr())));
    py::object true_min = stat("min"), true_max = stat("max");
    pyext::set(self, "min"_id, true_min);
    pyext::set(self, "max"_id, true_max);
    pyext::set(self, "mean"_id, stat("mean"));
    pyext::set(self, "std"_id, stat("stddev"));
    py::object p25 = stat("25%"), p75 = stat("75%");
    py::list percentiles;
    percentiles.append(p25);
    percentiles.append(stat("50%"));
    percentiles.append(p75);
    pyext::set(self, "percentiles"_id, percentiles);
    const bool sparse = pyext::compare(p25, p75, Py_EQ);
    pyext::set(self, "sparse"_id, py::bool_(sparse));
    py::dict tails;
    for (py::handle tail_name : G("get_tail_thresholds"_id)(threshold)) tails[tail_name] = summary[tail_name];
    pyext::set(self, "tail_thresholds"_id, tails);

    // 2. A column whose quartiles coincide is sparse and not learned.
    if (sparse) {
        py::str reason(SPARSE_REASON);
        skip(self, reason);
        logger.info("{} is sparse. Skipping learning.", name);
        logger.info("{}", reason);
        return;
    }
    // 3. Skipped before the call.
    if (pyext::truth(pyext::get(self, "skip_learning"_id))) return;

    // 4. Bucket count over the full range.
    py::object minimum = true_min, maximum = true_max;
    py::object bins = bucket_count(stat("bins"));
    if (bins.is_none()) return unbucketed(self, name);
    logger.info("For column {}: bins = {}, min = {}, max = {}", name, bins, minimum, maximum);

    // 5. Too many buckets: cut the tails at the tail statistics.
    bool tails_discarded = false;
    if (pyext::compare(bins, limit, Py_GT)) {
        logger.info("Discarding tails for column {} since {} bins > {} limit", name, bins, limit);
        minimum = summary[G("get_tail_thresholds"_id)(threshold)[py::int_(0)]];
        maximum = summary[G("get_tail_thresholds"_id)(threshold)[py::int_(1)]];
        bins = bucket_count(bucket_ratio(maximum, minimum, stat("bin_width")));
        if (bins.is_none()) return unbucketed(self, name);
        logger.info("For column {}: bins = {}, min = {}, max = {}", name, bins, minimum, maximum);
        tails_discarded = true;
        pyext::set(self, "is_tails_discarded"_id, Py_True);
    }

    // 6. Still too many buckets: wider buckets, as many as the limit allows.
    //    The document records it ("is_bins_widened").
    py::object width = stat("bin_width");
    if (pyext::compare(bins, limit, Py_GT)) {
        logger.info("Widening the buckets of column {}: {} bins > {} limit even after discarding tails", name,
                    bins, limit);
        bins = limit;
        width = part_width(maximum, minimum, std::max<long long>(limit.cast<long long>() - 1, 1));
        pyext::set(self, "is_bins_widened"_id, Py_True);
    }

    // 7. Split points.
    py::object splits, bin_width;
    if (pyext::truth(pyext::get(self, "is_integer"_id))) {
        py::object np = G("np"_id);
        bin_width = np.attr("int64"_id)(np.attr("ceil"_id)(width));
        splits = np.attr("arange"_id)("start"_a = minimum, "stop"_a = pyext::add(maximum, bin_width),
                                       "step"_a = bin_width, "dtype"_a = py::handle((PyObject *)&PyLong_Type));
    } else {
        py::tuple points = split_points(minimum, maximum, bins);
        splits = points[0];
        bin_width = points[1];
    }
    pyext::set(self, "bin_width"_id, bin_width);

    // 8. After a cut the outer buckets are stretched to the true extremes, so
    //    that they hold the tails.
    if (tails_discarded) {
        py::list points = splits.attr("tolist")();
        if (PyList_GET_SIZE(points.ptr()) == 0 || pyext::compare(points[py::int_(0)], true_min, Py_NE))
            points.insert(0, true_min);
        if (pyext::compare(points[py::int_(-1)], true_max, Py_LT)) points.append(true_max);
        splits = points;
    }
    pyext::set(self, "splits"_id, splits);
}

void compute_value_counts(py::handle self, py::handle training_data) {
    py::object name = pyext::get(self, "name"_id);
    py::object frame = training_data.attr("groupBy")(rules::spark_column(name)).attr("count")();
    frame = frame.attr("dropna")().attr("sort")(rules::spark_column(name)).attr("withColumnRenamed")("count", "frequency");
    py::object counts = rules::integer_value_index(frame.attr("toPandas")().attr("set_index")(name)[py::str("frequency")]);
    pyext::set(self, "value_counts"_id, counts);
    pyext::set(self, "count"_id, pyext::steal(PyNumber_Long(counts.attr("sum")().ptr())));
}

void compute_stats(py::object self, py::object training_data, py::object total_rows,
                   py::object max_bins, py::object threshold_arg) {
    py::float_ threshold = pyext::as_float(threshold_arg);
    pyext::check_int(total_rows, "total_rows");
    pyext::check_int(max_bins, "max_bins_for_range_constraint");

    if (pyext::truth(pyext::get(self, "skip_learning"_id))) {
        pyext::set(self, "count"_id, total_rows);
        return;
    }
    py::object dtype = pyext::get(self, "dtype"_id);
    if (pyext::compare(dtype, member("CATEGORICAL"), Py_EQ) ||
        pyext::compare(dtype, member("NUMERIC_DISCRETE"), Py_EQ)) {
        compute_value_counts(self, training_data);
        return;
    }
    py::dict types = py::module_::import("builtins").attr("dict")(training_data.attr("dtypes"));
    rules::set_continuous_stats(self, types[pyext::get(self, "name"_id)], max_bins, threshold);
}

// ---------------------------------------------------------------- document

py::dict to_json(py::object self) {
    py::dict doc;
    doc["name"_id] = pyext::get(self, "name"_id);
    py::object dtype = pyext::get(self, "dtype"_id);
    doc["dtype"_id] = pyext::get(dtype, "value"_id);
    doc["count"_id] = primitive(pyext::get(self, "count"_id));
    doc["approx_count_distinct"_id] = primitive(pyext::get(self, "approx_count_distinct"_id));
    py::object sparse = pyext::get(self, "sparse"_id);
    doc["sparse"_id] = sparse;
    py::object skip_learning = pyext::get(self, "skip_learning"_id);
    doc["skip_learning"_id] = skip_learning;
    if (!pyext::truth(skip_learning) && dtype.is(member("NUMERIC_CONTINUOUS"))) {
        for (const char *key : {"min", "max", "mean", "std"}) {
            py::str k(key);
            doc[k] = primitive(pyext::get(self, k));
        }
        py::list percentiles;
        for (py::handle p : pyext::get(self, "percentiles"_id)) percentiles.append(primitive(p));
        doc["percentiles"_id] = percentiles;
        if (!pyext::truth(sparse)) doc["bin_width"_id] = primitive(pyext::get(self, "bin_width"_id));
        doc["is_tails_discarded"_id] = pyext::get(self, "is_tails_discarded"_id);
        doc["tail_thresholds"_id] = pyext::get(self, "tail_thresholds"_id);
        // Written only for widened buckets: other documents stay as they were.
        if (pyext::has(self, "is_bins_widened"_id) && pyext::truth(pyext::get(self, "is_bins_widened"_id)))
            doc["is_bins_widened"_id] = Py_True;
    }
    py::object reason = pyext::get(self, "skip_learning_reason"_id);
    if (!reason.is_none()) doc["skip_learning_reason"_id] = reason;
    return doc;
}

void from_json(py::object self, py::object doc) {
    pyext::set(self, "count"_id, doc_get(doc, "count"_id));
    // Restored like "count", so a document read back and written again keeps it.
    pyext::set(self, "approx_count_distinct"_id, doc_get(doc, "approx_count_distinct"_id));
    pyext::set(self, "sparse"_id, doc_get(doc, "sparse"_id));
    pyext::set(self, "skip_learning"_id, doc_get(doc, "skip_learning"_id));
    py::object dtype = pyext::get(self, "dtype"_id);
    if (pyext::compare(dtype, member("NUMERIC_CONTINUOUS"), Py_EQ) ||
        pyext::compare(dtype, member("NUMERIC_DISCRETE"), Py_EQ)) {
        for (const char *key : {"min", "max", "mean", "std", "percentiles"}) {
            py::str k(key);
            pyext::set(self, k, doc_get(doc, k));
        }
    }
    if (doc_has(doc, "bin_width"_id)) pyext::set(self, "bin_width"_id, doc_get(doc, "bin_width"_id));
    if (doc_has(doc, "tail_thresholds"_id))
        pyext::set(self, "tail_thresholds"_id, doc_get(doc, "tail_thresholds"_id));
    pyext::set(self, "is_tails_discarded"_id, Py_False);
    if (doc_has(doc, "is_tails_discarded"_id))
        pyext::set(self, "is_tails_discarded"_id, doc_get(doc, "is_tails_discarded"_id));
    pyext::set(self, "is_bins_widened"_id, Py_False);
    if (doc_has(doc, "is_bins_widened"_id))
        pyext::set(self, "is_bins_widened"_id, doc_get(doc, "is_bins_widened"_id));
    pyext::set(self, "skip_learning_reason"_id, doc_get(doc, "skip_learning_reason"_id));
}

}  // namespace

PYBIND11_MODULE(column, m) {
    G.init(m);
    pyext::import_as(m, "logging");
    pyext::import_as(m, "numpy", "np");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constants", "ColumnType");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constraint_utils",
                       {"get_primitive_value", "get_tail_thresholds"});
    logger.init(m);

    pyext::ClassDef(m, "DataColumn")
        .def("__init__", {P("name"), P("dtype")}, init)
        .def("compute_stats",
             {P("training_data"), P("total_rows"), P("max_bins_for_range_constraint"),
              P("tail_discard_threshold", 0.01)},
             compute_stats,
             "Fill the column's statistics: value counts for a categorical or discrete column (one\n"
             "Spark job), statistics and bucket split points from `summary` for a continuous one.")
        .def("set_numeric_stats", {P("max_bins_for_range_constraint"), P("tail_discard_threshold")},
             set_numeric_stats,
             "Take the statistics of a continuous column from `summary`, test sparseness, discard\n"
             "the tails when there are too many buckets, and compute the bucket split points.")
        .def("to_json", {}, to_json, "The column document.")
        .def("from_json", {P("json_obj")}, from_json, "Fill the column from a column document.")
        .finish();
}
