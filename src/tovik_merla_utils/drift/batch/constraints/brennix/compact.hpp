// The compact pass's plan and its block of counts (kernels/count_block.hpp).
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

// Typed key of an interpreter value compared by equality with this kind's
// values (1 == 1.0 == True), or nothing when no value of the kind equals it.
inline std::optional<int64_t> numeric_equality_key(const ValuesByBits &values, py::handle v) {
    PyObject *o = v.ptr();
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

// ---- what the pass reads and counts, derived from the learner object alone

struct Plan {
    py::list names;  // the columns the pass reads, in this order
    struct Bucket {
        py::object name;
        int col;
        Py_ssize_t nb;  // bound pairs of its continuous column
        py::object pairs;  // those bound pairs, as `buckets` holds them
    };
    struct Source {
        py::object name;
        int value;  // index into value_cols
        // The listed categories as they were when the plan was made: every
        // size of the counts is taken from this snapshot, never from the
        // learner's own list, which user code may change meanwhile.
        py::tuple categories;
    };
    struct Target {
        py::object name;
        int bucket;  // index into buckets
    };
    struct Pair {
        int source, target;
    };
    struct CatCat {
        py::object source, target;
        int s, g;  // indices into value_cols
    };
    std::vector<Bucket> buckets;
    std::vector<int> value_cols;  // column index of each categorical column read
    std::vector<Source> sources;
    std::vector<Target> targets;
    std::vector<Pair> pairs;  // sources x targets, in the order of the records
    std::vector<CatCat> catcat;
    kernels::CountShape shape;  // the same, without names: what the block counts, and the key of the names
    std::string refusal;        // why build_plan refused the attributes, where it says

    // The index into `buckets` of continuous column `name`'s bucket column
    // ("<name>_buckets"; the last listed where several are equal), -1 when none.
    int bucket_of(py::handle name) const {
        py::str bucket_name = pyext::format("{}_buckets", name);
        int found = -1;
        for (size_t j = 0; j < buckets.size(); ++j)
            if (pyext::compare(buckets[j].name, bucket_name, Py_EQ)) found = static_cast<int>(j);
        return found;
    }
};

// Builds the plan of `self`; false when its attributes do not have the shape
// that the learner gives them (then only the partition step serves), with
// `refusal` set where the attributes are refused outright (a column listed
// twice in cat_columns: the partition step's records keep their own
// behaviour for it).
bool build_plan(py::handle self, Plan &plan);

// ---- the counts of a partition, or of several merged

// The plan of `self`, or ValueError when its attributes do not have the form
// of the compact pass (with the refusal's own text where there is one).
Plan compact_plan(py::handle self);

// A block of counts handed in as bytes, bytearray or any contiguous buffer;
// ValueError when it is not a whole block of the plan's shape, or was
// counted for another plan (its fingerprint differs).
void read_counts(const Plan &plan, py::handle blob, Counts &out);

// The block handed to a reduction, read as read_counts reads it; the same
// bytes object handed again with the same plan is not read again.
std::shared_ptr<const Counts> reduction_counts(const Plan &plan, py::handle blob);

}  // namespace brennix::compact
