// The learners of the per-constraint driver: SingleColCtrLearner and
// TwoColCtrLearner, one Spark job per constraint, and the pair rules that the
// single-pass learner applies too.
#include "learner.hpp"

#include <chrono>
#include <optional>

namespace learner {

// ---------------------------------------------------------------- the derived learners' constructor

void derived_init(py::object self, py::object ctrset, py::object training_data, py::object feature_columns,
                  py::object categorical_columns, py::object callback) {
    // Both list checks run before the first attribute is set, so an argument that fails one leaves
    // the object without any of the five attributes.
    pyext::check_list(feature_columns, "feature_columns");
    pyext::check_list(categorical_columns, "categorical_columns");
    pyext::set(self, "constraint_set"_id, ctrset);
    pyext::set(self, "training_data"_id, training_data);
    pyext::set(self, "feature_columns"_id, feature_columns);
    pyext::set(self, "categorical_columns"_id, categorical_columns);
    pyext::set(self, "callback"_id, callback);
}

// ---------------------------------------------------------------- pair rules

// Every unordered pair of distinct names once, oriented (earlier, later) in
// list order and ordered by the earlier name's position, then the later's.
// The names come from the set's columns, so each occurs once.
py::list candidate_pairs(py::handle names) {
    py::list pairs;
    // The items are read from a list made here, which keeps alive the borrowed references that
    // PyList_GET_ITEM returns.
    py::list seq = pyext::steal(PySequence_List(names.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle s = PyList_GET_ITEM(seq.ptr(), i);
        // Starting at i + 1 gives each pair one orientation: [a, b, c] yields (a, b), (a, c), (b,
        // c), so n distinct names make n(n-1)/2 pairs. An empty list or a single name yields none.
        for (Py_ssize_t j = i + 1; j < n; ++j) {
            py::handle t = PyList_GET_ITEM(seq.ptr(), j);
            // This test drops a pair of equal names but does not remove duplicates: [a, a, b]
            // would still yield (a, b) twice, which is why the names must be unique on entry.
            if (!pyext::compare(s, t, Py_EQ)) pairs.append(pair(s, t));
        }
    }
    return pairs;
}

// Keeps the pairs whose product of approximate distinct counts stays within
// the limit; logs each dropped pair.
py::list limit_pairs(py::handle columns, py::handle candidates, py::handle max_distinct_categories) {
    py::list kept;
    for (py::handle p : candidates) {
        py::object a = pyext::get(columns[p[py::int_(0)]], "approx_count_distinct"_id);
        py::object b = pyext::get(columns[p[py::int_(1)]], "approx_count_distinct"_id);
        py::object product = pyext::mul(a, b);
        // The limit itself is allowed: with a limit of 100, counts of 10 and 10 (product 100) keep
        // the pair, while 10 and 11 (product 110) drop it.
        if (pyext::compare(product, max_distinct_categories, Py_GT))
            logger.info("Skipping combination '{}' from constraint learning process as it has {} unique values.", p,
                        product);
        else
            kept.append(p);
    }
    return kept;
}

namespace {

double now_ms() {
    using namespace std::chrono;
    // Milliseconds as a double, so fractions survive. Only the difference between two readings is
    // used, for the time column of the log.
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- SingleColCtrLearner

py::object single_helper(py::object self, py::object column, py::object constraint, py::object is_learn_constraint) {
    // With a false gate the constraint comes back unlearned and is not added to the set;
    // learn_group still needs the object to log its name. Learning comes before add_ctr, so a
    // constraint whose learning raises never enters the set.
    if (pyext::truth(is_learn_constraint)) {
        constraint.attr("learn_constraints"_id)(column, pyext::get(self, "training_data"_id));
        pyext::get(self, "constraint_set"_id).attr("add_ctr"_id)(constraint);
    }
    return constraint;
}

// The learners' loop over one group of columns or column pairs: per item its
// override gate, the constraint learned through `learn` (the class's helper),
// a timed log line, the status every fifth item and once at the end. The
// gates come first, so that one Spark job counts for every item that learns
// (`learn.count`); an override check that fails does so in its item's turn,
// after the items before it have learned.
template <class Learn>
void learn_group(py::handle self, py::handle items, const char *kind, bool range_flag, const char *header,
                 const char *status_fmt, py::handle overrides, Learn learn) {
    py::list seq = pyext::steal(PySequence_List(items.ptr()));
    const Py_ssize_t total = PyList_GET_SIZE(seq.ptr());
    py::object callback = pyext::get(self, "callback"_id);
    // The helper is looked up on the Python object instead of being called as a C++ function, so
    // an override of it in a subclass takes part in the loop.
    py::object helper = pyext::get(self, "_learn_constraints_helper"_id);
    logger.info(header);
    // `names` and `gates` grow together, and only after both steps for an item have succeeded.
    // Index k in either therefore belongs to item k of `seq`, and after a failure their length is
    // the index of the failing item.
    std::vector<py::list> names;
    std::vector<py::object> gates;
    std::optional<py::error_already_set> failed;
    for (py::handle item : seq) {
        try {
            py::list item_names = learn.names(item);
            auto flags = override_flags(item_names, kind_value(kind), overrides);
            names.push_back(item_names);
            // The override check returns two flags for the same columns: range groups take the
            // second, distribution groups the first.
            gates.push_back(range_flag ? flags.second : flags.first);
        } catch (py::error_already_set &e) {
            failed = std::move(e);
            break;
        }
    }
    // Only items with an open gate are counted. Items from a failed check onward have no gate, so
    // they are left out as well.
    std::vector<py::object> learning;
    for (size_t i = 0; i < gates.size(); ++i)
        if (pyext::truth(gates[i])) learning.push_back(seq[py::int_(i)]);
    // Declared outside the loop because the constraints read these counts while the helper runs.
    // Its destructor removes them on a normal return and also when an item throws.
    ColumnMemos memos(pyext::get(self, "training_data"_id));
    if (!learning.empty()) learn.count(self, learning, memos);
    for (Py_ssize_t i = 1; i <= total; ++i) {
        // Reached only when a gate check failed, since otherwise there is a gate for each item. If
        // the third of five checks failed, gates.size() is 2: items 1 and 2 are learned, then i =
        // 3 rethrows the stored error.
        if (size_t(i - 1) == gates.size()) throw *failed;
        // The timer starts after the shared count, so the logged time covers the helper's call and
        // not the group's counting job.
        const double start = now_ms();
        py::handle item = PyList_GET_ITEM(seq.ptr(), i - 1);
        const py::list &item_names = names[i - 1];
        // The helper is called for closed gates too and decides by the flag, so items that don't
        // learn still get a log line and count toward progress.
        py::object constraint = learn(helper, item, gates[i - 1]);
        py::object value = pyext::get(pyext::get(constraint, "name"_id), "value"_id);
        if (py::len(item_names) == 1)
            logger.info("({}/{}) : {},{},{}", i, total, item_names[0], value, now_ms() - start);
        else
            logger.info("({}/{}) : {},{},{},{}", i, total, item_names[0], item_names[1], value, now_ms() - start);
        if (i % 5 == 0) callback("status"_a = pyext::format(status_fmt, i, total));
    }
    // Sent whatever the total: 12 items report 5, 10 and 12, 10 items report 10 twice, and an
    // empty group reports (0/0).
    callback("status"_a = pyext::format(status_fmt, total, total));
}

// Whether `frame` is one a Spark job runs on: a DataFrame, classic or Connect.
bool spark_frame(py::handle frame) {
    return !frame.is_none() && pyext::has(frame, "sparkSession"_id) && pyext::has(frame, "columns"_id);
}

// One column: learned by SingleColCtrLearner's helper; the range group's
// bucket counts come from one job.
struct LearnColumn {
    // A handle doesn't own its class. The callers pass the result of G(...) as a temporary that
    // lives until the group call ends, so this struct must not outlive that call.
    py::handle constraint_cls;
    bool bucket_counts;
    void count(py::handle self, const std::vector<py::object> &columns, ColumnMemos &memos) const {
        py::object frame = pyext::get(self, "training_data"_id);
        // Without counts here, for a distribution group or an object that is not a Spark frame,
        // the memos stay empty and the columns still go through the helper.
        if (bucket_counts && spark_frame(frame)) count_buckets(frame, columns, memos);
    }
    py::list names(py::handle column) const {
        py::list names;
        names.append(pyext::get(column, "name"_id));
        return names;
    }
    py::object operator()(py::handle helper, py::handle column, py::handle gate) const {
        // Each column gets a new constraint object, because the set keeps the learned ones.
        return helper("column"_a = column, "constraint"_a = constraint_cls(), "is_learn_constraint"_a = gate);
    }
};

void single_group(py::handle self, py::handle group, py::handle constraint_cls, bool range_flag,
                  const char *status_fmt, py::handle overrides) {
    // `range_flag` does two jobs: it selects the range override flag in learn_group and turns on
    // the bucket counts in LearnColumn.
    learn_group(self, group, "SINGLE_COLUMN", range_flag, "(#/total) : Column,Constraint,Time(ms)", status_fmt,
                overrides, LearnColumn{constraint_cls, range_flag});
}

void single_learn(py::object self, py::object user_overrides) {
    // Resolved once, so both groups below are gated by the same overrides list.
    py::object overrides = overrides_or_new(user_overrides, DEFAULT_OVERRIDES_SINGLE);
    // Categorical and discrete numeric columns get a distribution constraint, and usable columns
    // of other types get a range constraint. Sparse or skipped columns enter neither list.
    py::list distribution, range;
    for (py::handle column : set_columns_values(self)) {
        if (!is_usable(column)) continue;
        (is_distribution_type(pyext::get(column, "dtype"_id)) ? distribution : range).append(column);
    }
    single_group(self, distribution, G("CategoricalDistributionConstraint"_id), false,
                 "Data Drift: ({}/{}) CategoricalDistributionConstraint columns processed", overrides);
    single_group(self, range, G("NumericRangeConstraint"_id), true,
                 "Data Drift: ({}/{}) NumericRangeConstraint columns processed", overrides);
}

// ---------------------------------------------------------------- TwoColCtrLearner

py::object two_helper(py::object self, py::object src_col, py::object tgt_col, py::object constraint,
                      py::object total_rows, py::object is_learn_constraint) {
    if (pyext::truth(is_learn_constraint)) {
        // Names are resolved to columns only behind the gate, so a pair that isn't learned needs
        // no lookup.
        py::object columns = pyext::get(self, "constraint_set"_id).attr("columns"_id);
        constraint.attr("learn_constraints"_id)("source_column"_a = columns[src_col],
                                                 "target_column"_a = columns[tgt_col],
                                                 "training_data"_a = pyext::get(self, "training_data"_id),
                                                 "total_rows"_a = total_rows);
        pyext::get(self, "constraint_set"_id).attr("add_ctr"_id)(constraint);
    }
    return constraint;
}

// One (source, target) pair: learned by TwoColCtrLearner's helper, with the
// total rows where the group passes them.
struct LearnPair {
    // A null `total_rows` handle means the group doesn't pass the argument, which differs from
    // passing Python's None.
    py::handle constraint_cls, total_rows;
    bool category_buckets;  // the range pairs' counts, else the distribution pairs'
    void count(py::handle self, const std::vector<py::object> &pairs, ColumnMemos &memos) const {
        py::object frame = pyext::get(self, "training_data"_id);
        if (!spark_frame(frame)) return;
        py::object columns = pyext::get(self, "constraint_set"_id).attr("columns"_id);
        std::vector<std::pair<py::object, py::object>> resolved;
        for (const py::object &p : pairs) {
            try {
                // Both lookups finish before the pair is stored, so a pair with one unknown name
                // is left out whole and the others are still counted together.
                resolved.emplace_back(pyext::item(columns, p[py::int_(0)]), pyext::item(columns, p[py::int_(1)]));
            } catch (py::error_already_set &) {
                continue;  // the helper meets the error itself, in the pair's turn
            }
        }
        if (category_buckets)
            count_category_buckets(frame, resolved, memos);
        else
            count_pairs(frame, resolved, memos);
    }
    py::list names(py::handle pair) const {
        py::list names;
        names.append(pair[py::int_(0)]);
        names.append(pair[py::int_(1)]);
        return names;
    }
    py::object operator()(py::handle helper, py::handle pair, py::handle gate) const {
        py::object src = pair[py::int_(0)], tgt = pair[py::int_(1)];
        // This tests the handle's pointer, not the Python value, so a row count of 0 would still
        // be passed on. When it is null, the helper's own default of None applies.
        if (total_rows)
            return helper("src_col"_a = src, "tgt_col"_a = tgt, "constraint"_a = constraint_cls(),
                          "total_rows"_a = total_rows, "is_learn_constraint"_a = gate);
        return helper("src_col"_a = src, "tgt_col"_a = tgt, "constraint"_a = constraint_cls(),
                      "is_learn_constraint"_a = gate);
    }
};

void two_group(py::handle self, py::handle pairs, py::handle constraint_cls, bool range_flag, py::handle total_rows,
               const char *status_fmt, py::handle overrides) {
    // As in single_group, `range_flag` also selects the counting job: category by bucket for range
    // pairs, category by category for distribution pairs.
    learn_group(self, pairs, "TWO_COLUMN", range_flag, "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)",
                status_fmt, overrides, LearnPair{constraint_cls, total_rows, range_flag});
}

void two_learn(py::object self, py::object total_rows, py::object max_distinct_categories,
               py::object user_overrides) {
    pyext::check_int(total_rows, "total_rows");
    pyext::check_int(max_distinct_categories, "max_distinct_categories");
    py::object overrides = overrides_or_new(user_overrides, DEFAULT_OVERRIDES_TWO);

    py::list categorical, numerical;
    for (py::handle column : set_columns_values(self)) {
        if (!is_usable(column)) continue;
        py::object name = pyext::get(column, "name"_id);
        (is_distribution_type(pyext::get(column, "dtype"_id)) ? categorical : numerical).append(name);
    }
    // Sorting makes the pairs and their orientation independent of the column order in the set:
    // categorical names [b, a] give the pair (a, b), never (b, a).
    if (PyList_Sort(categorical.ptr()) < 0 || PyList_Sort(numerical.ptr()) < 0) throw py::error_already_set();

    py::list catnum;
    // Each categorical name is paired as source with each numerical name as target, so 2 and 3
    // names make 6 pairs. The distinct-count limit isn't applied to these.
    for (py::handle s : categorical)
        for (py::handle t : numerical) catnum.append(pair(s, t));
    logger.info("******** CatNum Range Columns [{}]: {} ********", py::len(catnum), catnum);
    two_group(self, catnum, G("CategoricalNumericRangeConstraint"_id), true, py::handle(),
              "Data Drift: ({}/{}) CategoricalNumericRangeConstraint columns processed", overrides);

    py::list candidates = candidate_pairs(categorical);
    // Logged before limit_pairs and again after it, so the two bracketed counts show how many
    // pairs the limit dropped.
    logger.info("******** CatCat Distribution Columns [{}]: {} ********", py::len(candidates), candidates);
    py::object columns = pyext::get(self, "constraint_set"_id).attr("columns"_id);
    py::list catcat = limit_pairs(columns, candidates, max_distinct_categories);
    logger.info("******** CatCat Distribution Columns [{}]: {} ********", py::len(catcat), catcat);
    two_group(self, catcat, G("CatCatDistributionConstraint"_id), false, total_rows,
              "Data Drift: ({}/{}) CatCatDistributionConstraint columns processed", overrides);
}

}  // namespace

void init_learners(py::module_ &m, py::tuple base) {
    // The helper's registered name and parameter names are a contract with this file: learn_group
    // looks it up as `_learn_constraints_helper`, and LearnColumn passes its arguments by keyword.
    // finish() binds the class to the pointer through which the learn_constraints driver creates
    // it.
    pyext::ClassDef(m, "SingleColCtrLearner", base, "Class to learn single column constraints from training data")
        .def("__init__", derived_params(), derived_init)
        .def("_learn_constraints_helper", {P("column"), P("constraint"), P("is_learn_constraint")}, single_helper)
        .def("learn_constraints", {overrides_param(DEFAULT_OVERRIDES_SINGLE)}, single_learn)
        .finish(&SingleColCtrLearner_t);

    // `total_rows` defaults to None here because LearnPair omits it for the range pairs. The
    // keywords must match those LearnPair passes.
    pyext::ClassDef(m, "TwoColCtrLearner", base, "Class to learn two column constraints from training data")
        .def("__init__", derived_params(), derived_init)
        .def("_learn_constraints_helper",
             {P("src_col"), P("tgt_col"), P("constraint"), pyext::with_default("total_rows", Py_None),
              P("is_learn_constraint", false).annotated("bool")},
             two_helper)
        .def("learn_constraints",
             {P("total_rows").annotated("int"), max_distinct_categories_param(),
              overrides_param(DEFAULT_OVERRIDES_TWO)},
             two_learn)
        .finish(&TwoColCtrLearner_t);
}

}  // namespace learner
