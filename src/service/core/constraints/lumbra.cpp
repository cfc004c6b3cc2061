// Categorical-categorical rare combinations (service side).
//
// Learns the combinations of a source category and a target category that
// occur in the training data fewer times than their shares of the rows lead
// to expect, and marks the payload rows showing one ("KVXDD9001E").
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <rules/constraints.hpp>
#include <rules/rare_pairs.hpp>
#include <rules/thresholds.hpp>
#include <pyext/bridge.hpp>

#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

// Names put on the module by the PYBIND11_MODULE block (pd, OrderedDict, itemgetter, the enums)
// are read through G when a method runs, so each name used with G has to be placed there first.
pyext::Globals G;
// The finished Python class, filled in by finish() at the end of module setup. The two super()
// calls in constraint_init and constraint_from_json need it.
PyObject *CatCatDistributionConstraint_t;

// x * y with the interpreter's rules, on C doubles when both are floats.
py::object multiply(py::handle x, py::handle y) {
    // Exact floats only: a subclass such as NumPy's float64 goes through the interpreter's
    // multiplication and keeps its own result type.
    if (PyFloat_CheckExact(x.ptr()) && PyFloat_CheckExact(y.ptr()))
        return pyext::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(x.ptr()) * PyFloat_AS_DOUBLE(y.ptr())));
    return pyext::mul(x, y);
}

// Divides each count by the row total: {"a": 30, "b": 70} over 100 rows gives {"a": 0.3, "b":
// 0.7}. The shares need not add up to 1, because learn_constraints passes the length of the whole
// frame, rows with missing values included.
py::dict get_support(py::object self, py::object category_counts, py::object totals_rows) {
    pyext::check_dict(category_counts, "category_counts");
    pyext::check_int(totals_rows, "totals_rows");
    py::dict support;
    pyext::for_each_item(category_counts, [&](py::handle category, py::handle count) {
        support[category] = pyext::truediv(count, totals_rows);
    });
    return support;
}

// Builds source -> {target: product of the two shares}, the share of rows a pair would hold if the
// columns were independent. Observed pairs play no part here. Every source gets a row of its own,
// which is empty when there are no targets.
py::dict get_lift(py::object self, py::object src_col_support, py::object trgt_col_support) {
    pyext::check_dict(src_col_support, "src_col_support");
    pyext::check_dict(trgt_col_support, "trgt_col_support");
    py::dict lift;
    pyext::for_each_item(src_col_support, [&](py::handle source, py::handle source_share) {
        py::dict row;
        pyext::for_each_item(trgt_col_support, [&](py::handle target, py::handle target_share) {
            row[target] = multiply(source_share, target_share);
        });
        lift[source] = row;
    });
    return lift;
}

// Turns two columns' value counts into source -> {target: expected count}, as whole Python ints.
// For shares 0.3 and 0.45 over 1000 rows: 0.135 * 0.1 * 1000 = 13.5, cut to 13. The factors are
// multiplied in the same order as in rules::expected_count, since another order could round
// differently just below a whole number and change the truncated result.
py::dict get_expected_joint_counts(py::object self, py::object src_unique_counts, py::object trgt_unique_counts,
                                   py::object total_rows) {
    pyext::check_dict(src_unique_counts, "src_unique_counts");
    pyext::check_dict(trgt_unique_counts, "trgt_unique_counts");
    pyext::check_int(total_rows, "total_rows");
    // Both helpers are fetched from self under their mangled names, so the call runs whatever the
    // Python object holds there.
    py::object get_support = pyext::get(self, "_CatCatDistributionConstraint__get_support"_id);
    py::object src_support = get_support(src_unique_counts, total_rows);
    py::object trgt_support = get_support(trgt_unique_counts, total_rows);
    py::object lift = pyext::get(self, "_CatCatDistributionConstraint__get_lift"_id)(src_support, trgt_support);
    py::object threshold = G("CATEGORY_PROPORTION_THRESHOLD"_id);
    py::dict expected;
    // The counts passed to these two loops are ignored; only the keys matter, and they fix the
    // order of the rows and of the targets within a row.
    pyext::for_each_item(src_unique_counts, [&](py::handle source, py::handle) {
        py::object lift_row = lift[source];
        py::dict row;
        pyext::for_each_item(trgt_unique_counts, [&](py::handle target, py::handle) {
            py::object share = multiply(lift_row[target], threshold);
            // PyNumber_Long cuts toward zero, as int() does, so an expectation below 1 becomes 0
            // and falls under the lower bound of the rare-pair rule.
            row[target] = pyext::steal(PyNumber_Long(multiply(share, total_rows).ptr()));
        });
        expected[source] = row;
    });
    return expected;
}

