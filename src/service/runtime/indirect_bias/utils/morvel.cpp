// Majority and minority mapping.
//
// MappingUtil maps each majority and minority group of a protected attribute
// to the typical values of its co-related attributes: per attribute, the
// share of the group's rows holding each category (at most the ten largest)
// or falling into each numeric range. A column is numeric when it holds
// numbers, whatever their dtype (NumPy, nullable or Arrow integers, floats and
// decimals); every other column is weighted as categorical, its categories
// written as Python values. Ranges are inclusive [lo, hi] pairs, counted in
// C++ over the column's buffer (a nullable or Arrow column as NumPy numbers,
// where a missing value lies in no range).
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <pyext/bridge.hpp>

#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

PyObject *MappingUtil_t;
pyext::Globals G;
PyObject *builtin_round;

constexpr int MAX_CATEGORIES = 10;

using pyext::call;
using pyext::item;
using pyext::length;


bool numeric_dtype(py::handle dtype) { return pyext::is_number(pyext::value_kind(dtype)); }
bool integer_dtype(py::handle dtype) { return pyext::value_kind(dtype) == pyext::ValueKind::integer; }

py::object round_to(py::handle x, int digits) {
    return pyext::steal(PyObject_CallFunction(builtin_round, "Oi", x.ptr(), digits));
}

py::object as_float(py::handle x) { return pyext::steal(PyNumber_Float(x.ptr())); }

// ------------------------------------------------------------ group rows

// The rows of `frame` whose `column` (as pyext::numpy_numbers gives it) holds
// lo <= v <= hi.
py::object rows_in_range(py::handle frame, py::handle column, py::handle lo, py::handle hi) {
    pyext::ColumnBuffer values = pyext::column_buffer(column);
    kernels::Limit low, high;
    py::object mask;
    if (values.numeric() && pyext::as_limit(lo, low) && pyext::as_limit(hi, high)) {
        mask = pyext::bool_array(pyext::released([&] { return kernels::in_range(values.view, low, high); }));
    } else {
        py::object above = pyext::richcompare(column, lo, Py_GE);
        py::object below = pyext::richcompare(column, hi, Py_LE);
        mask = pyext::steal(PyNumber_And(above.ptr(), below.ptr()));
    }
    return item(pyext::get(frame, "loc"_id), mask);
}

// The rows of `frame` whose `column` equals `value`. A list-like group value
// is one value: a row matches when its own value equals it.
py::object rows_equal_to(py::handle frame, py::handle column, py::handle value) {
    py::object mask;
    if (pyext::truth(G("is_list_like"_id)(value))) {
        mask = pyext::distinct_mask(column, [&](py::handle v) { return pyext::richcompare(v, value, Py_EQ); });
    } else {
        mask = pyext::richcompare(column, value, Py_EQ);
    }
    return item(pyext::get(frame, "loc"_id), mask);
}

enum class GroupKind { category, range };

py::object map_groups(py::object cls, py::object dataset, py::object protected_attribute,
                      py::object co_related_attributes, py::object majority, py::object minority, GroupKind kind) {
    py::list columns;
    columns.append(protected_attribute);
    py::object cut = item(dataset, pyext::add(columns, co_related_attributes));
    py::object protected_column;
    auto map_side = [&](py::handle groups) {
        py::list mapped;
        for (py::handle group : groups) {
            if (!protected_column) {
                // Read once for every group: ranges over NumPy numbers.
                protected_column = item(cut, protected_attribute);
                if (kind == GroupKind::range) protected_column = pyext::numpy_numbers(protected_column);
            }
            py::object rows = kind == GroupKind::range
                                  ? rows_in_range(cut, protected_column, item(group, py::int_(0)),
                                                  item(group, py::int_(1)))
                                  : rows_equal_to(cut, protected_column, group);
            py::object correlations = call(cls, "get_mapping_for_co_related_attributes"_id, rows,
                                           co_related_attributes);
            mapped.append(call(cls, "get_correlated_maj_min"_id, group, correlations));
        }
        return mapped;
    };
    py::list majority_mapped = map_side(majority);
    py::list minority_mapped = map_side(minority);
    return py::make_tuple(majority_mapped, minority_mapped);
}

