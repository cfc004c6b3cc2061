// Which rows of a column lie in closed intervals, and masks of rows.
//
//   kernels::Limit lo = kernels::Limit::integer(1), hi = kernels::Limit::real(2.5);
//   kernels::RowMask rows = kernels::in_range(col, lo, hi);     // lo <= v <= hi
//
//   kernels::IntervalSet set;
//   set.add(0.0, 1.0); set.add(5.0, 9.0); set.finish();
//   kernels::mark_any(col, set, out);                           // v in any of them
//
// Comparisons are NumPy's for such an array and such a scalar: an integer
// value meets an integer limit exactly and a real limit as a double; a real
// value meets every limit as a double; NaN lies in no interval. IntervalSet
// compares in doubles only, so its column must pass exact_in_double().
#pragma once

#include "column.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace kernels {

// One end of an interval: an integer or a real number.
struct Limit {
    bool integral = false;
    int64_t i = 0;
    double d = 0.0;

    static Limit integer(int64_t v) { return {true, v, 0.0}; }
    static Limit real(double v) { return {false, 0, v}; }
    double as_double() const { return integral ? static_cast<double>(i) : d; }
};

// Rows that pass a test: one byte per row (0 or 1) and the number passing.
struct RowMask {
    std::vector<uint8_t> bits;
    size_t count = 0;
};

namespace detail {

template <class V, class B>
inline bool at_least(V v, B b) {
    if constexpr (std::is_integral_v<V> && std::is_integral_v<B>) return std::cmp_greater_equal(v, b);
    else return static_cast<double>(v) >= static_cast<double>(b);
}
template <class V, class B>
inline bool at_most(V v, B b) {
    if constexpr (std::is_integral_v<V> && std::is_integral_v<B>) return std::cmp_less_equal(v, b);
    else return static_cast<double>(v) <= static_cast<double>(b);
}

// Calls body(value-type tag, lo, hi) with the limits in the types they are
// compared in: int64 only for an integer limit on an integer column.
template <class Body>
inline void with_limits(const ColumnView &c, const Limit &lo, const Limit &hi, Body &&body) {
    visit(c, [&](auto tag) {
        using V = decltype(tag);
        if constexpr (!std::is_integral_v<V> || std::is_same_v<V, bool>) {
            body(tag, lo.as_double(), hi.as_double());
        } else if (lo.integral && hi.integral) {
            body(tag, lo.i, hi.i);
        } else if (lo.integral) {
            body(tag, lo.i, hi.d);
        } else if (hi.integral) {
            body(tag, lo.d, hi.i);
        } else {
            body(tag, lo.d, hi.d);
        }
    });
}

}  // namespace detail

// Rows with lo <= v <= hi; with `bits` false only the count is kept.
inline RowMask in_range(const ColumnView &c, const Limit &lo, const Limit &hi, bool bits = true) {
    RowMask m;
    if (bits) m.bits.assign(static_cast<size_t>(c.size), 0);
    uint8_t *out = m.bits.data();
    size_t n = 0;
    detail::with_limits(c, lo, hi, [&](auto tag, auto a, auto b) {
        using V = decltype(tag);
        if (bits) {
            for_each<V>(c, [&](int64_t i, V v) {
                const uint8_t in = detail::at_least(v, a) & detail::at_most(v, b);
                out[i] = in;
                n += in;
            });
        } else {
            for_each<V>(c, [&](int64_t, V v) { n += detail::at_least(v, a) & detail::at_most(v, b); });
        }
    });
    m.count = n;
    return m;
}

// Rows with v == value.
inline RowMask equal_to(const ColumnView &c, const Limit &value) { return in_range(c, value, value); }

// Rows true in both masks (over the shorter one).
inline size_t count_both(const RowMask &a, const RowMask &b) {
    const size_t n = std::min(a.bits.size(), b.bits.size());
    const uint8_t *x = a.bits.data(), *y = b.bits.data();
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += x[i] & y[i];
    return count;
}

// out[i] = answers[codes[i]] for every row (one answer per distinct value
// spread over the rows); returns the number of true rows. `Out` is bool or
// uint8_t.
template <class Out>
inline size_t spread(const std::vector<int32_t> &codes, const std::vector<uint8_t> &answers, Out *out) {
    size_t count = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        const bool v = answers[static_cast<size_t>(codes[i])] != 0;
        out[i] = v;
        count += v;
    }
    return count;
}

// Closed intervals [lo, hi] of doubles; contains(v) is true when lo <= v <= hi
// for one of them. Intervals may overlap and come in any order; an interval
// with a NaN end holds nothing.
class IntervalSet {
public:
    void add(double lo, double hi) {
        if (std::isnan(lo) || std::isnan(hi)) return;
        items_.push_back({lo, hi});
    }

    // Sorts the intervals; call once after the last add().
    void finish() {
        std::sort(items_.begin(), items_.end(), [](const Item &a, const Item &b) { return a.lo < b.lo; });
        lows_.clear();
        reach_.clear();
        double reach = -INFINITY;
        for (const Item &it : items_) {
            reach = std::max(reach, it.hi);
            lows_.push_back(it.lo);
            reach_.push_back(reach);
        }
    }

    size_t size() const { return items_.size(); }
    double lo(size_t i) const { return items_[i].lo; }
    double hi(size_t i) const { return items_[i].hi; }

    // After finish(): does v lie in one of the intervals? NaN lies in none.
    bool contains(double v) const {
        // Every interval before `i` starts at or below v; v lies in one of
        // them exactly when the furthest upper limit among them reaches v.
        size_t i = std::upper_bound(lows_.begin(), lows_.end(), v) - lows_.begin();
        return i > 0 && reach_[i - 1] >= v;
    }

private:
    struct Item {
        double lo, hi;
    };
    std::vector<Item> items_;
    std::vector<double> lows_, reach_;
};

namespace detail {
// K intervals known at compile time, sorted by lower limit: count the lower
// limits at or below v, then test v against the furthest upper limit among
// those intervals. No branches; NaN passes no lower limit and fails the NaN
// sentinel, so it lies in none.
template <size_t K>
inline void mark_few(const ColumnView &c, const IntervalSet &set, bool *__restrict out) {
    double lo[K], reach[K + 1];
    reach[0] = NAN;
    for (size_t j = 0; j < K; ++j) {
        lo[j] = set.lo(j);
        reach[j + 1] = j ? std::max(reach[j], set.hi(j)) : set.hi(j);
    }
    for_each_double(c, [&](int64_t i, double v) {
        unsigned passed = 0;
        for (size_t j = 0; j < K; ++j) passed += v >= lo[j];
        out[i] = v <= reach[passed];
    });
}
}  // namespace detail

// out[row] = the row's value lies in one of `set`'s intervals (after finish()).
inline void mark_any(const ColumnView &c, const IntervalSet &set, bool *out) {
    switch (set.size()) {
        case 0: std::fill(out, out + c.size, false); break;
        case 1: detail::mark_few<1>(c, set, out); break;
        case 2: detail::mark_few<2>(c, set, out); break;
        case 3: detail::mark_few<3>(c, set, out); break;
        case 4: detail::mark_few<4>(c, set, out); break;
        case 5: detail::mark_few<5>(c, set, out); break;
        case 6: detail::mark_few<6>(c, set, out); break;
        case 7: detail::mark_few<7>(c, set, out); break;
        case 8: detail::mark_few<8>(c, set, out); break;
        default: for_each_double(c, [&](int64_t i, double v) { out[i] = set.contains(v); });
    }
}

}  // namespace kernels
