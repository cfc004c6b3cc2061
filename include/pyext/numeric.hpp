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
    // The values must be what the dtype promised before their memory is read.
    py::dtype got = out.array.dtype();
    const char got_order = got.byteorder();
    if (out.array.ndim() != 1 || got.kind() != kind || got.itemsize() != 8 ||
        !(got_order == '=' || got_order == '|' || (got_order == '<') == (PY_BIG_ENDIAN == 0)))
        return false;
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

// Compares like NumPy: an int64 value against an int64 bound exactly, and
// against a double bound as a double.
template <class V, class B>
inline bool at_least(V v, B b) {
    if constexpr (std::is_same_v<V, B>) return v >= b;
    else return static_cast<double>(v) >= static_cast<double>(b);
}
template <class V, class B>
inline bool at_most(V v, B b) {
    if constexpr (std::is_same_v<V, B>) return v <= b;
    else return static_cast<double>(v) <= static_cast<double>(b);
}
template <class V, class B>
inline bool same(V v, B b) {
    if constexpr (std::is_same_v<V, B>) return v == b;
    else return static_cast<double>(v) == static_cast<double>(b);
}

// Calls f(i, value) for every row; contiguous aligned buffers are read
// directly so the loop vectorises.
template <class V, class F>
inline void for_each(const NumericColumn &c, F &&f) {
    if (c.stride == static_cast<ssize_t>(sizeof(V)) && reinterpret_cast<uintptr_t>(c.data) % alignof(V) == 0) {
        const V *p = reinterpret_cast<const V *>(c.data);
        for (ssize_t i = 0; i < c.size; ++i) f(i, p[i]);
    } else {
        for (ssize_t i = 0; i < c.size; ++i) {
            V v;
            std::memcpy(&v, c.data + i * c.stride, sizeof v);
            f(i, v);
        }
    }
}

// Calls body(values-type tag, lo, hi) with the bounds in the types NumPy
// compares them in: int64 only for an integral bound on an int64 column.
template <class Body>
inline void dispatch(const NumericColumn &c, const Bound &lo, const Bound &hi, Body &&body) {
    auto real = [](const Bound &b) { return b.integral ? static_cast<double>(b.i) : b.d; };
    if (!c.integral) {
        body(double{}, real(lo), real(hi));
    } else if (lo.integral && hi.integral) {
        body(int64_t{}, lo.i, hi.i);
    } else if (lo.integral) {
        body(int64_t{}, lo.i, hi.d);
    } else if (hi.integral) {
        body(int64_t{}, lo.d, hi.i);
    } else {
        body(int64_t{}, lo.d, hi.d);
    }
}

}  // namespace detail

// Rows with lo <= v <= hi.
inline size_t count_in_range(const NumericColumn &c, const Bound &lo, const Bound &hi) {
    size_t n = 0;
    py::gil_scoped_release nogil;
    detail::dispatch(c, lo, hi, [&](auto tag, auto a, auto b) {
        using V = decltype(tag);
        detail::for_each<V>(c, [&](ssize_t, V v) { n += detail::at_least(v, a) & detail::at_most(v, b); });
    });
    return n;
}

// Per-row truth of lo <= v <= hi into `mask`; returns the number of true rows.
inline size_t range_mask(const NumericColumn &c, const Bound &lo, const Bound &hi, std::vector<uint8_t> &mask) {
    mask.assign(static_cast<size_t>(c.size), 0);
    uint8_t *out = mask.data();
    size_t n = 0;
    py::gil_scoped_release nogil;
    detail::dispatch(c, lo, hi, [&](auto tag, auto a, auto b) {
        using V = decltype(tag);
        detail::for_each<V>(c, [&](ssize_t i, V v) {
            const uint8_t in = detail::at_least(v, a) & detail::at_most(v, b);
            out[i] = in;
            n += in;
        });
    });
    return n;
}

// Per-row truth of v == value into `mask`; returns the number of true rows.
inline size_t equal_mask(const NumericColumn &c, const Bound &value, std::vector<uint8_t> &mask) {
    mask.assign(static_cast<size_t>(c.size), 0);
    uint8_t *out = mask.data();
    size_t n = 0;
    py::gil_scoped_release nogil;
    detail::dispatch(c, value, value, [&](auto tag, auto a, auto) {
        using V = decltype(tag);
        detail::for_each<V>(c, [&](ssize_t i, V v) {
            const uint8_t in = detail::same(v, a);
            out[i] = in;
            n += in;
        });
    });
    return n;
}

// Rows true in both masks.
inline size_t count_both(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    size_t count = 0;
    py::gil_scoped_release nogil;
    const uint8_t *x = a.data(), *y = b.data();
    for (size_t i = 0; i < n; ++i) count += x[i] & y[i];
    return count;
}

}  // namespace pyext
