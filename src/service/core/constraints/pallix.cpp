// Categorical-numeric distribution constraint (service side).
//
// For each category of a categorical source column that covers at least 2 %
// of the training rows, learns the distribution of a numeric target column's
// values, and marks the payload rows whose target value falls outside the
// distribution of their category ("KVXDD9004E").
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <rules/constraints.hpp>
#include <rules/thresholds.hpp>
#include <pyext/bridge.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

pyext::Globals G;
PyObject *CategoricalNumericDistributionConstraint_t;
// The per-value outlier test that the bound whole-column one answers for
// (nullptr when the statistics module has no whole-column test).
PyObject *whole_column_answers_for;

// The NumPy dtype behind a column: its own, the NumPy dtype of a nullable
// extension type, or that of a categorical's categories; None for others.
py::object numpy_dtype_of(py::handle series) {
    py::object given = series.attr("dtype");
    py::object dtype = given;
    for (int depth = 0;; ++depth) {
        if (py::isinstance<py::dtype>(dtype)) return dtype;
        if (pyext::has(dtype, "numpy_dtype"_id)) {
            // Only a real NumPy dtype is read as one.
            py::object inner = pyext::get(dtype, "numpy_dtype"_id);
            return py::isinstance<py::dtype>(inner) ? inner : py::none();
        }
        if (!pyext::has(dtype, "categories"_id)) return py::none();
        if (depth == pyext::detail::MAX_DTYPE_DEPTH)
            pyext::detail::dtype_wraps_itself(given, "its categories are categories again");
        py::object categories = pyext::get(dtype, "categories"_id);
        if (categories.is_none()) return py::none();  // a category dtype whose categories are not known
        dtype = pyext::get(categories, "dtype"_id);
    }
}

// A value as a column of `dtype` compares it: NumPy compares a narrow float
// column with a Python float at the column's precision.
py::object at_column_precision(py::handle value, py::handle dtype) {
    if (dtype.is_none() || !PyFloat_Check(value.ptr())) return pyext::borrow(value.ptr());
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
    if (dt.kind() != 'f' || dt.itemsize() >= 8) return pyext::borrow(value.ptr());
    py::object narrowed = pyext::steal(PyNumber_Float(dt.attr("type")(value).ptr()));
    if (std::isinf(PyFloat_AS_DOUBLE(narrowed.ptr())) && !std::isinf(PyFloat_AS_DOUBLE(value.ptr())))
        return pyext::borrow(value.ptr());  // too large for the column's type: compared as it is
    return narrowed;
}

enum class KeyRule { integer, real, boolean, as_stored };

// The integer a stored category key stands for against an integer column,
// or None when no integer equals it (a real with a fraction, a non-finite
// real, or the text of one). Integers and the text of integers convert as
// int() does; other text that is not a number fails as int() fails.
py::object integer_key(py::handle key) {
    if (PyIndex_Check(key.ptr())) return pyext::steal(PyNumber_Index(key.ptr()));
    auto from_real = [](double d) -> py::object {
        if (!std::isfinite(d) || d != std::floor(d)) return py::none();
        return pyext::steal(PyLong_FromDouble(d));
    };
    if (PyUnicode_Check(key.ptr())) {
        PyObject *as_int = PyNumber_Long(key.ptr());
        if (as_int) return pyext::steal(as_int);
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        py::object int_error = pyext::fetch_exception();
        PyObject *as_real = PyNumber_Float(key.ptr());
        if (!as_real) {  // not a number at all: int()'s own error
            PyErr_Clear();
            pyext::raise_object(int_error);
        }
        double d = PyFloat_AS_DOUBLE(as_real);
        Py_DECREF(as_real);
        return from_real(d);
    }
    if (PyFloat_Check(key.ptr()) || (Py_TYPE(key.ptr())->tp_as_number && Py_TYPE(key.ptr())->tp_as_number->nb_float))
        return from_real(pyext::to_double(key));
    return pyext::steal(PyNumber_Long(key.ptr()));
}

py::object comparison_value(py::handle key, KeyRule rule, py::handle dtype) {
    switch (rule) {
    case KeyRule::integer:
        return integer_key(key);
    case KeyRule::real:
        return at_column_precision(pyext::steal(PyNumber_Float(key.ptr())), dtype);
    case KeyRule::boolean:  // the keys JSON writes for True and False
        if (pyext::compare(key, py::str("true"), Py_EQ)) return py::bool_(true);
        if (pyext::compare(key, py::str("false"), Py_EQ)) return py::bool_(false);
        return pyext::borrow(key.ptr());
    default:
        return at_column_precision(key, dtype);
    }
}

