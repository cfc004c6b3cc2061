// Merging of value ranges [lo, hi] with a count of observations: ranges whose
// gaps are at most `buffer` times the overall span are joined, in ascending
// order of their lower bounds, and with `discard` merged ranges holding at
// most MIN_RANGE_SHARE of all observations are dropped.
//
// Written once over the number type: Python numbers (py::object, with the
// interpreter's arithmetic and comparisons) or doubles (bounds that doubles
// hold exactly, with int64 counts). The caller says how ranges are held:
//
//   struct Ops {
//       using Range = ...;    // an input range
//       using Merged = ...;   // a merged range of our own
//       N lo(const Range &), hi(const Range &);  C count(const Range &);
//       C merged_count(const Merged &);
//       Merged copy(const Range &);
//       bool close(const Merged &last, const Range &r, const N &threshold);  // usually are_close
//       void merge(Merged &last, const Range &r);                           // usually widen
//       N ceil(const N &threshold);   // the threshold of integer values
//   };
#pragma once

#include <pyext/core.hpp>

#include "thresholds.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace rules {

namespace py = pybind11;

// The arithmetic of the rule, on Python numbers and on plain numbers.
namespace arith {
inline bool less(py::handle a, py::handle b) {
    if (PyLong_CheckExact(a.ptr()) && PyLong_CheckExact(b.ptr())) {  // on C integers when both fit
        int overflow_a, overflow_b;
        const long long x = PyLong_AsLongLongAndOverflow(a.ptr(), &overflow_a);
        const long long y = PyLong_AsLongLongAndOverflow(b.ptr(), &overflow_b);
        if (!overflow_a && !overflow_b) return x < y;
    }
    return pyext::compare(a, b, Py_LT);
}
// A Python number against a plain one, exactly (as int < float compares).
inline bool less(py::handle a, double b) { return pyext::compare(a, py::float_(b), Py_LT); }
inline bool greater(py::handle a, py::handle b) { return pyext::compare(a, b, Py_GT); }
inline py::object plus(py::handle a, py::handle b) { return pyext::add(a, b); }
inline py::object minus(py::handle a, py::handle b) { return pyext::sub(a, b); }
inline py::object times(double k, py::handle v) { return pyext::mul(py::float_(k), v); }
inline py::object times(py::handle k, py::handle v) { return pyext::mul(k, v); }
inline py::object zero(const py::object &) { return py::int_(0); }
// k * (hi - lo); where hi - lo of two finite floats is past the largest
// double, k * hi - k * lo (k a share below 1: the span of such a column).
inline py::object span_share(py::handle k, py::handle hi, py::handle lo) {
    if (PyFloat_Check(hi.ptr()) && PyFloat_Check(lo.ptr()) && PyFloat_Check(k.ptr())) {
        const double h = PyFloat_AS_DOUBLE(hi.ptr()), l = PyFloat_AS_DOUBLE(lo.ptr()), f = PyFloat_AS_DOUBLE(k.ptr());
        if (std::isfinite(h) && std::isfinite(l) && !std::isfinite(h - l)) return py::float_(f * h - f * l);
    }
    return times(k, minus(hi, lo));
}
inline py::object span_share(double k, py::handle hi, py::handle lo) { return span_share(py::float_(k), hi, lo); }

inline bool less(double a, double b) { return a < b; }
inline bool greater(double a, double b) { return a > b; }
inline bool greater(int64_t a, double b) { return static_cast<double>(a) > b; }
inline bool less(int64_t a, double b) { return static_cast<double>(a) < b; }
inline double plus(double a, double b) { return a + b; }
// Counts of rows: a sum past int64 is no count (std::overflow_error).
inline int64_t plus(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) throw std::overflow_error("a count past the range of 64-bit integers");
    return sum;
}
inline double minus(double a, double b) { return a - b; }
inline double times(double k, double v) { return k * v; }
inline double times(double k, int64_t v) { return k * static_cast<double>(v); }
inline int64_t zero(int64_t) { return 0; }
inline double span_share(double k, double hi, double lo) {
    if (std::isfinite(hi) && std::isfinite(lo) && !std::isfinite(hi - lo)) return k * hi - k * lo;
    return k * (hi - lo);
}
}  // namespace arith

// [lo, hi] and [other_lo, other_hi] overlap or lie at most `threshold` apart.
template <class N>
bool are_close(const N &lo, const N &hi, const N &other_lo, const N &other_hi, const N &threshold) {
    if (arith::greater(lo, arith::plus(other_hi, threshold))) return false;
    if (arith::less(arith::plus(hi, threshold), other_lo)) return false;
    return true;
}

// [lo, hi] widened by [other_lo, other_hi], counts added; on a tie of
// bounds the first range keeps its own. Tells which ends were taken.
struct Widened {
    bool lo = false, hi = false;
};
template <class N, class C>
Widened widen(N &lo, N &hi, C &count, const N &other_lo, const N &other_hi, const C &other_count) {
    Widened took;
    if ((took.lo = arith::less(other_lo, lo))) lo = other_lo;
    if ((took.hi = arith::greater(other_hi, hi))) hi = other_hi;
    count = arith::plus(count, other_count);
    return took;
}

// The merged ranges. `ranges` in any order (the overall span and count are
// taken in this order, the extremes as the built-ins min() and max() find
// them); `sorted` the same ranges ascending by lower bound.
template <class Ops, class Buffer>
std::vector<typename Ops::Merged> merge_ranges(Ops &ops, const std::vector<typename Ops::Range> &ranges,
                                               const std::vector<typename Ops::Range> &sorted, const Buffer &buffer,
                                               bool is_integer, bool discard) {
    using N = decltype(ops.lo(ranges.front()));
    if (ranges.empty()) return {};
    N global_min{}, global_max{};
    bool first = true;
    for (const auto &r : ranges) {
        N lo = ops.lo(r), hi = ops.hi(r);
        if (first || arith::less(lo, global_min)) global_min = lo;
        if (first || arith::greater(hi, global_max)) global_max = hi;
        first = false;
    }
    N threshold = arith::span_share(buffer, global_max, global_min);
    if (is_integer) threshold = ops.ceil(threshold);

    std::vector<typename Ops::Merged> merged;
    for (const auto &r : sorted) {
        if (merged.empty() || !ops.close(merged.back(), r, threshold))
            merged.push_back(ops.copy(r));
        else
            ops.merge(merged.back(), r);
    }
    if (!discard) return merged;

    auto total = arith::zero(ops.count(ranges.front()));
    for (const auto &r : ranges) total = arith::plus(total, ops.count(r));
    const auto floor = arith::times(MIN_RANGE_SHARE, total);
    std::vector<typename Ops::Merged> kept;
    for (auto &m : merged)
        if (arith::greater(ops.merged_count(m), floor)) kept.push_back(std::move(m));
    return kept;
}

}  // namespace rules
