// Pieces shared by the constraint classes of both sides: the document
// envelope and the marking of violating rows in a result frame.
#pragma once

#include <pyext/bridge.hpp>
#include <pyext/core.hpp>

namespace rules {

namespace py = pybind11;
using pyext::get;

// {"name", "id", "kind", "columns", "content"}, with name and kind written as
// the values of their enumeration members.
inline py::dict constraint_document(py::handle self, py::handle columns) {
    py::dict doc;
    doc[ID("name")] = get(get(self, ID("name")), ID("value"));
    doc[ID("id")] = get(self, ID("id"));
    doc[ID("kind")] = get(get(self, ID("kind")), ID("value"));
    doc[ID("columns")] = columns;
    doc[ID("content")] = get(self, ID("content"));
    return doc;
}
inline py::dict constraint_document(py::handle self) { return constraint_document(self, get(self, ID("columns"))); }

// The document of a two-column constraint, whose columns are its
// [source_column, target_column].
inline py::dict pair_constraint_document(py::handle self) {
    py::list columns;
    columns.append(get(self, ID("source_column")));
    columns.append(get(self, ID("target_column")));
    return constraint_document(self, columns);
}

// content.get(key), or None when the constraint has no content.
inline py::object content_entry(py::handle self, py::handle key) {
    py::object content = get(self, ID("content"));
    if (content.is_none()) return py::none();
    return content.attr("get")(key);
}

// Writes 1 into result_df[<constraint id>] on the rows whose "scoring_id" is
// that of a violating payload row (`violating` masks `scoring_ids` by position).
inline void mark_scoring_rows(py::handle self, py::handle scoring_ids, py::handle result_df, py::handle violating) {
    py::object ids = scoring_ids.attr("to_numpy")()[violating];
    py::object rows = result_df[ID("scoring_id")].attr("isin")(ids);
    pyext::set_item(get(result_df, ID("loc")), py::make_tuple(rows, get(self, ID("id"))), py::int_(1), result_df);
}

// The check of a single-column service constraint: the payload rows of its
// column whose value `outlier(value, content[content_key])` finds an outlier
// are marked, and the violation record with `code` is returned ({} when none
// violates or the constraint learned nothing). The outlier test runs once per
// distinct value.
inline py::object check_single_column(py::handle self, py::handle payload, py::handle result_df, py::handle outlier,
                                      py::handle content_key, const char *code) {
    py::object columns = get(self, ID("columns"));
    if (py::len(columns) == 0) return py::dict();  // nothing learned, nothing to check
    py::object values = payload[columns[py::int_(0)]];
    py::object expected = content_entry(self, content_key);
    size_t violations = 0;
    py::object violating = pyext::distinct_mask(values, [&](py::handle v) { return outlier(v, expected); }, &violations);
    if (violations == 0) return py::dict();
    mark_scoring_rows(self, payload[ID("scoring_id")], result_df, violating);
    return get(self, ID("get_violation_info"))(py::str(code), columns);
}

// The answer of a whole-column outlier test as a NumPy bool array of `rows`
// entries (each entry's truth); anything of another shape is an error.
inline py::array_t<bool> row_mask(py::handle answer, size_t rows) {
    py::array values = py::array::ensure(answer);
    if (!values || values.ndim() != 1 || static_cast<size_t>(values.shape(0)) != rows)
        throw py::value_error("The outlier test returned " +
                              (values ? std::to_string(values.ndim() == 1 ? values.shape(0) : values.size())
                                      : std::string("no")) +
                              " answers for " + std::to_string(rows) + " values.");
    return py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(values);
}

// check_single_column with an outlier test that takes the whole column:
// `outliers(values, content[content_key])` answers for every row at once.
inline py::object check_single_column_vectorised(py::handle self, py::handle payload, py::handle result_df,
                                                 py::handle outliers, py::handle content_key, const char *code) {
    py::object columns = get(self, ID("columns"));
    if (py::len(columns) == 0) return py::dict();  // nothing learned, nothing to check
    py::object values = payload[columns[py::int_(0)]];
    const size_t rows = py::len(values);
    py::array_t<bool> violating = row_mask(outliers(values, content_entry(self, content_key)), rows);
    const bool *marks = violating.data();
    size_t violations = 0;
    for (size_t i = 0; i < rows; ++i) violations += marks[i];
    if (violations == 0) return py::dict();
    mark_scoring_rows(self, payload[ID("scoring_id")], result_df, violating);
    return get(self, ID("get_violation_info"))(py::str(code), columns);
}

}  // namespace rules