// A category's expected counts (target, expected) and observed counts as the
// rare-pair rule reads them.
struct ObservedPairOps {
    // A borrowed reference to the dict of target -> rows seen for one source category. The caller
    // must keep that dict alive while the rule runs.
    py::handle observed;
    py::object expected(py::handle, const std::pair<py::object, py::object> &t) const { return t.second; }
    py::object actual(py::handle, const std::pair<py::object, py::object> &t) const {
        // A null result means either an absent key or a failed hash or comparison, and the error
        // indicator tells the two apart. An absent pair counts as 0, so a combination that does
        // not occur in training is rare as soon as its expectation lies within the bounds.
        PyObject *seen = PyDict_GetItemWithError(observed.ptr(), t.first.ptr());
        if (!seen && PyErr_Occurred()) throw py::error_already_set();
        return seen ? pyext::borrow(seen) : py::object(py::int_(0));
    }
};

// A column's value counts sorted by category, as a new dict; the sort is kept
// in the learning call's memo for the column's other pairs.
py::object sorted_counts(py::handle column, py::handle memo) {
    py::object counts = pyext::get(column, "value_counts"_id);
    py::object kept = rules::memo_entry(memo, "sorted_counts"_id);
    // The memo entry is a pair (value_counts object, sorted dict). It is used only if the column
    // still holds that very object, so replacing value_counts causes a new sort.
    if (kept && PyTuple_CheckExact(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 2 &&
        PyTuple_GET_ITEM(kept.ptr(), 0) == counts.ptr())
        return pyext::steal(PyDict_Copy(PyTuple_GET_ITEM(kept.ptr(), 1)));
    py::object sorted = counts.attr("sort_index")().attr("to_dict")();
    // The memo receives its own copy, and hits are copied on the way out, so a caller that changes
    // its dict cannot alter what later pairs read.
    if (memo && PyDict_CheckExact(sorted.ptr()))
        memo["sorted_counts"_id] = py::make_tuple(counts, pyext::steal(PyDict_Copy(sorted.ptr())));
    return sorted;
}

// The groups of `frame`'s column `name` as pandas' default group-by makes them
// (keys ascending, missing values left out): (the group number of each row,
// -1 for a row without one, as int64; the list of group keys in that order).
// Null when pandas numbers them otherwise than it lists them.
py::object column_groups(py::handle frame, py::handle name, py::handle memo) {
    py::object kept = rules::memo_entry(memo, "groups"_id);
    if (kept) return kept;
    // With observed=True a categorical column lists only the categories that occur in the rows,
    // not every declared one.
    py::object grouped = frame.attr("groupby")(name, "observed"_a = true);
    py::list keys(grouped.attr("size")().attr("index"));
    // pandas numbers rows without a key as missing; na_value turns those into -1, which
    // joint_counts skips.
    py::object numbers = grouped.attr("ngroup")().attr("to_numpy")("dtype"_a = "int64", "na_value"_a = -1);
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> codes(numbers);
    const int64_t count = static_cast<int64_t>(py::len(keys));
    // These checks matter for memory as well as for meaning: joint_counts uses the numbers as
    // array indexes without testing them against the key count. A null result sends
    // learn_constraints to its grouping by label.
    if (codes.ndim() != 1 || static_cast<size_t>(codes.size()) != py::len(frame)) return py::object();
    const int64_t *c = codes.data();
    for (ssize_t i = 0; i < codes.size(); ++i)
        if (c[i] < -1 || c[i] >= count) return py::object();
    py::object groups = py::make_tuple(codes, keys);
    if (memo) memo["groups"_id] = groups;
    return groups;
}

// Per source group, the dict of its target keys to the number of rows holding
// both (only pairs that occur): the joint counts of two columns' group numbers.
std::vector<py::object> joint_counts(py::handle source_groups, py::handle target_groups) {
    py::tuple sg = py::reinterpret_borrow<py::tuple>(source_groups), tg = py::reinterpret_borrow<py::tuple>(target_groups);
    py::array_t<int64_t> sc = sg[0].cast<py::array_t<int64_t>>(), tc = tg[0].cast<py::array_t<int64_t>>();
    py::list source_keys = sg[1].cast<py::list>(), target_keys = tg[1].cast<py::list>();
    const size_t ns = py::len(source_keys), nt = py::len(target_keys), n = static_cast<size_t>(sc.size());
    const int64_t *s = sc.data(), *t = tc.data();
    std::vector<py::object> rows(ns);
    auto add = [&](size_t i, size_t j, int64_t count) {
        if (!rows[i]) rows[i] = py::dict();
        // PyDict_SetItem takes its own reference, so the new integer is released on success and on
        // failure alike; it may be null on the failure path.
        PyObject *value = PyLong_FromLongLong(count);
        if (!value || PyDict_SetItem(rows[i].ptr(), target_keys[j].ptr(), value) < 0) {
            Py_XDECREF(value);
            throw py::error_already_set();
        }
        Py_DECREF(value);
    };
    // A flat table is used up to 2^22 (4,194,304) cells, and a hash map of the pairs that occur
    // beyond that. With 1000 sources the table serves up to 4194 targets. Dividing the limit
    // instead of multiplying ns * nt keeps the test free of overflow.
    if (ns != 0 && nt <= (size_t{1} << 22) / ns) {  // a table of every pair
        std::vector<int64_t> table(ns * nt, 0);
        for (size_t k = 0; k < n; ++k)
            if (s[k] >= 0 && t[k] >= 0) ++table[static_cast<size_t>(s[k]) * nt + static_cast<size_t>(t[k])];
        for (size_t i = 0; i < ns; ++i)
            for (size_t j = 0; j < nt; ++j)
                if (table[i * nt + j]) add(i, j, table[i * nt + j]);
    } else {
        std::unordered_map<uint64_t, int64_t> seen;
        // The source number goes in the upper 32 bits and the target number in the lower 32: (3,
        // 5) becomes 12884901893. Both numbers must therefore stay below 2^32. The map's order is
        // arbitrary, which does no harm because the counts are later looked up by key.
        for (size_t k = 0; k < n; ++k)
            if (s[k] >= 0 && t[k] >= 0) ++seen[(static_cast<uint64_t>(s[k]) << 32) | static_cast<uint64_t>(t[k])];
        for (auto &[pair, count] : seen) add(static_cast<size_t>(pair >> 32), static_cast<size_t>(pair & 0xffffffffu), count);
    }
    return rows;
}

// Compares expected with observed joint counts for one pair of columns. Expected counts come from
// the columns' value_counts, observed ones from the training rows, either by group number or
// through a pandas group-by. Rare pairs are stored on self as records of one source value and its
// target values, and go into the content document only if at least one was found.
void learn_constraints(py::object self, py::object source_column, py::object target_column,
                       py::object training_data) {
    py::object source = pyext::get(source_column, "name"_id);
    py::object target = pyext::get(target_column, "name"_id);
    pyext::set(self, "src_col_name"_id, source);
    pyext::set(self, "trgt_col_name"_id, target);
    py::list columns;
    columns.append(source);
    columns.append(target);
    pyext::set(self, "columns"_id, columns);

    // Every row counts, including those missing one or both values, so missing values lower the
    // shares and with them the expectations.
    const size_t rows = py::len(training_data);
    py::int_ total_rows(rows);
    py::object source_series = training_data[source];
    py::object target_series = training_data[target];
    // Two columns of one row each per label: rows pair by position, and the
    // groups of each column are counted together from their group numbers.
    // Otherwise (repeated names or labels) the frame of the two columns aligned
    // by label is grouped as it is.
    py::object series_type = G("pd"_id).attr("Series"_id);
    const bool by_position = py::isinstance(source_series, series_type) &&
                             py::isinstance(target_series, series_type) &&
                             pyext::truth(pyext::get(pyext::get(training_data, "index"_id), "is_unique"_id));
    // By position, missing values stay in for now, because dropping them would break the
    // row-to-row match; their group number -1 excludes them later.
    py::object source_data = by_position ? source_series : source_series.attr("dropna")();
    py::object target_data = by_position ? target_series : target_series.attr("dropna")();
    // A null memo turns off the reuse of sorts and groups in the helpers below.
    py::object source_memo = by_position ? rules::frame_memo(source_column, training_data) : py::object();
    py::object target_memo = by_position ? rules::frame_memo(target_column, training_data) : py::object();
    py::object source_counts = sorted_counts(source_column, source_memo);
    py::object target_counts = sorted_counts(target_column, target_memo);
    py::object expected = pyext::get(self, "_CatCatDistributionConstraint__get_expected_joint_counts"_id)(
        source_counts, target_counts, total_rows);

    // For 1000 rows the bounds are 2 and 20, so expectations from 3 to 19 are judged. Below 200
    // rows the upper bound is at most 3 and no whole number lies strictly between, so nothing can
    // be learned from so small a frame.
    const rules::RareBounds<double> plain = rules::rare_bounds(static_cast<double>(rows));
    const rules::RareBounds<py::object> bounds{py::int_(static_cast<long long>(plain.lower)),
                                               py::int_(static_cast<long long>(plain.upper))};

    // The source categories in ascending order, each with its observed joint counts.
    std::vector<std::pair<py::object, py::object>> groups;
    // The target is grouped only if the source gave usable numbers, as one null result already
    // decides for the other path.
    py::object source_groups = by_position ? column_groups(training_data, source, source_memo) : py::object();
    py::object target_groups = source_groups ? column_groups(training_data, target, target_memo) : py::object();
    if (source_groups && target_groups) {
        std::vector<py::object> observed = joint_counts(source_groups, target_groups);
        py::list keys = py::reinterpret_borrow<py::tuple>(source_groups)[1].cast<py::list>();
        for (size_t i = 0; i < observed.size(); ++i) groups.emplace_back(keys[i], observed[i]);
    } else {
        // The positional attempt can end here too when column_groups returned null; its series
        // still hold missing values, which this path expects to be dropped.
        if (by_position) {
            source_data = source_series.attr("dropna")();
            target_data = target_series.attr("dropna")();
        }
        // One row per training row with a source value; target aligned by label.
        py::dict columns_data;
        columns_data[source] = source_data;
        py::object frame = G("pd"_id).attr("DataFrame"_id)(columns_data);
        pyext::set_item(frame, target, target_data);
        // Source categories are listed from a grouping of their own, because the grouping by both
        // columns leaves out a category whose rows all lack a target. Such a category must still
        // be judged, with zero rows for every target.
        py::object categories = frame.attr("groupby")(source, "observed"_a = true).attr("size")().attr("index");
        py::dict observed;
        py::object pairs = frame.attr("groupby")(columns, "observed"_a = true).attr("size")();
        for (py::handle entry : pairs.attr("items")()) {
            py::object key = entry[py::int_(0)];
            py::object category = key[py::int_(0)];
            PyObject *row = PyDict_GetItemWithError(observed.ptr(), category.ptr());
            if (!row && PyErr_Occurred()) throw py::error_already_set();
            // The new dict is fetched back as a borrowed pointer, which stays valid because
            // `observed` holds it.
            if (!row) {
                observed[category] = py::dict();
                row = PyDict_GetItemWithError(observed.ptr(), category.ptr());
            }
            py::reinterpret_borrow<py::dict>(row)[key[py::int_(1)]] = entry[py::int_(1)];
        }
        for (py::handle category : categories) {
            PyObject *counts = PyDict_GetItemWithError(observed.ptr(), category.ptr());
            if (!counts && PyErr_Occurred()) throw py::error_already_set();
            groups.emplace_back(pyext::borrow(category.ptr()), counts ? pyext::borrow(counts) : py::object());
        }
    }

    py::list rare_combinations;
    // The list is attached while still empty and filled in place below, so a run that finds
    // nothing leaves an empty list, which check_violations treats as nothing to check.
    pyext::set(self, "rare_combinations"_id, rare_combinations);
    py::dict none_observed;
    for (auto &[category, observed] : groups) {
        // A category found in the rows but absent from the source column's value_counts raises a
        // KeyError here, so those counts must cover the training data.
        py::object expected_row = expected[category];
        std::vector<std::pair<py::object, py::object>> targets;
        // Key and expected count travel together, so the rule reads the expectation without a
        // second lookup.
        pyext::for_each_item(expected_row, [&](py::handle target, py::handle expected_count) {
            targets.emplace_back(pyext::borrow(target.ptr()), pyext::borrow(expected_count.ptr()));
        });
        py::list rare;
        ObservedPairOps ops{observed ? py::handle(observed) : py::handle(none_observed)};
        rules::rare_targets(ops, category, targets, bounds,
                            [&](const std::pair<py::object, py::object> &t) { rare.append(t.first); });
        if (py::len(rare) == 0) continue;
        // Sorting needs target values that can be ordered against one another; a mix such as text
        // and numbers raises a TypeError.
        rare.attr("sort")();
        py::dict record;
        record["source_value"_id] = category;
        record["target_values"_id] = rare;
        rare_combinations.append(record);
    }

    if (py::len(rare_combinations) > 0) {
        pyext::set(self, "constraint_learned"_id, py::bool_(true));
        py::object content = pyext::get(self, "content"_id);
        content["source_column"_id] = source;
        content["target_column"_id] = target;
        // The document gets a separate list ordered by source value, while the records inside are
        // the same dicts that self.rare_combinations holds. A change to a record shows in both.
        py::list sorted = pyext::steal(PySequence_List(rare_combinations.ptr()));
        sorted.attr("sort")("key"_a = G("itemgetter"_id)("source_value"));
        content["rare_combinations"_id] = sorted;
    }
}

// A stored value as a column of `dtype` compares it: NumPy compares a narrow
// float column with a Python float at the column's precision.
py::object at_column_precision(py::handle value, py::handle series) {
    py::object dtype = series.attr("dtype");
    // Values other than floats, and columns whose dtype is not NumPy's own, are compared as
    // stored.
    if (!PyFloat_Check(value.ptr()) || !py::isinstance<py::dtype>(dtype)) return pyext::borrow(value.ptr());
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
    if (dt.kind() != 'f' || dt.itemsize() >= 8) return pyext::borrow(value.ptr());
    py::object narrowed = pyext::steal(PyNumber_Float(dt.attr("type")(value).ptr()));
    // A finite value too large for the narrow type would turn into infinity and then match
    // infinite cells, so it keeps its stored form.
    if (std::isinf(PyFloat_AS_DOUBLE(narrowed.ptr())) && !std::isinf(PyFloat_AS_DOUBLE(value.ptr())))
        return pyext::borrow(value.ptr());
    return narrowed;
}

// d.get(value), comparing an unhashable value with every key.
py::object lookup(py::dict d, py::handle value) {
    PyObject *hit = PyDict_GetItemWithError(d.ptr(), value.ptr());
    if (hit) return pyext::borrow(hit);
    if (!PyErr_Occurred()) return py::object();
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object found;
    pyext::for_each_item(d, [&](py::handle key, py::handle stored) {
        if (!found && pyext::compare(value, key, Py_EQ)) found = pyext::borrow(stored.ptr());
    });
    return found;
}

// Regroups the stored records into nested dicts, looks up each distinct source value once and each
// occurring pair once, then spreads the answers over the rows by their codes. It returns an empty
// dict when nothing matches; otherwise it marks the violating rows in result_df and returns the
// violation info.
py::object check_violations(py::object self, py::object payload, py::object result_df) {
    py::object rare_combinations = pyext::get(self, "rare_combinations"_id);
    if (rare_combinations.is_none()) return py::dict();  // learned nothing

    // The stored pairs, as source value -> {target value: True}.
    std::vector<std::pair<py::object, py::object>> stored;
    for (py::handle record : rare_combinations) {
        py::object get = record.attr("get");
        py::object value = get("source_value"_id);
        for (py::handle target : get("target_values"_id)) stored.emplace_back(value, pyext::borrow(target.ptr()));
    }
    // Returning before the payload is read means that a constraint without stored pairs does not
    // require its columns to be present.
    if (stored.empty()) return py::dict();

    py::object sources = payload[pyext::get(self, "src_col_name"_id)];
    py::object targets = payload[pyext::get(self, "trgt_col_name"_id)];
    py::object scoring_ids = payload["scoring_id"_id];
    py::dict pairs;
    for (auto &[value, target] : stored) {
        py::object key = at_column_precision(value, sources);
        // Two stored values can narrow to the same key in a float32 column; the lookup then adds
        // the second one's targets to the existing row instead of replacing it.
        py::object row = lookup(pairs, key);
        if (!row) {
            row = py::dict();
            pairs[key] = row;
        }
        row[at_column_precision(target, targets)] = py::bool_(true);
    }

    pyext::Distinct source_values = pyext::distinct_by_type_and_value(sources);
    // Indexed by source code: the dict of rare targets for that distinct value, or null when the
    // value has none. If all are null, the target column is not analysed at all.
    std::vector<py::object> rows_of(source_values.uniques.size());
    bool any_match = false;
    for (size_t u = 0; u < rows_of.size(); ++u) {
        rows_of[u] = lookup(pairs, source_values.uniques[u]);
        any_match = any_match || bool(rows_of[u]);
    }
    if (!any_match) return py::dict();

    pyext::Distinct target_values = pyext::distinct_by_type_and_value(targets);
    // Rows are matched by position: both columns must have every row.
    if (target_values.codes.size() != source_values.codes.size())
        pyext::raise(py::handle(PyExc_ValueError),
                     pyext::format("the payload's columns {!r} and {!r} have different lengths ({} and {})",
                                   pyext::get(self, "src_col_name"_id), pyext::get(self, "trgt_col_name"_id),
                                   source_values.codes.size(), target_values.codes.size()));
    std::unordered_map<uint64_t, bool> answers;  // (source code, target code) -> rare
    const size_t n = source_values.codes.size();
    // The array starts uninitialized, so the loop writes false to each slot before it can skip the
    // row.
    py::array_t<bool> violating(static_cast<ssize_t>(n));
    bool *out = violating.mutable_data();
    size_t violations = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t s = static_cast<uint32_t>(source_values.codes[i]);
        out[i] = false;
        if (!rows_of[s]) continue;
        const uint32_t t = static_cast<uint32_t>(target_values.codes[i]);
        // The same packing as in joint_counts, here of the codes of the distinct values. Each pair
        // of codes is looked up once, however many rows repeat it.
        const uint64_t slot = (static_cast<uint64_t>(s) << 32) | t;
        auto it = answers.find(slot);
        if (it == answers.end())
            it = answers.emplace(slot, bool(lookup(py::reinterpret_borrow<py::dict>(rows_of[s]), target_values.uniques[t])))
                     .first;
        out[i] = it->second;
        violations += it->second;
    }
    // Without a violation result_df stays untouched.
    if (violations == 0) return py::dict();
    rules::mark_scoring_rows(self, scoring_ids, result_df, violating);
    return pyext::get(self, "get_violation_info"_id)(py::str("KVXDD9001E"), pyext::get(self, "columns"_id));
}

