// Numeric range constraint of one continuous column.
//
// Learning counts the training rows per bucket of the column's bucket column
// in one Spark aggregation and keeps {bucket lower edge: row count} for the
// occupied buckets, in ascending order of edge. Checking rebuilds one range
// per stored edge, merges close ranges (dropping those with too few rows),
// widens each by the buffer helper and marks the payload rows that lie in
// none of them.
//
// The document keeps lower edges only. The upper edges come from the column
// the buckets were made for (`_column`: the DataColumn that learning used, or
// the one the constraint set holds under the same name): its bucket width,
// and, where its tails were cut, the stretched outer buckets [min, lower cut)
// and [last split, max]. A constraint without its column (one read on its
// own) takes the smallest gap between neighbouring edges as the width.
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <rules/spark_names.hpp>
#include <rules/constraints.hpp>
#include <pyext/bridge.hpp>
#include <pyext/unpack.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

PyObject *NumericRangeConstraint_t;
pyext::Globals G;

py::object super_of(py::handle self) { return pyext::super(NumericRangeConstraint_t, self); }

// ---------------------------------------------------------------- learning

void init(py::object self) {
    super_of(self).attr("__init__")(G("ConstraintName"_id).attr("ORRENTO"),
                                    G("ConstraintKind"_id).attr("SINGLE_COLUMN"));
}

void learn_constraints(py::object self, py::object column, py::object training_data) {
    py::object name = pyext::get(column, "name"_id);
    py::list columns;
    columns.append(name);
    pyext::set(self, "columns"_id, columns);
    self.attr("generate_id"_id)();
    pyext::set(self, "_column"_id, column);

    py::str bucket_col = pyext::format("{}_buckets", name);
    py::list splits = pyext::steal(PySequence_List(pyext::get(column, "splits"_id).ptr()));
    const Py_ssize_t n_pairs = std::max<Py_ssize_t>(PyList_GET_SIZE(splits.ptr()) - 1, 0);

    // The rows per bucket index, ascending, without a missing index: the
    // learner's counts of this frame where it counted every column in one
    // job (the column's `_frame_memo`), else a job of this column's own.
    py::object rows = rules::memo_entry(rules::frame_memo(column, training_data), py::str("bucket_counts"));
    if (!rows) {
        py::list subset;
        subset.append(rules::spark_name(bucket_col));
        py::object counts = training_data.attr("groupBy")(rules::spark_column(bucket_col)).attr("count")();
        counts = counts.attr("dropna")("subset"_a = subset).attr("sort")(rules::spark_column(bucket_col));
        rows = counts.attr("collect")();
    }

    // Rows in ascending bucket order; an index without a bucket pair (the
    // extra bucket a bucketizer keeps for invalid values such as NaN) is
    // left out like a missing index.
    py::dict ranges;
    py::object gpv = G("get_primitive_value"_id), Range = G("Range"_id);
    for (py::handle row : pyext::steal(PySequence_List(rows.ptr()))) {
        py::object index = pyext::steal(PyNumber_Long(py::object(row[py::int_(0)]).ptr()));
        Py_ssize_t i = PyLong_AsSsize_t(index.ptr());
        if (i == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        if (i < 0 || i >= n_pairs) continue;
        py::object count = pyext::steal(PyNumber_Long(py::object(row[py::int_(1)]).ptr()));
        py::tuple bounds = py::make_tuple(splits[py::int_(i)], splits[py::int_(i + 1)]);
        py::object range = Range("bounds"_a = bounds, "count"_a = count);
        ranges[gpv(pyext::get(range, "min"_id))] = pyext::get(range, "count"_id);
    }
    // A bucket column with no usable index learns nothing.
    if (ranges.empty()) return;

    pyext::get(self, "content"_id)["ranges"_id] = ranges;
    pyext::set(self, "constraint_learned"_id, Py_True);
}

// ---------------------------------------------------------------- checking

// The stored edges as numbers, in stored order: all integers when every key
// is an integer, a float without fraction or the text of an integer; floats
// otherwise.
std::vector<py::object> edges_of(py::handle ranges) {
    std::vector<py::object> keys;
    bool all_int = true;
    for (py::handle key : ranges) {
        keys.push_back(py::reinterpret_borrow<py::object>(key));
        if (!all_int) continue;
        PyObject *k = key.ptr();
        if (PyLong_Check(k)) continue;
        if (PyUnicode_Check(k)) {
            PyObject *v = PyLong_FromUnicodeObject(k, 10);
            if (v) {
                Py_DECREF(v);
                continue;
            }
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            all_int = false;
            continue;
        }
        if (PyIndex_Check(k)) continue;
        double d = PyFloat_AsDouble(k);
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            all_int = false;
            continue;
        }
        all_int = std::isfinite(d) && std::floor(d) == d;
    }
    // Integral edges whose span is past what a double holds (-1e308 and
    // 1e308) are floats: their widths and limits are taken as doubles.
    if (all_int && !keys.empty()) {
        double low = INFINITY, high = -INFINITY;
        for (py::object &key : keys) {
            if (!PyFloat_Check(key.ptr())) continue;
            low = std::min(low, PyFloat_AS_DOUBLE(key.ptr()));
            high = std::max(high, PyFloat_AS_DOUBLE(key.ptr()));
        }
        if (low <= high && !std::isfinite(high - low)) all_int = false;
    }
    for (py::object &key : keys) {
        PyObject *k = key.ptr();
        if (all_int) {
            if (PyUnicode_Check(k))
                key = pyext::steal(PyLong_FromUnicodeObject(k, 10));
            else
                key = pyext::steal(PyNumber_Long(k));
        } else {
            key = pyext::steal(PyNumber_Float(k));
        }
    }
    return keys;
}

