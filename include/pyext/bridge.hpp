// From pandas / NumPy columns to the kernels (include/kernels) and back.
//
//   pyext::ColumnBuffer col = pyext::column_buffer(series);
//   kernels::Limit lo, hi;
//   if (col.numeric() && pyext::as_limit(a, lo) && pyext::as_limit(b, hi)) {
//       kernels::RowMask rows = pyext::released([&] { return kernels::in_range(col.view, lo, hi); });
//       ... pyext::bool_array(rows) ...
//   } else { ...the pandas path... }
//
// A column is read from its buffer only when it is a one-dimensional NumPy
// array of a native numeric or boolean type; everything else (extension and
// object dtypes, byte-swapped or odd arrays) takes the pandas path. Only the
// numbers that NumPy compares with such an array as the kernels do become
// limits (Python int within int64, bool and float; NumPy signed and unsigned
// integers, float16/32/64).
//
// `distinct_by_type_and_value(series)` gives a column's distinct values (see
// Distinct), and
// `distinct_mask(series, predicate)` spreads the answers of predicate(value),
// asked once per distinct value, back over the rows. `matrix_view(array)`
// reads a two-dimensional array (kernels/matrix.hpp) in place.
//
// `value_kind(dtype)` says what a pandas column holds (integers, reals,
// booleans, text, categories, times, anything else) whatever its storage,
// `dense_column(series)` a sparse column as the dense column of its values, and
// `numpy_numbers(series)` gives a nullable, Arrow or sparse column of numbers
// as a NumPy one (missing values as NaN), which the kernels then read;
// `values_list(series)` a column's values with every missing text as None.
#pragma once

#include "core.hpp"
#include "exit.hpp"

#include <kernels/column.hpp>
#include <kernels/hash_index.hpp>
#include <kernels/intervals.hpp>
#include <kernels/matrix.hpp>

#include <cmath>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pyext {

// A kernel view of a column together with the array that keeps its buffer alive.
struct ColumnBuffer {
    py::array array;
    kernels::ColumnView view;
    bool as_declared = false;  // the buffer has the kind the column's dtype declares

    // A numeric column read straight from its buffer: int64 or float64.
    bool numeric() const {
        return as_declared && (view.kind == kernels::Kind::i64 || view.kind == kernels::Kind::f64);
    }
    // A column an IntervalSet compares: float64, or integers up to 32 bits or
    // int64 all of whose values a double holds exactly (checked here, one
    // pass without the GIL).
    bool intervals() const {
        using kernels::Kind;
        if (!as_declared || view.kind == Kind::none || view.kind == Kind::f32 || view.kind == Kind::u64 ||
            view.kind == Kind::b8)
            return false;
        return view.kind != Kind::i64 || released([&] { return kernels::exact_in_double(view); });
    }
};

namespace detail {
inline kernels::Kind kind_of(const py::dtype &dt) {
    using kernels::Kind;
    const char order = dt.byteorder();
    const bool native = order == '=' || order == '|' || (order == '<') == (PY_BIG_ENDIAN == 0);
    if (!native) return Kind::none;
    const ssize_t size = dt.itemsize();
    switch (dt.kind()) {
        case 'f': return size == 4 ? Kind::f32 : size == 8 ? Kind::f64 : Kind::none;
        case 'i':
            return size == 1 ? Kind::i8 : size == 2 ? Kind::i16 : size == 4 ? Kind::i32 : size == 8 ? Kind::i64 : Kind::none;
        case 'u':
            return size == 1 ? Kind::u8 : size == 2 ? Kind::u16 : size == 4 ? Kind::u32 : size == 8 ? Kind::u64 : Kind::none;
        case 'b': return size == 1 ? Kind::b8 : Kind::none;
        default: return Kind::none;
    }
}
}  // namespace detail

