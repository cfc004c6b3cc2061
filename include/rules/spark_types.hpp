// Spark column types by the names a frame gives them (DataFrame.dtypes, the
// type's simpleString): which hold integers, which numbers, and how a
// column's values come back to pandas. One list per kind, so that the batch
// learner and the unified learner read a type alike.
#pragma once

#include <pyext/pyext.hpp>
#include <pyext/bridge.hpp>

#include <string>

namespace rules {

// Whole numbers: Python ints on the Python side, so the partition step
// marks a continuous column of one of these types "is_integer".
inline bool integer_spark_type(const std::string &t) {
    return t == "tinyint" || t == "smallint" || t == "int" || t == "bigint";
}

// Binary floating point, whose NaN is a value of the column.
inline bool real_spark_type(const std::string &t) { return t == "float" || t == "double"; }

// decimal(p,s) of any precision and scale.
inline bool decimal_spark_type(const std::string &t) { return t.starts_with("decimal"); }

// Numbers of any kind.
inline bool numeric_spark_type(const std::string &t) {
    return integer_spark_type(t) || real_spark_type(t) || decimal_spark_type(t);
}

// Spark type names whose values a Spark job hands back as DataFrame.toPandas
// would, with the pandas type that holds them as a column's value counts
// (null for any other type). Integers of every width are int64, as
// `integer_value_index` makes the counts that toPandas gives: its width for
// an integer column varies with the PySpark and pandas versions.
inline const char *value_index_dtype(const std::string &t) {
    if (t == "string") return "object";
    if (integer_spark_type(t)) return "int64";
    if (t == "double") return "float64";
    if (t == "float") return "float32";
    if (t == "boolean") return "bool";
    return nullptr;
}

// `counts` (a Series indexed by a column's values, as toPandas gave them) with
// an index of integers of any width as int64.
inline pybind11::object integer_value_index(pybind11::object counts) {
    pybind11::object index = pyext::get(counts, "index"_id);
    pybind11::object dtype = pyext::get(index, "dtype"_id);
    if (pyext::value_kind(dtype) != pyext::ValueKind::integer || pyext::compare(dtype, pybind11::str("int64"), Py_EQ))
        return counts;
    return counts.attr("set_axis")(index.attr("astype")("int64"));
}

// A column name given as text: Spark reads it as written once quoted.
inline bool text_column_name(pybind11::handle name) {
    return PyUnicode_CheckExact(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0;
}

// The columns of `names` that `types` ({name: Spark type name}, as
// dict(frame.dtypes)) gives an integer type, in the order of `names`.
inline pybind11::list integer_columns(pybind11::handle names, pybind11::handle types) {
    pybind11::list out;
    for (pybind11::handle name : names) {
        if (!pyext::contains(types, name)) continue;
        std::string t = pybind11::str(pyext::item(types, name));
        if (integer_spark_type(t)) out.append(name);
    }
    return out;
}

// The statistics step of a continuous column, given its Spark type name: a
// name holding "int" marks the column "is_integer" (the step has always read
// the name so), then the column sets its numeric statistics.
inline void set_continuous_stats(pybind11::handle column, pybind11::handle spark_type,
                                 pybind11::handle max_bins, pybind11::handle threshold) {
    const int has_int = PySequence_Contains(spark_type.ptr(), pybind11::str("int").ptr());
    if (has_int < 0) throw pybind11::error_already_set();
    pyext::set(column, "is_integer"_id, pybind11::bool_(has_int == 1));
    column.attr("set_numeric_stats"_id)(max_bins, threshold);
}

}  // namespace rules
