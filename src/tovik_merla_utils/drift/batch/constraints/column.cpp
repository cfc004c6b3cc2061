// One feature column of the batch training data.
//
// DataColumn carries the column's name and type, its counts, the value counts
// of a categorical or discrete column, the statistics and bucket split points
// of a continuous column, and whether constraint learning skips it (and why).
// Its document is written by to_json and read back by from_json.
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <rules/spark_names.hpp>

#include <algorithm>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

pyext::Globals G;
pyext::Logger logger;

const char *const SPARSE_REASON = "Sparse data. 25th and 75th percentiles are same.";

py::object member(const char *name) { return G(ID("ColumnType")).attr(name); }

py::object primitive(py::handle v) { return G(ID("get_primitive_value"))(v); }

// json_obj.get(key): None for a missing key; an object without `get` fails
// with the interpreter's attribute error.
py::object doc_get(py::handle doc, py::handle key) { return doc.attr(ID("get"))(key); }

bool doc_has(py::handle doc, py::handle key) {
    int r = PySequence_Contains(doc.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object ceil_to_int(py::handle v) { return pyext::steal(PyNumber_Long(G(ID("np")).attr(ID("ceil"))(v).ptr())); }

// ---------------------------------------------------------------- __init__

void init(py::object self, py::object name, py::object dtype) {
    pyext::check_str(name, "name");
    pyext::set(self, ID("name"), name);
    pyext::set(self, ID("dtype"), dtype);
    pyext::set(self, ID("sparse"), Py_False);
    pyext::set(self, ID("skip_learning"), Py_False);
    pyext::set(self, ID("summary"), Py_None);
    pyext::set(self, ID("splits"), py::list());
    pyext::set(self, ID("is_integer"), Py_False);
    pyext::set(self, ID("count"), py::int_(0));
    pyext::set(self, ID("approx_count_distinct"), py::int_(0));
    pyext::set(self, ID("is_tails_discarded"), Py_False);
    pyext::set(self, ID("is_bins_widened"), Py_False);
    pyext::set(self, ID("tail_thresholds"), Py_None);
    pyext::set(self, ID("skip_learning_reason"), Py_None);
}

// ---------------------------------------------------------------- statistics

void skip(py::handle self, py::handle reason) {
    pyext::set(self, ID("skip_learning"), Py_True);
    pyext::set(self, ID("skip_learning_reason"), reason);
}

void set_numeric_stats(py::object self, py::object max_bins_arg, py::object threshold_arg) {
    py::float_ threshold = pyext::as_float(threshold_arg);
    pyext::check_int(max_bins_arg, "max_bins_for_range_constraint");
    py::int_ limit = py::reinterpret_borrow<py::int_>(max_bins_arg);

    py::object name = pyext::get(self, ID("name"));
    py::object summary = pyext::get(self, ID("summary"));
    auto stat = [&](const char *row) { return py::object(summary[py::str(row)]); };

    // 1. Statistics straight from the summary table.
    pyext::set(self, ID("count"), pyext::steal(PyNumber_Long(stat("count").ptr())));
    py::object true_min = stat("min"), true_max = stat("max");
    pyext::set(self, ID("min"), true_min);
    pyext::set(self, ID("max"), true_max);
    pyext::set(self, ID("mean"), stat("mean"));
    pyext::set(self, ID("std"), stat("stddev"));
    py::object p25 = stat("25%"), p75 = stat("75%");
    py::list percentiles;
    percentiles.append(p25);
    percentiles.append(stat("50%"));
    percentiles.append(p75);
    pyext::set(self, ID("percentiles"), percentiles);
    const bool sparse = pyext::compare(p25, p75, Py_EQ);
    pyext::set(self, ID("sparse"), py::bool_(sparse));
    py::dict tails;
    for (py::handle tail_name : G(ID("get_tail_thresholds"))(threshold)) tails[tail_name] = summary[tail_name];
    pyext::set(self, ID("tail_thresholds"), tails);

    // 2. A column whose quartiles coincide is sparse and not learned.
    if (sparse) {
        py::str reason(SPARSE_REASON);
        skip(self, reason);
        logger.info("{} is sparse. Skipping learning.", name);
        logger.info("{}", reason);
        return;
    }
    // 3. Skipped before the call.
    if (pyext::truth(pyext::get(self, ID("skip_learning")))) return;

    // 4. Bucket count over the full range.
    py::object minimum = true_min, maximum = true_max;
    py::object bins = ceil_to_int(stat("bins"));
    logger.info("For column {}: bins = {}, min = {}, max = {}", name, bins, minimum, maximum);

    // 5. Too many buckets: cut the tails at the tail statistics.
    bool tails_discarded = false;
    if (pyext::compare(bins, limit, Py_GT)) {
        logger.info("Discarding tails for column {} since {} bins > {} limit", name, bins, limit);
        minimum = summary[G(ID("get_tail_thresholds"))(threshold)[py::int_(0)]];
        maximum = summary[G(ID("get_tail_thresholds"))(threshold)[py::int_(1)]];
        bins = ceil_to_int(pyext::truediv(pyext::sub(maximum, minimum), stat("bin_width")));
        logger.info("For column {}: bins = {}, min = {}, max = {}", name, bins, minimum, maximum);
        tails_discarded = true;
        pyext::set(self, ID("is_tails_discarded"), Py_True);
    }

    // 6. Still too many buckets: wider buckets, as many as the limit allows.
    //    The document records it ("is_bins_widened").
    py::object width = stat("bin_width");
    if (pyext::compare(bins, limit, Py_GT)) {
        logger.info("Widening the buckets of column {}: {} bins > {} limit even after discarding tails", name,
                    bins, limit);
        bins = limit;
        width = pyext::truediv(pyext::sub(maximum, minimum), py::int_(std::max<long long>(limit.cast<long long>() - 1, 1)));
        pyext::set(self, ID("is_bins_widened"), Py_True);
    }

    // 7. Split points.
    py::object splits, bin_width;
    if (pyext::truth(pyext::get(self, ID("is_integer")))) {
        py::object np = G(ID("np"));
        bin_width = np.attr(ID("int64"))(np.attr(ID("ceil"))(width));
        splits = np.attr(ID("arange"))("start"_a = minimum, "stop"_a = pyext::add(maximum, bin_width),
                                       "step"_a = bin_width, "dtype"_a = py::handle((PyObject *)&PyLong_Type));
    } else {
        py::tuple points = G(ID("np")).attr(ID("linspace"))(minimum, maximum, bins, "retstep"_a = true);
        splits = points[0];
        bin_width = points[1];
    }
    pyext::set(self, ID("bin_width"), bin_width);

    // 8. After a cut the outer buckets are stretched to the true extremes, so
    //    that they hold the tails.
    if (tails_discarded) {
        py::list points = splits.attr("tolist")();
        if (PyList_GET_SIZE(points.ptr()) == 0 || pyext::compare(points[py::int_(0)], true_min, Py_NE))
            points.insert(0, true_min);
        if (pyext::compare(points[py::int_(-1)], true_max, Py_LT)) points.append(true_max);
        splits = points;
    }
    pyext::set(self, ID("splits"), splits);
}

void compute_value_counts(py::handle self, py::handle training_data) {
    py::object name = pyext::get(self, ID("name"));
    py::object frame = training_data.attr("groupBy")(rules::spark_column(name)).attr("count")();
    frame = frame.attr("dropna")().attr("sort")(rules::spark_column(name)).attr("withColumnRenamed")("count", "frequency");
    py::object counts = frame.attr("toPandas")().attr("set_index")(name)[py::str("frequency")];
    pyext::set(self, ID("value_counts"), counts);
    pyext::set(self, ID("count"), pyext::steal(PyNumber_Long(counts.attr("sum")().ptr())));
}

void compute_stats(py::object self, py::object training_data, py::object total_rows,
                   py::object max_bins, py::object threshold_arg) {
    py::float_ threshold = pyext::as_float(threshold_arg);
    pyext::check_int(total_rows, "total_rows");
    pyext::check_int(max_bins, "max_bins_for_range_constraint");

    if (pyext::truth(pyext::get(self, ID("skip_learning")))) {
        pyext::set(self, ID("count"), total_rows);
        return;
    }
    py::object dtype = pyext::get(self, ID("dtype"));
    if (pyext::compare(dtype, member("CATEGORICAL"), Py_EQ) ||
        pyext::compare(dtype, member("NUMERIC_DISCRETE"), Py_EQ)) {
        compute_value_counts(self, training_data);
        return;
    }
    py::dict types = py::module_::import("builtins").attr("dict")(training_data.attr("dtypes"));
    py::object spark_type = types[pyext::get(self, ID("name"))];
    int has_int = PySequence_Contains(spark_type.ptr(), py::str("int").ptr());
    if (has_int < 0) throw py::error_already_set();
    pyext::set(self, ID("is_integer"), py::bool_(has_int == 1));
    self.attr(ID("set_numeric_stats"))(max_bins, threshold);
}

// ---------------------------------------------------------------- document

py::dict to_json(py::object self) {
    py::dict doc;
    doc[ID("name")] = pyext::get(self, ID("name"));
    py::object dtype = pyext::get(self, ID("dtype"));
    doc[ID("dtype")] = pyext::get(dtype, ID("value"));
    doc[ID("count")] = primitive(pyext::get(self, ID("count")));
    doc[ID("approx_count_distinct")] = primitive(pyext::get(self, ID("approx_count_distinct")));
    py::object sparse = pyext::get(self, ID("sparse"));
    doc[ID("sparse")] = sparse;
    py::object skip_learning = pyext::get(self, ID("skip_learning"));
    doc[ID("skip_learning")] = skip_learning;
    if (!pyext::truth(skip_learning) && dtype.is(member("NUMERIC_CONTINUOUS"))) {
        for (const char *key : {"min", "max", "mean", "std"}) {
            py::str k(key);
            doc[k] = primitive(pyext::get(self, k));
        }
        py::list percentiles;
        for (py::handle p : pyext::get(self, ID("percentiles"))) percentiles.append(primitive(p));
        doc[ID("percentiles")] = percentiles;
        if (!pyext::truth(sparse)) doc[ID("bin_width")] = primitive(pyext::get(self, ID("bin_width")));
        doc[ID("is_tails_discarded")] = pyext::get(self, ID("is_tails_discarded"));
        doc[ID("tail_thresholds")] = pyext::get(self, ID("tail_thresholds"));
        // Written only for widened buckets: other documents stay as they were.
        if (pyext::has(self, ID("is_bins_widened")) && pyext::truth(pyext::get(self, ID("is_bins_widened"))))
            doc[ID("is_bins_widened")] = Py_True;
    }
    py::object reason = pyext::get(self, ID("skip_learning_reason"));
    if (!reason.is_none()) doc[ID("skip_learning_reason")] = reason;
    return doc;
}

void from_json(py::object self, py::object doc) {
    pyext::set(self, ID("count"), doc_get(doc, ID("count")));
    // Restored like "count", so a document read back and written again keeps it.
    pyext::set(self, ID("approx_count_distinct"), doc_get(doc, ID("approx_count_distinct")));
    pyext::set(self, ID("sparse"), doc_get(doc, ID("sparse")));
    pyext::set(self, ID("skip_learning"), doc_get(doc, ID("skip_learning")));
    py::object dtype = pyext::get(self, ID("dtype"));
    if (pyext::compare(dtype, member("NUMERIC_CONTINUOUS"), Py_EQ) ||
        pyext::compare(dtype, member("NUMERIC_DISCRETE"), Py_EQ)) {
        for (const char *key : {"min", "max", "mean", "std", "percentiles"}) {
            py::str k(key);
            pyext::set(self, k, doc_get(doc, k));
        }
    }
    if (doc_has(doc, ID("bin_width"))) pyext::set(self, ID("bin_width"), doc_get(doc, ID("bin_width")));
    if (doc_has(doc, ID("tail_thresholds")))
        pyext::set(self, ID("tail_thresholds"), doc_get(doc, ID("tail_thresholds")));
    pyext::set(self, ID("is_tails_discarded"), Py_False);
    if (doc_has(doc, ID("is_tails_discarded")))
        pyext::set(self, ID("is_tails_discarded"), doc_get(doc, ID("is_tails_discarded")));
    pyext::set(self, ID("is_bins_widened"), Py_False);
    if (doc_has(doc, ID("is_bins_widened")))
        pyext::set(self, ID("is_bins_widened"), doc_get(doc, ID("is_bins_widened")));
    pyext::set(self, ID("skip_learning_reason"), doc_get(doc, ID("skip_learning_reason")));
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