// The buffer behind `series` (anything with `dtype` and `to_numpy()`), or a
// view of kind `none`: the pandas path. What `to_numpy` returns is checked
// before its memory is read: the buffer's own dtype decides the view's kind.
inline ColumnBuffer column_buffer(py::handle series) {
    ColumnBuffer col;
    py::object dtype = get(series, "dtype"_id);
    if (!py::isinstance<py::dtype>(dtype)) return col;
    const kernels::Kind declared = detail::kind_of(py::reinterpret_borrow<py::dtype>(dtype));
    if (declared == kernels::Kind::none) return col;
    py::array values(series.attr("to_numpy")());
    const kernels::Kind kind = detail::kind_of(values.dtype());
    if (values.ndim() != 1 || kind == kernels::Kind::none) return col;
    col.view = {kind, static_cast<const char *>(values.data()), values.shape(0), values.strides(0)};
    col.as_declared = kind == declared;
    col.array = std::move(values);
    return col;
}

// ---------------------------------------------------------------- pandas dtypes

// What a pandas column holds, told by its dtype, whatever its storage (NumPy,
// pandas' nullable arrays, Arrow, sparse): the one answer every module and the
// plain Python modules (through `value_kind` of service.core.constraints.sebrin)
// give to "what kind of values does this column hold".
//   integer   integers of any width, signed or not (booleans are not)
//   real      floats of any width, Arrow decimals
//   boolean   NumPy bool, nullable boolean, Arrow bool
//   text      str and string (Python or Arrow storage, pandas 3's default
//             for texts), Arrow strings, and object (how pandas 2 holds texts;
//             an object column may hold values of any type)
//   category  pandas category, over any dtype (see `values_kind`)
//   time      dates and timestamps (naive or zoned), Arrow dates, times and
//             timestamps, periods
//   other     durations, intervals, complex numbers, bytes, nested Arrow types
// A sparse column holds what its dense values hold.
enum class ValueKind { integer, real, boolean, text, category, time, other };

inline bool is_number(ValueKind kind) { return kind == ValueKind::integer || kind == ValueKind::real; }

inline const char *value_kind_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::integer: return "integer";
        case ValueKind::real: return "real";
        case ValueKind::boolean: return "boolean";
        case ValueKind::text: return "text";
        case ValueKind::category: return "category";
        case ValueKind::time: return "time";
        case ValueKind::other: break;
    }
    return "other";
}

namespace detail {

// How deep dtypes may wrap dtypes of their own kind before a rule gives up:
// pandas itself never nests sparse dtypes (SparseDtype(SparseDtype(t)) is
// SparseDtype(t)), nor categories of categories, so anything deeper is a
// dtype that wraps itself (a subtype that returns the dtype, or a new sparse
// dtype each time).
constexpr int MAX_DTYPE_DEPTH = 8;

// Raises the TypeError that names `dtype`, which wraps itself: `what` says how.
[[noreturn]] inline void dtype_wraps_itself(py::handle dtype, const char *what) {
    // Such a dtype's repr may itself recurse (through its subtype's name).
    PyObject *text = PyObject_Repr(dtype.ptr());
    if (!text) PyErr_Clear();
    py::object shown = text ? steal(text) : py::str(type_name(dtype));
    PyErr_Format(PyExc_TypeError, "the dtype %.200S wraps itself: %s, %d levels deep", shown.ptr(), what,
                 MAX_DTYPE_DEPTH);
    throw py::error_already_set();
}

}  // namespace detail

