// The partition step: a partition's rows, chunk by chunk of at most 10,000
// rows, reduced to partial statistics records (row reading in chunk.cpp).
//
// The chunk is never turned into a pandas frame: each needed column is read
// once into C++ arrays (values classified the way pandas infers a column's
// type), categorical columns are factorised once per chunk, and the counts of
// (category, bucket) and (source, target) pairs are dense-array passes with
// the GIL released.
#include "chunk.hpp"
#include "plan.hpp"

#include <pyext/bridge.hpp>
#include <kernels/counts.hpp>
#include <kernels/hash_index.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brennix {
namespace {

using pyext::contains;

// ---------------------------------------------------------------- the partition step

// A continuous column's bound pairs, looked up in `buckets` when first needed
// and kept for the call.
struct BoundList {
    py::object name;  // continuous column name
    std::optional<BoundPairs> pairs;

    BoundPairs &resolve(py::handle buckets) {
        if (!pairs) {
            py::object p = pyext::item(buckets, name);
            const Py_ssize_t size = py::len(p);
            pairs.emplace(std::move(p), size);
        }
        return *pairs;
    }
};

struct BucketRecords {
    py::object name;
    Py_ssize_t col;
    std::string json_key;          // the name as pandas writes it into JSON, quotes included
    std::optional<Py_ssize_t> nb;  // bound pairs of its continuous column, when known
};

struct NesbrinTarget {
    py::object name;        // continuous column name
    py::object bucket_name; // "{}_buckets"
    bool has_bucket = false;
    Py_ssize_t col = -1, bucket_col = -1;
    BoundList *bounds = nullptr;
};

struct NesbrinSource {
    py::object name;
    Py_ssize_t col;
    py::object categories;  // frozenset of the list when hashable, else the list itself
};

struct LumbraPair {
    py::object source, target;
    Py_ssize_t source_col, target_col;
};

class PartitionStep {
public:
    PartitionStep(py::handle self) : self_(self) {}