// Keys of the distinct values of `column` that equal one of `targets`
// (a dict from comparison value to a list of positions): per distinct value,
// the list found, or None.
std::vector<py::object> match_distinct(const std::vector<py::object> &uniques, py::dict targets) {
    std::vector<py::object> found(uniques.size());
    for (size_t k = 0; k < uniques.size(); ++k) {
        PyObject *hit = PyDict_GetItemWithError(targets.ptr(), uniques[k].ptr());
        if (hit) {
            found[k] = pyext::borrow(hit);
            continue;
        }
        if (!PyErr_Occurred()) continue;
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // an unhashable value: compare it with every key
        for (auto item : targets)
            if (pyext::compare(uniques[k], item.first, Py_EQ)) found[k] = pyext::borrow(item.second.ptr());
    }
    return found;
}

// The values of float64 array `floats` at positions `rows`, in their order,
// without the NaNs: what `iloc[rows].dropna()` keeps of the column.
py::array_t<double> present_values(py::object floats, py::object rows) {
    py::array_t<double, py::array::c_style | py::array::forcecast> values(floats);
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> at(rows);
    if (values.ndim() != 1 || at.ndim() != 1)
        pyext::raise(py::handle(PyExc_ValueError), "a column's values and rows must be one-dimensional");
    const double *v = values.data();
    const int64_t *r = at.data();
    const int64_t size = static_cast<int64_t>(values.size());
    std::vector<double> kept;
    kept.reserve(static_cast<size_t>(at.size()));
    for (ssize_t k = 0; k < at.size(); ++k) {
        const int64_t row = r[k] < 0 ? r[k] + size : r[k];
        if (row < 0 || row >= size) pyext::raise(py::handle(PyExc_IndexError), "a row is out of the column's range");
        if (!std::isnan(v[row])) kept.push_back(v[row]);
    }
    py::array_t<double> out(static_cast<ssize_t>(kept.size()));
    std::copy(kept.begin(), kept.end(), out.mutable_data());
    return out;
}