// A finite double of a number (not a boolean), or nothing.
std::optional<double> finite_of(py::handle v) {
    if (!v || v.is_none() || PyBool_Check(v.ptr()) || !PyNumber_Check(v.ptr()) || PyUnicode_Check(v.ptr()))
        return std::nullopt;
    PyObject *f = PyNumber_Float(v.ptr());
    if (!f) {
        PyErr_Clear();
        return std::nullopt;
    }
    const double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

py::object attr_or_none(py::handle o, py::handle name) {
    return pyext::has(o, name) ? pyext::get(o, name) : py::none();
}

// The upper edge of each stored bucket, from the column the buckets were made
// for; empty when the constraint has no such column or its statistics do not
// describe the buckets (no positive finite width, or tails cut without the
// cut points).
//   - Inner buckets are one width wide: lower edge + width.
//   - The last occupied bucket holds the column's maximum: where the tails
//     were cut it is the stretched [last split, max], wider than one width.
//   - Where the tails were cut, an edge below the first inner split is the
//     stretched [min, first inner split), which may be narrower or wider
//     than one width. The first inner split is the lower cut (integer
//     columns: numpy's own first point of the integer range from it).
std::vector<py::object> bucket_tops(py::handle self, const std::vector<py::object> &edges) {
    std::vector<py::object> tops;
    if (edges.empty() || !pyext::has(self, "_column"_id)) return tops;
    py::object column = pyext::get(self, "_column"_id);
    if (column.is_none()) return tops;
    py::object width = attr_or_none(column, "bin_width"_id);
    std::optional<double> w = finite_of(width);
    if (!w || *w <= 0) return tops;
    const bool integer_width = !PyBool_Check(width.ptr()) && PyIndex_Check(width.ptr());
    if (integer_width) width = pyext::steal(PyNumber_Index(width.ptr()));
    else width = py::float_(*w);

    py::object first_inner;  // None: no stretched lower bucket to rebuild
    if (pyext::truth(attr_or_none(column, "is_tails_discarded"_id))) {
        py::object cuts = attr_or_none(column, "tail_thresholds"_id);
        std::optional<double> low;
        if (PyDict_Check(cuts.ptr()) && PyDict_Size(cuts.ptr()) == 2) {
            std::optional<double> a, b;
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            int n = 0;
            while (PyDict_Next(cuts.ptr(), &pos, &key, &value)) (n++ == 0 ? a : b) = finite_of(value);
            if (a && b) low = std::min(*a, *b);
        }
        if (!low) return tops;
        if (integer_width) {
            // The learner's own call; a cut or width past NumPy's integers describes no buckets it made.
            py::object np = G("np"_id);
            try {
                py::object points =
                    np.attr("arange"_id)("start"_a = *low, "stop"_a = pyext::add(py::float_(*low), width),
                                         "step"_a = width, "dtype"_a = py::handle((PyObject *)&PyLong_Type));
                if (py::len(points) == 0) return tops;
                first_inner = pyext::steal(PyNumber_Long(py::object(points[py::int_(0)]).ptr()));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_ValueError)) throw;
                return tops;
            }
        } else {
            first_inner = py::float_(*low);
        }
    }
    py::object top = attr_or_none(column, "max"_id);
    if (!finite_of(top)) top = py::none();

    tops.reserve(edges.size());
    for (size_t i = 0; i < edges.size(); ++i) {
        py::object upper = pyext::add(edges[i], width);
        if (first_inner && !first_inner.is_none() && pyext::compare(edges[i], first_inner, Py_LT)) upper = first_inner;
        if (i + 1 == edges.size() && !top.is_none() && pyext::compare(top, upper, Py_GT)) upper = top;
        tops.push_back(std::move(upper));
    }
    return tops;
}

