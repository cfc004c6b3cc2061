// Numeric distribution constraint (service side).
//
// Learns the distribution that best fits a numeric column's training values
// once their outliers are gone, and marks the payload rows whose value falls
// outside it ("KVXDD9002E").
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <rules/constraints.hpp>

namespace py = pybind11;
using pyext::P;

namespace {

pyext::Globals G;
PyObject *NumericDistributionConstraint_t;
// The per-value outlier test that the bound whole-column one answers for
// (nullptr when the statistics module has no whole-column test).
PyObject *whole_column_answers_for;

// Keeps `distribution` (a description, or None: nothing learned) as what was learned on `column`.
void learn_described(py::object self, py::object column, py::object distribution) {
    py::list columns;
    columns.append(pyext::get(column, "name"_id));
    pyext::set(self, "columns"_id, columns);
    pyext::set(self, "distribution"_id, distribution);
    if (!distribution.is_none()) {
        pyext::get(self, "content"_id)["distribution"_id] = distribution;
        pyext::set(self, "constraint_learned"_id, py::bool_(true));
    }
}

// Fits a distribution to the column's training values once their outliers are gone.
void learn_constraints(py::object self, py::object column, py::object training_data) {
    py::object name = pyext::get(column, "name"_id);
    py::list columns;
    columns.append(name);
    pyext::set(self, "columns"_id, columns);
    py::object column_data = training_data[name].attr("dropna")();
    if (py::len(column_data) == 0) return;
    column_data = G("remove_outliers"_id)(column_data, pyext::get(column, "percentiles"_id));
    learn_described(self, column, G("get_best_distribution"_id)(column_data));
}

py::object check_violations(py::object self, py::object payload, py::object result_df) {
    return rules::check_single_column_distribution(self, payload, result_df,
                                                   rules::outlier_test(G, whole_column_answers_for),
                                                   "distribution"_id, "KVXDD9002E");
}

}  // namespace

PYBIND11_MODULE(tollan, m) {
    G.init(m);
    pyext::import_as(m, "pandas", "pd");
    pyext::from_import(m, "service.core.constraints.sebrin", "DataConstraint");
    pyext::from_import(m, "service.core.constraints.column", "DataColumn");
    pyext::from_import(m, "service.core.constraints.constants", {"ConstraintKind", "ConstraintName"});
    pyext::from_import(m, "service.core.constraints.util",
                       {"get_best_distribution", "is_distribution_outlier", "remove_outliers"});
    // the same outlier test over a whole column, when the statistics module has it
    whole_column_answers_for = rules::bind_whole_column_test(m, "service.core.constraints.util");

    pyext::ClassDef(m, "NumericDistributionConstraint", py::make_tuple(G("DataConstraint"_id)),
                    "Distribution of a numeric column's training values; payload values outside it violate.")
        .def("__init__", {},
             [](py::object self) {
                 pyext::super(NumericDistributionConstraint_t, self)
                     .attr("__init__")(G("ConstraintName"_id).attr("TOLLAN"),
                                       G("ConstraintKind"_id).attr("SINGLE_COLUMN"));
                 pyext::set(self, "distribution"_id, py::dict());
             })
        .def("learn_constraints", {P("column"), P("training_data")}, learn_constraints,
             "Fit the distribution of `training_data[column.name]` without its missing values and outliers.")
        .def("learn_described", {P("column"), P("distribution")}, learn_described,
             "Keep `distribution` (the description of the column's values without their outliers, or\n"
             "None: nothing learned) as what was learned on `column`.")
        .def("_check_violations", {P("payload"), P("result_df")}, check_violations)
        .def("to_json", {}, [](py::object self) { return rules::constraint_document(self); })
        .def("from_json", {P("json_obj")},
             [](py::object self, py::object json_obj) {
                 pyext::super(NumericDistributionConstraint_t, self).attr("from_json")(json_obj);
                 pyext::set(self, "distribution"_id, rules::content_entry(self, "distribution"_id));
             })
        .finish(&NumericDistributionConstraint_t);
}
