// "Does the value lie within one of these closed intervals?" over a whole
// pandas Series in one pass, with the answers of pandas' Series.between
// (inclusive at both ends, false for NaN) combined by OR.
//
//   pyext::IntervalSet limits;
//   pyext::NumericColumn col = pyext::numeric_column(series);
//   if (col && limits.add(col, lo, hi) && ...) {
//       limits.finish();
//       py::array_t<bool> mask = pyext::between_any(col, limits);
//   } else { ...pandas fallback... }
//
// The fast path covers Series backed by NumPy float64 and integer arrays and
// limits that are real numbers; it compares as NumPy compares such an array
// with such a scalar, so its answers are exactly pandas' answers. Anything
// else (float32, extension dtypes, object columns, limits of other types)
// reports "not handled" so that the caller falls back to pandas.
#pragma once

#include "core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace pyext {

// A read-only view of the NumPy array behind a pandas Series.
struct NumericColumn {
    enum Kind { none, f64, i8, i16, i32, i64, u8, u16, u32 };
    Kind kind = none;
    const char *data = nullptr;
    Py_ssize_t size = 0;
    Py_ssize_t stride = 0;
    py::object owner;  // keeps the array alive

    explicit operator bool() const { return kind != none; }
    bool is_integer() const { return kind != f64 && kind != none; }
};

// Views `series` (a pandas Series or anything with `dtype` and `to_numpy()`)
// when its values are a NumPy float64 or integer array whose integers are all
// exactly representable as float64 (|v| <= 2**53); kind `none` otherwise.
inline NumericColumn numeric_column(py::handle series) {
    NumericColumn col;
    py::object dtype = get(series, py::str("dtype"));
    if (!py::isinstance<py::dtype>(dtype)) return col;
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
    const char k = dt.kind();
    const Py_ssize_t size = dt.itemsize();
    NumericColumn::Kind kind = NumericColumn::none;
    if (k == 'f' && size == 8) kind = NumericColumn::f64;
    else if (k == 'i' && size == 1) kind = NumericColumn::i8;
    else if (k == 'i' && size == 2) kind = NumericColumn::i16;
    else if (k == 'i' && size == 4) kind = NumericColumn::i32;
    else if (k == 'i' && size == 8) kind = NumericColumn::i64;
    else if (k == 'u' && size == 1) kind = NumericColumn::u8;
    else if (k == 'u' && size == 2) kind = NumericColumn::u16;
    else if (k == 'u' && size == 4) kind = NumericColumn::u32;
    if (kind == NumericColumn::none) return col;
    // Native byte order only.
    if (dt.byteorder() == '>') return col;

    py::object values = series.attr("to_numpy")();
    if (!py::isinstance<py::array>(values)) return col;
    py::array arr = py::reinterpret_borrow<py::array>(values);
    // The values must be what the dtype promised before their memory is read.
    py::dtype got = arr.dtype();
    if (arr.ndim() != 1 || got.kind() != k || got.itemsize() != size || got.byteorder() == '>') return col;
    col.kind = kind;
    col.data = static_cast<const char *>(arr.data());
    col.size = arr.shape(0);
    col.stride = arr.strides(0);
    col.owner = std::move(arr);
    if (kind == NumericColumn::i64) {
        constexpr int64_t exact = int64_t(1) << 53;
        bool ok = true;
        {
            py::gil_scoped_release nogil;
            for (Py_ssize_t i = 0; i < col.size && ok; ++i) {
                int64_t v = *reinterpret_cast<const int64_t *>(col.data + i * col.stride);
                ok = v >= -exact && v <= exact;
            }
        }
        if (!ok) col.kind = NumericColumn::none;
    }
    return col;
}

