// Categorical-numeric range constraint of a (categorical source, continuous
// target) column pair.
//
// For each frequent category of the source it keeps the merged ranges of the
// target values seen with it in training: {"source_column", "target_column",
// "ranges": {category text: [range documents]}}. A payload row violates the
// constraint when its category is a stored key (numbers by value) and its target value lies
// outside every buffered range stored for that key.
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <rules/constraints.hpp>
#include <rules/thresholds.hpp>
#include <rules/spark_names.hpp>
#include <rules/tails.hpp>
#include <pyext/bridge.hpp>
#include <pyext/unpack.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

PyObject *CategoricalNumericRangeConstraint_t;
pyext::Globals G;

py::object super_of(py::handle self) { return pyext::super(CategoricalNumericRangeConstraint_t, self); }

// ---------------------------------------------------------------- learning

void init(py::object self) {
    super_of(self).attr("__init__")(G("ConstraintName"_id).attr("CAT_NUM_RANGE_CONSTRAINT"),
                                    G("ConstraintKind"_id).attr("TWO_COLUMN"));
    pyext::set(self, "source_column"_id, Py_None);
    pyext::set(self, "target_column"_id, Py_None);
    pyext::set(self, "content"_id, py::dict());
}

void learn_constraints(py::object self, py::object source, py::object target, py::object training_data,
                       py::object /*total_rows*/) {
    // 1. The pair.
    py::object src_name = pyext::get(source, "name"_id);
    py::object tgt_name = pyext::get(target, "name"_id);
    pyext::set(self, "source_column"_id, src_name);
    pyext::set(self, "target_column"_id, tgt_name);
    py::list columns;
    columns.append(src_name);
    columns.append(tgt_name);
    pyext::set(self, "columns"_id, columns);
    self.attr("generate_id"_id)();
    py::object content = pyext::get(self, "content"_id);
    content["source_column"_id] = src_name;
    content["target_column"_id] = tgt_name;

    // 2-3. The frequent categories, in the order of the value counts.
    py::list categories = rules::frequent_categories(source);
    if (categories.empty()) return;

    // 4. Bucket bounds: pair i holds the bounds of bucket index i.
    py::str bucket_col = pyext::format("{}_buckets", tgt_name);
    py::list splits = pyext::steal(PySequence_List(pyext::get(target, "splits"_id).ptr()));
    py::list buckets;
    for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(splits.ptr()); ++i)
        buckets.append(py::make_tuple(splits[py::int_(i)], splits[py::int_(i + 1)]));
    const Py_ssize_t n_buckets = PyList_GET_SIZE(buckets.ptr());

    // 5. Rows per (category, bucket index), counted by Spark, ascending by
    //    category, then bucket: the learner's counts of this frame where it
    //    counted every pair in one job (`_frame_memo` of the source column),
    //    else a job of this pair's own.
    py::object rows = rules::memo_entry(rules::frame_memo(source, training_data),
                                        py::make_tuple(py::str("category_bucket_counts"), tgt_name));
    if (!rows) {
        py::list subset, order;
        subset.append(rules::spark_name(bucket_col));
        order.append(rules::spark_column(src_name));
        order.append(rules::spark_column(bucket_col));
        py::object frame =
            training_data.attr("where")(rules::spark_column(src_name).attr("isin")(rules::category_literals(categories)));
        frame = frame.attr("groupBy")(rules::spark_column(src_name), rules::spark_column(bucket_col)).attr("count")();
        rows = frame.attr("dropna")("subset"_a = subset).attr("sort")(order).attr("collect")();
    }

    // 6. Keep the rows whose index names a bucket. With discarded tails the
    //    outer buckets that hold only a tail go, and the remaining indices
    //    shift down onto the shortened bucket list (the rule the single
    //    pass's reduction applies too).
    const rules::TailBuckets tails = rules::tail_buckets(target, splits);
    const Py_ssize_t first = tails.low ? 1 : 0, last = tails.high ? n_buckets - 2 : n_buckets - 1;
    buckets = buckets[py::slice(first, std::max(first, last + 1), 1)];

    // 7-8. Merged ranges per category, in order of the categories' first
    //      rows (ascending), each category's ranges in ascending bucket order.
    py::dict by_category;  // category -> its list of Range
    py::object Range = G("Range"_id);
    for (py::handle row : pyext::steal(PySequence_List(rows.ptr()))) {
        std::vector<py::object> fields = pyext::unpack(row, 3);
        const double index = pyext::to_double(fields[1]);
        if (!(index >= double(first) && index <= double(last))) continue;
        py::object b = pyext::steal(PyNumber_Long(fields[1].ptr()));
        py::object bounds = buckets[pyext::sub(b, py::int_(first))];
        py::object count = pyext::steal(PyNumber_Long(fields[2].ptr()));
        py::object ranges_of = by_category.attr("setdefault")(fields[0], py::list());
        ranges_of.attr("append")(Range("bounds"_a = bounds, "count"_a = count));
    }
    py::dict ranges;
    content["ranges"_id] = ranges;
    py::object is_integer = pyext::get(target, "is_integer"_id);
    for (py::handle item : by_category.attr("items")()) {
        auto [src_val, cat_ranges] = pyext::unpack2(item);
        py::list merged = G("merge_ranges"_id)(cat_ranges, "is_integer"_a = is_integer, "discard"_a = true);
        py::list docs;
        for (py::handle r : merged) docs.append(r.attr("to_json"_id)());
        ranges[G("get_processed_key"_id)(src_val)] = docs;
    }
    // 9.
    pyext::set(self, "constraint_learned"_id, Py_True);
}

