// Unified constraint learner: single-pass batch learning.
//
// UnifiedConstraintLearner is handed to Spark's mapPartitions as the
// per-partition function. Each call cuts the partition's rows into chunks of
// at most 10,000 rows and reduces every chunk to partial statistics records:
//
//   {"orrento": JSON text of bucket counts}                  per bucket column
//   {"nesbrin": {"source_column", "ranges", "target_column", "is_integer"}}
//                                                            per categorical x continuous pair
//   {"lumbra": {"source_column", "target_column", "src_unique_counts",
//               "trgt_unique_counts", "actual_joint_counts", "row_count"}}
//                                                            per categorical pair
//
// On the driver, get_ulvane, get_orrentos, get_nesbrins and get_lumbras turn
// the collected records (and the columns' value counts) into constraints.
// The batch learner's compact pass does the same from Spark's Arrow batches,
// with one block of counts per partition.
//
// The parts: records.cpp (the partition step), arrow.cpp (the compact pass),
// reductions.cpp (records and counts into constraints).
#include "brennix.hpp"

namespace py = pybind11;
using pyext::P;

namespace brennix {

pyext::Logger logger;
pyext::Globals G;
pyext::ModuleState<State> S;

namespace {

PyObject *UnifiedConstraintLearner_t;

// The constructor and the learner the compact pass's tasks receive side by
// side: an attribute the plan reads is set by one and copied by the other.
void init(py::object self, py::object columns, py::object bucket_columns, py::object buckets,
          py::object categorical_columns, py::object categorical_categories, py::object numerical_range_columns,
          py::object catcat_distribution_columns) {
    pyext::set(self, "columns"_id, columns);
    pyext::set(self, "bucket_columns"_id, bucket_columns);
    pyext::set(self, "buckets"_id, buckets);
    pyext::set(self, "cat_columns"_id, categorical_columns);
    pyext::set(self, "categorical_categories"_id, categorical_categories);
    pyext::set(self, "num_range_columns"_id, numerical_range_columns);
    pyext::set(self, "catcat_distribution_columns"_id, catcat_distribution_columns);
}

// The learner that the compact pass's tasks receive: the same plan of counts,
// but of each range column only what the plan reads, its name and type (not
// its statistics tables), so that each task unpickles a few hundred bytes.
py::object task_learner(py::object self) {
    py::object DataColumn = pyext::import("tovik_merla_utils.drift.batch.constraints.column").attr("DataColumn");
    py::list range_columns;
    for (py::handle column : pyext::get(self, "num_range_columns"_id))
        range_columns.append(DataColumn(pyext::get(column, "name"_id), pyext::get(column, "dtype"_id)));
    return pyext::borrow(UnifiedConstraintLearner_t)(
        pyext::get(self, "columns"_id), pyext::get(self, "bucket_columns"_id), pyext::get(self, "buckets"_id),
        pyext::get(self, "cat_columns"_id), pyext::get(self, "categorical_categories"_id), range_columns,
        pyext::get(self, "catcat_distribution_columns"_id));
}

}  // namespace
}  // namespace brennix

PYBIND11_MODULE(brennix, m) {
    brennix::G.init(m);
    for (const char *name : {"datetime", "json", "logging"}) pyext::import_as(m, name);
    pyext::import_as(m, "pandas", "pd");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.lumbra", "CatCatDistributionConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.ulvane", "CategoricalDistributionConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.nesbrin", "CategoricalNumericRangeConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.quenta", "Range");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.orrento", "NumericRangeConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constraint_utils",
                       {"get_constraint_id", "get_processed_key"});
    brennix::logger.init(m);
    brennix::S.init(m, "brennix.State");

    pyext::ClassDef cls(m, "UnifiedConstraintLearner");
    cls.def("__init__",
            {P("columns"), P("bucket_columns"), P("buckets"), P("categorical_columns"), P("categorical_categories"),
             P("numerical_range_columns"), P("catcat_distribution_columns")},
            brennix::init);
    cls.def("_task_learner", {}, brennix::task_learner,
            "The learner the compact pass's tasks receive: this one's plan, with each range column\n"
            "reduced to its name and type.");
    brennix::init_records(cls);
    brennix::init_reductions(cls);
    brennix::init_arrow(cls);
    cls.finish(&brennix::UnifiedConstraintLearner_t);
}