// CatCatDistributionConstraint.__init__: named, two-column, nothing learned yet.
void constraint_init(py::object self) {
    pyext::super(CatCatDistributionConstraint_t, self)
        .attr("__init__")(G("ConstraintName"_id).attr("CAT_CAT_DISTRIBUTION_CONSTRAINT"),
                          G("ConstraintKind"_id).attr("TWO_COLUMN"));
    pyext::set(self, "src_col_name"_id, py::none());
    pyext::set(self, "trgt_col_name"_id, py::none());
    pyext::set(self, "rare_combinations"_id, G("OrderedDict"_id)());
}

// The base document, then the pair and its rare combinations from the content.
void constraint_from_json(py::object self, py::object json_obj) {
    pyext::check_dict(json_obj, "json_obj");
    pyext::super(CatCatDistributionConstraint_t, self).attr("from_json")(json_obj);
    py::object content = pyext::get(self, "content"_id);
    // `get` stays null for a document without content, and all three attributes become None;
    // check_violations then stops at its first test. With content present, a missing key gives
    // None in the same way.
    py::object get = content.is_none() ? py::object() : content.attr("get");
    pyext::set(self, "src_col_name"_id, get ? get("source_column"_id) : py::none());
    pyext::set(self, "trgt_col_name"_id, get ? get("target_column"_id) : py::none());
    pyext::set(self, "rare_combinations"_id, get ? get("rare_combinations"_id) : py::none());
}

}  // namespace

