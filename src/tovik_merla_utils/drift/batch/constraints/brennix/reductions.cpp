// The reductions: the partition records, or a merged block of counts, into
// learned constraints. One reduction per kind of constraint reads the table
// of reduce.hpp; get_* and _compact_* are its front ends, each decoding its
// input once into that table (the records folded in order, the block's own
// tables).
#include "reduce.hpp"

#include <rules/ranges.hpp>
#include <rules/rare_pairs.hpp>
#include <rules/tails.hpp>
#include <rules/thresholds.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace brennix {
namespace {

using pyext::contains;

// ---------------------------------------------------------------- get_ulvane

py::list get_ulvane(py::object self, py::object categorical_columns) {
    py::list out;
    phase_line("Adding categorical distribution constraints: Start, {}.");
    for (py::handle column : categorical_columns) {
        py::object name = pyext::get(column, "name"_id);
        logger.info("Processing constraint for column: {}", name);
        py::object c = G("CategoricalDistributionConstraint"_id)();
        py::list columns;
        columns.append(name);
        finish_constraint(c, columns);
        // Category values whose keys collide add their counts.
        py::dict frequencies;
        py::object counts = pyext::get(column, "value_counts"_id).attr("to_dict"_id)();
        for (py::handle item : mapping_items(counts)) {
            py::object key = G("get_processed_key"_id)(item[py::int_(0)]);
            py::object count = item[py::int_(1)];
            PyObject *before = dict_get(frequencies, key);
            dict_set(frequencies, key, before ? pyext::add(before, count) : count);
        }
        pyext::set_item(pyext::get(c, "content"_id), "frequency_distribution"_id, frequencies);
        pyext::set(c, "constraint_learned"_id, Py_True);
        out.append(c);
    }
    phase_line("Adding categorical distribution constraints: Complete, {}.");
    return out;
}

// ---------------------------------------------------------------- numeric ranges

constexpr const char *NUMERIC_START = "Processing results for numeric range constraints: Start, {}.";
constexpr const char *NUMERIC_COMPLETE = "Processing results for numeric range constraints: Complete, {}.";

// The learned numeric range constraint of column `name`: {lower bound: rows}.
py::object numeric_range_constraint(py::handle name, py::handle ranges) {
    logger.info("Processing constraint for column: {}", name);
    py::object c = G("NumericRangeConstraint"_id)();
    py::list columns;
    columns.append(name);
    finish_constraint(c, columns);
    pyext::set_item(pyext::get(c, "content"_id), "ranges"_id, ranges);
    pyext::set(c, "constraint_learned"_id, Py_True);
    return c;
}

// One numeric range constraint per column of `buckets`, in its order, that
// has rows under one of its bound pairs: {lower bound: rows}, in ascending
// order of bound pair, so that the check reads neighbouring buckets in
// order. `rows_of(name, pairs, rows)` fills the column's rows, false when it
// counted none.
template <class RowsOf>
py::list numeric_ranges(py::handle buckets, RowsOf &&rows_of) {
    py::list out;
    for (py::handle item : mapping_items(buckets)) {
        py::object name = item[py::int_(0)];
        py::object pairs = item[py::int_(1)];
        reduce::BucketRows rows;
        if (!rows_of(name, pairs, rows)) continue;
        py::dict ranges;
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i]) dict_set(ranges, pyext::item(pyext::item(pairs, py::int_(i)), py::int_(0)), rows[i]);
        if (!PyDict_GET_SIZE(ranges.ptr())) continue;
        out.append(numeric_range_constraint(name, ranges));
    }
    phase_line(NUMERIC_COMPLETE);
    return out;
}

// The "orrento" records: per bucket column, {bucket index: summed count}.
py::dict orrento_counts(py::handle result) {
    py::dict count_table;
    for (py::handle text : record_entries(result, "orrento"_id)) {
        py::object parsed = G("json"_id).attr("loads"_id)(text);
        for (py::handle obj : parsed) {
            py::object bucket_column;
            for (py::handle member : pyext::steal(PyObject_GetIter(obj.ptr()))) {
                if (!pyext::compare(member, "counts"_id, Py_EQ)) {
                    bucket_column = pyext::borrow(member.ptr());
                    break;
                }
            }
            if (!bucket_column) pyext::raise(PyExc_IndexError, "list index out of range");
            PyObject *entry = dict_get(count_table, bucket_column);
            if (!entry) {
                dict_set(count_table, bucket_column, py::dict());
                entry = dict_get(count_table, bucket_column);
            }
            py::handle table(entry);
            py::object index = pyext::steal(PyNumber_Long(pyext::item(obj, bucket_column).ptr()));
            py::object count = pyext::item(obj, "counts"_id);
            PyObject *before = dict_get(table, index);
            dict_set(table, index, before ? pyext::add(before, count) : count);
        }
    }
    return count_table;
}