inline ValueKind value_kind(py::handle given) {
    py::object dtype = py::reinterpret_borrow<py::object>(given);
    py::object pd = import("pandas");
    // A sparse column holds what its dense values hold.
    for (int depth = 0; !py::isinstance<py::dtype>(dtype) && py::isinstance(dtype, pd.attr("SparseDtype")); ++depth) {
        if (depth == detail::MAX_DTYPE_DEPTH) detail::dtype_wraps_itself(given, "its sparse subtype is sparse again");
        dtype = get(dtype, "subtype"_id);
    }
    if (py::isinstance<py::dtype>(dtype)) {
        switch (py::reinterpret_borrow<py::dtype>(dtype).kind()) {
            case 'i':
            case 'u': return ValueKind::integer;
            case 'f': return ValueKind::real;
            case 'b': return ValueKind::boolean;
            case 'O':
            case 'U': return ValueKind::text;
            case 'M': return ValueKind::time;
            default: return ValueKind::other;
        }
    }
    if (py::isinstance(dtype, pd.attr("CategoricalDtype"))) return ValueKind::category;
    if (py::isinstance(dtype, pd.attr("PeriodDtype"))) return ValueKind::time;
    if (py::isinstance(dtype, pd.attr("ArrowDtype"))) {
        py::object arrow = get(dtype, "pyarrow_dtype"_id);
        py::object types = import("pyarrow.types");
        auto is = [&](const char *test) { return truth(types.attr(test)(arrow)); };
        if (is("is_boolean")) return ValueKind::boolean;
        if (is("is_integer")) return ValueKind::integer;
        if (is("is_floating") || is("is_decimal")) return ValueKind::real;
        if (is("is_string") || is("is_large_string") ||
            (pyext::has(types, "is_string_view"_id) && is("is_string_view")))
            return ValueKind::text;
        if (is("is_timestamp") || is("is_date") || is("is_time")) return ValueKind::time;
        return ValueKind::other;
    }
    py::object types = import("pandas.api.types");
    auto is = [&](const char *test) { return truth(types.attr(test)(dtype)); };
    if (is("is_datetime64_any_dtype")) return ValueKind::time;
    if (is("is_bool_dtype")) return ValueKind::boolean;
    if (is("is_complex_dtype")) return ValueKind::other;
    if (is("is_integer_dtype")) return ValueKind::integer;
    if (is("is_numeric_dtype")) return ValueKind::real;
    if (is("is_string_dtype")) return ValueKind::text;
    return ValueKind::other;
}

// The dtype of a category column's categories (what its values are).
inline py::object categories_dtype(py::handle dtype) { return get(get(dtype, "categories"_id), "dtype"_id); }

// What a column's values are: its kind, or for a category column the kind of
// its categories. A category dtype whose categories are not known (a bare
// CategoricalDtype(), as `astype("category")` takes it; no column has one)
// tells nothing of its values: other.
inline ValueKind values_kind(py::handle dtype) {
    const ValueKind kind = value_kind(dtype);
    if (kind != ValueKind::category) return kind;
    py::object categories = get(dtype, "categories"_id);
    return categories.is_none() ? ValueKind::other : value_kind(get(categories, "dtype"_id));
}

// A missing scalar as pandas may hold one in a column of texts: None, a float
// NaN (NumPy's too) or pandas' NA.
inline bool missing_scalar(py::handle v) {
    if (v.is_none()) return true;
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    return std::strcmp(Py_TYPE(v.ptr())->tp_name, "NAType") == 0;
}

// The values of a column (anything with `dtype` and `tolist()`) as a list;
// when it holds texts, every missing value as None, as documents, groups and
// records hold a missing text, whether pandas gave None, NaN (pandas 3's str,
// Spark's toPandas) or NA.
inline py::list values_list(py::handle series) {
    py::list values = series.attr("tolist")();
    if (values_kind(get(series, "dtype"_id)) != ValueKind::text) return values;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i)
        if (missing_scalar(PyList_GET_ITEM(values.ptr(), i))) values[i] = py::none();
    return values;
}

// A sparse column as the dense column of its values, with the same index and
// name; every other column as it is. A missing fill value that the sparse
// subtype cannot hold (<NA> in Sparse[float64, <NA>], which a sparse Int64
// column becomes; NumPy cannot make such a column dense) gives the nullable
// column of the values, as pandas infers it from them.
inline py::object dense_column(py::handle series) {
    py::object dtype = get(series, "dtype"_id);
    py::object pd = import("pandas");
    if (py::isinstance<py::dtype>(dtype) || !py::isinstance(dtype, pd.attr("SparseDtype")))
        return borrow(series.ptr());
    value_kind(dtype);  // refuses a sparse dtype that wraps itself
    py::object fill = get(dtype, "fill_value"_id);
    if (!(fill.is_none() || fill.is(pd.attr("NA")) || fill.is(pd.attr("NaT"))))
        return get(series, "sparse"_id).attr("to_dense")();
    py::object objects = import("numpy").attr("asarray")(get(series, "array"_id),
                                                          "dtype"_a = py::handle((PyObject *)&PyBaseObject_Type));
    py::list values = objects.attr("tolist")();
    py::object nat = pd.attr("NaT");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        PyObject *v = PyList_GET_ITEM(values.ptr(), i);
        if (missing_scalar(v) || v == nat.ptr()) values[i] = py::none();
    }
    return pd.attr("Series")(pd.attr("array")(values), "index"_a = get(series, "index"_id),
                             "name"_a = get(series, "name"_id));
}

