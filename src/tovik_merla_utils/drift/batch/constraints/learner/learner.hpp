// The batch constraint learner's shared declarations: module state, the
// helpers several parts use, the parameters the classes declare alike, and
// the parts' functions and init functions (module.cpp calls them in turn).
#pragma once

#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <pyext/unpack.hpp>
#include <rules/spark_types.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace learner {

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;
using pyext::contains;

// ---------------------------------------------------------------- module state

extern pyext::Logger logger;

// The module's imported names, read at each use.
extern pyext::Globals G;

// This module's own classes, bound at init.
extern PyObject *ColStatsComputer_t, *SingleColCtrLearner_t, *TwoColCtrLearner_t, *ConstraintLearner_t;

// Defaults of the `user_overrides` parameters. A call that omits the argument
// is recognised by identity and gets a new empty list of its own, so no two
// calls (and no two constraint sets) ever share one overrides list.
extern PyObject *DEFAULT_OVERRIDES_LEARN, *DEFAULT_OVERRIDES_LEARN_V2, *DEFAULT_OVERRIDES_SINGLE,
    *DEFAULT_OVERRIDES_TWO, *DEFAULT_OVERRIDES_ONE_PASS;

inline py::object overrides_or_new(py::object given, PyObject *default_list) {
    if (given.ptr() == default_list) return py::list();
    return given;
}

// ---------------------------------------------------------------- helpers

// A ColumnType member, and the value of a ConstraintKind member.
inline py::object column_type(const char *member) { return G("ColumnType"_id).attr(member); }
inline py::object kind_value(const char *member) { return G("ConstraintKind"_id).attr(member).attr("value"); }

inline bool is_distribution_type(py::handle dtype) {
    return pyext::compare(dtype, column_type("CATEGORICAL"), Py_EQ) ||
           pyext::compare(dtype, column_type("NUMERIC_DISCRETE"), Py_EQ);
}

// A column takes part in learning unless it is sparse or marked skipped.
inline bool is_usable(py::handle column) {
    if (pyext::truth(pyext::get(column, "sparse"_id))) return false;
    return !pyext::truth(pyext::get(column, "skip_learning"_id));
}

inline py::object set_columns_values(py::handle self) {
    return pyext::get(self, "constraint_set"_id).attr("columns"_id).attr("values"_id)();
}

// The two flags of check_user_override for one column or column pair.
inline std::pair<py::object, py::object> override_flags(py::list column_names, py::handle kind,
                                                        py::handle overrides) {
    py::object flags = G("check_user_override"_id)("column_names"_a = column_names, "constraint_kind"_a = kind,
                                                    "user_overrides"_a = overrides);
    return pyext::unpack2(flags);
}

inline py::tuple pair(py::handle a, py::handle b) { return py::make_tuple(a, b); }

// ---------------------------------------------------------------- the frame's Spark columns

inline py::dict frame_types(py::handle frame) {
    return py::module_::import("builtins").attr("dict")(frame.attr("dtypes"));
}

// `frame`'s columns of `names`, each read as written, in one projection.
py::object select_as_written(py::handle frame, py::handle names);

// Whether `frame` is a DataFrame of a Spark Connect session. Such a frame has
// no RDD and no JVM object behind it, so the steps that use those on a classic
// session take a form of DataFrame operations there. A frame is one only when
// the Connect client is loaded (the session made it), so nothing is imported here.
inline bool connect_frame(py::handle frame) {
    PyObject *module = PyImport_GetModule("pyspark.sql.connect.dataframe"_id.ptr());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object connect = pyext::steal(module);
    const int is = PyObject_IsInstance(frame.ptr(), pyext::get(connect, "DataFrame"_id).ptr());
    if (is < 0) throw py::error_already_set();
    return is == 1;
}

// ---------------------------------------------------------------- declared parameters

// Declared types, shown as annotations; the tests on entry are the bodies' own.
inline P feature_columns_param() { return P("feature_columns").annotated("list"); }
inline P categorical_columns_param() { return P("categorical_columns").annotated("list"); }
inline P max_distinct_categories_param() { return P("max_distinct_categories").annotated("int"); }
inline P max_ranges_modifier_param() { return P("max_ranges_modifier").annotated("Union[float, dict]"); }
inline P overrides_param(PyObject *default_list) { return pyext::with_default("user_overrides", default_list); }

// The constructor's parameters of the learners derived from DataConstraintLearner.
inline std::vector<P> derived_params() {
    return {P("ctrset"), P("training_data"), feature_columns_param(), categorical_columns_param(), P("callback")};
}

// ---------------------------------------------------------------- what the parts share

// statistics.cpp: the summary table and the folded statistics jobs.

// Statistics that both drivers take from the training frame before the column
// work, from one Spark aggregation.
struct Statistics {
    py::object summary;       // the summary table
    py::object total_rows;    // the frame's row count
    py::object approx_count;  // feature name -> approximate distinct count
};

py::object present_values(py::handle F, py::handle name, py::dict types);
bool folded_statistics(py::handle self, py::handle tail, Statistics &out);
py::dict folded_value_counts(py::handle frame, py::handle names);

// typing.cpp: column typing and statistics.
void require_rows(py::handle total_rows);

// learners.cpp: the derived learners' constructor and the pair rules.
void derived_init(py::object self, py::object ctrset, py::object training_data, py::object feature_columns,
                  py::object categorical_columns, py::object callback);
py::list candidate_pairs(py::handle names);
py::list limit_pairs(py::handle columns, py::handle candidates, py::handle max_distinct_categories);

// bucketizer.cpp: the bucket columns.
using OnBucketized = std::function<void(py::handle name, py::handle column, py::handle out)>;
void add_bucket_columns(py::handle self, const OnBucketized &on_bucketized);

// counts.cpp: the per-constraint learners' counts, one Spark job per group.

// The `_frame_memo` of columns, (frame, {key: counts}) as the constraints read
// it (rules::frame_memo), set for the life of this object and then removed.
class ColumnMemos {
public:
    explicit ColumnMemos(py::handle frame);
    ColumnMemos(const ColumnMemos &) = delete;
    ColumnMemos &operator=(const ColumnMemos &) = delete;
    ~ColumnMemos();
    void put(py::handle column, py::handle key, py::handle value);

private:
    py::object frame_;
    std::vector<std::pair<py::object, py::dict>> memos_;
};

void count_buckets(py::handle frame, const std::vector<py::object> &columns, ColumnMemos &memos);
void count_category_buckets(py::handle frame, const std::vector<std::pair<py::object, py::object>> &pairs,
                            ColumnMemos &memos);
void count_pairs(py::handle frame, const std::vector<std::pair<py::object, py::object>> &pairs, ColumnMemos &memos);

// ---------------------------------------------------------------- the parts

void init_statistics(pyext::ClassDef &cls);              // statistics.cpp: __compute_summary_df
void init_drivers(pyext::ClassDef &cls);                 // drivers.cpp: learn_constraints, learn_constraints_v2
void init_typing(py::module_ &m, py::tuple base);        // typing.cpp: ColStatsComputer
void init_learners(py::module_ &m, py::tuple base);      // learners.cpp: SingleColCtrLearner, TwoColCtrLearner
void init_single_pass(py::module_ &m, py::tuple base);   // single_pass.cpp: ConstraintLearner

}  // namespace learner