py::list get_orrentos(py::object self, py::object result, py::object buckets) {
    phase_line(NUMERIC_START);
    py::dict count_table = orrento_counts(result);
    return numeric_ranges(buckets, [&](py::handle name, py::handle pairs, reduce::BucketRows &rows) {
        PyObject *entry = dict_get(count_table, pyext::format("{}_buckets", name));
        if (!entry) return false;  // no counted row: no constraint
        // Indices without a bound pair (the bucketizer's NaN bucket) count
        // toward no range.
        rows.resize(py::len(pairs));
        for (py::handle index : pyext::steal(PyDict_Keys(entry)))
            if (names_bound_pair(index, static_cast<Py_ssize_t>(rows.size())))
                rows[PyLong_AsSsize_t(index.ptr())] = pyext::borrow(dict_get(entry, index));
        return true;
    });
}

py::list compact_orrentos(py::object self, py::object counts, py::object buckets) {
    compact::Plan plan = compact::compact_plan(self);
    const std::shared_ptr<const compact::Counts> block = compact::reduction_counts(plan, counts);
    const compact::Counts &c = *block;
    phase_line(NUMERIC_START);
    return numeric_ranges(buckets, [&](py::handle name, py::handle pairs, reduce::BucketRows &rows) {
        const int j = plan.bucket_of(name);
        if (j < 0) return false;
        rows.resize(std::min<Py_ssize_t>(py::len(pairs), plan.buckets[j].nb));
        for (size_t i = 0; i < rows.size(); ++i)
            if (const int64_t n = c.bucket[j][i]) rows[i] = pyext::steal(PyLong_FromLongLong(n));
        return true;
    });
}

// ---------------------------------------------------------------- categorical-numeric ranges

constexpr const char *CATNUM_START = "Processing results for categorical-numeric range constraints: Start, {}.";
constexpr const char *CATNUM_COMPLETE = "Processing results for categorical-numeric range constraints: Complete, {}.";

// Range documents {"min", "max", "count"} as rules::merge_ranges reads
// and joins them; merged documents are new dicts.
struct DocumentOps {
    using Range = py::object;
    using Merged = py::object;
    py::handle np_ceil;
    py::object lo(const Range &d) { return pyext::item(d, "min"_id); }
    py::object hi(const Range &d) { return pyext::item(d, "max"_id); }
    py::object count(const Range &d) { return pyext::item(d, "count"_id); }
    py::object merged_count(const Merged &d) { return count(d); }
    // A range document holds only numbers, so a shallow copy is a deep one.
    Merged copy(const Range &d) { return pyext::steal(PyDict_Copy(d.ptr())); }
    bool close(const Merged &last, const Range &d, const py::object &threshold) {
        return rules::are_close(lo(last), hi(last), lo(d), hi(d), threshold);
    }
    void merge(Merged &last, const Range &d) {
        py::object low = lo(last), high = hi(last), rows = count(last);
        rules::widen(low, high, rows, lo(d), hi(d), count(d));
        py::dict doc;
        doc["min"_id] = low;
        doc["max"_id] = high;
        doc["count"_id] = rows;
        last = std::move(doc);
    }
    py::object ceil(const py::object &threshold) { return pyext::steal(PyNumber_Long(np_ceil(threshold).ptr())); }
};

// A category's range documents merged by the range rule, with discarding.
py::list merge_documents(py::handle y, py::handle is_integer, py::handle np_ceil, py::handle by_min) {
    py::list sorted = pyext::steal(PySequence_List(y.ptr()));
    if (PyList_GET_SIZE(sorted.ptr()) == 0) return sorted;
    sorted.attr("sort")("key"_a = by_min);
    std::vector<py::object> docs;
    for (py::handle d : sorted) docs.push_back(pyext::borrow(d.ptr()));
    DocumentOps ops{np_ceil};
    py::list out;
    for (py::object &d : rules::merge_ranges(ops, docs, docs, py::float_(rules::RANGE_GAP_SHARE), pyext::truth(is_integer), true))
        list_append(out, d);
    return out;
}