PYBIND11_MODULE(lumbra, m) {
    // Order matters in this block: G must be initialized and DataConstraint imported before the
    // class definition looks up its base through G.
    G.init(m);
    pyext::from_import(m, "collections", "OrderedDict");
    pyext::import_as(m, "pandas", "pd");
    pyext::from_import(m, "service.core.constraints.sebrin", "DataConstraint");
    pyext::from_import(m, "service.core.constraints.column", "DataColumn");
    pyext::from_import(m, "service.core.constraints.constants", {"ConstraintKind", "ConstraintName"});
    // the sort key of the rare combinations
    pyext::from_import(m, "operator", "itemgetter");

    // get_expected_joint_counts reads the share from this attribute, while the bounds in
    // learn_constraints come straight from the C++ constants.
    m.attr("CATEGORY_PROPORTION_THRESHOLD") = py::float_(rules::CATEGORY_PROPORTION_THRESHOLD);

    pyext::ClassDef(m, "CatCatDistributionConstraint", py::make_tuple(G("DataConstraint"_id)),
                    "Combinations of a source and a target category that are rare in the training data;\n"
                    "payload rows showing one violate.")
        .def("__init__", {}, constraint_init)
        .def("__get_support", {P("category_counts"), P("totals_rows")}, get_support)
        .def("__get_lift", {P("src_col_support"), P("trgt_col_support")}, get_lift)
        .def("__get_expected_joint_counts", {P("src_unique_counts"), P("trgt_unique_counts"), P("total_rows")},
             get_expected_joint_counts)
        .def("learn_constraints", {P("source_column"), P("target_column"), P("training_data")}, learn_constraints,
             "Find the rare combinations of the source and target columns' categories in `training_data`.")
        .def("to_json", {}, [](py::object self) { return rules::constraint_document(self); })
        .def("from_json", {P("json_obj")},
             constraint_from_json)
        .def("_check_violations", {P("payload"), P("result_df")}, check_violations)
        .finish(&CatCatDistributionConstraint_t);
}
