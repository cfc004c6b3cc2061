// The counts of the per-constraint learners, one Spark job per group of
// constraints whatever the number of columns: each row of the frame becomes
// one row per constraint of the group (inline of an array of structs, the
// constraint's index first), and one grouping counts them all. Each
// constraint finds its rows, exactly those its own job would give, in the
// `_frame_memo` of its (source) column for the length of the group, and
// learns from them instead of running that job.
#include "learner.hpp"
#include <rules/constraints.hpp>
#include <rules/spark_names.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace learner {

// ---------------------------------------------------------------- the memos

ColumnMemos::ColumnMemos(py::handle frame) : frame_(py::reinterpret_borrow<py::object>(frame)) {}

void ColumnMemos::put(py::handle column, py::handle key, py::handle value) {
    for (auto &[held, memo] : memos_)
        if (held.is(column)) {
            memo[key] = value;
            return;
        }
    py::dict memo;
    memo[key] = value;
    pyext::set(column, "_frame_memo"_id, py::make_tuple(frame_, memo));
    memos_.emplace_back(py::reinterpret_borrow<py::object>(column), memo);
}

ColumnMemos::~ColumnMemos() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (auto &[column, memo] : memos_)
        if (PyObject_DelAttr(column.ptr(), "_frame_memo"_id.ptr()) < 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

namespace {

// ---------------------------------------------------------------- what a job may hold

// The frame's columns that occur once in it, with their Spark type names.
py::dict single_columns(py::handle frame) {
    py::dict seen, types = frame_types(frame);
    for (py::handle name : frame.attr("columns")) seen[name] = seen.contains(name) ? py::int_(2) : py::int_(1);
    py::dict out;
    for (auto [name, times] : seen)
        if (times.cast<int>() == 1 && types.contains(name))
            out[name] = types[name];
    return out;
}

// Atomic types, whose values come back from a grouping as they do from a
// job of the column's own.
bool slot_type(const std::string &t) {
    return t == "string" || t == "boolean" || t == "date" || t == "timestamp" || t == "timestamp_ntz" ||
           t == "binary" || rules::numeric_spark_type(t);
}

// One value slot per Spark type: the columns of one type share it, the
// constraint's index tells them apart; a struct holds its column's value in
// its type's slot and a typed null in the others.
struct Slots {
    std::vector<std::string> types;
    std::vector<size_t> of;  // slot of each column, in the order added
    void add(const std::string &t) {
        auto at = std::find(types.begin(), types.end(), t);
        of.push_back(static_cast<size_t>(at - types.begin()));
        if (at == types.end()) types.push_back(t);
    }
    void fields(py::handle F, py::list &out, size_t i, py::handle column, const char *stem) const {
        for (size_t s = 0; s < types.size(); ++s) {
            py::object value = s == of[i] ? rules::spark_column(column)
                                          : F.attr("lit")(py::none()).attr("cast")(py::str(types[s]));
            out.append(value.attr("alias")(py::str(stem + std::to_string(s))));
        }
    }
    void names(py::list &out, const char *stem) const {
        for (size_t s = 0; s < types.size(); ++s) out.append(py::str(stem + std::to_string(s)));
    }
};

py::object struct_of(py::handle F, py::list fields) { return F.attr("struct")(*fields); }

// The rows of `structs` exploded, one per struct: column "g" numbers the struct.
py::object exploded(py::handle F, py::handle frame, py::list structs) {
    return frame.attr("select")(F.attr("inline")(F.attr("array")(*structs)));
}

Py_ssize_t index_of(py::handle row) { return py::object(row[py::int_(0)]).cast<Py_ssize_t>(); }

bool missing_value(py::handle value) {
    return value.is_none() || (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr())));
}

}  // namespace

// ---------------------------------------------------------------- the groups

