// Indirect-bias configuration checks and the correlated-attribute
// distribution of one majority or minority group.
//
// IndirectBiasUtil is a stateless class of class methods. They reach one
// another through the class they were called on, so a subclass that replaces
// one operation changes what the others get. Dictionary arguments may be any
// mapping with subscript, `in` and `get`; nothing is type-checked on entry
// and every error of the interpreter or of pandas reaches the caller.
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <pyext/bridge.hpp>

#include <optional>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

PyObject *IndirectBiasUtil_t;
pyext::Globals G;
PyObject *builtin_round;           // builtins.round
PyObject *own_attr_value_distribution;  // the class's own get_attr_value_disribution

// ------------------------------------------------------------ object helpers

using pyext::call;
using pyext::contains;
using pyext::item;
using pyext::length;
using pyext::set_item;

// container.get(key)
py::object get(py::handle container, py::handle key) {
    return pyext::steal(PyObject_CallMethodOneArg(container.ptr(), "get"_id.ptr(), key.ptr()));
}

// The truth of `a == b` / `a != b` as the operators give it (no identity
// shortcut, unlike `in`).
bool equal(py::handle a, py::handle b) { return pyext::truth(pyext::richcompare(a, b, Py_EQ)); }
bool not_equal(py::handle a, py::handle b) { return pyext::truth(pyext::richcompare(a, b, Py_NE)); }

py::object round_to(py::handle x, int digits) {
    return pyext::steal(PyObject_CallFunction(builtin_round, "Oi", x.ptr(), digits));
}

// A column of numbers, whatever their dtype (NumPy, nullable or Arrow
// integers, floats and decimals): its groups and values are [lo, hi] ranges.
bool numeric_dtype(py::handle dtype) { return pyext::is_number(pyext::value_kind(dtype)); }

// ------------------------------------------------------------ row masks

// The rows of a frame that pass a test, as pandas would select them.
using Rows = kernels::RowMask;

// Rows from a pandas boolean result (missing counts as false).
Rows from_pandas(py::handle result) {
    py::array arr = py::array(result.attr("to_numpy")("dtype"_a = py::handle(reinterpret_cast<PyObject *>(&PyBool_Type)), "na_value"_a = false));
    py::array_t<bool, py::array::c_style | py::array::forcecast> bools(arr);
    if (bools.ndim() != 1)
        pyext::raise(py::handle(PyExc_ValueError),
                     pyext::format("a row test gave {}-dimensional truth values, not one per row", bools.ndim()));
    Rows rows;
    const ssize_t n = bools.shape(0);
    rows.bits.resize(static_cast<size_t>(n));
    const bool *data = bools.data();
    for (ssize_t i = 0; i < n; ++i) {
        rows.bits[static_cast<size_t>(i)] = data[i];
        rows.count += data[i];
    }
    return rows;
}

// One column of a frame, read once for many row tests. int64 / float64
// columns are compared in C++ against plain numbers; text columns (object,
// str or string) are factorized once and each value is compared with the
// distinct values only, as pandas compares object columns (missing values
// equal nothing). Every
// other test is pandas' own. A nullable or Arrow column of numbers is read
// as NumPy numbers, a missing value as NaN, which no test passes.
class Column {
public:
    explicit Column(py::object series) : series_(pyext::numpy_numbers(series)) {
        column_ = pyext::column_buffer(series_);
        numeric_ = column_.numeric();
        if (!numeric_) {
            text_ = pyext::value_kind(pyext::get(series_, "dtype"_id)) == pyext::ValueKind::text;
        }
    }

    // Rows with lo <= v <= hi, both bounds included.
    Rows in_range(py::handle lo, py::handle hi) {
        kernels::Limit low, high;
        if (numeric_ && pyext::as_limit(lo, low) && pyext::as_limit(hi, high))
            return pyext::released([&] { return kernels::in_range(column_.view, low, high); });
        py::object above = pyext::richcompare(series_, lo, Py_GE);
        py::object below = pyext::richcompare(series_, hi, Py_LE);
        return from_pandas(pyext::steal(PyNumber_And(above.ptr(), below.ptr())));
    }

