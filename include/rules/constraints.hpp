// Pieces shared by the constraint classes of both sides: the document
// envelope and the marking of violating rows in a result frame.
#pragma once

#include <pyext/bridge.hpp>
#include <pyext/core.hpp>
#include <pyext/errors.hpp>
#include <pyext/globals.hpp>
#include <pyext/unpack.hpp>
#include <rules/thresholds.hpp>

#include <string>

namespace rules {

namespace py = pybind11;
using pyext::get;

// {"name", "id", "kind", "columns", "content"}, with name and kind written as
// the values of their enumeration members.
inline py::dict constraint_document(py::handle self, py::handle columns) {
    py::dict doc;
    doc["name"_id] = get(get(self, "name"_id), "value"_id);
    doc["id"_id] = get(self, "id"_id);
    doc["kind"_id] = get(get(self, "kind"_id), "value"_id);
    doc["columns"_id] = columns;
    doc["content"_id] = get(self, "content"_id);
    return doc;
}
inline py::dict constraint_document(py::handle self) { return constraint_document(self, get(self, "columns"_id)); }

// The document of a two-column constraint, whose columns are its
// [source_column, target_column].
inline py::dict pair_constraint_document(py::handle self) {
    py::list columns;
    columns.append(get(self, "source_column"_id));
    columns.append(get(self, "target_column"_id));
    return constraint_document(self, columns);
}

// The categories of a categorical-numeric pair's source that the batch
// constraint learns: those of the source DataColumn's value counts holding at
// least MIN_CATEGORY_SHARE of its `count`, in the order of the value counts.
inline py::list frequent_categories(py::handle source) {
    py::object floor = pyext::mul(py::float_(MIN_CATEGORY_SHARE), get(source, "count"_id));
    py::list categories;
    for (py::handle item : get(source, "value_counts"_id).attr("items")()) {
        auto [category, count] = pyext::unpack2(item);
        if (pyext::compare(count, floor, Py_GE)) categories.append(category);
    }
    return categories;
}

// What one learning call keeps per column of its training frame, so that the
// pairs sharing a column compute its groups once: the dict of the column's
// `_frame_memo`, a (frame, dict) tuple the learner sets for the length of its
// call, when it was made for this very frame (by identity); null otherwise,
// and the caller then computes without keeping anything.
inline py::object frame_memo(py::handle column, py::handle frame) {
    PyObject *memo = PyObject_GetAttr(column.ptr(), "_frame_memo"_id.ptr());
    if (!memo) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object held = pyext::steal(memo);
    if (!PyTuple_CheckExact(memo) || PyTuple_GET_SIZE(memo) != 2 || PyTuple_GET_ITEM(memo, 0) != frame.ptr() ||
        !PyDict_CheckExact(PyTuple_GET_ITEM(memo, 1)))
        return py::object();
    return pyext::borrow(PyTuple_GET_ITEM(memo, 1));
}

// memo[key], or null when absent (or when there is no memo).
inline py::object memo_entry(py::handle memo, py::handle key) {
    if (!memo) return py::object();
    PyObject *hit = PyDict_GetItemWithError(memo.ptr(), key.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    return hit ? pyext::borrow(hit) : py::object();
}

// content.get(key), or None when the constraint has no content.
inline py::object content_entry(py::handle self, py::handle key) {
    py::object content = get(self, "content"_id);
    if (content.is_none()) return py::none();
    return content.attr("get")(key);
}

// Writes 1 into result_df[<constraint id>] on the rows whose "scoring_id" is
// that of a violating payload row (`violating` masks `scoring_ids` by position).
inline void mark_scoring_rows(py::handle self, py::handle scoring_ids, py::handle result_df, py::handle violating) {
    py::object ids = scoring_ids.attr("to_numpy")()[violating];
    py::object rows = result_df["scoring_id"_id].attr("isin")(ids);
    pyext::set_item(get(result_df, "loc"_id), py::make_tuple(rows, get(self, "id"_id)), py::int_(1), result_df);
}

// The check of a single-column service constraint: the payload rows of its
// column whose value `outlier(value, content[content_key])` finds an outlier
// are marked, and the violation record with `code` is returned ({} when none
// violates or the constraint learned nothing). The outlier test runs once per
// distinct value.
inline py::object check_single_column(py::handle self, py::handle payload, py::handle result_df, py::handle outlier,
                                      py::handle content_key, const char *code) {
    py::object columns = get(self, "columns"_id);
    if (py::len(columns) == 0) return py::dict();  // nothing learned, nothing to check
    py::object values = payload[columns[py::int_(0)]];
    py::object expected = content_entry(self, content_key);
    size_t violations = 0;
    py::object violating = pyext::distinct_mask(values, [&](py::handle v) { return outlier(v, expected); }, &violations);
    if (violations == 0) return py::dict();
    mark_scoring_rows(self, payload["scoring_id"_id], result_df, violating);
    return get(self, "get_violation_info"_id)(py::str(code), columns);
}

// The answer of a whole-column outlier test as a NumPy bool array of `rows`
// entries (each entry's truth); anything of another shape is a ValueError,
// and so is an array of texts or bytes, which NumPy 2 would cast to all true;
// an answer NumPy cannot read, or cannot cast to bool, fails with NumPy's (or
// the entry's own) error.
inline py::array_t<bool> row_mask(py::handle answer, size_t rows) {
    py::array values{py::reinterpret_borrow<py::object>(answer)};
    if (values.ndim() != 1 || static_cast<size_t>(values.shape(0)) != rows)
        pyext::raise(PyExc_ValueError, "The outlier test returned " +
                                           std::to_string(values.ndim() == 1 ? values.shape(0) : values.size()) +
                                           " answers for " + std::to_string(rows) + " values.");
    const char kind = values.dtype().kind();
    if (kind == 'U' || kind == 'S' || kind == 'T')
        pyext::raise(PyExc_ValueError, "The outlier test returned texts, not truth values, for " +
                                           std::to_string(rows) + " values.");
    return py::array_t<bool, py::array::c_style | py::array::forcecast>(values);
}

// ---------------------------------------------------------------- distribution outlier tests

// The statistics module offers `is_distribution_outlier(value, description)`
// and may offer `distribution_outliers(values, description)`, the same test
// over a whole column at once. A module binds the second only when the
// statistics module has it: `bind_whole_column_test` does so and returns the
// per-value function it answers for (kept for the process), or nullptr.
inline PyObject *bind_whole_column_test(py::module_ &m, const char *module) {
    py::object stats = pyext::import(module);
    if (!pyext::has(stats, "distribution_outliers"_id)) return nullptr;
    m.attr("distribution_outliers") = pyext::get(stats, "distribution_outliers"_id);
    return pyext::get(stats, "is_distribution_outlier"_id).release().ptr();
}

// The outlier test a check uses, read from the module at each check: the
// whole-column test while the module's `is_distribution_outlier` is still
// the one it answers for (`answers_for`, from bind_whole_column_test);
// otherwise, say when a caller has rebound `is_distribution_outlier`, that
// per-value test.
struct OutlierTest {
    py::object test;
    bool whole_column;
};

inline OutlierTest outlier_test(const pyext::Globals &G, PyObject *answers_for) {
    py::object per_value = G("is_distribution_outlier"_id);
    if (answers_for && per_value.ptr() == answers_for) return {G("distribution_outliers"_id), true};
    return {per_value, false};
}

// The test's answer for each of the `rows` values of `values` (a pandas
// Series) as a NumPy bool array: one call for the whole column, or one call
// per distinct value.
inline py::array_t<bool> outlier_rows(const OutlierTest &outlier, py::handle values, py::handle description,
                                      size_t rows) {
    if (outlier.whole_column) return row_mask(outlier.test(values, description), rows);
    py::array_t<bool> mask = pyext::distinct_mask(values, [&](py::handle v) { return outlier.test(v, description); });
    if (static_cast<size_t>(mask.shape(0)) != rows)
        pyext::raise(PyExc_ValueError, "The column has " + std::to_string(mask.shape(0)) + " values for " +
                                           std::to_string(rows) + " rows.");
    return mask;
}

// check_single_column with a distribution outlier test: the whole-column
// form answers for every row at once.
inline py::object check_single_column_distribution(py::handle self, py::handle payload, py::handle result_df,
                                                   const OutlierTest &outlier, py::handle content_key,
                                                   const char *code) {
    py::object columns = get(self, "columns"_id);
    if (py::len(columns) == 0) return py::dict();  // nothing learned, nothing to check
    py::object values = payload[columns[py::int_(0)]];
    const size_t rows = py::len(values);
    py::array_t<bool> violating = outlier_rows(outlier, values, content_entry(self, content_key), rows);
    const bool *marks = violating.data();
    size_t violations = 0;
    for (size_t i = 0; i < rows; ++i) violations += marks[i];
    if (violations == 0) return py::dict();
    mark_scoring_rows(self, payload["scoring_id"_id], result_df, violating);
    return get(self, "get_violation_info"_id)(py::str(code), columns);
}

}  // namespace rules
