// Batch constraint learner: the front door of batch drift-constraint learning.
//
// A Spark batch job builds a DataConstraintLearner on its training DataFrame
// and calls one of two drivers:
//   learn_constraints     one Spark job per constraint (SingleColCtrLearner,
//                         then TwoColCtrLearner);
//   learn_constraints_v2  one pass over the partitions with the unified
//                         learner as the per-partition function
//                         (ConstraintLearner).
// Both compute the summary table of the numerical columns, type and profile
// every feature column (ColStatsComputer), add a bucket-index column
// "<name>_buckets" per usable continuous column and fill a new
// DataConstraintSet, which they return.
//
// Spark is imported inside the operations that use it, never at load.
//
// The parts: statistics.cpp (the summary table and the folded Spark
// statistics jobs), typing.cpp (column typing and statistics:
// ColStatsComputer), learners.cpp (SingleColCtrLearner, TwoColCtrLearner and
// the pair rules), single_pass.cpp (ConstraintLearner and the Spark half of
// the compact pass), bucketizer.cpp (the bucket columns, made on the JVM
// side), drivers.cpp (learn_constraints and learn_constraints_v2).
#include "learner.hpp"

namespace py = pybind11;
using pyext::P;

namespace learner {

pyext::Logger logger;
pyext::Globals G;

PyObject *ColStatsComputer_t, *SingleColCtrLearner_t, *TwoColCtrLearner_t, *ConstraintLearner_t;

PyObject *DEFAULT_OVERRIDES_LEARN, *DEFAULT_OVERRIDES_LEARN_V2, *DEFAULT_OVERRIDES_SINGLE, *DEFAULT_OVERRIDES_TWO,
    *DEFAULT_OVERRIDES_ONE_PASS;

namespace {

py::list sorted_copy(py::handle list) {
    py::list copy = pyext::steal(PySequence_List(list.ptr()));
    if (PyList_Sort(copy.ptr()) < 0) throw py::error_already_set();
    return copy;
}

// ---------------------------------------------------------------- DataConstraintLearner

void learner_init(py::object self, py::object training_data, py::object feature_columns,
                  py::object categorical_columns, py::object callback) {
    pyext::check_list(feature_columns, "feature_columns");
    pyext::check_list(categorical_columns, "categorical_columns");
    pyext::set(self, "training_data"_id, training_data);
    py::list features = sorted_copy(feature_columns);
    pyext::set(self, "feature_columns"_id, features);
    py::list categoricals = sorted_copy(categorical_columns);
    pyext::set(self, "categorical_columns"_id, categoricals);
    pyext::set(self, "callback"_id, callback);
    py::list numerical;
    for (py::handle name : features)
        if (!contains(categoricals, name)) numerical.append(name);
    if (PyList_Sort(numerical.ptr()) < 0) throw py::error_already_set();
    pyext::set(self, "numerical_columns"_id, numerical);
    logger.info("******** Numerical Columns [{}]: {} ********", py::len(numerical), numerical);
}

PyObject *new_default_list() { return pyext::steal(PyList_New(0)).release().ptr(); }

}  // namespace
}  // namespace learner

PYBIND11_MODULE(learner, m) {
    using namespace learner;
    G.init(m);
    for (const char *name : {"datetime", "json", "logging", "time"}) pyext::import_as(m, name);
    pyext::from_import(m, "itertools", "product");
    pyext::from_import(m, "typing", "Union");
    pyext::import_as(m, "numpy", "np");
    pyext::import_as(m, "pandas", "pd");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.lumbra", "CatCatDistributionConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.ulvane", "CategoricalDistributionConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.nesbrin", "CategoricalNumericRangeConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.column", "DataColumn");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.entity", "DataConstraintSet");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.orrento", "NumericRangeConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.brennix", "UnifiedConstraintLearner");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constants", {"ColumnType", "ConstraintKind"});
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constraint_utils",
                       {"check_user_override", "get_max_bins_for_column", "get_tail_thresholds"});

    logger.init(m);

    DEFAULT_OVERRIDES_LEARN = new_default_list();
    DEFAULT_OVERRIDES_LEARN_V2 = new_default_list();
    DEFAULT_OVERRIDES_SINGLE = new_default_list();
    DEFAULT_OVERRIDES_TWO = new_default_list();
    DEFAULT_OVERRIDES_ONE_PASS = new_default_list();

    PyObject *DataConstraintLearner_t;
    pyext::ClassDef cls(m, "DataConstraintLearner");
    cls.def("__init__", {P("training_data"), feature_columns_param(), categorical_columns_param(), P("callback")},
            learner_init);
    init_statistics(cls);  // statistics.cpp: __compute_summary_df
    init_drivers(cls);     // drivers.cpp: learn_constraints, learn_constraints_v2
    cls.finish(&DataConstraintLearner_t);
    py::tuple base = py::make_tuple(py::handle(DataConstraintLearner_t));

    init_typing(m, base);       // typing.cpp: ColStatsComputer
    init_learners(m, base);     // learners.cpp: SingleColCtrLearner, TwoColCtrLearner
    init_single_pass(m, base);  // single_pass.cpp: ConstraintLearner
}
