// Comparisons of a pandas int64 / float64 column with Python numbers, in C++.
//
//   pyext::NumericColumn col;
//   pyext::Bound lo, hi;
//   if (pyext::numeric_column(series, col) && pyext::as_bound(a, lo) && pyext::as_bound(b, hi))
//       n = pyext::count_in_range(col, lo, hi);      // rows with a <= v <= b
//
// The results are those of pandas' `(s >= a) & (s <= b)` and `s == a`: an
// int64 value meets an integer bound exactly and a real bound as a double,
// a float64 value meets every bound as a double, and NaN meets nothing.
// `numeric_column` accepts only native-order int64 / float64 NumPy columns
// and `as_bound` only the numbers whose comparison follows these rules (int
// and bool within int64, float, NumPy signed integers, NumPy floats up to 64
// bits); for anything else both return false and the caller uses pandas.
// The loops run with the GIL released. Call init_numeric() at module init.
#pragma once

#include "core.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace pyext {

struct NumericColumn {
    py::array array;  // keeps the buffer alive
    const char *data = nullptr;
    ssize_t size = 0;
    ssize_t stride = 0;
    bool integral = false;
};

struct Bound {
    bool integral = false;
    int64_t i = 0;
    double d = 0.0;
};

inline bool numeric_column(py::handle series, NumericColumn &out) {
    py::object dtype = series.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype)) return false;
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
    const char kind = dt.kind();
    const char order = dt.byteorder();
    const bool native = order == '=' || order == '|' || (order == '<') == (PY_BIG_ENDIAN == 0);
    if (!native || dt.itemsize() != 8 || (kind != 'i' && kind != 'f')) return false;
    out.array = py::array(series.attr("to_numpy")());
    if (out.array.ndim() != 1) return false;
    out.data = static_cast<const char *>(out.array.data());
    out.size = out.array.shape(0);
    out.stride = out.array.strides(0);
    out.integral = kind == 'i';
    return true;
}

namespace detail {
// NumPy's abstract scalar types, set by init_numeric() (per module).
inline PyObject *np_signedinteger = nullptr;
inline PyObject *np_floating = nullptr;
inline PyObject *np_longdouble = nullptr;
}  // namespace detail

// Call once at module init before using as_bound().
inline void init_numeric() {
    detail::np_signedinteger = import_attr("numpy", "signedinteger");
    detail::np_floating = import_attr("numpy", "floating");
    detail::np_longdouble = import_attr("numpy", "longdouble");
}

inline bool as_bound(py::handle o, Bound &out) {
    PyObject *p = o.ptr();
    if (PyLong_Check(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return false;
        out.integral = true;
        out.i = v;
        return true;
    }
    if (PyFloat_Check(p)) {  // float and numpy.float64
        out.integral = false;
        out.d = PyFloat_AS_DOUBLE(p);
        return true;
    }
    auto is_a = [p](PyObject *type) { return PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject *>(type)); };
    if (is_a(detail::np_signedinteger)) {
        py::object as_int = steal(PyNumber_Index(p));
        return as_bound(as_int, out);
    }
    if (is_a(detail::np_floating) && !is_a(detail::np_longdouble)) {
        double d = PyFloat_AsDouble(p);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        out.integral = false;
        out.d = d;
        return true;
    }
    return false;
}

namespace detail {

// Calls f(i, value) for every row, value as int64_t or double.
template <class F>
void for_each_value(const NumericColumn &c, F &&f) {
    if (c.integral) {
        for (ssize_t i = 0; i < c.size; ++i) {
            int64_t v;
            std::memcpy(&v, c.data + i * c.stride, sizeof v);
            f(i, v);
        }
    } else {
        for (ssize_t i = 0; i < c.size; ++i) {
            double v;
            std::memcpy(&v, c.data + i * c.stride, sizeof v);
            f(i, v);
        }
    }
}

template <class V>
inline bool ge(V v, const Bound &b) {
    if constexpr (std::is_same_v<V, int64_t>) {
        if (b.integral) return v >= b.i;
        return static_cast<double>(v) >= b.d;
    } else {
        return v >= (b.integral ? static_cast<double>(b.i) : b.d);
    }
}
template <class V>
inline bool le(V v, const Bound &b) {
    if constexpr (std::is_same_v<V, int64_t>) {
        if (b.integral) return v <= b.i;
        return static_cast<double>(v) <= b.d;
    } else {
        return v <= (b.integral ? static_cast<double>(b.i) : b.d);
    }
}
template <class V>
inline bool eq(V v, const Bound &b) {
    if constexpr (std::is_same_v<V, int64_t>) {
        if (b.integral) return v == b.i;
        return static_cast<double>(v) == b.d;
    } else {
        return v == (b.integral ? static_cast<double>(b.i) : b.d);
    }
}

}  // namespace detail

// Rows with lo <= v <= hi.
inline size_t count_in_range(const NumericColumn &c, const Bound &lo, const Bound &hi) {
    size_t n = 0;
    py::gil_scoped_release nogil;
    detail::for_each_value(c, [&](ssize_t, auto v) { n += detail::ge(v, lo) && detail::le(v, hi); });
    return n;
}

// Per-row truth of lo <= v <= hi into `mask`; returns the number of true rows.
inline size_t range_mask(const NumericColumn &c, const Bound &lo, const Bound &hi, std::vector<uint8_t> &mask) {
    mask.assign(static_cast<size_t>(c.size), 0);
    size_t n = 0;
    py::gil_scoped_release nogil;
    detail::for_each_value(c, [&](ssize_t i, auto v) {
        const bool in = detail::ge(v, lo) && detail::le(v, hi);
        mask[static_cast<size_t>(i)] = in;
        n += in;
    });
    return n;
}

// Per-row truth of v == value into `mask`; returns the number of true rows.
inline size_t equal_mask(const NumericColumn &c, const Bound &value, std::vector<uint8_t> &mask) {
    mask.assign(static_cast<size_t>(c.size), 0);
    size_t n = 0;
    py::gil_scoped_release nogil;
    detail::for_each_value(c, [&](ssize_t i, auto v) {
        const bool in = detail::eq(v, value);
        mask[static_cast<size_t>(i)] = in;
        n += in;
    });
    return n;
}

// Rows true in both masks.
inline size_t count_both(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    size_t count = 0;
    py::gil_scoped_release nogil;
    for (size_t i = 0; i < n; ++i) count += a[i] & b[i];
    return count;
}

}  // namespace pyext
