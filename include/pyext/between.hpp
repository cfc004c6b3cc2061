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
    if (arr.ndim() != 1) return col;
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
class IntervalSet {
public:
    // Adds [lo, hi] with both limits converted as NumPy converts a scalar
    // compared with `col`'s array. Returns false (and adds nothing) for a
    // limit the fast path does not handle.
    bool add(const NumericColumn &col, py::handle lo, py::handle hi) {
        long double l, h;
        if (!convert(col, lo, l) || !convert(col, hi, h)) return false;
        // An interval with a NaN limit holds no value.
        if (std::isnan(l) || std::isnan(h)) return true;
        items_.push_back({l, h});
        return true;
    }

    void finish() {
        std::sort(items_.begin(), items_.end(), [](const Item &a, const Item &b) { return a.lo < b.lo; });
        lows_.clear();
        reach_.clear();
        long double reach = -INFINITY;
        for (const Item &it : items_) {
            reach = std::max(reach, it.hi);
            lows_.push_back(it.lo);
            reach_.push_back(reach);
        }
    }

    size_t size() const { return items_.size(); }

    // After finish(): does v lie in one of the intervals? NaN lies in none.
    bool contains(long double v) const {
        if (std::isnan(v)) return false;
        // Every interval before `i` starts at or below v; v lies in one of
        // them exactly when the furthest upper limit among them reaches v.
        size_t i = std::upper_bound(lows_.begin(), lows_.end(), v) - lows_.begin();
        return i > 0 && reach_[i - 1] >= v;
    }

private:
    struct Item {
        long double lo, hi;
    };

    // Float columns compare in float64: every real limit becomes a double.
    // Integer columns (all values exact in float64) compare exactly with an
    // integer limit and in float64 with a float limit; long double holds
    // both without rounding.
    static bool convert(const NumericColumn &col, py::handle limit, long double &out) {
        PyObject *o = limit.ptr();
        const int kind = limit_kind(o);
        if (kind == 0) return false;
        if (kind == 1 || !col.is_integer()) {
            double d = PyFloat_AsDouble(o);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            out = static_cast<long double>(d);
            return true;
        }
        py::object as_int = steal(PyNumber_Index(o));
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return false;
        out = static_cast<long double>(v);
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
    std::vector<long double> lows_, reach_;
};

namespace detail {
template <class T, class F>
void for_each_value(const NumericColumn &col, F &&f) {
    const char *p = col.data;
    for (Py_ssize_t i = 0; i < col.size; ++i, p += col.stride) f(i, static_cast<long double>(*reinterpret_cast<const T *>(p)));
}
}  // namespace detail

// Calls f(row, value) for every value of the column, the value as a long
// double. Runs without the GIL: `f` must not touch Python objects.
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

// A new boolean array: row i is true when value i lies in one of `limits`.
inline py::array_t<bool> between_any(const NumericColumn &col, const IntervalSet &limits) {
    py::array_t<bool> mask(col.size);
    bool *out = mask.mutable_data();
    visit_values(col, [&](Py_ssize_t i, long double v) { out[i] = limits.contains(v); });
    return mask;
}

}  // namespace pyext