py::object get_indirect_majority_minority_for_categorical_attr(py::object cls, py::object dataset,
                                                               py::object protected_attribute,
                                                               py::object co_related_attributes, py::object majority,
                                                               py::object minority) {
    return map_groups(cls, dataset, protected_attribute, co_related_attributes, majority, minority,
                      GroupKind::category);
}

py::object get_indirect_majority_minority_for_numerical_attr(py::object cls, py::object dataset,
                                                             py::object protected_attribute,
                                                             py::object co_related_attributes, py::object majority,
                                                             py::object minority) {
    return map_groups(cls, dataset, protected_attribute, co_related_attributes, majority, minority,
                      GroupKind::range);
}

// ------------------------------------------------------------ one group

// A category as a Python value: the NumPy scalars that nullable columns give
// their values as (np.bool_, np.int64...) become the bool, int or float they
// hold, so that the records are plain data. Dates and durations stay as they are.
py::object python_value(py::object value) {
    py::object np = G("np"_id);
    if (py::isinstance(value, np.attr("generic")) && !py::isinstance(value, np.attr("datetime64")) &&
        !py::isinstance(value, np.attr("timedelta64")))
        return value.attr("item")();
    return value;
}

// The ten heaviest categories of `column` in a group of `rows` rows, each with
// its share of the group rounded to 4 decimals, zero shares dropped.
py::dict category_weights(py::handle column, Py_ssize_t rows) {
    py::object counts = column.attr("value_counts")();
    py::object weights = pyext::truediv(counts, py::int_(rows)).attr("to_dict")();
    py::list pairs = pyext::steal(PySequence_List(weights.attr("items")().ptr()));
    pairs.attr("sort")("key"_a = G("itemgetter"_id)(1), "reverse"_a = true);
    py::dict rounded;
    const Py_ssize_t kept = std::min<Py_ssize_t>(PyList_GET_SIZE(pairs.ptr()), MAX_CATEGORIES);
    for (Py_ssize_t i = 0; i < kept; ++i) {
        py::handle pair = PyList_GET_ITEM(pairs.ptr(), i);
        rounded[python_value(item(pair, py::int_(0)))] = round_to(as_float(item(pair, py::int_(1))), 4);
    }
    py::dict positive;
    for (auto [key, weight] : rounded)
        if (pyext::compare(weight, py::int_(0), Py_GT)) positive[key] = weight;
    return positive;
}

py::object get_mapping_for_co_related_attributes(py::object cls, py::object dataset, py::object co_related_attributes,
                                                 py::object numerical_bins_map) {
    py::list result;
    const Py_ssize_t rows = length(dataset);
    for (py::handle attribute : co_related_attributes) {
        py::object values = py::list();
        if (rows >= 1) {
            py::object column = item(dataset, attribute);
            if (numeric_dtype(pyext::get(column, "dtype"_id))) {
                py::object ranges = py::none();
                if (!numerical_bins_map.is_none()) {
                    int present = PySequence_Contains(numerical_bins_map.ptr(), attribute.ptr());
                    if (present < 0) throw py::error_already_set();
                    if (present) ranges = item(numerical_bins_map, attribute);
                }
                values = call(cls, "get_bins_mapping"_id, dataset, attribute, "bins"_a = ranges);
            } else {
                values = call(cls, "get_formatted_correlation_values"_id, category_weights(column, rows));
            }
        }
        py::dict record;
        record["feature"_id] = attribute;
        record["values"_id] = values;
        result.append(record);
    }
    return result;
}