// A column of numbers not held in a NumPy array (nullable, Arrow or sparse
// numbers and decimals, a category of numbers) as a NumPy-backed Series with the same
// index and name: as its own integers when none is missing, else as float64
// with NaN for each missing value, so that a missing value lies in no range
// and equals nothing, as a NaN does. Every other column comes back as it is.
inline py::object numpy_numbers(py::handle given) {
    py::object dtype = get(given, "dtype"_id);
    if (py::isinstance<py::dtype>(dtype)) return borrow(given.ptr());
    const ValueKind kind = values_kind(dtype);
    if (!is_number(kind)) return borrow(given.ptr());
    py::object series = dense_column(given);
    py::object np = import("numpy");
    py::object values;
    if (kind == ValueKind::integer && !truth(get(series, "hasnans"_id))) {
        values = series.attr("to_numpy")();
        if (!py::isinstance<py::array>(values) || !std::strchr("iu", py::array(values).dtype().kind())) values = {};
    }
    if (!values) values = series.attr("to_numpy")("dtype"_a = np.attr("float64"), "na_value"_a = np.attr("nan"));
    return import("pandas").attr("Series")(values, "index"_a = get(series, "index"_id),
                                           "name"_a = get(series, "name"_id), "copy"_a = false);
}

// A two-dimensional NumPy array as a kernel view of its buffer, strides as
// NumPy keeps them; a view of kind `none` for any other shape or dtype. The
// caller holds `a` while a kernel reads the view.
inline kernels::MatrixView matrix_view(const py::array &a) {
    if (a.ndim() != 2) return {};
    const kernels::Kind kind = detail::kind_of(a.dtype());
    if (kind == kernels::Kind::none) return {};
    return {kind, static_cast<const char *>(a.data()), a.shape(0), a.shape(1), a.strides(0), a.strides(1)};
}

// 1: a real number a double holds exactly (Python float, NumPy float16,
// float32, float64); 2: an integer (Python int or bool, NumPy integer);
// 0: anything else, left to pandas.
inline int limit_kind(PyObject *o) {
    if (PyFloat_Check(o)) return 1;
    if (PyLong_Check(o)) return 2;
    const char *name = Py_TYPE(o)->tp_name;
    if (std::strncmp(name, "numpy.", 6) != 0) return 0;
    name += 6;
    if (std::strcmp(name, "float16") == 0 || std::strcmp(name, "float32") == 0) return 1;
    if (std::strcmp(name, "bool_") == 0 || std::strcmp(name, "bool") == 0) return 0;
    return PyIndex_Check(o) ? 2 : 0;
}

// `o` as a limit of exact comparison; false for anything else and for an
// integer beyond int64.
inline bool as_limit(py::handle o, kernels::Limit &out) {
    PyObject *p = o.ptr();
    switch (limit_kind(p)) {
        case 1: {
            const double d = PyFloat_AsDouble(p);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            out = kernels::Limit::real(d);
            return true;
        }
        case 2: {
            py::object as_int = steal(PyNumber_Index(p));
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow) return false;
            out = kernels::Limit::integer(v);
            return true;
        }
        default: return false;
    }
}

// `o` as an end of an interval of `col` (see kernels::IntervalSet): a real
// limit, or on an integer column an integer limit, clamped to +-2**54 beyond
// +-2**53, which no value of a column that passes exact_in_double reaches.
// False for a limit of another type.
inline bool interval_limit(const kernels::ColumnView &col, py::handle limit, double &out) {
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
    const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    constexpr long long exact = 1LL << 53;
    constexpr double beyond = 18014398509481984.0;  // 2**54
    if (overflow > 0 || (!overflow && v > exact)) out = beyond;
    else if (overflow < 0 || v < -exact) out = -beyond;
    else out = static_cast<double>(v);
    return true;
}

