// Column names as Spark reads them. Spark parses a name given as text: a dot
// separates nested fields and a backtick quotes. A name that reaches Spark as
// text goes through `spark_name`, so every top-level column, whatever
// characters its name holds, is read as written.
#pragma once

#include <pyext/pyext.hpp>

#include <cctype>
#include <string>

namespace rules {

// The name in backticks, inner backticks doubled: "amount.usd" -> "`amount.usd`".
inline pybind11::str spark_name(pybind11::handle name) {
    std::string text = pybind11::str(name);
    std::string quoted = "`";
    for (char ch : text) {
        if (ch == '`') quoted += '`';
        quoted += ch;
    }
    quoted += '`';
    return pybind11::str(quoted);
}

// A name that Spark reads as written even unquoted (Dataset.col, the
// inputCol of a transformer): ASCII letters, digits and underscores, not
// starting with a digit. Any other name may mean something else to Spark
// ("*", a nested field, a quoted or regex name).
inline bool plain_spark_name(pybind11::handle name) {
    if (!PyUnicode_CheckExact(name.ptr())) return false;
    std::string text = pybind11::str(name);
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
    for (unsigned char ch : text)
        if (!(std::isalnum(ch) && ch < 0x80) && ch != '_') return false;
    return true;
}

// The column object of a top-level column.
inline pybind11::object spark_column(pybind11::handle name) {
    return pyext::import("pyspark.sql.functions").attr("col")(spark_name(name));
}

}  // namespace rules