// Bucket documents of a target column as rules::merge_ranges reads them in
// doubles: (bucket index, rows), bounds from `tb`.
struct BucketOps {
    const BoundPairs::Doubles &tb;
    using Range = std::pair<int32_t, int64_t>;
    struct Merged {
        int32_t lo_i, hi_i;  // the buckets whose bounds the merged range has
        double lo, hi;
        int64_t count;
    };
    double lo(const Range &r) const { return tb.lo[r.first]; }
    double hi(const Range &r) const { return tb.hi[r.first]; }
    int64_t count(const Range &r) const { return r.second; }
    int64_t merged_count(const Merged &m) const { return m.count; }
    Merged copy(const Range &r) const { return {r.first, r.first, lo(r), hi(r), r.second}; }
    bool close(const Merged &m, const Range &r, double threshold) const {
        return rules::are_close(m.lo, m.hi, lo(r), hi(r), threshold);
    }
    void merge(Merged &m, const Range &r) const {
        const rules::Widened took = rules::widen(m.lo, m.hi, m.count, lo(r), hi(r), r.second);
        if (took.lo) m.lo_i = r.first;
        if (took.hi) m.hi_i = r.first;
    }
    double ceil(double threshold) const { return std::ceil(threshold); }
};

// {"min": lo, "max": hi, "count": count}, with a count as the records hold it.
py::object range_document_of(py::handle lo, py::handle hi, py::handle count) {
    py::object doc = pyext::compat::new_dict(3);
    dict_set(doc, "min"_id, lo);
    dict_set(doc, "max"_id, hi);
    dict_set(doc, "count"_id, count);
    return doc;
}
py::object range_document_of(py::handle lo, py::handle hi, int64_t count) { return range_document(lo, hi, count); }

// One category's ranges merged by the range rule, with discarding: in
// doubles over a block's buckets (ascending, counts above zero) where the
// bounds allow it, with the same comparisons and sums; as documents
// otherwise (merge_documents).
template <class Count, class Bounds>
py::list merged_ranges(Bounds &tb, const std::vector<std::pair<int32_t, Count>> &rows, py::handle is_integer,
                       py::handle np_ceil, py::handle by_min) {
    if constexpr (std::is_same_v<Bounds, BoundPairs>) {
        if (const BoundPairs::Doubles *plain = tb.doubles()) {
            BucketOps ops{*plain};
            std::vector<BucketOps::Merged> merged;
            try {
                merged = rules::merge_ranges(ops, rows, rows, rules::RANGE_GAP_SHARE, pyext::truth(is_integer), true);
            } catch (const std::overflow_error &) {
                compact::malformed();  // a block read is within its rows: counts that add past int64 are no rows
            }
            py::list kept;
            for (const BucketOps::Merged &m : merged)
                list_append(kept, range_document(tb.lo(m.lo_i), tb.hi(m.hi_i), m.count));
            return kept;
        }
    }
    py::list documents;
    for (const auto &[i, n] : rows) list_append(documents, range_document_of(tb.lo(i), tb.hi(i), n));
    return merge_documents(documents, is_integer, np_ceil, by_min);
}

using Tails = std::vector<std::pair<py::object, py::object>>;

// The bound pairs of continuous columns that hold only a discarded tail
// (rules::tail_buckets), as each column's DataColumn among the learner's
// continuous columns says: the per-constraint learner leaves their rows out
// of a category's ranges, and so do the reductions of the single pass. Each
// column's are worked out once.
class TailPairs {
public:
    explicit TailPairs(py::handle self) : self_(self) {}

    Tails of(py::handle target) {
        PyObject *known = dict_get(seen_, target);
        py::object pairs = known ? pyext::borrow(known) : find(target);
        if (!known) dict_set(seen_, target, pairs);
        Tails out;
        for (py::handle pair : pairs) out.emplace_back(pair[py::int_(0)], pair[py::int_(1)]);
        return out;
    }

private:
    py::list find(py::handle target) {
        py::list out;
        for (py::handle column : pyext::get(self_, "num_range_columns"_id)) {
            if (!pyext::compare(pyext::get(column, "name"_id), target, Py_EQ)) continue;
            if (!pyext::has(column, "is_tails_discarded"_id)) break;
            py::list splits = pyext::steal(PySequence_List(pyext::get(column, "splits"_id).ptr()));
            const Py_ssize_t n = PyList_GET_SIZE(splits.ptr());
            const rules::TailBuckets tails = rules::tail_buckets(column, splits);
            if (n < 2) break;
            if (tails.low) out.append(py::make_tuple(splits[py::int_(0)], splits[py::int_(1)]));
            if (tails.high) out.append(py::make_tuple(splits[py::int_(n - 2)], splits[py::int_(n - 1)]));
            break;
        }
        return out;
    }

