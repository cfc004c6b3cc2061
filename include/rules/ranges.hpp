// Merging of value ranges: ranges whose gaps are at most `buffer` times the
// overall span are joined, in ascending order of their lower bounds, and
// with `discard` merged ranges holding at most MIN_RANGE_SHARE of all
// observations are dropped. Ranges are Python objects of any shape; the
// caller says how to read and join them:
//
//   struct Ops {
//       py::object lo(py::handle r), hi(py::handle r), count(py::handle r);
//       py::object copy(py::handle r);                  // a range of our own
//       bool close(py::handle last, py::handle r, py::handle threshold);
//       void merge(py::list &merged, Py_ssize_t at, py::handle r);  // merged[at] widened by r
//   };
#pragma once

#include <pyext/core.hpp>

#include "thresholds.hpp"

namespace rules {

namespace py = pybind11;

// buffer * (max - min) over `ranges`, the extremes as the built-ins min()
// and max() find them in iteration order; as an int of its ceiling (`ceil`,
// NumPy's) for integer values.
template <class Ops>
py::object gap_threshold(Ops &ops, py::handle ranges, py::handle buffer, bool is_integer, py::handle ceil) {
    py::object global_min, global_max;
    for (py::handle r : ranges) {
        py::object lo = ops.lo(r), hi = ops.hi(r);
        if (!global_min || pyext::compare(lo, global_min, Py_LT)) global_min = lo;
        if (!global_max || pyext::compare(hi, global_max, Py_GT)) global_max = hi;
    }
    py::object threshold = pyext::mul(buffer, pyext::sub(global_max, global_min));
    if (is_integer) threshold = pyext::steal(PyNumber_Long(ceil(threshold).ptr()));
    return threshold;
}

// The merged ranges, new objects (`ops.copy`) in ascending order; `by_min`
// is the sort key that reads a range's lower bound.
template <class Ops>
py::list merge_ranges(Ops &ops, py::handle ranges, py::handle by_min, py::handle buffer, bool is_integer,
                      bool discard, py::handle ceil) {
    using namespace pybind11::literals;
    py::object threshold = gap_threshold(ops, ranges, buffer, is_integer, ceil);
    py::list sorted = pyext::steal(PySequence_List(ranges.ptr()));
    sorted.attr("sort")("key"_a = by_min);
    py::list merged;
    for (py::handle r : sorted) {
        const Py_ssize_t n = PyList_GET_SIZE(merged.ptr());
        if (n == 0 || !ops.close(pyext::borrow(PyList_GET_ITEM(merged.ptr(), n - 1)), r, threshold))
            merged.append(ops.copy(r));
        else
            ops.merge(merged, n - 1, r);
    }
    if (!discard) return merged;
    py::object total = py::int_(0);
    for (py::handle r : ranges) total = pyext::add(total, ops.count(r));
    py::object floor = pyext::mul(py::float_(MIN_RANGE_SHARE), total);
    py::list kept;
    for (py::handle r : merged)
        if (pyext::compare(ops.count(r), floor, Py_GT)) kept.append(r);
    return kept;
}

}  // namespace rules
