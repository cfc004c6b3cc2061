// The compact pass's block of counts (kernels/count_block.hpp) over the plan (plan.hpp).
//
// The batch learner's form of the single pass. Instead of one set of records
// per 10,000-row chunk, each partition returns one block of counts whose size
// is bounded by the model: per bucket column the rows per bucket, per
// categorical column its distinct values with their rows, per categorical x
// continuous pair the rows per (frequent category, bucket), per categorical
// pair the rows per (source value, target value). Blocks add up, so partitions
// merge in any grouping, and the reductions build from the merged block the
// very constraints that get_orrentos, get_nesbrins and get_lumbras build from
// the chunk records. The orders that the records carry (which chunk a category
// first shows in, which chunk a value was last seen in) travel as keys made of
// the partition index and the chunk's position in it, merged by min and max.
//
// The partition side reads Spark's Arrow batches through the Arrow C data
// interface: no Python object per row.
#pragma once

#include "brennix.hpp"
#include "plan.hpp"

#include <kernels/arrow_c_abi.h>
#include <kernels/count_block.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brennix::compact {

using kernels::KEY_SHIFT;
using kernels::NO_FIRST;
using kernels::NO_LAST;
using VKind = kernels::ValueKind;
using kernels::ValuesByBits;
using ValueCounts = kernels::ValueCounts;
using Counts = kernels::CountBlock;

[[noreturn]] inline void malformed() { pyext::raise(PyExc_ValueError, "malformed compact counts"); }
[[noreturn]] inline void foreign() {
    pyext::raise(PyExc_ValueError,
                 "compact counts of another plan: the block was counted for other columns, bounds or categories");
}

// ---- the values of a block as the interpreter holds them in a chunk frame's records

// The value as the interpreter holds it in a chunk frame's records.
inline py::object value_object(const ValuesByBits &values, int32_t i) {
    switch (values.kind) {
        case VKind::text:
            return pyext::steal(PyUnicode_DecodeUTF8(values.text_at(i).data(), static_cast<Py_ssize_t>(values.text_at(i).size()),
                                                     nullptr));
        case VKind::integer: return pyext::steal(PyLong_FromLongLong(values.int_at(i)));
        case VKind::boolean: return pyext::borrow(values.int_at(i) ? Py_True : Py_False);
        case VKind::real: return pyext::steal(PyFloat_FromDouble(values.real_at(i)));
        default: malformed();
    }
}

// Typed key of a listed value compared by equality with this kind's values
// (1 == 1.0 == True == np.int64(1)), or nothing when no value of the kind
// equals it (or the value is none the plan lets the pass read: compact_value).
inline std::optional<int64_t> numeric_equality_key(const ValuesByBits &values, py::handle v) {
    const py::object plain = compact_value(v);
    if (!plain) return std::nullopt;
    PyObject *o = plain.ptr();
    auto exact_int = [](double d) -> std::optional<int64_t> {
        if (!(d >= -9007199254740992.0 && d <= 9007199254740992.0) || d != std::floor(d)) return std::nullopt;
        return static_cast<int64_t>(d);
    };
    auto as_int = [&]() -> std::optional<int64_t> {
        if (PyLong_Check(o)) {
            int overflow = 0;
            long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow) return std::nullopt;
            return i;
        }
        if (PyFloat_Check(o)) return exact_int(PyFloat_AS_DOUBLE(o));
        return std::nullopt;
    };
    switch (values.kind) {
        case VKind::integer: return as_int();
        case VKind::boolean: {
            auto i = as_int();
            if (i && (*i == 0 || *i == 1)) return i;
            return std::nullopt;
        }
        case VKind::real: {
            double d;
            if (PyFloat_Check(o)) {
                d = PyFloat_AS_DOUBLE(o);
            } else if (auto i = as_int()) {
                d = static_cast<double>(*i);
                if (static_cast<int64_t>(d) != *i) return std::nullopt;
            } else {
                return std::nullopt;
            }
            if (std::isnan(d)) return std::nullopt;
            if (d == 0.0) d = 0.0;
            return static_cast<int64_t>(kernels::value_key(d));
        }
        default: return std::nullopt;
    }
}
// The value of the kind whose key (in the terms of numeric_equality_key) is `key`.
inline py::object object_of_key(const ValuesByBits &values, int64_t key) {
    switch (values.kind) {
        case VKind::integer: return pyext::steal(PyLong_FromLongLong(key));
        case VKind::boolean: return pyext::borrow(key ? Py_True : Py_False);
        case VKind::real: {
            double d;
            std::memcpy(&d, &key, sizeof d);
            return pyext::steal(PyFloat_FromDouble(d));
        }
        default: malformed();
    }
}

// A listed category as the data holds the value equal to it (a text as
// str, 1.0 in an integer column as 1); a category no value of the kind equals
// has no rows, so a block that counts some is malformed.
inline py::object held_value(const ValuesByBits &values, py::handle category) {
    if (values.kind == VKind::text) return pyext::steal(PyUnicode_FromObject(category.ptr()));
    if (auto typed = numeric_equality_key(values, category)) return object_of_key(values, *typed);
    malformed();
}

// ---- the counts of a partition, or of several merged

// A block of counts handed in as bytes, bytearray or any contiguous buffer;
// ValueError when it is not a whole block of the plan's shape, or was
// counted for another plan (its fingerprint differs).
void read_counts(const Plan &plan, py::handle blob, Counts &out);

// The block handed to a reduction, read as read_counts reads it; the same
// bytes object handed again with the same plan is not read again.
std::shared_ptr<const Counts> reduction_counts(const Plan &plan, py::handle blob);

}  // namespace brennix::compact
