// What a mapInArrow function of the batch learners hands back to Spark when
// its output is one binary column (a partition's block of counts, its pickled
// records): one Arrow batch of that column, one row per value.
//
//   return rules::binary_batches("counts", blobs);   // as the function's iterator of batches
#pragma once

#include <pyext/pyext.hpp>

namespace rules {

// An iterator over one Arrow batch whose one column, `column` of type binary,
// holds `values` (bytes), in order.
inline pybind11::object binary_batches(const char *column, pybind11::handle values) {
    using namespace pybind11::literals;
    pybind11::object pa = pyext::import("pyarrow");
    pybind11::list arrays;
    arrays.append(pa.attr("array")(values, "type"_a = pa.attr("binary")()));
    pybind11::list names;
    names.append(pybind11::str(column));
    pybind11::list out;
    out.append(pa.attr("RecordBatch").attr("from_arrays")(arrays, "names"_a = names));
    return pyext::steal(PyObject_GetIter(out.ptr()));
}

}  // namespace rules