// A new NumPy bool array of the mask's rows.
inline py::array_t<bool> bool_array(const kernels::RowMask &rows) {
    py::array_t<bool> out(static_cast<ssize_t>(rows.bits.size()));
    if (!rows.bits.empty()) std::memcpy(out.mutable_data(), rows.bits.data(), rows.bits.size());
    return out;
}

// ---------------------------------------------------------------- distinct values

// Equality by type and value: two values are one when they have the same type
// and compare equal (1, 1.0 and True are three values), except that 0.0 and
// -0.0 are two values, so that a test asked once per value sees the value
// each of its rows holds; all floating NaNs of one type are one value.
//
// codes[i] indexes row i's value in uniques; uniques in first-seen order,
// boxed as `series.astype(object)` boxes them (Python float/int/bool for
// NumPy numbers, the object itself otherwise). Numeric and boolean buffers
// are read with the GIL released (kernels::distinct_by_signed_bits); every
// other column through `astype(object)`, where two values are the same only
// when they have the same type and compare equal and, for floats, zeros have
// the same sign; an unhashable value is a value of its own.
struct Distinct {
    std::vector<int32_t> codes;
    std::vector<py::object> uniques;
};

namespace detail {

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

inline void objects_by_type_and_value(const py::array &arr, Distinct &out) {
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
                    if (eq && PyFloat_Check(v) && PyFloat_AS_DOUBLE(v) == 0.0 &&
                        std::signbit(PyFloat_AS_DOUBLE(u)) != std::signbit(PyFloat_AS_DOUBLE(v)))
                        eq = 0;  // 0.0 and -0.0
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

}  // namespace detail

// A native buffer holds one type, so its values are told apart by signed
// bits (kernels::distinct_by_signed_bits), which there is the same rule.
inline Distinct distinct_by_type_and_value(py::handle series) {
    Distinct out;
    ColumnBuffer col = column_buffer(series);
    if (col.view) {
        kernels::visit(col.view, [&](auto tag) {
            using T = decltype(tag);
            kernels::DistinctBits f = released([&] { return kernels::distinct_by_signed_bits<T>(col.view); });
            out.codes = std::move(f.codes);
            out.uniques.reserve(f.keys.size());
            for (uint64_t key : f.keys) out.uniques.push_back(detail::box<T>(key));
        });
        return out;
    }
    py::object values = series.attr("astype")(py::module_::import("builtins").attr("object")).attr("to_numpy")();
    py::array arr = py::module_::import("numpy").attr("asarray")(values, "dtype"_a = py::dtype("O"));
    if (arr.ndim() != 1) {
        PyErr_Format(PyExc_ValueError, "expected a column of values, got %d-dimensional values", arr.ndim());
        throw py::error_already_set();
    }
    detail::objects_by_type_and_value(arr, out);
    return out;
}

// One answer per distinct value spread over the rows: a NumPy bool array.
inline py::array_t<bool> spread(const std::vector<int32_t> &codes, const std::vector<uint8_t> &answers,
                                size_t *true_rows = nullptr) {
    py::array_t<bool> mask(static_cast<ssize_t>(codes.size()));
    bool *out = mask.mutable_data();
    const size_t count = released([&] { return kernels::spread(codes, answers, out); });
    if (true_rows) *true_rows = count;
    return mask;
}

// predicate(value) once per distinct value of `series`; its truth per row.
template <class F>
py::array_t<bool> distinct_mask(py::handle series, F &&predicate, size_t *true_rows = nullptr) {
    Distinct d = distinct_by_type_and_value(series);
    std::vector<uint8_t> answers(d.uniques.size());
    for (size_t k = 0; k < d.uniques.size(); ++k) answers[k] = truth(predicate(d.uniques[k])) ? 1 : 0;
    return spread(d.codes, answers, true_rows);
}

}  // namespace pyext
