// The unified constraint learner's shared declarations: module state, the
// helpers every part uses, and the parts' init functions (module.cpp calls
// them in turn on the one class).
#pragma once

#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <kernels/count_block.hpp>

#include <cstdint>

namespace brennix {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------- module state

extern pyext::Logger logger;
extern pyext::Globals G;

// Rows per chunk of the partition step; the compact pass keeps its orders.
constexpr Py_ssize_t CHUNK_ROWS = kernels::CHUNK_ROWS;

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

// Whether bucket index `v` names one of `nb` bound pairs (int(v) in [0, nb)).
inline bool has_bounds(double v, Py_ssize_t nb) { return v > -1.0 && v < static_cast<double>(nb); }

// ---------------------------------------------------------------- the parts

void init_records(pyext::ClassDef &cls);     // records.cpp: the partition step
void init_reductions(pyext::ClassDef &cls);  // reductions.cpp: records and counts into constraints
void init_arrow(pyext::ClassDef &cls);       // arrow.cpp: the compact pass over Arrow batches

}  // namespace brennix