// Rows of `column` (as pyext::numpy_numbers gives it) with lo <= v <= hi.
size_t count_in_range(py::handle column, py::handle lo, py::handle hi) {
    pyext::ColumnBuffer values = pyext::column_buffer(column);
    kernels::Limit low, high;
    if (values.numeric() && pyext::as_limit(lo, low) && pyext::as_limit(hi, high))
        return pyext::released([&] { return kernels::in_range(values.view, low, high, false).count; });
    py::object above = pyext::richcompare(column, lo, Py_GE);
    py::object below = pyext::richcompare(column, hi, Py_LE);
    py::object total = pyext::steal(PyNumber_And(above.ptr(), below.ptr())).attr("sum")();
    Py_ssize_t counted = PyNumber_AsSsize_t(pyext::steal(PyNumber_Index(total.ptr())).ptr(), PyExc_OverflowError);
    if (counted == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (counted < 0)
        pyext::raise(py::handle(PyExc_ValueError), pyext::format("the rows of a range counted {}, not a number of rows", counted));
    return static_cast<size_t>(counted);
}

py::object get_bins_mapping(py::object cls, py::object dataset, py::object attribute, py::object bins,
                            py::object bins_count) {
    py::list values;
    const Py_ssize_t rows = length(dataset);
    if (pyext::compare(py::int_(rows), bins_count, Py_LT)) return values;
    py::object ranges = bins.is_none()
                            ? pyext::get(G("general_utils"_id), "get_numerical_bins"_id)(dataset, attribute)
                            : bins;
    py::object column;
    bool integral = false;
    for (py::handle range : ranges) {
        if (!column) {  // read once for every range
            column = item(dataset, attribute);
            integral = integer_dtype(pyext::get(column, "dtype"_id));
            column = pyext::numpy_numbers(column);
        }
        py::object lo = item(range, py::int_(0)), hi = item(range, py::int_(1));
        const size_t count = count_in_range(column, lo, hi);
        if (rows == 0) pyext::raise(PyExc_ZeroDivisionError, "division by zero");
        py::object weight = round_to(py::float_(static_cast<double>(count) / static_cast<double>(rows)), 4);
        if (!pyext::compare(weight, py::int_(0), Py_GT)) continue;
        py::list feature_value;
        if (integral) {
            feature_value.append(pyext::steal(PyNumber_Long(lo.ptr())));
            feature_value.append(pyext::steal(PyNumber_Long(hi.ptr())));
        } else {
            feature_value.append(round_to(as_float(lo), 2));
            feature_value.append(round_to(as_float(hi), 2));
        }
        py::dict record;
        record["feature_value"_id] = feature_value;
        record["relative_weight"_id] = weight;
        values.append(record);
    }
    return values;
}

// For each break, the smallest value of a float64 column above it, as a
// NumPy float; None when no value lies above the break.
std::vector<py::object> smallest_above(py::handle column, const std::vector<double> &breaks) {
    std::vector<py::object> result;
    pyext::ColumnBuffer values = pyext::column_buffer(column);
    if (!values.numeric() || values.view.kind != kernels::Kind::f64) {
        for (double b : breaks) {
            py::object above = item(column, pyext::richcompare(column, py::float_(b), Py_GT));
            result.push_back(length(above) ? py::object(above.attr("min")()) : py::none());
        }
        return result;
    }
    std::vector<double> lowest(breaks.size(), INFINITY);
    std::vector<uint8_t> found(breaks.size(), 0);
    {
        pyext::Released nogil;
        kernels::for_each<double>(values.view, [&](int64_t, double v) {
            for (size_t k = 0; k < breaks.size(); ++k)
                if (v > breaks[k] && (!found[k] || v < lowest[k])) {
                    lowest[k] = v;
                    found[k] = 1;
                }
        });
    }
    for (size_t k = 0; k < breaks.size(); ++k)
        result.push_back(found[k] ? G("np"_id).attr("float64"_id)(lowest[k]) : py::none());
    return result;
}

// Ranges between natural breaks b0 <= b1 < b2 < ... (b0 the minimum):
// [b0, b1] first, then for an integer column [b + 1, next break] and for a
// column of reals [smallest value above b, next break], so every value of the
// column lies in exactly one range.
py::object get_numerical_bins(py::object cls, py::object dataset, py::object co_related_attributes,
                              py::object bins_count) {
    py::dict result;
    for (py::handle attribute : co_related_attributes) {
        py::object column = item(dataset, attribute);
        py::object dtype = pyext::get(column, "dtype"_id);
        if (!numeric_dtype(dtype)) continue;
        column = pyext::numpy_numbers(column);
        py::object breaks =
            pyext::get(G("jenkspy"_id), "jenks_breaks"_id)(column, "n_classes"_a = bins_count);
        const Py_ssize_t n = length(breaks);
        std::vector<py::object> starts;  // lower bound of each range after the first
        if (n > 2 && !integer_dtype(dtype)) {
            std::vector<double> inner;
            for (Py_ssize_t i = 1; i + 1 < n; ++i) inner.push_back(pyext::to_double(item(breaks, py::int_(i))));
            starts = smallest_above(column, inner);
        }
        py::list ranges;
        for (Py_ssize_t i = 0; i + 1 < n; ++i) {
            py::list range;
            py::object lower = item(breaks, py::int_(i));
            if (i > 0) {
                // A float break with no value above it (a repeated last break)
                // bounds an empty range, written as the integer rule writes it.
                const bool above = !starts.empty() && !starts[static_cast<size_t>(i - 1)].is_none();
                lower = above ? starts[static_cast<size_t>(i - 1)] : pyext::add(lower, py::int_(1));
            }
            range.append(lower);
            range.append(item(breaks, py::int_(i + 1)));
            ranges.append(range);
        }
        result[attribute] = ranges;
    }
    return result;
}

py::object get_formatted_correlation_values(py::object cls, py::object correlation_values) {
    py::list result;
    for (py::handle pair : correlation_values.attr("items")()) {
        py::dict record;
        record["feature_value"_id] = item(pair, py::int_(0));
        record["relative_weight"_id] = item(pair, py::int_(1));
        result.append(record);
    }
    return result;
}

py::object get_correlated_maj_min(py::object cls, py::object maj_min_value, py::object correlations) {
    py::dict record;
    record["feature_value"_id] = maj_min_value;
    record["correlations"_id] = correlations;
    return record;
}

}  // namespace