    py::list run(py::handle data) {
        py::object ichunked = pyext::import("more_itertools").attr("ichunked");
        logger.info("We are in partition function");
        py::object chunks = ichunked(data, CHUNK_ROWS);
        columns_ = pyext::get(self_, "columns"_id);
        logger.debug("Columns: {}", columns_);
        py::list result;
        py::object it = pyext::steal(PyObject_GetIter(chunks.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            py::object chunk_rows = pyext::steal(PySequence_List(pyext::steal(raw).ptr()));
            process_chunk(chunk_rows, result);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return result;
    }

private:
    // ---- the learn's plan and the row's columns, on the first chunk
    Py_ssize_t column_index(py::handle name) {
        PyObject *found = dict_get(col_index_, name);
        if (!found) raise_missing_column(name);
        return PyLong_AsSsize_t(found);
    }
    [[noreturn]] static void raise_missing_column(py::handle name) {
        PyErr_SetObject(PyExc_KeyError, name.ptr());
        throw py::error_already_set();
    }

    void index_columns() {
        if (indexed_) return;
        indexed_ = true;
        Py_ssize_t j = 0;
        for (py::handle name : columns_) {
            if (!dict_get(col_index_, name)) dict_set(col_index_, name, py::int_(j));
            ++j;
        }
        // The names actually listed, which every row must match: a column
        // index never reaches past a row's end.
        ncols_ = j;
        np_.emplace();
    }

    // Every listing of bucket_columns gives its records, whatever the compact
    // pass makes of it.
    void plan_buckets() {
        for (const Plan::Bucket &bucket : plan_.buckets) {
            py::handle b = bucket.name;
            BucketRecords p;
            p.name = bucket.name;
            p.col = column_index(b);
            // The JSON form of the name, exactly as pandas escapes it.
            py::dict one;
            one[b] = py::make_tuple(0.0);
            std::string text = py::str(G("pd"_id).attr("DataFrame"_id)(one).attr("to_json")("orient"_a = "records"));
            const std::string tail = ":0.0}]";
            p.json_key = text.substr(2, text.size() - 2 - tail.size());
            // The bucketizer's extra index for NaN values has no bound pair:
            // keep it out when the column's bucket list is known.
            if (bucket.nb >= 0) p.nb = bucket.nb;
            bucket_plan_.push_back(std::move(p));
        }
    }

    BoundList *bound_list(py::handle name) {
        for (auto &b : bound_lists_)
            if (pyext::compare(b->name, name, Py_EQ)) return b.get();
        bound_lists_.push_back(std::make_unique<BoundList>());
        bound_lists_.back()->name = pyext::borrow(name.ptr());
        return bound_lists_.back().get();
    }

    // Every range column, those without a bucket column too (they log that
    // they are skipped), and every listing of cat_columns with categories.
    void plan_nesbrin() {
        for (const Plan::RangeColumn &r : plan_.range_columns) {
            NesbrinTarget target;
            target.name = r.name;
            target.bucket_name = r.bucket_name;
            target.has_bucket = r.target >= 0;
            targets_.push_back(std::move(target));
        }
        for (const Plan::Source &s : plan_.sources) {
            NesbrinSource source;
            source.name = s.name;
            source.col = -1;
            // Membership is equality; a set answers it alike for hashable values.
            PyObject *set = PyFrozenSet_New(s.categories.ptr());
            if (set)
                source.categories = pyext::steal(set);
            else {
                PyErr_Clear();
                source.categories = s.categories;
            }
            sources_.push_back(std::move(source));
        }
    }

    void plan_lumbra() {
        if (plan_.catcat_error) pyext::raise_object(plan_.catcat_error);
        for (const Plan::CatCat &q : plan_.catcat) pairs_.push_back({q.source, q.target, -1, -1});
    }

    // ---- per chunk
    void load_chunk(py::handle rows) {
        const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
        chunk_.rows.resize(n);
        chunk_.keep.clear();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *row = PyList_GET_ITEM(rows.ptr(), i);
            if (!PyTuple_Check(row)) {
                // A list (or any other sequence) can be resized by code the
                // chunk runs later; its tuple copy cannot.
                py::object items = pyext::steal(PySequence_Fast(row, "a row must be a sequence of values"));
                chunk_.keep.push_back(pyext::steal(PySequence_Tuple(items.ptr())));
                row = chunk_.keep.back().ptr();
            }
            Py_ssize_t len = PyTuple_GET_SIZE(row);
            if (len != ncols_)
                pyext::raise(PyExc_ValueError, std::to_string(ncols_) + " columns passed, passed data had " +
                                                   std::to_string(len) + " columns");
            chunk_.rows[i] = &PyTuple_GET_ITEM(row, 0);
        }
        factorized_.clear();
        integer_.clear();
        buckets_read_.clear();
    }

    Factorized &factorized(Py_ssize_t col) {
        auto it = factorized_.find(col);
        if (it == factorized_.end())
            it = factorized_.emplace(col, distinct_by_numeric_equality(chunk_, col, *np_)).first;
        return it->second;
    }
    bool is_integer(Py_ssize_t col) {
        auto it = integer_.find(col);
        if (it == integer_.end()) it = integer_.emplace(col, integer_column(chunk_, col, *np_)).first;
        return it->second;
    }
    Buckets &bucket_values(Py_ssize_t col, py::handle name) {
        auto it = buckets_read_.find(col);
        if (it == buckets_read_.end()) it = buckets_read_.emplace(col, read_buckets(chunk_, col, name, *np_)).first;
        return it->second;
    }

    void process_chunk(py::handle rows, py::list &result) {
        index_columns();
        load_chunk(rows);
        if (info_enabled()) logger.handle().attr("info"_id)(py::int_(chunk_.size()));

        phase_line("Numeric Range Constraints: Start, {}.");
        if (!buckets_planned_) {
            buckets_planned_ = true;
            // Its shape is the compact pass's; its refusal, if any, concerns no record.
            build_plan(self_, plan_, false);
            plan_buckets();
        }
        for (BucketRecords &p : bucket_plan_) {
            py::dict record;
            record["orrento"_id] = orrento_text(p);
            list_append(result, record);
        }
        phase_line("Numeric Range Constraints: Complete, {}.");

        phase_line("Categorical-Numeric Range Constraints: Start, {}.");
        if (!nesbrin_planned_) {
            nesbrin_planned_ = true;
            plan_nesbrin();
        }
        for (NesbrinSource &s : sources_) {
            if (s.col < 0) s.col = column_index(s.name);
            for (NesbrinTarget &t : targets_) {
                if (!t.has_bucket) {
                    if (logger.enabled(pyext::Logger::DEBUG))
                        logger.debug("{} not found in {}", t.bucket_name, plan_.bucket_columns);
                    continue;
                }
                list_append(result, nesbrin_record(s, t));
            }
        }
        phase_line("Categorical-Numeric Range Constraints: Complete, {}.");

        phase_line("Categorical-Categorical Distribution Constraints: Start, {}.");
        if (!lumbra_planned_) {
            lumbra_planned_ = true;
            plan_lumbra();
        }
        for (LumbraPair &p : pairs_) {
            if (p.source_col < 0) p.source_col = column_index(p.source);
            if (p.target_col < 0) p.target_col = column_index(p.target);
            list_append(result, lumbra_record(p));
        }
        phase_line("Categorical-Categorical Distribution Constraints: Complete, {}.");
    }

    // JSON array of {bucket column: index, "counts": rows}, ascending by index.
    py::object orrento_text(BucketRecords &p) {
        Buckets &b = bucket_values(p.col, p.name);
        std::string out = "[";
        char num[64];
        bool first = true;
        for (size_t r = 0; r < b.values.size(); ++r) {
            const double v = b.values[r];
            if (p.nb && !kernels::names_bound_pair(v, *p.nb)) continue;
            if (b.integer_dtype)
                std::snprintf(num, sizeof num, "%lld", static_cast<long long>(v));
            else if (v == std::floor(v) && std::fabs(v) < 1e15)
                std::snprintf(num, sizeof num, "%.1f", v);
            else
                return pandas_orrento_text(p, b);
            if (!first) out += ',';
            first = false;
            out += "{";
            out += p.json_key;
            out += ':';
            out += num;
            out += ",\"counts\":";
            out += std::to_string(b.counts[r]);
            out += '}';
        }
        out += ']';
        return py::str(out);
    }

    // Indices that are not small whole numbers: let pandas write the table.
    py::object pandas_orrento_text(BucketRecords &p, Buckets &b) {
        py::list values, counts;
        for (size_t r = 0; r < b.values.size(); ++r) {
            if (p.nb && !kernels::names_bound_pair(b.values[r], *p.nb)) continue;
            values.append(b.integer_dtype ? py::object(py::int_(static_cast<long long>(b.values[r])))
                                          : py::object(py::float_(b.values[r])));
            counts.append(py::int_(b.counts[r]));
        }
        py::dict table;
        table[p.name] = values;
        table["counts"_id] = counts;
        return G("pd"_id).attr("DataFrame"_id)(table, "columns"_a = py::make_tuple(p.name, "counts"))
            .attr("to_json")("orient"_a = "records");
    }

    py::dict nesbrin_record(NesbrinSource &s, NesbrinTarget &t) {
        py::dict content;
        content["source_column"_id] = s.name;
        py::dict ranges;
        content["ranges"_id] = ranges;
        content["target_column"_id] = t.name;
        if (t.col < 0) t.col = column_index(t.name);
        content["is_integer"_id] = py::bool_(is_integer(t.col));
        if (t.bucket_col < 0) t.bucket_col = column_index(t.bucket_name);
        if (!t.bounds) t.bounds = bound_list(t.name);

        // Reading (with the GIL), counting (without), building the documents.
        Factorized &f = factorized(s.col);
        Buckets &b = bucket_values(t.bucket_col, t.bucket_name);
        know_categories(f, s.categories);
        if (!f.members.empty()) {
            const int32_t nk = static_cast<int32_t>(b.values.size());
            kernels::PairCounter counts(static_cast<int32_t>(f.members.size()), std::max(nk, 1), false);
            pyext::released([&] { kernels::count_pairs(counts, f.codes, b.rank, &f.member); });
            add_range_documents(ranges, f, b, counts, t);
        }
        py::dict record;
        record["nesbrin"_id] = content;
        return record;
    }

    // The column's known categories (those in `categories`), numbered in
    // order of first appearance.
    static void know_categories(Factorized &f, py::handle categories) {
        if (f.known) return;
        const int32_t ncodes = static_cast<int32_t>(f.counts.size());
        f.member.assign(ncodes, -1);
        for (int32_t id = 0; id < ncodes; ++id) {
            if (contains(categories, PyList_GET_ITEM(f.reps.ptr(), id))) {
                f.member[id] = static_cast<int32_t>(f.members.size());
                f.members.push_back(id);
            }
        }
        f.known = true;
    }

    // ranges[category] = the range documents of its buckets with rows.
    void add_range_documents(py::dict &ranges, Factorized &f, const Buckets &b, const kernels::PairCounter &counts,
                             NesbrinTarget &t) {
        const int32_t nk = static_cast<int32_t>(b.values.size());
        for (size_t m = 0; m < f.members.size(); ++m) {
            py::list docs;
            for (int32_t k = 0; k < nk; ++k) {
                const int64_t count = counts.get(static_cast<int32_t>(m), k);
                if (!count) continue;
                BoundPairs &pairs = t.bounds->resolve(plan_.bucket_lists);
                if (!pairs.names(b.values[k])) continue;
                const auto i = static_cast<Py_ssize_t>(b.values[k]);
                list_append(docs, range_document(pairs.lo(i), pairs.hi(i), count));
            }
            if (PyList_GET_SIZE(docs.ptr())) dict_set(ranges, text_key(f, f.members[m]), docs);
        }
    }

    py::dict lumbra_record(LumbraPair &p) {
        Factorized &s = factorized(p.source_col);
        Factorized &g = factorized(p.target_col);
        sort_values(s);
        sort_values(g);
        auto unique_counts = [](Factorized &f) {
            py::dict d;
            for (int32_t id : f.ascending)
                dict_set(d, PyList_GET_ITEM(f.reps.ptr(), id), pyext::steal(PyLong_FromLongLong(f.counts[id])));
            return d;
        };
        py::dict content;
        content["source_column"_id] = p.source;
        content["target_column"_id] = p.target;
        content["src_unique_counts"_id] = unique_counts(s);
        content["trgt_unique_counts"_id] = unique_counts(g);

        const int32_t ns = static_cast<int32_t>(s.counts.size()), ng = static_cast<int32_t>(g.counts.size());
        kernels::PairCounter joint(ns, std::max(ng, 1), true);
        pyext::released([&] { kernels::count_pairs(joint, s.codes, g.codes); });
        content["actual_joint_counts"_id] = joint_counts_document(s, g, joint);
        content["row_count"_id] = py::int_(chunk_.size());
        py::dict record;
        record["lumbra"_id] = content;
        return record;
    }

    // {source value: {target value: rows}}, sources ascending, targets by
    // descending count (ties in order of first appearance).
    static py::dict joint_counts_document(const Factorized &s, const Factorized &g, kernels::PairCounter &joint) {
        py::dict actual;
        for (int32_t a : s.ascending) {
            std::vector<int32_t> &targets = joint.first_seen(a);
            std::stable_sort(targets.begin(), targets.end(),
                             [&](int32_t x, int32_t y) { return joint.get(a, x) > joint.get(a, y); });
            py::dict inner;
            for (int32_t c : targets)
                dict_set(inner, PyList_GET_ITEM(g.reps.ptr(), c), pyext::steal(PyLong_FromLongLong(joint.get(a, c))));
            dict_set(actual, PyList_GET_ITEM(s.reps.ptr(), a), inner);
        }
        return actual;
    }

    py::handle self_;
    py::object columns_;
    Plan plan_;
    py::dict col_index_;
    Py_ssize_t ncols_ = 0;
    bool indexed_ = false, buckets_planned_ = false, nesbrin_planned_ = false, lumbra_planned_ = false;
    std::optional<ScalarTypes> np_;
    std::vector<BucketRecords> bucket_plan_;
    std::vector<NesbrinTarget> targets_;
    std::vector<NesbrinSource> sources_;
    std::vector<LumbraPair> pairs_;
    std::vector<std::unique_ptr<BoundList>> bound_lists_;
    Chunk chunk_;
    std::unordered_map<Py_ssize_t, Factorized> factorized_;
    std::unordered_map<Py_ssize_t, bool> integer_;
    std::unordered_map<Py_ssize_t, Buckets> buckets_read_;
};

}  // namespace

void init_records(pyext::ClassDef &cls) {
    cls.def("__call__", {pyext::P("data")},
            [](py::object self, py::object data) { return PartitionStep(self).run(data); },
            "Partition step: reduce an iterator of rows (values in the order of `columns`) to\n"
            "partial statistics records, chunk by chunk of at most 10,000 rows.");
}

}  // namespace brennix