    // Rows whose value equals `value`. A list-like value (a [lo, hi] list on
    // a column that is not numeric, say) is one value too: a row matches when
    // its own value equals it, never element by element.
    Rows equal_to(py::handle value) {
        kernels::Limit limit;
        if (numeric_ && pyext::as_limit(value, limit))
            return pyext::released([&] { return kernels::equal_to(column_.view, limit); });
        if (pyext::truth(G("is_list_like"_id)(value))) {
            return by_distinct_value([&](py::handle v) { return equal(v, value); });
        }
        if (text_) {
            py::object isna = G("pd"_id).attr("isna"_id);
            if (pyext::truth(isna(value))) return by_distinct_value([](py::handle) { return false; });
            return by_distinct_value([&](py::handle v) {
                if (pyext::truth(isna(v))) return false;
                int eq = PyObject_RichCompareBool(v.ptr(), value.ptr(), Py_EQ);
                if (eq < 0) throw py::error_already_set();
                return eq == 1;
            });
        }
        return from_pandas(pyext::richcompare(series_, value, Py_EQ));
    }

private:
    template <class F>
    Rows by_distinct_value(F &&matches) {
        if (!distinct_) distinct_ = pyext::distinct_by_type_and_value(series_);
        std::vector<uint8_t> answers(distinct_->uniques.size());
        for (size_t k = 0; k < answers.size(); ++k) answers[k] = matches(distinct_->uniques[k]);
        Rows rows;
        rows.bits.resize(distinct_->codes.size());
        rows.count = pyext::released([&] { return kernels::spread(distinct_->codes, answers, rows.bits.data()); });
        return rows;
    }

    py::object series_;
    pyext::ColumnBuffer column_;
    bool numeric_ = false, text_ = false;
    std::optional<pyext::Distinct> distinct_;
};

// Rows of the label column that carry `label`: a [lo, hi] list is an
// inclusive range, anything else a value.
Rows with_label(Column &labels, py::handle label) {
    if (PyList_CheckExact(label.ptr())) return labels.in_range(item(label, py::int_(0)), item(label, py::int_(1)));
    return labels.equal_to(label);
}

py::object select(py::handle frame, const Rows &rows) { return item(pyext::get(frame, "loc"_id), pyext::bool_array(rows)); }

// ------------------------------------------------------------ configuration checks

py::object get_protected_attributes(py::object cls, py::object fairness_config, py::object subscription) {
    py::list result;
    py::object features = item(fairness_config, "features"_id);
    py::object schema = item(item(item(subscription, "entity"_id), "asset_properties"_id), "output_data_schema"_id);
    py::object fields = item(schema, "fields"_id);
    for (py::handle feature : features) {
        py::object name = item(feature, "feature"_id);
        for (py::handle field : fields) {
            if (!equal(item(field, "name"_id), name)) continue;
            if (contains(field, "metadata"_id)) {
                py::object metadata = item(field, "metadata"_id);
                if (contains(metadata, "modeling_role"_id) &&
                    equal(item(metadata, "modeling_role"_id), py::str("meta-field")))
                    result.append(name);
            }
            break;
        }
    }
    return result;
}

py::object get_feature_details(py::object cls, py::object attribute, py::object features) {
    for (py::handle entry : features)
        if (equal(item(entry, "feature"_id), attribute)) return py::reinterpret_borrow<py::object>(entry);
    return py::none();
}