PYBIND11_MODULE(morvel, m) {
    G.init(m);
    pyext::import_as(m, "jenkspy");
    pyext::import_as(m, "numpy", "np");
    pyext::from_import(m, "service.runtime.indirect_bias.utils", "varnok");
    pyext::from_import(m, "service.runtime.indirect_bias.utils.gostin", "IndirectBiasUtil");
    pyext::from_import(m, "service.runtime.utils", "general_utils");
    // the value test of the row selection
    pyext::from_import(m, "pandas.api.types", "is_list_like");
    pyext::from_import(m, "operator", "itemgetter");
    builtin_round = pyext::import_attr("builtins", "round");

    pyext::ClassDef(m, "MappingUtil")
        .def_classmethod("get_indirect_majority_minority_for_categorical_attr",
                         {P("dataset"), P("protected_attribute"), P("co_related_attributes"), P("majority"),
                          P("minority")},
                         get_indirect_majority_minority_for_categorical_attr,
                         "(majority mappings, minority mappings) for a protected attribute whose groups are\n"
                         "values.")
        .def_classmethod("get_mapping_for_co_related_attributes",
                         {P("dataset"), P("co_related_attributes"),
                          pyext::with_default("numerical_bins_map", py::none())},
                         get_mapping_for_co_related_attributes,
                         "[{\"feature\", \"values\"}, ...] for the rows of one group.")
        .def_classmethod("get_bins_mapping",
                         {P("dataset"), P("attribute"), pyext::with_default("bins", py::none()), P("bins_count", 4)},
                         get_bins_mapping,
                         "[{\"feature_value\": [lo, hi], \"relative_weight\"}, ...] for one numeric attribute.")
        .def_classmethod("get_indirect_majority_minority_for_numerical_attr",
                         {P("dataset"), P("protected_attribute"), P("co_related_attributes"), P("majority"),
                          P("minority")},
                         get_indirect_majority_minority_for_numerical_attr,
                         "(majority mappings, minority mappings) for a protected attribute whose groups are\n"
                         "[lo, hi] ranges.")
        .def_classmethod("get_numerical_bins", {P("dataset"), P("co_related_attributes"), P("bins_count", 10)},
                         get_numerical_bins,
                         "{attribute: [[lo, next break], ...]} from Jenks natural breaks, for the numeric\n"
                         "attributes; every value of a column lies in exactly one of its ranges.")
        .def_classmethod("get_formatted_correlation_values", {P("correlation_values")},
                         get_formatted_correlation_values)
        .def_classmethod("get_correlated_maj_min", {P("maj_min_value"), P("correlations")}, get_correlated_maj_min)
        .finish(&MappingUtil_t);
}