    py::handle self_;
    py::dict seen_;  // column name -> [(lower, upper), ...]
};

// Whether bound pair `i` of `bounds` is one of `tails`.
template <class Bounds>
bool is_tail(Bounds &bounds, Py_ssize_t i, const Tails &tails) {
    for (const auto &[lo, hi] : tails)
        if (pyext::compare(bounds.lo(i), lo, Py_EQ) && pyext::compare(bounds.hi(i), hi, Py_EQ)) return true;
    return false;
}

// Per index of the bounds, whether its bound pair is one of `tails`. A
// block's bounds are the target's whole bucket list, whose tails can only be
// its first and last pair; the records' are the ranges they list.
std::vector<bool> tail_indices(BoundPairs &bounds, const Tails &tails) {
    std::vector<bool> out(bounds.size());
    for (Py_ssize_t i : {Py_ssize_t{0}, bounds.size() - 1})
        if (i >= 0 && i < bounds.size() && is_tail(bounds, i, tails)) out[i] = true;
    return out;
}
std::vector<bool> tail_indices(reduce::RecordBounds &bounds, const Tails &tails) {
    std::vector<bool> out(bounds.bounds.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = is_tail(bounds, static_cast<Py_ssize_t>(i), tails);
    return out;
}

// One categorical-numeric range constraint per pair, in the order of the
// pairs: per category, in the order of their first ranges, its ranges merged.
template <class Count, class Bounds>
py::list categorical_numeric_ranges(std::vector<reduce::CatNumCounts<Count, Bounds>> &pairs) {
    py::object np_ceil = pyext::import("numpy").attr("ceil");
    py::object by_min = pyext::import("operator").attr("itemgetter")("min");
    std::vector<py::dict> merged;
    for (reduce::CatNumCounts<Count, Bounds> &p : pairs) {
        std::vector<const reduce::CategoryRanges<Count> *> order;
        for (const reduce::CategoryRanges<Count> &category : p.categories) order.push_back(&category);
        std::stable_sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->first < b->first; });
        std::vector<bool> tail;
        if (!p.tails.empty() && p.bounds) tail = tail_indices(*p.bounds, p.tails);
        py::dict ranges;
        for (const reduce::CategoryRanges<Count> *category : order) {
            if (tail.empty()) {
                dict_set(ranges, category->key, merged_ranges(*p.bounds, category->rows, p.is_integer, np_ceil, by_min));
                continue;
            }
            std::vector<std::pair<int32_t, Count>> rows;
            for (const auto &row : category->rows)
                if (!tail[row.first]) rows.push_back(row);
            if (!rows.empty())
                dict_set(ranges, category->key, merged_ranges(*p.bounds, rows, p.is_integer, np_ceil, by_min));
        }
        merged.push_back(std::move(ranges));
    }
    py::list out;
    for (size_t i = 0; i < pairs.size(); ++i)
        out.append(pair_constraint(G("CategoricalNumericRangeConstraint"_id), pairs[i].source, pairs[i].target,
                                   "ranges"_id, merged[i]));
    phase_line(CATNUM_COMPLETE);
    return out;
}

using RecordPair = reduce::CatNumCounts<py::object, reduce::RecordBounds>;