py::object is_protected_attr_config_modified(py::object cls, py::object existing_config, py::object new_config,
                                             py::object protected_attributes) {
    if (protected_attributes.is_none() || length(protected_attributes) == 0) {
        if (contains(existing_config, "protected_attributes"_id)) {
            if (PyObject_DelItem(existing_config.ptr(), "protected_attributes"_id.ptr()) < 0)
                throw py::error_already_set();
        }
        return py::bool_(false);
    }
    if (!contains(existing_config, "protected_attributes"_id)) return py::bool_(true);
    py::object stored = item(existing_config, "protected_attributes"_id);
    if (length(stored) != length(protected_attributes)) return py::bool_(true);
    py::object stored_set = pyext::steal(PySet_New(stored.ptr()));
    py::object given_set = pyext::steal(PySet_New(protected_attributes.ptr()));
    if (not_equal(stored_set, given_set)) return py::bool_(true);

    for (py::handle name : protected_attributes) {
        py::object existing = call(cls, "get_feature_details"_id, name, item(existing_config, "features"_id));
        py::object fresh = call(cls, "get_feature_details"_id, name, item(new_config, "features"_id));
        for (py::handle key : {"majority"_id, "minority"_id})
            if (not_equal(item(fresh, key), item(existing, key))) return py::bool_(true);
        for (py::handle key : existing)
            if (!contains(fresh, key)) set_item(fresh, key, item(existing, key));
    }
    return py::bool_(false);
}

py::object is_protected_attribute(py::object cls, py::object fairness_configuration, py::object fairness_attribute) {
    py::object parameters = item(fairness_configuration, "parameters"_id);
    if (!contains(parameters, "protected_attributes"_id)) return py::bool_(false);
    return py::bool_(contains(item(parameters, "protected_attributes"_id), fairness_attribute));
}

py::object co_related_attributes_exist(py::object cls, py::object fairness_configuration,
                                       py::object fairness_attribute, py::object feature_details) {
    if (!pyext::truth(feature_details)) {
        py::object features = item(item(fairness_configuration, "parameters"_id), "features"_id);
        feature_details = call(cls, "get_feature_details"_id, fairness_attribute, features);
    }
    if (feature_details.is_none()) return py::bool_(false);
    return py::bool_(contains(feature_details, "correlated_attributes"_id) &&
                     length(item(feature_details, "correlated_attributes"_id)) > 0);
}

py::object skip_perturbation(py::object cls, py::object fairness_configuration, py::object fairness_attribute,
                             py::object feature_details) {
    if (!pyext::truth(call(cls, "is_protected_attribute"_id, fairness_configuration, fairness_attribute)))
        return py::bool_(false);
    py::object exist = call(cls, "co_related_attributes_exist"_id, fairness_configuration, fairness_attribute,
                            "feature_details"_a = feature_details);
    return py::bool_(!pyext::truth(exist));
}