// Range group: per column, (bucket index, rows) of its bucket column, without
// a missing index, ascending: groupBy(bucket).count(), dropna, sort.
void count_buckets(py::handle frame, const std::vector<py::object> &columns, ColumnMemos &memos) {
    py::dict single = single_columns(frame);
    py::object F = pyext::import("pyspark.sql.functions");
    std::vector<py::object> counted;
    py::list structs;
    for (const py::object &column : columns) {
        py::str bucket = pyext::format("{}_buckets", pyext::get(column, "name"_id));
        if (!single.contains(bucket) || std::string(py::str(single[bucket])) != "double") continue;
        py::list fields;
        fields.append(F.attr("lit")(py::int_(counted.size())).attr("alias")("g"));
        fields.append(rules::spark_column(bucket).attr("alias")("b"));
        structs.append(struct_of(F, fields));
        counted.push_back(column);
    }
    if (counted.empty()) return;
    py::list rows = exploded(F, frame, structs).attr("groupBy")("g", "b").attr("count")().attr("collect")();
    std::vector<std::vector<std::pair<double, py::tuple>>> per(counted.size());
    for (py::handle row : rows) {
        const Py_ssize_t g = index_of(row);
        py::object bucket = row[py::int_(1)];
        if (g < 0 || g >= Py_ssize_t(counted.size()) || missing_value(bucket)) continue;
        per[g].emplace_back(pyext::to_double(bucket), py::make_tuple(bucket, row[py::int_(2)]));
    }
    for (size_t g = 0; g < counted.size(); ++g) {
        std::sort(per[g].begin(), per[g].end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        py::list out;
        for (auto &[at, counts] : per[g]) out.append(counts);
        memos.put(counted[g], py::str("bucket_counts"), out);
    }
}

// Categorical-numeric pairs: per pair, (category, bucket index, rows) of the
// source's frequent categories and the target's bucket column, without a
// missing index, ascending by category, then index: where(isin), groupBy,
// dropna, sort, as the constraint's own job.
void count_category_buckets(py::handle frame, const std::vector<std::pair<py::object, py::object>> &pairs,
                            ColumnMemos &memos) {
    py::dict single = single_columns(frame);
    py::object F = pyext::import("pyspark.sql.functions");
    struct Counted {
        py::object source, target;
        py::list categories;
    };
    std::vector<Counted> counted;
    Slots slots;
    for (auto &[source, target] : pairs) {
        py::object name = pyext::get(source, "name"_id);
        py::str bucket = pyext::format("{}_buckets", pyext::get(target, "name"_id));
        if (!single.contains(name) || !slot_type(py::str(single[name])) || !single.contains(bucket) ||
            std::string(py::str(single[bucket])) != "double")
            continue;
        py::list categories;
        try {
            categories = rules::frequent_categories(source);
        } catch (py::error_already_set &) {
            continue;  // the constraint meets the error itself, in its turn
        }
        if (categories.empty()) continue;  // learns without Spark work
        slots.add(py::str(single[name]));
        counted.push_back({source, target, categories});
    }
    if (counted.empty()) return;
    py::list structs;
    for (size_t i = 0; i < counted.size(); ++i) {
        py::object name = pyext::get(counted[i].source, "name"_id);
        py::list fields;
        fields.append(F.attr("lit")(py::int_(i)).attr("alias")("g"));
        fields.append(rules::spark_column(name)
                          .attr("isin")(rules::category_literals(counted[i].categories))
                          .attr("alias")("k"));
        slots.fields(F, fields, i, name, "v");
        fields.append(
            rules::spark_column(pyext::format("{}_buckets", pyext::get(counted[i].target, "name"_id))).attr("alias")("b"));
        structs.append(struct_of(F, fields));
    }
    py::list keys;
    keys.append(py::str("g"));
    slots.names(keys, "v");
    keys.append(py::str("b"));
    py::list subset;
    subset.append(py::str("b"));
    py::list rows = exploded(F, frame, structs)
                        .attr("where")(F.attr("col")("k"))
                        .attr("groupBy")(*keys)
                        .attr("count")()
                        .attr("dropna")("subset"_a = subset)
                        .attr("sort")(*keys)
                        .attr("collect")();
    const Py_ssize_t bucket_at = 1 + Py_ssize_t(slots.types.size());
    std::vector<py::list> per(counted.size());
    for (py::handle row : rows) {
        const Py_ssize_t g = index_of(row);
        if (g < 0 || g >= Py_ssize_t(counted.size())) continue;
        per[g].append(py::make_tuple(row[py::int_(1 + Py_ssize_t(slots.of[g]))], row[py::int_(bucket_at)],
                                     row[py::int_(bucket_at + 1)]));
    }
    for (size_t g = 0; g < counted.size(); ++g)
        memos.put(counted[g].source,
                  py::make_tuple(py::str("category_bucket_counts"), pyext::get(counted[g].target, "name"_id)), per[g]);
}

// Categorical-categorical pairs: per pair, (source value, target value, rows)
// of every distinct pair of values, missing ones included: groupBy(source,
// target).count(), as the constraint's own job.
void count_pairs(py::handle frame, const std::vector<std::pair<py::object, py::object>> &pairs, ColumnMemos &memos) {
    py::dict single = single_columns(frame);
    py::object F = pyext::import("pyspark.sql.functions");
    std::vector<std::pair<py::object, py::object>> counted;
    Slots sources, targets;
    for (auto &[source, target] : pairs) {
        py::object s = pyext::get(source, "name"_id), t = pyext::get(target, "name"_id);
        if (!single.contains(s) || !single.contains(t)) continue;
        const std::string st = py::str(single[s]), tt = py::str(single[t]);
        if (!slot_type(st) || !slot_type(tt)) continue;
        sources.add(st);
        targets.add(tt);
        counted.emplace_back(source, target);
    }
    if (counted.empty()) return;
    py::list structs;
    for (size_t i = 0; i < counted.size(); ++i) {
        py::list fields;
        fields.append(F.attr("lit")(py::int_(i)).attr("alias")("g"));
        sources.fields(F, fields, i, pyext::get(counted[i].first, "name"_id), "s");
        targets.fields(F, fields, i, pyext::get(counted[i].second, "name"_id), "t");
        structs.append(struct_of(F, fields));
    }
    py::list keys;
    keys.append(py::str("g"));
    sources.names(keys, "s");
    targets.names(keys, "t");
    py::list rows = exploded(F, frame, structs).attr("groupBy")(*keys).attr("count")().attr("collect")();
    const Py_ssize_t target_at = 1 + Py_ssize_t(sources.types.size()), count_at = py::len(keys);
    std::vector<py::list> per(counted.size());
    for (py::handle row : rows) {
        const Py_ssize_t g = index_of(row);
        if (g < 0 || g >= Py_ssize_t(counted.size())) continue;
        per[g].append(py::make_tuple(row[py::int_(1 + Py_ssize_t(sources.of[g]))],
                                     row[py::int_(target_at + Py_ssize_t(targets.of[g]))], row[py::int_(count_at)]));
    }
    for (size_t g = 0; g < counted.size(); ++g)
        memos.put(counted[g].first, py::make_tuple(py::str("pair_counts"), pyext::get(counted[g].second, "name"_id)),
                  per[g]);
}

}  // namespace learner
