// Distinct values of a pandas column in one hashed pass.
//
//   pyext::Distinct d = pyext::factorize(series);
//   d.codes[i]      index of row i's value in d.uniques
//   d.uniques[k]    the k-th distinct value, first-seen order, boxed as
//                   `series.astype(object)` boxes it (Python float/int/bool
//                   for NumPy numbers, the object itself otherwise)
//
// Native NumPy columns of floats (32/64 bit), integers and booleans are read
// straight from their buffer with the GIL released. Every other column
// (object, extension and date types) is read through `astype(object)`, and
// two values are the same only when they have the same type and compare
// equal (so 1, 1.0 and True stay three values); an unhashable value is a
// value of its own. All floating NaNs are one value, and so are 0.0 and -0.0.
//
// `distinct_mask(series, predicate)` calls `predicate(value)` once per
// distinct value and spreads the truth of the answers back over the rows: a
// NumPy bool array, plus the number of true rows.
#pragma once

#include "core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace pyext {

struct Distinct {
    std::vector<int32_t> codes;
    std::vector<py::object> uniques;
};

namespace detail {

// Open-addressing map from a 64-bit key to a dense code; keys are bit
// patterns, so the caller canonicalises values first.
class CodeTable {
public:
    explicit CodeTable(size_t expected) {
        size_t cap = 16;
        while (cap < expected * 2) cap <<= 1;
        keys_.resize(cap);
        vals_.assign(cap, -1);
        mask_ = cap - 1;
    }
    // Returns the code of `key`, assigning the next one when it is new.
    int32_t code(uint64_t key, std::vector<uint64_t> &order) {
        size_t i = mix(key) & mask_;
        while (true) {
            if (vals_[i] < 0) {
                if (order.size() * 2 >= keys_.size()) {
                    grow();
                    return code(key, order);
                }
                keys_[i] = key;
                vals_[i] = static_cast<int32_t>(order.size());
                order.push_back(key);
                return vals_[i];
            }
            if (keys_[i] == key) return vals_[i];
            i = (i + 1) & mask_;
        }
    }

private:
    static uint64_t mix(uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return x;
    }
    void grow() {
        std::vector<uint64_t> old_keys = std::move(keys_);
        std::vector<int32_t> old_vals = std::move(vals_);
        keys_.assign(old_keys.size() * 2, 0);
        vals_.assign(old_keys.size() * 2, -1);
        mask_ = keys_.size() - 1;
        for (size_t j = 0; j < old_keys.size(); ++j) {
            if (old_vals[j] < 0) continue;
            size_t i = mix(old_keys[j]) & mask_;
            while (vals_[i] >= 0) i = (i + 1) & mask_;
            keys_[i] = old_keys[j];
            vals_[i] = old_vals[j];
        }
    }
    std::vector<uint64_t> keys_;
    std::vector<int32_t> vals_;
    size_t mask_;
};

template <class T>
uint64_t bits_of(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        double d = static_cast<double>(v);
        if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
        if (d == 0.0) d = 0.0;
        uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        return b;
    } else {
        return static_cast<uint64_t>(v);
    }
}

template <class T>
py::object box(uint64_t bits) {
    if constexpr (std::is_floating_point_v<T>) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return steal(PyFloat_FromDouble(d));
    } else if constexpr (std::is_same_v<T, bool>) {
        return py::bool_(bits != 0);
    } else if constexpr (std::is_signed_v<T>) {
        return steal(PyLong_FromLongLong(static_cast<long long>(static_cast<int64_t>(bits))));
    } else {
        return steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(bits)));
    }
}

template <class T>
void factorize_buffer(const py::array &arr, Distinct &out) {
    const ssize_t n = arr.shape(0);
    const ssize_t stride = arr.strides(0);
    const char *data = static_cast<const char *>(arr.data());
    out.codes.resize(static_cast<size_t>(n));
    std::vector<uint64_t> order;
    {
        py::gil_scoped_release nogil;
        CodeTable table(std::min<size_t>(static_cast<size_t>(n), 1u << 20));
        for (ssize_t i = 0; i < n; ++i) {
            T v;
            std::memcpy(&v, data + i * stride, sizeof v);
            out.codes[static_cast<size_t>(i)] = table.code(bits_of<T>(v), order);
        }
    }
    out.uniques.reserve(order.size());
    for (uint64_t b : order) out.uniques.push_back(box<T>(b));
}

