// Which outer buckets of a continuous column hold only a discarded tail. Both
// batch learners drop those buckets before they merge a category's ranges:
// the categorical-numeric range constraint (nesbrin.cpp) and the unified
// learner's reduction of the single pass (brennix/reductions.cpp).
#pragma once

#include <pyext/pyext.hpp>

namespace rules {

struct TailBuckets {
    bool low = false;   // the first bucket holds only the lower tail
    bool high = false;  // the last bucket holds only the upper tail
};

// A column whose tails were discarded has split points from its lower tail
// statistic to its upper one, with its minimum put before them when it lies
// below the lower statistic and its maximum after them when it lies above the
// last point. Only such an added bucket is a tail: when the lower statistic is
// the minimum itself (a column of mostly zeros), the first bucket holds the
// statistic's own rows and stays. A column without its two tail statistics
// drops both outer buckets. `splits` is the column's split points as a list.
inline TailBuckets tail_buckets(py::handle column, py::handle splits) {
    if (!pyext::truth(pyext::get(column, "is_tails_discarded"_id))) return {};
    const Py_ssize_t n = py::len(splits);
    py::object thresholds = pyext::get(column, "tail_thresholds"_id);
    if (!PyDict_Check(thresholds.ptr()) || py::len(thresholds) != 2 || n < 2) return {true, true};
    py::list values = pyext::steal(PySequence_List(thresholds.attr("values")().ptr()));
    const double lower = pyext::to_double(values[py::int_(0)]), upper = pyext::to_double(values[py::int_(1)]);
    auto split = [&](Py_ssize_t i) { return pyext::to_double(splits[py::int_(i)]); };
    TailBuckets tails;
    tails.low = split(0) < lower;
    tails.high = n >= 3 && split(n - 2) >= upper && split(n - 1) > split(n - 2);
    return tails;
}

}  // namespace rules