// The categories of `source_column` that learning describes (those holding
// at least MIN_CATEGORY_SHARE of the rows, and values) and each one's present
// values of `target_column` in `training_data`, in order.
std::pair<py::list, py::list> category_samples(py::object source_column, py::object target_column,
                                               py::object training_data) {
    py::object source = pyext::get(source_column, "name"_id);
    py::object target = pyext::get(target_column, "name"_id);
    const double threshold = static_cast<double>(py::len(training_data)) * rules::MIN_CATEGORY_SHARE;
    py::object counts = pyext::get(source_column, "value_counts"_id);
    // The categories learned, the same for each target of the source column
    // in one learning call: kept in its memo with the counts they come from.
    py::object memo = rules::frame_memo(source_column, training_data);
    py::object learned;
    if (py::object kept = rules::memo_entry(memo, "learned_categories"_id);
        kept && PyTuple_CheckExact(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 2 &&
        PyTuple_GET_ITEM(kept.ptr(), 0) == counts.ptr())
        learned = pyext::borrow(PyTuple_GET_ITEM(kept.ptr(), 1));
    if (!learned) {
        py::object rare = counts[pyext::richcompare(counts, py::float_(threshold), Py_LT)];
        learned = pyext::get(counts.attr("drop")(pyext::get(rare, "index"_id)), "index"_id);
        if (memo) {
            learned = py::tuple(learned);
            memo["learned_categories"_id] = py::make_tuple(counts, learned);
        }
    }

    py::object positions, targets;  // training rows per category, target values
    py::object floats;              // the target's float64 values, when it holds them
    py::list categories, samples;   // the categories with values, and their values
    for (py::handle category : learned) {
        if (!positions) {
            // The rows of each category, shared by the source column's pairs of one learning call.
            positions = rules::memo_entry(memo, "category_rows"_id);
            if (!positions) {
                positions = training_data
                                .attr("groupby")(source, "sort"_a = false, "observed"_a = true, "dropna"_a = true)
                                .attr("indices");
                if (memo) memo["category_rows"_id] = positions;
            }
            targets = training_data[target];
            py::object dtype = pyext::get(targets, "dtype"_id);
            py::object float64 = G("np"_id).attr("dtype")("float64");
            if (py::isinstance(dtype, py::type::of(float64)) && dtype.equal(float64))
                floats = targets.attr("to_numpy")();
        }
        py::object rows = positions.attr("get")(category);
        if (rows.is_none()) continue;
        py::object values = floats ? present_values(floats, rows) : targets.attr("iloc")[rows].attr("dropna")();
        if (py::len(values) == 0) continue;
        categories.append(category);
        samples.append(values);
    }
    return {categories, samples};
}

// Keeps `descriptions` (one per category of `categories`, None where nothing
// was learned) as what was learned on the pair of columns.
void learn_described(py::object self, py::object source_column, py::object target_column, py::object categories,
                     py::object descriptions) {
    if (py::len(descriptions) != py::len(categories))
        pyext::raise(py::handle(PyExc_ValueError), "one description per category was expected");
    py::object source = pyext::get(source_column, "name"_id);
    py::object target = pyext::get(target_column, "name"_id);
    pyext::set(self, "source_column"_id, source);
    pyext::set(self, "target_column"_id, target);
    py::list columns;
    columns.append(source);
    columns.append(target);
    pyext::set(self, "columns"_id, columns);
    py::object content = pyext::get(self, "content"_id);
    content["source_column"_id] = source;
    content["target_column"_id] = target;
    py::dict distributions;
    py::list keys(categories), described(descriptions);
    for (size_t k = 0; k < py::len(keys); ++k) {
        py::object description = described[k];
        if (pyext::truth(description)) {
            distributions[keys[k]] = description;
            pyext::set(self, "constraint_learned"_id, py::bool_(true));
        }
    }
    content["distribution"_id] = distributions;
}

// The statistics module's describe_samples where this module's
// remove_outliers and get_best_distribution are that module's own (it then
// answers for them), else None: that module's grouped_description decides.
py::object describe_together() {
    py::object stats = pyext::import("service.core.constraints.util");
    if (!pyext::has(stats, "grouped_description"_id)) return py::none();
    return pyext::get(stats, "grouped_description"_id)(pyext::import("service.core.constraints.pallix"));
}

void learn_constraints(py::object self, py::object source_column, py::object target_column,
                       py::object training_data) {
    auto [categories, samples] = category_samples(source_column, target_column, training_data);
    // Each category's values without their outliers, described: all in one
    // call where the statistics module's own functions are bound here, else
    // category by category through the bound ones.
    py::list descriptions;
    if (py::object describe_samples = describe_together(); !describe_samples.is_none()) {
        descriptions = py::list(describe_samples(samples));
    } else {
        py::object remove = G("remove_outliers"_id), describe = G("get_best_distribution"_id);
        for (py::handle values : samples) {
            py::list quartiles;
            quartiles.append(25);
            quartiles.append(50);
            quartiles.append(75);
            py::object percentiles = G("np"_id).attr("percentile"_id)(values, quartiles);
            descriptions.append(describe(remove(values, percentiles)));
        }
    }
    learn_described(self, source_column, target_column, categories, descriptions);
}

// How stored keys compare with the payload's source column, by what it holds
// (NumPy, nullable or Arrow storage alike, categories by their values).
KeyRule key_rule(py::handle sources) {
    switch (pyext::values_kind(pyext::get(sources, "dtype"_id))) {
        case pyext::ValueKind::boolean: return KeyRule::boolean;
        case pyext::ValueKind::integer: return KeyRule::integer;
        case pyext::ValueKind::real: return KeyRule::real;
        default: return KeyRule::as_stored;
    }
}

// The stored distributions in key order (`descriptions`), and a dict from
// comparison value to the positions of the keys it stands for. Keys that
// equal no integer of an integer column are left out.
py::dict index_stored_keys(py::handle distributions, KeyRule rule, py::handle dtype,
                           std::vector<py::object> &descriptions) {
    py::dict by_value;
    for (py::handle entry : distributions.attr("items")()) {
        py::object key = entry[py::int_(0)], description = entry[py::int_(1)];
        py::object value = comparison_value(key, rule, dtype);
        if (value.is_none() && rule == KeyRule::integer) continue;  // equals no integer
        const size_t position = descriptions.size();
        descriptions.push_back(description);
        PyObject *slot = PyDict_GetItemWithError(by_value.ptr(), value.ptr());
        if (!slot && PyErr_Occurred()) throw py::error_already_set();
        if (slot) {
            py::reinterpret_borrow<py::list>(slot).append(position);
        } else {
            py::list positions;
            positions.append(position);
            by_value[value] = positions;
        }
    }
    return by_value;
}

// The payload rows of each stored key, grouped by key in one array: the rows
// of key k are rows[start[k]:start[k + 1]].
struct RowsPerKey {
    std::vector<size_t> start;
    py::array_t<int64_t> rows;
};

RowsPerKey group_rows_by_key(const std::vector<py::object> &keys_of, const std::vector<int32_t> &codes,
                             size_t key_count) {
    std::vector<std::vector<size_t>> keys_per_value(keys_of.size());
    for (size_t u = 0; u < keys_of.size(); ++u)
        if (keys_of[u])
            for (py::handle p : keys_of[u]) keys_per_value[u].push_back(p.cast<size_t>());
    RowsPerKey grouped{std::vector<size_t>(key_count + 1, 0), py::array_t<int64_t>()};
    std::vector<size_t> &start = grouped.start;
    for (int32_t code : codes)
        for (size_t key : keys_per_value[static_cast<size_t>(code)]) ++start[key + 1];
    for (size_t key = 0; key < key_count; ++key) start[key + 1] += start[key];
    grouped.rows = py::array_t<int64_t>(static_cast<ssize_t>(start.back()));
    int64_t *at = grouped.rows.mutable_data();
    std::vector<size_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < codes.size(); ++i)
        for (size_t key : keys_per_value[static_cast<size_t>(codes[i])]) at[next[key]++] = static_cast<int64_t>(i);
    return grouped;
}

