// The bucket columns: "<name>_buckets" for every usable continuous column,
// made by Spark's Bucketizer, set up on the JVM side where the session has one
// (a classic session), else through Spark ML's Python class (Spark Connect).
#include "learner.hpp"
#include <rules/spark_names.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace learner {
namespace {

py::str bucket_column_name(py::handle name) { return pyext::format("{}_buckets", name); }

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
// (a Spark Connect session, whose client reaches the server's Bucketizer
// through that class) or a split point is not finite; the Python class
// serves then.
py::object bucketize_in_jvm(py::handle frame, py::list inputs, py::list outputs, py::handle splits) {
    if (connect_frame(frame) || !pyext::has(frame, "_jdf"_id)) return py::none();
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

}  // namespace

// Appends "<name>_buckets" for every continuous column that is neither sparse
// nor skipped, with one multi-column Bucketizer (a column at a time when there
// is one, or when split points would make Spark refuse them: then each
// column's own Bucketizer reports it). `on_bucketized(name, column, out)`
// runs after each one.
void add_bucket_columns(py::handle self, const OnBucketized &on_bucketized) {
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
    // Never a duplicate column: bucket columns the frame already holds go,
    // in one projection (the frame's columns are read once, not per column).
    py::set present;
    for (py::handle name : frame.attr("columns")) present.add(name);
    py::list stale;
    for (Bucketized &b : todo)
        if (present.contains(b.out)) stale.append(b.out);
    if (py::len(stale)) frame = frame.attr("drop")(*stale);
    // The Bucketizer reads its input columns through Dataset.col, which gives
    // names other than plain ones a meaning of their own ("*", "a.b", quoted
    // or regex names): such a column is read through a plain-named copy. So
    // is a float or double column, as x + 0.0: the Bucketizer orders -0.0
    // below a split point of 0.0 and refuses it, and the sum counts it as 0.0.
    // The copies come in one projection of SQL texts (a Column object per copy
    // would be a call into the JVM each on a classic session) and leave in
    // one, however many; a copy's name is one the frame does not hold, in
    // any case of its letters.
    py::set held;
    for (py::handle name : present) held.add(pyext::steal(PyObject_CallMethod(name.ptr(), "lower", nullptr)));
    py::list copies, texts;
    py::dict types = frame_types(frame);
    for (Bucketized &b : todo) {
        const std::string type = types.contains(b.name) ? std::string(py::str(types[b.name])) : "";
        const bool signed_zeros = type == "float" || type == "double";
        if (rules::plain_spark_name(b.name) && !signed_zeros) continue;
        std::string copy = "__bucket_input_" + std::to_string(py::len(copies));
        while (held.contains(py::str(copy))) copy += "_";
        texts.append(pyext::format(signed_zeros ? "{} + 0.0D AS {}" : "{} AS {}", rules::spark_name(b.name),
                                   rules::spark_name(py::str(copy))));
        copies.append(py::str(copy));
        b.name = copies[py::int_(-1)];
    }
    if (py::len(copies)) frame = frame.attr("selectExpr")(py::str("*"), *texts);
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

}  // namespace learner