// The "nesbrin" records folded per (source, target) pair, in order of the
// pairs' first records, whose columns and flag the pair takes. A category's
// ranges are listed once each, in the order first met, with their counts
// summed: every record's bounds come from the same bucket list, so ranges are
// equal when their bounds are. The records stay as they are.
void fold_nesbrins(py::handle result, std::vector<RecordPair> &pairs, std::deque<reduce::RecordBounds> &bounds) {
    struct Seen {
        py::dict categories;            // category -> index into the pair's categories
        std::vector<py::dict> by_range;  // per category: (min, max) -> index into its rows
    };
    py::dict pair_ids;
    std::vector<py::object> first_records;
    std::vector<Seen> seen;
    for (py::handle v : record_entries(result, "nesbrin"_id)) {
        // The key of a pair of columns: the (source, target) pair itself, so
        // that names that join to the same text stay apart.
        py::tuple key = py::make_tuple(pyext::item(v, "source_column"_id), pyext::item(v, "target_column"_id));
        size_t id;
        if (PyObject *known = dict_get(pair_ids, key)) {
            id = PyLong_AsSsize_t(known);
        } else {
            id = pairs.size();
            dict_set(pair_ids, key, py::int_(id));
            pairs.emplace_back().bounds = &bounds.emplace_back();
            first_records.push_back(pyext::borrow(v.ptr()));
            seen.emplace_back();
        }
        RecordPair &p = pairs[id];
        Seen &s = seen[id];
        for (py::handle item : mapping_items(pyext::item(v, "ranges"_id))) {
            py::object category = item[py::int_(0)], docs = item[py::int_(1)];
            size_t k;
            if (PyObject *known = dict_get(s.categories, category)) {
                k = PyLong_AsSsize_t(known);
            } else {
                k = p.categories.size();
                dict_set(s.categories, category, py::int_(k));
                reduce::CategoryRanges<py::object> &fresh = p.categories.emplace_back();
                fresh.key = category;
                fresh.first = static_cast<int64_t>(k);
                s.by_range.emplace_back();
            }
            auto &rows = p.categories[k].rows;
            for (py::handle doc : docs) {
                py::object lo = pyext::item(doc, "min"_id), hi = pyext::item(doc, "max"_id);
                py::object count = pyext::item(doc, "count"_id);
                py::object range_key = pyext::steal(PyTuple_Pack(2, lo.ptr(), hi.ptr()));
                if (PyObject *r = dict_get(s.by_range[k], range_key)) {
                    py::object &total = rows[PyLong_AsSsize_t(r)].second;
                    total = pyext::add(total, count);
                } else {
                    dict_set(s.by_range[k], range_key, py::int_(rows.size()));
                    rows.emplace_back(static_cast<int32_t>(p.bounds->bounds.size()), count);
                    p.bounds->bounds.emplace_back(lo, hi);
                }
            }
        }
    }
    for (size_t id = 0; id < pairs.size(); ++id) {
        pairs[id].source = pyext::item(first_records[id], "source_column"_id);
        pairs[id].target = pyext::item(first_records[id], "target_column"_id);
        pairs[id].is_integer = pyext::item(first_records[id], "is_integer"_id);
    }
}

py::list get_nesbrins(py::object self, py::object result) {
    phase_line(CATNUM_START);
    std::vector<RecordPair> pairs;
    std::deque<reduce::RecordBounds> bounds;
    fold_nesbrins(result, pairs, bounds);
    TailPairs tails(self);
    for (RecordPair &p : pairs) p.tails = tails.of(p.target);
    return categorical_numeric_ranges(pairs);
}

py::list compact_nesbrins(py::object self, py::object counts, py::object integer_columns) {
    compact::Plan plan = compact::compact_plan(self);
    const std::shared_ptr<const compact::Counts> block = compact::reduction_counts(plan, counts);
    const compact::Counts &c = *block;
    phase_line(CATNUM_START);
    py::object buckets = pyext::get(self, "buckets"_id);
    std::vector<std::optional<BoundPairs>> bounds(plan.targets.size());
    std::vector<reduce::CatNumCounts<int64_t, BoundPairs>> pairs;
    TailPairs tails(self);
    for (size_t p = 0; c.rows && p < plan.pairs.size(); ++p) {
        const compact::Plan::Source &source = plan.sources[plan.pairs[p].source];
        const compact::Plan::Target &target = plan.targets[plan.pairs[p].target];
        const int64_t nb = plan.buckets[target.bucket].nb;
        const int64_t first_chunk = c.first_chunk[target.bucket];
        const bool is_integer =
            contains(integer_columns, target.name) && first_chunk != compact::NO_FIRST && (first_chunk & 1);
        const compact::ValuesByBits &values = c.values[source.value].values;
        std::optional<BoundPairs> &tb = bounds[plan.pairs[p].target];
        reduce::CatNumCounts<int64_t, BoundPairs> &pair = pairs.emplace_back();
        pair.source = source.name;
        pair.target = target.name;
        pair.is_integer = py::bool_(is_integer);
        pair.tails = tails.of(target.name);
        // The categories whose first ranges the block keys, with their buckets.
        const std::vector<int64_t> &first = c.first[p];
        for (size_t k = 0; k < first.size(); ++k) {
            if (first[k] == compact::NO_FIRST) continue;
            reduce::CategoryRanges<int64_t> category;
            for (int64_t b = 0; b < nb; ++b)
                if (int64_t n = c.cells[p][k * nb + b]) category.rows.emplace_back(static_cast<int32_t>(b), n);
            if (category.rows.empty()) continue;
            if (!tb) {
                tb.emplace(pyext::item(buckets, target.name), nb);
                tb->doubles();  // every document made, in order of index
            }
            category.key = category_key(compact::held_value(values, PyTuple_GET_ITEM(source.categories.ptr(), k)));
            category.first = first[k];
            pair.categories.push_back(std::move(category));
        }
        pair.bounds = tb ? &*tb : nullptr;
    }
    return categorical_numeric_ranges(pairs);
}