// The rows whose target value is an outlier of its key's distribution: one
// outlier test per key over that key's rows.
py::array_t<bool> outlier_rows_by_key(py::handle targets, const RowsPerKey &grouped,
                                      const std::vector<py::object> &descriptions, size_t rows) {
    rules::OutlierTest outlier = rules::outlier_test(G, whole_column_answers_for);
    // The whole-column test gets a NumPy column cut by position from its array.
    py::object target_array = outlier.whole_column && py::isinstance<py::dtype>(targets.attr("dtype"))
                                  ? targets.attr("to_numpy")()
                                  : py::object();
    py::array_t<bool> violating(static_cast<ssize_t>(rows));
    bool *out = violating.mutable_data();
    std::fill(out, out + rows, false);
    const int64_t *at = grouped.rows.data();
    for (size_t key = 0; key < descriptions.size(); ++key) {
        const size_t first = grouped.start[key], count = grouped.start[key + 1] - first;
        if (count == 0) continue;
        py::object positions =
            grouped.rows[py::slice(static_cast<ssize_t>(first), static_cast<ssize_t>(first + count), 1)];
        py::object values = target_array ? target_array.attr("take")(positions) : targets.attr("iloc")[positions];
        py::array_t<bool> answer = rules::outlier_rows(outlier, values, descriptions[key], count);
        const bool *is_outlier = answer.data();
        for (size_t j = 0; j < count; ++j)
            if (is_outlier[j]) out[at[first + j]] = true;
    }
    return violating;
}

py::object check_violations(py::object self, py::object payload, py::object result_df) {
    py::object content = pyext::get(self, "content"_id);
    py::object distributions = content.is_none() ? py::none() : content.attr("get")("distribution"_id, py::dict());
    if (distributions.is_none() || py::len(distributions) == 0) return py::dict();

    py::object sources = payload[pyext::get(self, "source_column"_id)];
    py::object dtype = numpy_dtype_of(sources);
    std::vector<py::object> descriptions;
    py::dict by_value = index_stored_keys(distributions, key_rule(sources), dtype, descriptions);
    if (descriptions.empty()) return py::dict();

    pyext::Distinct source_values = pyext::distinct_by_type_and_value(sources);
    std::vector<py::object> keys_of = match_distinct(source_values.uniques, by_value);
    if (std::none_of(keys_of.begin(), keys_of.end(), [](const py::object &k) { return bool(k); })) return py::dict();

    // Rows are matched by position: both columns must have every row.
    py::object targets = payload[pyext::get(self, "target_column"_id)];
    const size_t rows = source_values.codes.size();
    if (static_cast<size_t>(py::len(targets)) != rows)
        pyext::raise(py::handle(PyExc_ValueError),
                     pyext::format("the payload's columns {!r} and {!r} have different lengths ({} and {})",
                                   pyext::get(self, "source_column"_id), pyext::get(self, "target_column"_id),
                                   rows, py::len(targets)));

    RowsPerKey grouped = group_rows_by_key(keys_of, source_values.codes, descriptions.size());
    py::array_t<bool> violating = outlier_rows_by_key(targets, grouped, descriptions, rows);
    const bool *marks = violating.data();
    if (std::none_of(marks, marks + rows, [](bool b) { return b; })) return py::dict();
    rules::mark_scoring_rows(self, payload["scoring_id"_id], result_df, violating);
    return pyext::get(self, "get_violation_info"_id)(py::str("KVXDD9004E"), pyext::get(self, "columns"_id));
}