void check_violations(py::object self, py::object payload, py::object result_df) {
    py::object ranges_doc = pyext::get(self, "content"_id)["ranges"_id];
    std::vector<py::object> edges = edges_of(ranges_doc);
    std::vector<py::object> counts;
    for (py::handle count : ranges_doc.attr("values")()) counts.push_back(py::reinterpret_borrow<py::object>(count));
    // One count per edge: a mapping whose keys and values disagree is no ranges document.
    if (counts.size() != edges.size())
        pyext::raise(py::handle(PyExc_ValueError), pyext::format("the stored ranges have {} edges but {} counts", edges.size(),
                                                     counts.size()));

    std::vector<py::object> tops = bucket_tops(self, edges);
    if (tops.empty()) {
        // No column: one bucket width, the smallest gap between neighbouring
        // edges. With a single edge there is no gap, and it is a point range.
        py::object step = py::int_(0);
        for (size_t i = 1; i < edges.size(); ++i) {
            py::object gap = pyext::sub(edges[i], edges[i - 1]);
            if (i == 1 || pyext::compare(gap, step, Py_LT)) step = gap;
        }
        for (py::object &edge : edges) tops.push_back(pyext::add(edge, step));
    }
    py::list ranges;
    py::object Range = G("Range"_id);
    for (size_t i = 0; i < edges.size(); ++i)
        ranges.append(Range("bounds"_a = py::make_tuple(edges[i], tops[i]), "count"_a = counts[i]));
    py::list merged = G("merge_ranges"_id)(ranges, "discard"_a = true);
    std::vector<std::pair<py::object, py::object>> limits;
    py::object get_limits_with_buffer = G("get_limits_with_buffer"_id);
    for (py::handle r : merged)
        limits.push_back(pyext::unpack2(get_limits_with_buffer(pyext::get(r, "min"_id), pyext::get(r, "max"_id))));

    py::object column = pyext::get(self, "columns"_id)[py::int_(0)];
    py::object id = pyext::get(self, "id"_id);
    // A nullable or Arrow column of numbers is read as a NumPy one, its
    // missing values as NaN: a missing value lies in no range, whatever the
    // dtype that holds it.
    py::object values = pyext::numpy_numbers(payload[column]);
    py::object previous = result_df[id];

    if (limits.empty()) {
        pyext::set_item(result_df, id, previous.attr("__invert__")());
        return;
    }

    // In-range mask of the payload column, in one pass where the column is
    // a NumPy numeric array, else with pandas' own `between` per range.
    py::object within;
    pyext::ColumnBuffer col = pyext::column_buffer(values);
    kernels::IntervalSet set;
    bool fast = col.intervals();
    for (size_t i = 0; fast && i < limits.size(); ++i) {
        double lo, hi;
        fast = pyext::interval_limit(col.view, limits[i].first, lo) && pyext::interval_limit(col.view, limits[i].second, hi);
        if (fast) set.add(lo, hi);
    }
    if (fast) {
        set.finish();
        py::array_t<bool> mask(col.view.size);
        pyext::released([&] { kernels::mark_any(col.view, set, mask.mutable_data()); });
        py::object index = pyext::get(values, "index"_id);
        // Same labels in the same order: pandas would not align, so neither
        // do we. A boolean result column is combined as arrays.
        py::object prev_dtype = pyext::get(previous, "dtype"_id);
        if (pyext::truth(index.attr("equals")(pyext::get(result_df, "index"_id))) &&
            pyext::compare(prev_dtype, py::dtype::of<bool>(), Py_EQ)) {
            py::object prev = previous.attr("to_numpy")();
            py::object np = G("np"_id);
            np.attr("logical_or"_id)(prev, mask, "out"_a = mask);
            np.attr("logical_not"_id)(mask, "out"_a = mask);
            pyext::set_item(result_df, id, mask);
            return;
        }
        within = G("pd"_id).attr("Series"_id)(mask, "index"_a = index);
    } else {
        for (auto &[lo, hi] : limits) {
            py::object test = values.attr("between")(lo, hi);
            within = within ? py::object(within | test) : test;
        }
    }
    // Labels differ: one aligned OR, as pandas aligns each step of the loop.
    pyext::set_item(result_df, id, py::object(previous | within).attr("__invert__")());
}

// ---------------------------------------------------------------- document

void from_json(py::object self, py::object json_obj) { super_of(self).attr("from_json")(json_obj); }

}  // namespace

PYBIND11_MODULE(orrento, m) {
    G.init(m);
    pyext::import_as(m, "numpy", "np");
    pyext::import_as(m, "pandas", "pd");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.column", "DataColumn");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.quenta", {"Range", "merge_ranges"});
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.sebrin", "DataConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constants", {"ConstraintKind", "ConstraintName"});
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constraint_utils",
                       {"get_limits_with_buffer", "get_primitive_value"});

    pyext::ClassDef(m, "NumericRangeConstraint", py::make_tuple(G("DataConstraint"_id)))
        .def("__init__", {}, init)
        .def("learn_constraints", {P("column"), P("training_data")}, learn_constraints,
             "Learn the occupied buckets of the column's bucket column and their row counts.")
        .def("_check_violations", {P("payload"), P("result_df")}, check_violations,
             "Mark in result_df[id] the payload rows whose value lies within no buffered range.")
        .def("to_json", {}, [](py::object self) { return rules::constraint_document(self); }, "The constraint document.")
        .def("from_json", {P("json_obj")}, from_json, "Fill the constraint from its document.")
        .finish(&NumericRangeConstraint_t);
}