// ---------------------------------------------------------------- rare category pairs

constexpr const char *CATCAT_START = "Processing results for categorical-categorical distribution constraints: Start, {}.";
constexpr const char *CATCAT_COMPLETE =
    "Processing results for categorical-categorical distribution constraints: Complete, {}.";

// A pair's counts as the rare-pair rule reads them: the values' shares, and
// the joint counts of a block's grid (GridOps) or of the records' mappings
// (RecordOps).
struct PairShares {
    const reduce::CatCatCounts &p;
    double expected(size_t s, size_t t) const {
        return rules::expected_count(p.sources.share[s], p.targets.share[t], p.rows);
    }
};
struct GridOps : PairShares {
    int64_t actual(size_t s, size_t t) const { return p.grid->get(static_cast<int32_t>(s), static_cast<int32_t>(t)); }
};
struct RecordOps : PairShares {
    py::object actual(size_t s, size_t t) const {
        py::handle joint = p.joint[s];
        const py::object &value = p.targets.objects[t];
        return contains(joint, value) ? pyext::item(joint, value) : py::object(py::int_(0));
    }
};

// The rare combinations of one pair: per source value, in the pair's order,
// its rare target values, sorted.
py::list rare_combinations(const reduce::CatCatCounts &p) {
    std::vector<size_t> order(p.sources.size()), targets(p.targets.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (size_t t = 0; t < targets.size(); ++t) targets[t] = t;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return p.last[a] != p.last[b] ? p.last[a] > p.last[b] : p.position[a] < p.position[b];
    });
    const rules::RareBounds<double> bounds = rules::rare_bounds(p.rows);
    py::list rare;
    for (size_t s : order) {
        py::list found;
        auto emit = [&](size_t t) { list_append(found, p.targets.at(t)); };
        if (p.grid) {
            GridOps ops{{p}};
            rules::rare_targets(ops, s, targets, bounds, emit);
        } else {
            RecordOps ops{{p}};
            rules::rare_targets(ops, s, targets, bounds, emit);
        }
        if (!PyList_GET_SIZE(found.ptr())) continue;
        found.attr("sort")();
        py::dict combination;
        combination["source_value"_id] = p.sources.at(s);
        combination["target_values"_id] = found;
        rare.append(combination);
    }
    return rare;
}

// A learned categorical-categorical distribution constraint per pair with
// rare combinations, in the order of the pairs.
py::list rare_pair_constraints(const std::vector<reduce::CatCatCounts> &pairs) {
    std::vector<std::pair<const reduce::CatCatCounts *, py::list>> found;
    for (const reduce::CatCatCounts &p : pairs) {
        py::list rare = rare_combinations(p);
        if (PyList_GET_SIZE(rare.ptr())) found.emplace_back(&p, rare);
    }
    py::list out;
    for (auto &[p, rare] : found)
        out.append(pair_constraint(G("CatCatDistributionConstraint"_id), p->source, p->target, "rare_combinations"_id, rare));
    phase_line(CATCAT_COMPLETE);
    return out;
}

// Counts of `a` plus those of `b` for the same value; values only `b` holds follow.
py::dict merge_unique_counts(py::handle a, py::handle b) {
    py::dict merged;
    for (py::handle item : mapping_items(a)) {
        py::object value = item[py::int_(0)], count = item[py::int_(1)];
        dict_set(merged, value, contains(b, value) ? pyext::add(count, pyext::item(b, value)) : count);
    }
    for (py::handle item : mapping_items(b)) {
        py::object value = item[py::int_(0)];
        if (!contains(a, value)) dict_set(merged, value, item[py::int_(1)]);
    }
    return merged;
}