// ---------------------------------------------------------------- checking

// For each row, the position of the stored key that the row's source value
// matches (`category_key_positions`: numbers by value whatever type holds
// them, dates and timestamps by each of their texts), or -1.
std::vector<int32_t> categories_of(py::handle self, py::handle source, const std::vector<py::object> &keys, Py_ssize_t n) {
    py::list stored;
    for (const py::object &key : keys) stored.append(key);
    py::object zone = pyext::get(self, "content"_id).attr("get"_id)("naive_time_zone");
    py::array_t<int64_t, py::array::forcecast> found(G("category_key_positions"_id)(source, stored, zone));
    if (found.ndim() != 1 || found.shape(0) != n)
        pyext::raise(PyExc_ValueError, "the source column's categories do not match its length");
    std::vector<int32_t> category(n, -1);
    const int64_t count = static_cast<int64_t>(keys.size());
    auto at = found.unchecked<1>();
    for (Py_ssize_t i = 0; i < n; ++i) category[i] = at(i) >= 0 && at(i) < count ? int32_t(at(i)) : -1;
    return category;
}

void check_violations(py::object self, py::object payload, py::object result_df) {
    py::object stored = pyext::get(self, "content"_id)["ranges"_id];
    if (py::len(stored) == 0) return;

    py::object columns = pyext::get(self, "columns"_id);
    py::object id = pyext::get(self, "id"_id);
    py::object source = payload[columns[py::int_(0)]];
    // A missing target lies in no range, whatever the dtype that holds it
    // (see orrento).
    py::object target = pyext::numpy_numbers(payload[columns[py::int_(1)]]);
    // Rows are matched by position: both columns must have every row.
    const Py_ssize_t source_rows = py::len(source), target_rows = py::len(target);
    if (source_rows != target_rows)
        pyext::raise(py::handle(PyExc_ValueError),
                     pyext::format("the payload's columns {!r} and {!r} have different lengths ({} and {})",
                                   columns[py::int_(0)], columns[py::int_(1)], source_rows, target_rows));

    // Buffered limits per stored key, in stored order.
    std::vector<py::object> keys;
    std::vector<std::vector<std::pair<py::object, py::object>>> limits;
    for (py::handle item : stored.attr("items")()) {
        auto [key, docs] = pyext::unpack2(item);
        keys.push_back(key);
        limits.emplace_back();
        for (py::handle doc : docs)
            limits.back().push_back(pyext::unpack2(G("get_limits_with_buffer"_id)(doc["min"_id], doc["max"_id])));
    }

    pyext::ColumnBuffer col = pyext::column_buffer(target);
    std::vector<kernels::IntervalSet> sets(keys.size());
    bool fast = col.intervals();
    for (size_t k = 0; fast && k < keys.size(); ++k) {
        for (auto &[lo, hi] : limits[k]) {
            double l, h;
            if (!(fast = pyext::interval_limit(col.view, lo, l) && pyext::interval_limit(col.view, hi, h))) break;
            sets[k].add(l, h);
        }
        sets[k].finish();
    }

    py::object violating;  // over the payload's rows
    if (fast) {
        // Pass 1 (with the GIL): which stored key each row's value is.
        const Py_ssize_t n = col.view.size;
        std::vector<int32_t> category = categories_of(self, source, keys, n);
        // Pass 2 (without it): a row of a stored key whose target lies in
        // none of the key's ranges.
        py::array_t<bool> mask(n);
        bool *out = mask.mutable_data();
        pyext::released([&] {
            kernels::for_each_double(col.view, [&](int64_t i, double v) {
                const int32_t c = category[i];
                out[i] = c >= 0 && !sets[c].contains(v);
            });
        });
        py::object index = pyext::get(payload, "index"_id);
        py::object previous = pyext::item(result_df, id);
        if (pyext::truth(index.attr("equals")(pyext::get(result_df, "index"_id))) &&
            pyext::compare(pyext::get(previous, "dtype"_id), py::dtype::of<bool>(), Py_EQ)) {
            G("np"_id).attr("logical_or"_id)(previous.attr("to_numpy")(), mask, "out"_a = mask);
            pyext::set_item(result_df, id, mask);
            return;
        }
        violating = G("pd"_id).attr("Series"_id)(mask, "index"_a = index);
    } else {
        std::vector<int32_t> category = categories_of(self, source, keys, source_rows);
        py::array_t<int64_t> positions(source_rows);
        int64_t *position = positions.mutable_data();
        for (Py_ssize_t i = 0; i < source_rows; ++i) position[i] = category[i];
        py::object index = pyext::get(source, "index"_id);
        for (size_t k = 0; k < keys.size(); ++k) {
            py::object same = G("pd"_id).attr("Series"_id)(py::object(positions.attr("__eq__")(py::int_(k))),
                                                        "index"_a = index);
            py::object conditions = same;
            for (auto &[lo, hi] : limits[k])
                conditions = conditions & py::object(target.attr("between")(lo, hi)).attr("__invert__")();
            violating = violating ? py::object(violating | conditions) : conditions;
        }
    }
    // One aligned OR with the result column, as pandas aligns each key's.
    pyext::set_item(result_df, id, pyext::item(result_df, id) | violating);
}

