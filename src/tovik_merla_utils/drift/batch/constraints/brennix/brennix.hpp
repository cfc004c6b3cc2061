// The unified constraint learner's shared declarations: module state, the
// helpers every part uses, and the parts' init functions (module.cpp calls
// them in turn on the one class).
#pragma once

#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <kernels/count_block.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace brennix {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------- module state

extern pyext::Logger logger;
extern pyext::Globals G;

// What the module keeps between calls: held for the process
// (pyext::ModuleState, shown as the module's attribute `_state`).
struct State {
    // The last block of counts a reduction read, so that one learn's
    // reductions of one merged block parse it once: kept only for an exact
    // bytes object (whose contents cannot change), by identity and held, with
    // the fingerprint of the shape it was read with.
    py::object block_bytes;
    uint64_t block_fingerprint = 0;
    std::shared_ptr<const kernels::CountBlock> block;
};
extern pyext::ModuleState<State> S;

// Rows per chunk of the partition step; the compact pass counts its rows in
// segments of as many, so that its blocks keep the orders of the step's records.
constexpr Py_ssize_t CHUNK_ROWS = 10000;

// ---------------------------------------------------------------- small helpers

using pyext::contains;

// dict lookup returning a borrowed value or null when absent.
inline PyObject *dict_get(py::handle d, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

inline void dict_set(py::handle d, py::handle key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

inline void list_append(py::handle l, py::handle v) {
    if (PyList_Append(l.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// `mapping.get(key)` through the object's own `get`, as records are read.
inline py::object record_get(py::handle record, py::handle key) {
    if (PyDict_CheckExact(record.ptr())) {
        PyObject *v = dict_get(record, key);
        return v ? pyext::borrow(v) : py::none();
    }
    return record.attr("get"_id)(key);
}

// The non-empty entries under `key` of the partition records, in order.
inline py::list record_entries(py::handle result, py::handle key) {
    py::list entries;
    for (py::handle record : result) {
        py::object v = record_get(record, key);
        if (pyext::truth(v)) entries.append(v);
    }
    return entries;
}

// The items of a mapping as a list of (key, value) tuples, in its order.
inline py::list mapping_items(py::handle m) {
    return py::reinterpret_steal<py::list>(pyext::steal(PyMapping_Items(m.ptr())).release());
}

inline bool info_enabled() { return logger.enabled(pyext::Logger::INFO); }

// "<phase>: Start, <time>." / "<phase>: Complete, <time>."
inline void phase_line(const char *fmt) {
    if (info_enabled()) logger.info(fmt, pyext::now_iso());
}

// Sets columns and id of a freshly built constraint.
inline void finish_constraint(py::handle c, py::list columns) {
    pyext::set(c, "columns"_id, columns);
    py::object id = G("get_constraint_id"_id)("constraint_name"_a = pyext::get(c, "name"_id),
                                                  "columns"_a = pyext::get(c, "columns"_id));
    pyext::set(c, "id"_id, id);
}

// A learned two-column constraint of class `cls`: source and target columns,
// then columns and id, then the content "source_column", "target_column" and
// `key` = `value`, then the learned flag.
inline py::object pair_constraint(py::handle cls, py::handle source, py::handle target, py::handle key, py::handle value) {
    logger.info("Processing constraint for columns: {}, {}", source, target);
    py::object c = cls();
    pyext::set(c, "source_column"_id, source);
    pyext::set(c, "target_column"_id, target);
    finish_constraint(c, py::list(py::make_tuple(source, target)));
    py::object content = pyext::get(c, "content"_id);
    pyext::set_item(content, "source_column"_id, source);
    pyext::set_item(content, "target_column"_id, target);
    pyext::set_item(content, key, value);
    pyext::set(c, "constraint_learned"_id, Py_True);
    return c;
}

// {"min": lo, "max": hi, "count": count}, as Range writes its document.
inline py::object range_document(py::handle lo, py::handle hi, int64_t count) {
    py::object doc = pyext::compat::new_dict(3);
    py::object n = pyext::steal(PyLong_FromLongLong(count));
    dict_set(doc, "min"_id, lo);
    dict_set(doc, "max"_id, hi);
    dict_set(doc, "count"_id, n);
    return doc;
}

// The "ranges" key of a category value as the data holds it: the text
// itself, or its text form.
inline py::object category_key(py::handle value) {
    return PyUnicode_Check(value.ptr()) ? pyext::borrow(value.ptr()) : pyext::str(value);
}

// ---------------------------------------------------------------- bound pairs

// A plain number that doubles hold exactly, as a double.
inline bool exact_double(py::handle o, double &d) {
    if (PyFloat_CheckExact(o.ptr())) {
        d = PyFloat_AS_DOUBLE(o.ptr());
        return std::isfinite(d);
    }
    if (PyLong_CheckExact(o.ptr())) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow || i > (int64_t{1} << 52) || i < -(int64_t{1} << 52)) return false;
        d = static_cast<double>(i);
        return true;
    }
    return false;
}

// Whether the Python int `index` names one of `nb` bound pairs.
inline bool names_bound_pair(py::handle index, Py_ssize_t nb) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow && kernels::names_bound_pair(static_cast<double>(i), nb);
}

// The bound pairs of a continuous column as `buckets` holds them, the first
// `size` of them read: per bucket index the "min" and "max" of its range
// document as Range writes them, each made once, when first asked.
class BoundPairs {
public:
    BoundPairs(py::object pairs, Py_ssize_t size) : pairs_(std::move(pairs)), size_(size), bounds_(size) {}

    Py_ssize_t size() const { return size_; }
    // Whether bucket index `v` names one of the pairs.
    bool names(double v) const { return kernels::names_bound_pair(v, size_); }
    const py::object &lo(Py_ssize_t i) { return at(i).first; }
    const py::object &hi(Py_ssize_t i) { return at(i).second; }

    // Every pair's bounds in doubles, or null unless each is a plain number
    // that doubles hold exactly and the lower bounds ascend. Makes every
    // document, in order of index.
    struct Doubles {
        std::vector<double> lo, hi;
    };
    const Doubles *doubles() {
        if (!doubles_made_) {
            doubles_made_ = true;
            plain_ = true;
            for (Py_ssize_t i = 0; i < size_; ++i) {
                double a = 0, b = 0;
                if (!exact_double(lo(i), a) || !exact_double(hi(i), b) || (i && a < doubles_.lo.back())) plain_ = false;
                doubles_.lo.push_back(a);
                doubles_.hi.push_back(b);
            }
        }
        return plain_ ? &doubles_ : nullptr;
    }

private:
    const std::pair<py::object, py::object> &at(Py_ssize_t i) {
        auto &b = bounds_[i];
        if (!b.first) {
            py::object pair = pyext::item(pairs_, py::int_(i));
            py::object doc = G("Range"_id)("bounds"_a = pair, "count"_a = 0).attr("to_json"_id)();
            b.first = pyext::item(doc, "min"_id);
            b.second = pyext::item(doc, "max"_id);
        }
        return b;
    }

    py::object pairs_;
    Py_ssize_t size_;
    std::vector<std::pair<py::object, py::object>> bounds_;
    bool doubles_made_ = false, plain_ = false;
    Doubles doubles_;
};

// ---------------------------------------------------------------- the parts

void init_records(pyext::ClassDef &cls);     // records.cpp: the partition step
void init_reductions(pyext::ClassDef &cls);  // reductions.cpp: records and counts into constraints
void init_arrow(pyext::ClassDef &cls);       // arrow.cpp: the compact pass over Arrow batches

}  // namespace brennix