// The "lumbra" records of one pair folded in order: the newer record's
// counts plus the running totals, the joint counts per source value, and
// where each source value was last listed.
struct LumbraRecords {
    py::object source, target, src_counts, trgt_counts, rows;
    py::object pending;   // the first record's joint counts, folded when a second comes or at the end
    int64_t pending_index = 0;
    py::dict joint;       // source value -> target value -> rows
    py::dict source_ids;  // source value -> index into the three below
    std::vector<py::object> source_values;  // as the latest record holding it lists it
    std::vector<int64_t> last, position;

    // One record's joint counts: an inner mapping that holds counts is added
    // to the totals of its source value (in a copy: the records stay as they
    // are); an empty one stands only where its value has none.
    void fold(py::handle joint_counts, int64_t index) {
        int64_t pos = 0;
        for (py::handle item : mapping_items(joint_counts)) {
            py::object s = item[py::int_(0)], inner = item[py::int_(1)];
            PyObject *acc = dict_get(joint, s);
            if (acc && pyext::truth(inner)) {
                py::object before = pyext::borrow(acc);
                py::object merged = PyDict_CheckExact(inner.ptr()) ? pyext::steal(PyDict_Copy(inner.ptr()))
                                                                   : pyext::import("copy").attr("copy")(inner);
                for (py::handle cell : mapping_items(before)) {
                    py::object t = cell[py::int_(0)], count = cell[py::int_(1)];
                    pyext::set_item(merged, t, contains(merged, t) ? pyext::add(pyext::item(merged, t), count) : count);
                }
                dict_set(joint, s, merged);
            } else if (!acc) {
                dict_set(joint, s, inner);
            }
            if (PyObject *id = dict_get(source_ids, s)) {
                const Py_ssize_t i = PyLong_AsSsize_t(id);
                source_values[i] = s;
                last[i] = index;
                position[i] = pos;
            } else {
                dict_set(source_ids, s, py::int_(source_values.size()));
                source_values.push_back(s);
                last.push_back(index);
                position.push_back(pos);
            }
            ++pos;
        }
    }
    void fold_pending() {
        if (!pending) return;
        py::object first = std::move(pending);
        pending = py::object();
        fold(first, pending_index);
    }
};

// Shares of all rows: count / total for each value, in order.
std::vector<double> supports(py::handle counts, py::handle total) {
    std::vector<double> out;
    for (py::handle item : mapping_items(counts))
        out.push_back(pyext::to_double(pyext::truediv(item[py::int_(1)], total)));
    return out;
}

// The records' pairs as the reduction reads them, in order of their first records.
std::vector<reduce::CatCatCounts> lumbra_counts(py::handle result) {
    py::dict pair_ids;
    std::vector<LumbraRecords> pairs;
    int64_t index = 0;
    for (py::handle v : record_entries(result, "lumbra"_id)) {
        py::object source = pyext::item(v, "source_column"_id);
        py::object target = pyext::item(v, "target_column"_id);
        py::object src_counts = pyext::item(v, "src_unique_counts"_id);
        py::object trgt_counts = pyext::item(v, "trgt_unique_counts"_id);
        py::object joint = pyext::item(v, "actual_joint_counts"_id);
        py::object rows = pyext::item(v, "row_count"_id);
        py::tuple key = py::make_tuple(source, target);
        if (PyObject *id = dict_get(pair_ids, key)) {
            LumbraRecords &acc = pairs[PyLong_AsSsize_t(id)];
            acc.source = source;
            acc.target = target;
            acc.src_counts = merge_unique_counts(src_counts, acc.src_counts);
            acc.trgt_counts = merge_unique_counts(trgt_counts, acc.trgt_counts);
            acc.fold_pending();
            acc.fold(joint, index);
            acc.rows = pyext::add(rows, acc.rows);
        } else {
            dict_set(pair_ids, key, py::int_(pairs.size()));
            LumbraRecords &fresh = pairs.emplace_back();
            fresh.source = source;
            fresh.target = target;
            fresh.src_counts = src_counts;
            fresh.trgt_counts = trgt_counts;
            fresh.rows = rows;
            fresh.pending = joint;
            fresh.pending_index = index;
        }
        ++index;
    }
    for (LumbraRecords &r : pairs) {
        pyext::check_exact_value(r.src_counts, &PyDict_Type, "dict");
        pyext::check_exact_value(r.trgt_counts, &PyDict_Type, "dict");
        pyext::check_exact_value(r.rows, &PyLong_Type, "int");
    }

    std::vector<reduce::CatCatCounts> out;
    for (LumbraRecords &r : pairs) {
        r.fold_pending();
        reduce::CatCatCounts &p = out.emplace_back();
        p.source = r.source;
        p.target = r.target;
        p.rows = pyext::to_double(r.rows);
        std::vector<double> src_support = supports(r.src_counts, r.rows);
        p.targets.share = supports(r.trgt_counts, r.rows);
        py::list targets = pyext::steal(PyDict_Keys(r.trgt_counts.ptr()));
        py::dict src_position;
        Py_ssize_t i = 0;
        for (py::handle s : r.src_counts) dict_set(src_position, s, py::int_(i++));
        // The shares were read before: counts whose arithmetic changed their own
        // mapping leave positions without a share.
        if (static_cast<size_t>(i) != src_support.size() ||
            static_cast<size_t>(PyList_GET_SIZE(targets.ptr())) != p.targets.share.size())
            pyext::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        for (py::handle t : targets) p.targets.objects.push_back(pyext::borrow(t.ptr()));
        for (const py::object &s : r.source_values) {
            PyObject *pos = dict_get(src_position, s);
            PyObject *inner = pos ? dict_get(r.joint, s) : nullptr;
            if (!inner) {  // a value no count lists (or one whose own equality changed meanwhile)
                PyErr_SetObject(PyExc_KeyError, s.ptr());
                throw py::error_already_set();
            }
            p.sources.objects.push_back(s);
            p.sources.share.push_back(src_support[PyLong_AsSsize_t(pos)]);
            p.joint.push_back(pyext::borrow(inner));
        }
        p.last = std::move(r.last);
        p.position = std::move(r.position);
    }
    return out;
}

