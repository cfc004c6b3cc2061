// Pieces shared by the constraint classes of both sides: the document
// envelope and the marking of violating rows in a result frame.
#pragma once

#include "core.hpp"

namespace pyext {

// {"name", "id", "kind", "columns", "content"}, with name and kind written as
// the values of their enumeration members.
inline py::dict constraint_document(py::handle self) {
    py::dict doc;
    doc[ID("name")] = get(get(self, ID("name")), ID("value"));
    doc[ID("id")] = get(self, ID("id"));
    doc[ID("kind")] = get(get(self, ID("kind")), ID("value"));
    doc[ID("columns")] = get(self, ID("columns"));
    doc[ID("content")] = get(self, ID("content"));
    return doc;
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
    result_df.attr("loc")[py::make_tuple(rows, get(self, ID("id")))] = 1;
}

}  // namespace pyext
