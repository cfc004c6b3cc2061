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

// Categories as Spark compares them with a column's values (Column.isin). A
// timestamp without a zone is a wall time (the counts hold a zoned column's
// as UTC or session wall times), so it goes as a timestamp without a zone:
// Spark would take a Python datetime as a wall time in the zone of the
// driver's machine.
inline pybind11::list category_literals(pybind11::handle categories) {
    pybind11::list literals;
    pybind11::object datetime_t = pyext::import("datetime").attr("datetime");
    pybind11::object F;
    for (pybind11::handle category : categories) {
        if (PyObject_IsInstance(category.ptr(), datetime_t.ptr()) == 1 && category.attr("tzinfo").is_none()) {
            if (!F) F = pyext::import("pyspark.sql.functions");
            literals.append(F.attr("lit")(pyext::str(category)).attr("cast")("timestamp_ntz"));
        } else {
            literals.append(category);
        }
    }
    return literals;
}

// Columns that a transformer (Bucketizer, QuantileDiscretizer, StringIndexer,
// VectorAssembler, a regression's label) takes by name: it reads them as
// Spark parses text, so a column whose name is not plain is read through a
// copy under a plain name that the frame does not hold ("{stem}0", ...).
// `frame` is the frame with the copies (one projection, none when every name
// is plain), `names` the name to give the transformer for each of `names`;
// anything but a text goes to the transformer as it is.
struct TransformerInputs {
    pybind11::object frame;
    pybind11::list names;
};

inline TransformerInputs transformer_inputs(pybind11::handle frame, pybind11::handle names, const char *stem) {
    TransformerInputs out{pybind11::reinterpret_borrow<pybind11::object>(frame), pybind11::list()};
    pybind11::set taken(frame.attr("columns"));
    pybind11::dict copy_of;  // column name -> its copy's name
    pybind11::dict copies;   // copy's name -> column
    size_t next = 0;
    for (pybind11::handle name : names) {
        if (!PyUnicode_Check(name.ptr()) || plain_spark_name(name)) {  // not a name: Spark refuses it
            out.names.append(name);
            continue;
        }
        if (!copy_of.contains(name)) {
            pybind11::str copy;
            do copy = pybind11::str(std::string(stem) + std::to_string(next++));
            while (taken.contains(copy));
            taken.add(copy);
            copy_of[name] = copy;
            copies[copy] = spark_column(name);
        }
        out.names.append(copy_of[name]);
    }
    if (pybind11::len(copies)) out.frame = out.frame.attr("withColumns")(copies);
    return out;
}

}  // namespace rules