py::list get_lumbras(py::object self, py::object result) {
    phase_line(CATCAT_START);
    return rare_pair_constraints(lumbra_counts(result));
}

py::list compact_lumbras(py::object self, py::object counts) {
    compact::Plan plan = compact::compact_plan(self);
    const std::shared_ptr<const compact::Counts> block = compact::reduction_counts(plan, counts);
    const compact::Counts &c = *block;
    phase_line(CATCAT_START);
    std::vector<reduce::CatCatCounts> pairs;
    const double n = static_cast<double>(c.rows);
    for (size_t q = 0; c.rows && q < plan.catcat.size(); ++q) {
        const compact::ValueCounts &src = c.values[plan.catcat[q].s], &trgt = c.values[plan.catcat[q].g];
        reduce::CatCatCounts &p = pairs.emplace_back();
        p.source = plan.catcat[q].source;
        p.target = plan.catcat[q].target;
        p.rows = n;
        p.sources.values = &src.values;
        p.targets.values = &trgt.values;
        for (int32_t s = 0; s < src.values.size(); ++s) p.sources.share.push_back(static_cast<double>(src.count[s]) / n);
        for (int32_t t = 0; t < trgt.values.size(); ++t) p.targets.share.push_back(static_cast<double>(trgt.count[t]) / n);
        p.last.assign(src.last.begin(), src.last.begin() + src.values.size());
        p.position.resize(src.values.size());
        const std::vector<int32_t> ascending = src.values.ascending();
        for (size_t r = 0; r < ascending.size(); ++r) p.position[ascending[r]] = static_cast<int64_t>(r);
        p.grid = &c.joint[q];
    }
    return rare_pair_constraints(pairs);
}

}  // namespace

void init_reductions(pyext::ClassDef &cls) {
    using pyext::P;
    cls.def("get_ulvane", {P("categorical_columns")}, get_ulvane,
            "One learned categorical distribution constraint per column, from its value counts.")
        .def("get_orrentos", {P("result"), P("buckets")}, get_orrentos,
             "One learned numeric range constraint per column of `buckets`, from the \"orrento\" records.")
        .def("get_nesbrins", {P("result")}, get_nesbrins,
             "One learned categorical-numeric range constraint per column pair, from the \"nesbrin\" records.")
        .def("get_lumbras", {P("result")}, get_lumbras,
             "One learned categorical-categorical distribution constraint per column pair with rare\n"
             "combinations, from the \"lumbra\" records.")
        .def("_compact_orrentos", {P("counts"), P("buckets")}, compact_orrentos,
             "get_orrentos from a merged block of counts.")
        .def("_compact_nesbrins", {P("counts"), P("integer_columns")}, compact_nesbrins,
             "get_nesbrins from a merged block of counts; `integer_columns` names the continuous\n"
             "columns of an integer type.")
        .def("_compact_lumbras", {P("counts")}, compact_lumbras, "get_lumbras from a merged block of counts.");
}

}  // namespace brennix
