// Categorical distribution constraint (service side).
//
// Keeps a categorical column's training count per category and marks the
// payload rows whose value is unexpected ("KVXDD9006E").
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <rules/constraints.hpp>

namespace py = pybind11;
using pyext::P;

namespace {

pyext::Globals G;
// Filled by finish() at the end of module initialisation. The __init__ and from_json lambdas read
// it when they call the base class, so they work only once the class has been created.
PyObject *CategoricalDistributionConstraint_t;

// Keeps the column's training count per category, in category order.
void learn_constraints(py::object self, py::object column, py::object training_data) {
    py::list columns;
    columns.append(pyext::get(column, "name"_id));
    pyext::set(self, "columns"_id, columns);
    // Sorting by category makes the stored order independent of how frequent the categories are:
    // counts of b 3 and a 5 are kept as {a: 5, b: 3}.
    py::object counts = pyext::get(column, "value_counts"_id).attr("sort_index")().attr("to_dict")();
    // The same key is passed to check_single_column in check_violations, so the two must be
    // renamed together, and documents already saved under the old key would no longer match.
    pyext::get(self, "content"_id)["frequency_distribution"_id] = counts;
    pyext::set(self, "constraint_learned"_id, py::bool_(true));
}

// The kind supplies the outlier test, the content key and the message code; the shared rule does
// the rest. The base class has already dropped rows with a missing value when it calls this.
py::object check_violations(py::object self, py::object payload, py::object result_df) {
    return rules::check_single_column(self, payload, result_df, G("is_categorical_outlier"_id),
                                      "frequency_distribution"_id, "KVXDD9006E");
}

}  // namespace

PYBIND11_MODULE(ulvane, m) {
    G.init(m);
    pyext::import_as(m, "pandas", "pd");
    pyext::from_import(m, "service.core.constraints.sebrin", "DataConstraint");
    pyext::from_import(m, "service.core.constraints.column", "DataColumn");
    pyext::from_import(m, "service.core.constraints.constants", {"ConstraintKind", "ConstraintName"});
    pyext::from_import(m, "service.core.constraints.util", "is_categorical_outlier");

    pyext::ClassDef(m, "CategoricalDistributionConstraint", py::make_tuple(G("DataConstraint"_id)),
                    "Training counts per category of a categorical column; unexpected payload values violate.")
        .def("__init__", {},
             [](py::object self) {
                 // The base initialiser creates the content dictionary that learn_constraints
                 // later writes into.
                 pyext::super(CategoricalDistributionConstraint_t, self)
                     .attr("__init__")(G("ConstraintName"_id).attr("ULVANE"),
                                       G("ConstraintKind"_id).attr("SINGLE_COLUMN"));
             })
        .def("learn_constraints", {P("column"), P("training_data")}, learn_constraints,
             "Keep `column.value_counts` sorted by category; `training_data` is not read.")
        .def("_check_violations", {P("payload"), P("result_df")}, check_violations)
        .def("to_json", {}, [](py::object self) { return rules::constraint_document(self); })
        .def("from_json", {P("json_obj")},
             [](py::object self, py::object json_obj) {
                 // The counts live in content, which the base method restores, so no further
                 // attribute has to be filled here.
                 pyext::super(CategoricalDistributionConstraint_t, self).attr("from_json")(json_obj);
             })
        .finish(&CategoricalDistributionConstraint_t);
}