// CategoricalNumericDistributionConstraint.__init__: named, two-column, no columns yet.
void constraint_init(py::object self) {
    pyext::super(CategoricalNumericDistributionConstraint_t, self)
        .attr("__init__")(G("ConstraintName"_id).attr("CAT_NUM_DISTRIBUTION_CONSTRAINT"),
                          G("ConstraintKind"_id).attr("TWO_COLUMN"));
    pyext::set(self, "source_column"_id, py::none());
    pyext::set(self, "target_column"_id, py::none());
}

// The base document, then the pair of columns from the content.
void constraint_from_json(py::object self, py::object json_obj, py::object columns) {
    pyext::super(CategoricalNumericDistributionConstraint_t, self).attr("from_json")(json_obj);
    py::object content = pyext::get(self, "content"_id);
    py::object get = content.is_none() ? py::object() : content.attr("get");
    pyext::set(self, "source_column"_id, get ? get("source_column"_id) : py::none());
    pyext::set(self, "target_column"_id, get ? get("target_column"_id) : py::none());
}

}  // namespace

PYBIND11_MODULE(pallix, m) {
    G.init(m);
    pyext::from_import(m, "collections", "OrderedDict");
    pyext::import_as(m, "numpy", "np");
    pyext::import_as(m, "pandas", "pd");
    pyext::from_import(m, "service.core.constraints.column", "DataColumn");
    pyext::from_import(m, "service.core.constraints.constants", {"ColumnType", "ConstraintKind", "ConstraintName"});
    pyext::from_import(m, "service.core.constraints.sebrin", "DataConstraint");
    pyext::from_import(m, "service.core.constraints.util",
                       {"get_best_distribution", "is_distribution_outlier", "remove_outliers"});
    // the same outlier test over a whole column, when the statistics module has it
    whole_column_answers_for = rules::bind_whole_column_test(m, "service.core.constraints.util");
    pyext::function(
        m, "category_samples", {P("source_column"), P("target_column"), P("training_data")},
        [](py::object source_column, py::object target_column, py::object training_data) {
            auto [categories, samples] = category_samples(source_column, target_column, training_data);
            return py::make_tuple(categories, samples);
        },
        "(categories, samples): the categories of the source column that learning describes (those\n"
        "holding at least 2 % of the training rows, and target values) and each one's present target\n"
        "values, in order.");

    pyext::ClassDef(m, "CategoricalNumericDistributionConstraint", py::make_tuple(G("DataConstraint"_id)),
                    "Distribution of a numeric target column per category of a categorical source column;\n"
                    "payload target values outside their category's distribution violate.")
        .def("__init__", {}, constraint_init)
        .def("learn_constraints", {P("source_column"), P("target_column"), P("training_data")}, learn_constraints,
             "Fit the target's distribution per source category holding at least 2 % of the training rows.")
        .def("learn_described", {P("source_column"), P("target_column"), P("categories"), P("descriptions")},
             learn_described,
             "Keep `descriptions` (one per category of `categories`, from `category_samples`; None where\n"
             "nothing was learned) as what was learned on the pair of columns.")
        .def("_check_violations", {P("payload"), P("result_df")}, check_violations)
        .def("to_json", {}, [](py::object self) { return rules::pair_constraint_document(self); })
        .def("from_json", {P("json_obj"), pyext::with_default("columns", py::dict().release())},
             constraint_from_json)
        .finish(&CategoricalNumericDistributionConstraint_t);
}