// ---------------------------------------------------------------- document

void from_json(py::object self, py::object json_obj) {
    super_of(self).attr("from_json")(json_obj);
    py::object content = pyext::get(self, "content"_id);
    pyext::set(self, "source_column"_id, content.attr("get"_id)("source_column"_id));
    pyext::set(self, "target_column"_id, content.attr("get"_id)("target_column"_id));
}

}  // namespace

PYBIND11_MODULE(nesbrin, m) {
    G.init(m);
    pyext::import_as(m, "pandas", "pd");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.column", "DataColumn");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.quenta", {"Range", "merge_ranges"});
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.sebrin", "DataConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constants", {"ConstraintKind", "ConstraintName"});
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constraint_utils",
                       {"get_limits_with_buffer", "get_processed_key"});
    // the payload check's array helpers and key texts
    pyext::import_as(m, "numpy", "np");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constraint_utils", "category_key_positions");

    pyext::ClassDef(m, "CategoricalNumericRangeConstraint", py::make_tuple(G("DataConstraint"_id)))
        .def("__init__", {}, init)
        .def("learn_constraints", {P("source_column"), P("target_column"), P("training_data"), P("total_rows")},
             learn_constraints,
             "Learn, for each category holding at least 2 % of the source's rows, the merged ranges\n"
             "of the target's buckets that its training rows occupy.")
        .def("_check_violations", {P("payload"), P("result_df")}, check_violations,
             "Mark in result_df[id] the payload rows of a stored category whose target lies within\n"
             "none of the category's buffered ranges.")
        .def("to_json", {}, [](py::object self) { return rules::pair_constraint_document(self); }, "The constraint document.")
        .def("from_json", {P("json_obj")}, from_json, "Fill the constraint from its document.")
        .finish(&CategoricalNumericRangeConstraint_t);
}