inline void factorize_objects(const py::array &arr, Distinct &out) {
    const ssize_t n = arr.shape(0);
    const ssize_t stride = arr.strides(0);
    const char *data = static_cast<const char *>(arr.data());
    out.codes.resize(static_cast<size_t>(n));
    std::unordered_multimap<Py_hash_t, int32_t> seen;
    seen.reserve(static_cast<size_t>(std::min<ssize_t>(n, 1 << 16)));
    std::vector<std::pair<PyTypeObject *, int32_t>> nans;  // one NaN per float type
    for (ssize_t i = 0; i < n; ++i) {
        // Held across hashing and comparing, which may run Python code that
        // replaces the array's items.
        PyObject *cell;
        std::memcpy(&cell, data + i * stride, sizeof cell);
        py::object held = borrow(cell ? cell : Py_None);
        PyObject *v = held.ptr();
        int32_t code = -1;
        const bool is_nan = PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v));
        if (is_nan) {
            for (auto &[type, c] : nans)
                if (type == Py_TYPE(v)) code = c;
            if (code < 0) nans.emplace_back(Py_TYPE(v), static_cast<int32_t>(out.uniques.size()));
        } else {
            Py_hash_t h = PyObject_Hash(v);
            if (h == -1 && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();  // unhashable: a value of its own
            } else {
                auto range = seen.equal_range(h);
                for (auto it = range.first; it != range.second; ++it) {
                    PyObject *u = out.uniques[static_cast<size_t>(it->second)].ptr();
                    if (Py_TYPE(u) != Py_TYPE(v)) continue;
                    int eq = u == v ? 1 : PyObject_RichCompareBool(u, v, Py_EQ);
                    if (eq < 0) throw py::error_already_set();
                    if (eq) {
                        code = it->second;
                        break;
                    }
                }
                if (code < 0) seen.emplace(h, static_cast<int32_t>(out.uniques.size()));
            }
        }
        if (code < 0) {
            code = static_cast<int32_t>(out.uniques.size());
            out.uniques.push_back(borrow(v));
        }
        out.codes[static_cast<size_t>(i)] = code;
    }
}

// The NumPy array behind a column: the native buffer when it is one of the
// fast kinds, else its values as objects. Returns the kind letter used.
// The kind letter of a dtype read straight from its buffer, or 0.
inline char fast_kind(const py::dtype &dt) {
    const char kind = dt.kind();
    const char order = dt.byteorder();
    const bool native = order == '=' || order == '|' || (order == '<') == (PY_BIG_ENDIAN == 0);
    const ssize_t size = dt.itemsize();
    const bool fast = native && ((kind == 'f' && (size == 4 || size == 8)) ||
                                 ((kind == 'i' || kind == 'u') && (size == 1 || size == 2 || size == 4 || size == 8)) ||
                                 (kind == 'b' && size == 1));
    return fast ? kind : 0;
}

// What the column's methods return is checked before its memory is read: the
// buffer's own dtype decides, whatever the column's `dtype` says, and the
// object values are an object array whatever `to_numpy` returned.
inline char column_array(py::handle series, py::array &arr) {
    py::object dtype = series.attr("dtype");
    if (py::isinstance<py::dtype>(dtype) && fast_kind(py::reinterpret_borrow<py::dtype>(dtype))) {
        py::array values(series.attr("to_numpy")());
        if (const char kind = fast_kind(values.dtype())) {
            arr = std::move(values);
            return kind;
        }
    }
    py::object values = series.attr("astype")(py::module_::import("builtins").attr("object")).attr("to_numpy")();
    arr = py::module_::import("numpy").attr("asarray")(values, "dtype"_a = py::dtype("O"));
    return 'O';
}

}  // namespace detail

inline Distinct factorize(py::handle series) {
    Distinct out;
    py::array arr;
    const char kind = detail::column_array(series, arr);
    if (arr.ndim() != 1) {
        PyErr_Format(PyExc_ValueError, "expected a column of values, got %d-dimensional values", arr.ndim());
        throw py::error_already_set();
    }
    const ssize_t size = arr.itemsize();
    switch (kind) {
    case 'f':
        if (size == 4) detail::factorize_buffer<float>(arr, out);
        else detail::factorize_buffer<double>(arr, out);
        break;
    case 'i':
        if (size == 1) detail::factorize_buffer<int8_t>(arr, out);
        else if (size == 2) detail::factorize_buffer<int16_t>(arr, out);
        else if (size == 4) detail::factorize_buffer<int32_t>(arr, out);
        else detail::factorize_buffer<int64_t>(arr, out);
        break;
    case 'u':
        if (size == 1) detail::factorize_buffer<uint8_t>(arr, out);
        else if (size == 2) detail::factorize_buffer<uint16_t>(arr, out);
        else if (size == 4) detail::factorize_buffer<uint32_t>(arr, out);
        else detail::factorize_buffer<uint64_t>(arr, out);
        break;
    case 'b':
        detail::factorize_buffer<bool>(arr, out);
        break;
    default:
        detail::factorize_objects(arr, out);
    }
    return out;
}

// Spreads one answer per distinct value over the rows: a NumPy bool array.
inline py::array_t<bool> spread(const std::vector<int32_t> &codes, const std::vector<uint8_t> &answers,
                                size_t *true_rows = nullptr) {
    py::array_t<bool> mask(static_cast<ssize_t>(codes.size()));
    bool *out = mask.mutable_data();
    size_t count = 0;
    {
        py::gil_scoped_release nogil;
        for (size_t i = 0; i < codes.size(); ++i) {
            const bool v = answers[static_cast<size_t>(codes[i])] != 0;
            out[i] = v;
            count += v;
        }
    }
    if (true_rows) *true_rows = count;
    return mask;
}

// predicate(value) once per distinct value of `series`; its truth per row.
template <class F>
py::array_t<bool> distinct_mask(py::handle series, F &&predicate, size_t *true_rows = nullptr) {
    Distinct d = factorize(series);
    std::vector<uint8_t> answers(d.uniques.size());
    for (size_t k = 0; k < d.uniques.size(); ++k) answers[k] = truth(predicate(d.uniques[k])) ? 1 : 0;
    return spread(d.codes, answers, true_rows);
}

}  // namespace pyext