// Closed intervals [lo, hi]; contains(v) is true when lo <= v <= hi for one
// of them. Intervals may overlap and need not be given in order.
//
// Every comparison is made in double precision, and exactly as NumPy makes
// it: a float64 column compares with the limit as a float64; an integer
// column (all of whose values float64 holds exactly) compares with a float
// limit in float64 and with an integer limit exactly. An integer limit beyond
// 2**53 is clamped to +-2**54, which no value of such a column reaches, so
// the answers stay exact.
class IntervalSet {
public:
    // Adds [lo, hi]. Returns false (and adds nothing) for a limit the fast
    // path does not handle.
    bool add(const NumericColumn &col, py::handle lo, py::handle hi) {
        double l, h;
        if (!convert(col, lo, l) || !convert(col, hi, h)) return false;
        // An interval with a NaN limit holds no value.
        if (std::isnan(l) || std::isnan(h)) return true;
        items_.push_back({l, h});
        return true;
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

    static bool convert(const NumericColumn &col, py::handle limit, double &out) {
        PyObject *o = limit.ptr();
        const int kind = limit_kind(o);
        if (kind == 0) return false;
        if (kind == 1 || !col.is_integer()) {
            out = PyFloat_AsDouble(o);
            if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return true;
        }
        py::object as_int = steal(PyNumber_Index(o));
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        constexpr long long exact = 1LL << 53;
        constexpr double beyond = 18014398509481984.0;  // 2**54
        if (overflow > 0 || (!overflow && v > exact)) out = beyond;
        else if (overflow < 0 || v < -exact) out = -beyond;
        else out = static_cast<double>(v);
        return true;
    }

    // 1: a float that float64 holds exactly (Python float, NumPy float16,
    // float32, float64); 2: an integer (Python int or bool, NumPy integer);
    // 0: anything else, left to pandas.
    static int limit_kind(PyObject *o) {
        if (PyFloat_Check(o)) return 1;
        if (PyLong_Check(o)) return 2;
        const char *name = Py_TYPE(o)->tp_name;
        if (std::strncmp(name, "numpy.", 6) != 0) return 0;
        name += 6;
        if (std::strcmp(name, "float16") == 0 || std::strcmp(name, "float32") == 0) return 1;
        if (std::strcmp(name, "bool_") == 0 || std::strcmp(name, "bool") == 0) return 0;
        return PyIndex_Check(o) ? 2 : 0;
    }

    std::vector<Item> items_;
    std::vector<double> lows_, reach_;
};

namespace detail {
template <class T, class F>
void for_each_value(const NumericColumn &col, F &f) {
    if (col.stride == Py_ssize_t(sizeof(T))) {
        const T *p = reinterpret_cast<const T *>(col.data);
        for (Py_ssize_t i = 0; i < col.size; ++i) f(i, static_cast<double>(p[i]));
    } else {
        const char *p = col.data;
        for (Py_ssize_t i = 0; i < col.size; ++i, p += col.stride)
            f(i, static_cast<double>(*reinterpret_cast<const T *>(p)));
    }
}
}  // namespace detail

// Calls f(row, value) for every value of the column, the value as a double
// (exact for every kind the view accepts). Runs without the GIL: `f` must
// not touch Python objects.
template <class F>
void visit_values(const NumericColumn &col, F &&f) {
    py::gil_scoped_release nogil;
    switch (col.kind) {
        case NumericColumn::f64: detail::for_each_value<double>(col, f); break;
        case NumericColumn::i8: detail::for_each_value<int8_t>(col, f); break;
        case NumericColumn::i16: detail::for_each_value<int16_t>(col, f); break;
        case NumericColumn::i32: detail::for_each_value<int32_t>(col, f); break;
        case NumericColumn::i64: detail::for_each_value<int64_t>(col, f); break;
        case NumericColumn::u8: detail::for_each_value<uint8_t>(col, f); break;
        case NumericColumn::u16: detail::for_each_value<uint16_t>(col, f); break;
        case NumericColumn::u32: detail::for_each_value<uint32_t>(col, f); break;
        case NumericColumn::none: break;
    }
}

namespace detail {
// K ranges known at compile time, sorted by lower limit: count the lower
// limits at or below v, then test v against the furthest upper limit among
// those ranges. No branches; NaN passes no lower limit and fails the NaN
// sentinel, so it lies in no range.
template <size_t K>
void mark_few(const NumericColumn &col, const IntervalSet &limits, bool *__restrict out) {
    double lo[K], reach[K + 1];
    reach[0] = NAN;
    for (size_t j = 0; j < K; ++j) {
        lo[j] = limits.lo(j);
        reach[j + 1] = j ? std::max(reach[j], limits.hi(j)) : limits.hi(j);
    }
    visit_values(col, [&](Py_ssize_t i, double v) {
        unsigned passed = 0;
        for (size_t j = 0; j < K; ++j) passed += v >= lo[j];
        out[i] = v <= reach[passed];
    });
}
}  // namespace detail

// A new boolean array: row i is true when value i lies in one of `limits`
// (after finish()). One pass over the column; a NaN value lies in none.
inline py::array_t<bool> between_any(const NumericColumn &col, const IntervalSet &limits) {
    py::array_t<bool> mask(col.size);
    bool *out = mask.mutable_data();
    switch (limits.size()) {
        case 0: std::fill(out, out + col.size, false); break;
        case 1: detail::mark_few<1>(col, limits, out); break;
        case 2: detail::mark_few<2>(col, limits, out); break;
        case 3: detail::mark_few<3>(col, limits, out); break;
        case 4: detail::mark_few<4>(col, limits, out); break;
        case 5: detail::mark_few<5>(col, limits, out); break;
        case 6: detail::mark_few<6>(col, limits, out); break;
        case 7: detail::mark_few<7>(col, limits, out); break;
        case 8: detail::mark_few<8>(col, limits, out); break;
        default: visit_values(col, [&](Py_ssize_t i, double v) { out[i] = limits.contains(v); });
    }
    return mask;
}

}  // namespace pyext