py::object process_indirect_bias(py::object cls, py::object fairness_config, py::object subscription) {
    py::object parameters = item(fairness_config, "parameters"_id);
    if (contains(parameters, "process_indirect_bias"_id)) {
        py::object text = pyext::str(item(parameters, "process_indirect_bias"_id));
        if (equal(text.attr("lower")(), py::str("true"))) return py::bool_(true);
    }
    py::object names = call(cls, "get_protected_attributes"_id, parameters, subscription);
    if (names.is_none() || length(names) == 0) return py::bool_(false);
    set_item(parameters, "protected_attributes"_id, names);
    for (py::handle name : names) {
        py::object entry = call(cls, "get_feature_details"_id, name, item(parameters, "features"_id));
        set_item(entry, "is_protected_attribute"_id, py::bool_(true));
        if (!pyext::truth(call(cls, "does_correlation_information_exist"_id, entry))) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object does_correlation_information_exist(py::object cls, py::object attribute_details) {
    py::object correlated = get(attribute_details, "correlated_attributes"_id);
    if (call(cls, "validate_correlated_attributes"_id, correlated).ptr() == Py_False) return py::bool_(false);
    if (length(correlated) == 0) return py::bool_(true);
    if (!pyext::truth(call(cls, "validate_maj_min_mapping"_id, get(attribute_details, "correlated_majority"_id),
                           get(attribute_details, "majority"_id), correlated)))
        return py::bool_(false);
    return py::bool_(pyext::truth(call(cls, "validate_maj_min_mapping"_id,
                                       get(attribute_details, "correlated_minority"_id),
                                       get(attribute_details, "minority"_id), correlated)));
}

py::object validate_correlated_attributes(py::object cls, py::object correlated_attributes) {
    if (correlated_attributes.is_none()) return py::bool_(false);
    for (py::handle element : correlated_attributes) {
        if (!PyDict_CheckExact(element.ptr())) return py::bool_(false);
        if (get(element, "correlation_value"_id).is_none()) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object validate_maj_min_mapping(py::object cls, py::object correlated_maj_min, py::object maj_min,
                                    py::object correlated_attributes) {
    if (correlated_maj_min.is_none()) return py::bool_(false);
    if (length(correlated_maj_min) != length(maj_min)) return py::bool_(false);
    for (py::handle group : maj_min) {
        py::object correlations = call(cls, "get_correlations_for_maj_min_group"_id, correlated_maj_min, group);
        if (correlations.is_none() || length(correlations) != length(correlated_attributes)) return py::bool_(false);
        Py_ssize_t matches = 0;
        for (py::handle attribute : correlated_attributes) {
            py::object feature = get(attribute, "feature"_id);
            for (py::handle correlation : correlations) {
                if (equal(feature, get(correlation, "feature"_id))) {
                    ++matches;
                    break;
                }
            }
        }
        if (matches != length(correlated_attributes)) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object get_correlations_for_maj_min_group(py::object cls, py::object correlated_maj_min,
                                              py::object maj_min_group) {
    if (correlated_maj_min.is_none()) return py::none();
    for (py::handle mapping : correlated_maj_min)
        if (equal(maj_min_group, get(mapping, "feature_value"_id))) return get(mapping, "correlations"_id);
    return py::none();
}

// ------------------------------------------------------------ range text

py::object get_formatted_range(py::object cls, py::object range) {
    return pyext::format("{0}-{1}", pyext::str(item(range, py::int_(0))), pyext::str(item(range, py::int_(1))));
}

py::object get_numeric_value(py::object cls, py::object value) {
    py::object number = pyext::steal(PyNumber_Float(value.ptr()));
    const double d = PyFloat_AS_DOUBLE(number.ptr());
    if (std::isfinite(d) && d == std::floor(d)) return pyext::steal(PyLong_FromDouble(d));
    return number;
}

// The two bound texts of "lo-hi" as get_formatted_range writes it. A "-" is
// the separator unless it is a bound's own sign (it opens the bound, white
// space aside) or an exponent's sign (right after "e" or "E"), so "-5-3",
// "0--5" and "1e-05-2" each split into their two bounds. The second bound
// ends at the next separator. Empty when the text holds no separator.
py::list split_range(const py::str &text) {
    PyObject *s = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    py::list pieces;
    Py_ssize_t start = 0;
    bool blank = true;  // the current bound holds only white space so far
    for (Py_ssize_t i = 0; i < n && PyList_GET_SIZE(pieces.ptr()) < 2; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '-' && !blank) {
            const Py_UCS4 before = PyUnicode_READ(kind, data, i - 1);
            if (before != 'e' && before != 'E') {
                pieces.append(pyext::steal(PyUnicode_Substring(s, start, i)));
                start = i + 1;
                blank = true;
                continue;
            }
        }
        if (!Py_UNICODE_ISSPACE(c)) blank = false;
    }
    if (PyList_GET_SIZE(pieces.ptr()) == 0) return pieces;
    if (PyList_GET_SIZE(pieces.ptr()) == 1) pieces.append(pyext::steal(PyUnicode_Substring(s, start, n)));
    return pieces;
}

py::object get_numerical_range(py::object cls, py::object range_str) {
    py::str text = pyext::str(range_str);
    py::object pieces = split_range(text);
    // A text without a separator fails as a plain split at "-" makes it fail.
    if (PyList_GET_SIZE(pieces.ptr()) < 2) pieces = text.attr("split")("-");
    py::object start = call(cls, "get_numeric_value"_id, item(pieces, py::int_(0)).attr("strip")());
    py::object end = call(cls, "get_numeric_value"_id, item(pieces, py::int_(1)).attr("strip")());
    py::list result;
    result.append(start);
    result.append(end);
    return result;
}

// ------------------------------------------------------------ group distribution

py::object get_distinct_attribute_values(py::object cls, py::object df, py::object attribute) {
    py::object column = item(df, attribute);
    py::object dtype = pyext::get(column, "dtype"_id);
    py::object values;
    if (numeric_dtype(dtype) && length(df) >= 5)
        values = pyext::get(G("general_utils"_id), "get_numerical_bins"_id)(df, attribute);
    else
        values = column.attr("unique")();
    // A missing text is None, whether pandas holds it as None, NaN or NA.
    const bool text = pyext::values_kind(dtype) == pyext::ValueKind::text;
    py::list result;
    for (py::handle value : values) {
        py::dict entry;
        entry["feature_value"_id] =
            text && pyext::missing_scalar(value) ? py::none() : py::reinterpret_borrow<py::object>(value);
        result.append(entry);
    }
    return result;
}

py::dict distribution_record(py::handle attr_value, size_t count, py::handle label, py::handle total_rows_percent,
                             py::handle is_favourable) {
    py::dict record;
    record["correlated_feature_value"_id] = attr_value;
    record["count"_id] = py::int_(count);
    record["label"_id] = label;
    record["total_rows_percent"_id] = total_rows_percent;
    record["is_favourable"_id] = is_favourable;
    return record;
}

py::object get_attr_value_disribution(py::object cls, py::object df, py::object attr_value, py::object label,
                                      py::object label_column, py::object is_favourable,
                                      py::object total_rows_percent) {
    Column labels(item(df, label_column));
    Rows rows = with_label(labels, label);
    if (rows.count == 0) return py::none();
    return distribution_record(attr_value, rows.count, label, total_rows_percent, is_favourable);
}

// The group value as the protected column's kind reads it: as text on a
// column of texts (or of categories that are texts), as a boolean on a
// column of booleans, as a literal of the interpreter when given as text on
// any other column.
py::object group_value(py::handle dtype, py::object maj_min) {
    const pyext::ValueKind kind = pyext::values_kind(dtype);
    const bool categorical = kind == pyext::ValueKind::text;
    const bool boolean = kind == pyext::ValueKind::boolean;
    if (categorical) return pyext::str(maj_min);
    if (boolean) {
        if (equal(maj_min, py::str("True"))) return py::bool_(true);
        if (equal(maj_min, py::str("False"))) return py::bool_(false);
        return maj_min;
    }
    if (PyUnicode_CheckExact(maj_min.ptr())) return G("ast"_id).attr("literal_eval"_id)(maj_min);
    return maj_min;
}

// Label rows of one group, computed once per label object and reused for
// every value of every co-related attribute.
class LabelRows {
public:
    LabelRows(py::handle df, py::handle label_column) : df_(df), label_column_(label_column) {}

    const Rows &of(py::handle label) {
        for (auto &[object, rows] : cache_)
            if (object.ptr() == label.ptr()) return rows;
        if (!column_) column_.emplace(item(df_, label_column_));
        cache_.emplace_back(py::reinterpret_borrow<py::object>(label), with_label(*column_, label));
        return cache_.back().second;
    }

private:
    py::handle df_, label_column_;
    std::optional<Column> column_;
    std::vector<std::pair<py::object, Rows>> cache_;
};

py::object compute_correlated_attr_distribution(py::object cls, py::object data, py::object fairness_configuration,
                                                py::object inputs, py::object fairness_attribute,
                                                py::object maj_min, py::object is_majority) {
    py::object label_column = item(inputs, "class_label"_id);
    py::object favourable = item(inputs, "favourable_class"_id);
    py::object unfavourable = item(inputs, "unfavourable_class"_id);

    py::object protected_column = item(data, fairness_attribute);
    py::object dtype = pyext::get(protected_column, "dtype"_id);
    py::object group = group_value(dtype, maj_min);
    Column protected_rows(protected_column);
    // On a column of numbers a group is a [lo, hi] range, or a number
    // (integer codes, say), which selects the rows that equal it.
    Rows group_rows = numeric_dtype(dtype) && !pyext::limit_kind(group.ptr())
                          ? protected_rows.in_range(item(group, py::int_(0)), item(group, py::int_(1)))
                          : protected_rows.equal_to(group);
    py::dict result;
    if (group_rows.count == 0) return result;
    py::object df = select(data, group_rows);

    py::object features = item(item(fairness_configuration, "parameters"_id), "features"_id);
    py::object entry = call(cls, "get_feature_details"_id, fairness_attribute, features);
    py::handle side = pyext::truth(is_majority) ? "correlated_majority"_id : "correlated_minority"_id;
    if (entry.is_none() || !contains(entry, side)) return result;
    py::object correlations = call(cls, "get_correlations_for_maj_min_group"_id, item(entry, side), group);
    // No stored mapping for this group: nothing to count, as when the side
    // has no list at all.
    if (correlations.is_none()) return result;

    // The class's own record builder is computed here from row masks; a
    // replacement is called with each value's rows, as the operation promises.
    py::object builder = pyext::get(cls, "get_attr_value_disribution"_id);
    const bool own_builder =
        PyMethod_Check(builder.ptr()) && PyMethod_GET_FUNCTION(builder.ptr()) == own_attr_value_distribution;

    const double group_size = static_cast<double>(group_rows.count);
    LabelRows labels(df, label_column);
    for (py::handle correlation : correlations) {
        py::object attribute = get(correlation, "feature"_id);
        py::object values = get(correlation, "values"_id);
        py::list records;
        if (values.is_none() || length(values) == 0)
            values = call(cls, "get_distinct_attribute_values"_id, df, attribute);
        std::optional<Column> column;
        bool numeric = false;
        for (py::handle value_entry : values) {
            py::object attr_value = get(value_entry, "feature_value"_id);
            if (!column) {
                py::object series = item(df, attribute);
                numeric = numeric_dtype(pyext::get(series, "dtype"_id));
                column.emplace(std::move(series));
            }
            Rows value_rows = numeric && PyList_CheckExact(attr_value.ptr())
                                  ? column->in_range(item(attr_value, py::int_(0)), item(attr_value, py::int_(1)))
                                  : column->equal_to(attr_value);
            if (value_rows.count == 0) continue;
            py::object share = round_to(py::float_(static_cast<double>(value_rows.count) / group_size), 2);
            py::object total_rows_percent = pyext::mul(py::int_(100), share);
            py::object df_attr;
            for (bool is_favourable : {true, false}) {
                py::bool_ favourable_flag(is_favourable);
                for (py::handle label : is_favourable ? favourable : unfavourable) {
                    if (own_builder) {
                        const Rows &label_rows = labels.of(label);
                        const size_t count =
                            pyext::released([&] { return kernels::count_both(value_rows, label_rows); });
                        if (count)
                            records.append(
                                distribution_record(attr_value, count, label, total_rows_percent, favourable_flag));
                        continue;
                    }
                    if (!df_attr) df_attr = select(df, value_rows);
                    py::object record =
                        builder(df_attr, attr_value, label, label_column, favourable_flag, total_rows_percent);
                    if (!record.is_none()) records.append(record);
                }
            }
        }
        result[attribute] = records;
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(gostin, m) {
    G.init(m);
    pyext::import_as(m, "ast");
    pyext::import_as(m, "numpy", "np");
    pyext::from_import(m, "service.runtime.utils", "general_utils");
    // the value tests of the row selection
    pyext::import_as(m, "pandas", "pd");
    pyext::from_import(m, "pandas.api.types", "is_list_like");
    builtin_round = pyext::import_attr("builtins", "round");

    pyext::ClassDef(m, "IndirectBiasUtil")
        .def_classmethod("get_protected_attributes", {P("fairness_config"), P("subscription")},
                         get_protected_attributes,
                         "Names of the configured features that the subscription's output data schema marks\n"
                         "with the modeling role \"meta-field\", in the order of \"features\".")
        .def_classmethod("get_feature_details", {P("attribute"), P("features")}, get_feature_details,
                         "The first feature entry whose \"feature\" equals `attribute`, or None.")
        .def_classmethod("is_protected_attr_config_modified",
                         {P("existing_config"), P("new_config"), P("protected_attributes")},
                         is_protected_attr_config_modified,
                         "Whether the protected attributes or their groups changed. While they have not, the\n"
                         "keys of the existing feature entries that the new entries lack are carried over.")
        .def_classmethod("get_formatted_range", {P("range")}, get_formatted_range,
                         "The text lo-hi of a [lo, hi] range.")
        .def_classmethod("is_protected_attribute", {P("fairness_configuration"), P("fairness_attribute")},
                         is_protected_attribute)
        .def_classmethod("co_related_attributes_exist",
                         {P("fairness_configuration"), P("fairness_attribute"),
                          pyext::with_default("feature_details", py::none())},
                         co_related_attributes_exist)
        .def_classmethod("skip_perturbation",
                         {P("fairness_configuration"), P("fairness_attribute"),
                          pyext::with_default("feature_details", py::none())},
                         skip_perturbation, "True for a protected attribute without co-related attributes.")
        .def_classmethod("compute_correlated_attr_distribution",
                         {P("data"), P("fairness_configuration"), P("inputs"), P("fairness_attribute"),
                          P("maj_min"), P("is_majority", false)},
                         compute_correlated_attr_distribution,
                         "Per co-related attribute of the group `maj_min`, the rows of each of its values that\n"
                         "carry each favourable and unfavourable label.")
        .def_classmethod("get_attr_value_disribution",
                         {P("df"), P("attr_value"), P("label"), P("label_column"), P("is_favourable"),
                          P("total_rows_percent")},
                         get_attr_value_disribution)
        .def_classmethod("get_numerical_range", {P("range_str")}, get_numerical_range,
                         "[start, end] read back from the text start-end.")
        .def_classmethod("get_numeric_value", {P("value")}, get_numeric_value,
                         "float(value), as an int when it is integral.")
        .def_classmethod("process_indirect_bias", {P("fairness_config"), P("subscription")},
                         process_indirect_bias,
                         "Whether the co-relation analysis must run; marks the protected attributes.")
        .def_classmethod("does_correlation_information_exist", {P("attribute_details")},
                         does_correlation_information_exist)
        .def_classmethod("validate_correlated_attributes", {P("correlated_attributes")},
                         validate_correlated_attributes)
        .def_classmethod("validate_maj_min_mapping",
                         {P("correlated_maj_min"), P("maj_min"), P("correlated_attributes")},
                         validate_maj_min_mapping)
        .def_classmethod("get_correlations_for_maj_min_group", {P("correlated_maj_min"), P("maj_min_group")},
                         get_correlations_for_maj_min_group)
        .def_classmethod("get_distinct_attribute_values", {P("df"), P("attribute")}, get_distinct_attribute_values)
        .finish(&IndirectBiasUtil_t);

    py::object own = item(pyext::get(IndirectBiasUtil_t, "__dict__"_id), py::str("get_attr_value_disribution"));
    own_attr_value_distribution = pyext::get(own, "__func__"_id).release().ptr();
}
