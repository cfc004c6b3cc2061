// The compact pass over Spark's Arrow batches: the plan derived from the
// learner object, one partition's batches counted into one block, blocks
// merged, through the Arrow C data interface (no Python object per row).
#include "compact.hpp"

#include <pyext/bridge.hpp>
#include <kernels/arrow_counts.hpp>
#include <kernels/partition_counts.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brennix::compact {

namespace {

// A value as the plan's key holds it: texts by their UTF-8 bytes, booleans,
// integers and reals by value and type; any other object (which matches no
// value the pass reads) by its type alone, as its text may differ from one
// process to the next.
void put_key(std::string &out, py::handle v) {
    PyObject *o = v.ptr();
    auto put_text = [&](char tag, const char *p, Py_ssize_t n) {
        out.push_back(tag);
        kernels::put<int64_t>(out, static_cast<int64_t>(n));
        out.append(p, static_cast<size_t>(n));
    };
    if (PyUnicode_Check(o)) {
        py::object bytes = pyext::steal(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
        put_text('s', PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
    } else if (PyBool_Check(o)) {
        out.push_back(o == Py_True ? 'T' : 'F');
    } else if (PyLong_Check(o)) {
        py::object digits = pyext::steal(PyNumber_ToBase(o, 10));
        Py_ssize_t n;
        const char *p = PyUnicode_AsUTF8AndSize(digits.ptr(), &n);
        if (!p) throw py::error_already_set();
        put_text('i', p, n);
    } else if (PyFloat_Check(o)) {
        out.push_back('f');
        kernels::put<double>(out, PyFloat_AS_DOUBLE(o));
    } else {
        const char *type = Py_TYPE(o)->tp_name;
        put_text('o', type, static_cast<Py_ssize_t>(std::strlen(type)));
    }
}

// The key of what the plan's indices stand for: the names of the columns
// read, the bound pairs of the bucket columns, the names of the target
// columns, and every source's listed categories.
uint64_t plan_key(const Plan &plan) {
    std::string b;
    for (py::handle name : plan.names) put_key(b, name);
    b.push_back('|');
    for (const Plan::Bucket &bucket : plan.buckets)
        for (py::handle pair : bucket.pairs) {
            if (PyTuple_Check(pair.ptr()) || PyList_Check(pair.ptr())) {
                for (py::handle bound : pair) put_key(b, bound);
                b.push_back(';');
            } else {
                put_key(b, pair);
            }
        }
    b.push_back('|');
    for (const Plan::Source &src : plan.sources) {
        kernels::put<int64_t>(b, static_cast<int64_t>(PyTuple_GET_SIZE(src.categories.ptr())));
        for (py::handle c : src.categories) put_key(b, c);
    }
    b.push_back('|');
    for (const Plan::Target &t : plan.targets) put_key(b, t.name);
    return kernels::fingerprint_of(b);
}

}  // namespace

namespace {

// The plan made from the learner's attributes, one kind of constraint at a
// time; each step says false when its attributes do not have the shape that
// the learner gives them.
class PlanBuilder {
public:
    PlanBuilder(py::handle self, Plan &plan) : self_(self), plan_(plan) {}

    bool build() {
        buckets_ = pyext::get(self_, "buckets"_id);
        if (!PyDict_Check(buckets_.ptr())) return false;
        if (!add_buckets() || !add_sources() || !add_targets()) return false;
        for (int s = 0; s < static_cast<int>(plan_.sources.size()); ++s)
            for (int t = 0; t < static_cast<int>(plan_.targets.size()); ++t) plan_.pairs.push_back({s, t});
        if (!add_catcat()) return false;
        make_shape();
        return true;
    }

private:
    // The column's position in plan.names (added when new), -1 for a name
    // that is not a text.
    int column(py::handle name) {
        if (!PyUnicode_Check(name.ptr())) return -1;
        if (PyObject *i = dict_get(index_, name)) return static_cast<int>(PyLong_AsLong(i));
        const int i = static_cast<int>(PyList_GET_SIZE(plan_.names.ptr()));
        dict_set(index_, name, py::int_(i));
        list_append(plan_.names, name);
        return i;
    }
    // The categorical column's index into value_cols (added when new).
    int value_col(py::handle name) {
        if (PyObject *v = dict_get(value_of_, name)) return static_cast<int>(PyLong_AsLong(v));
        const int col = column(name);
        if (col < 0) return -1;
        const int v = static_cast<int>(plan_.value_cols.size());
        plan_.value_cols.push_back(col);
        dict_set(value_of_, name, py::int_(v));
        return v;
    }

    // bucket_columns: "<continuous column>_buckets", each with its bound pairs.
    bool add_buckets() {
        const std::string suffix = "_buckets";
        for (py::handle b : pyext::get(self_, "bucket_columns"_id)) {
            if (!PyUnicode_Check(b.ptr()) || dict_get(index_, b)) return false;
            std::string s = py::str(b);
            if (s.size() <= suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
            PyObject *pairs = dict_get(buckets_, py::str(s.substr(0, s.size() - suffix.size())));
            if (!pairs) return false;
            const Py_ssize_t nb = PyObject_Length(pairs);
            if (nb < 0) throw py::error_already_set();
            plan_.buckets.push_back({pyext::borrow(b.ptr()), column(b), nb, pyext::borrow(pairs)});
        }
        return true;
    }

    // cat_columns with listed categories: the sources of the range pairs.
    bool add_sources() {
        py::object categories = pyext::get(self_, "categorical_categories"_id);
        py::dict listed;  // the names of cat_columns met so far
        for (py::handle c : pyext::get(self_, "cat_columns"_id)) {
            // One snapshot of a column's categories per column: a name listed
            // twice would ask the mapping twice, and it may answer otherwise.
            if (PyUnicode_Check(c.ptr())) {
                if (dict_get(listed, c)) {
                    plan_.refusal = py::str(pyext::format("column {!r} is listed twice in cat_columns", c));
                    return false;
                }
                dict_set(listed, c, Py_None);
            }
            py::object cats = categories.attr("get"_id)(c);
            if (!pyext::truth(cats)) continue;
            const int v = value_col(c);
            if (v < 0) return false;
            plan_.sources.push_back(
                {pyext::borrow(c.ptr()), v, py::reinterpret_borrow<py::tuple>(pyext::steal(PySequence_Tuple(cats.ptr())))});
        }
        return true;
    }

    // num_range_columns with a bucket column: the targets of the range pairs.
    bool add_targets() {
        for (py::handle t : pyext::get(self_, "num_range_columns"_id)) {
            py::object name = pyext::get(t, "name"_id);
            const int found = plan_.bucket_of(name);
            if (found < 0) continue;  // no bucket column: no records either
            PyObject *pairs = PyUnicode_Check(name.ptr()) ? dict_get(buckets_, name) : nullptr;
            if (!pairs || PyObject_Length(pairs) != plan_.buckets[found].nb) return false;
            plan_.targets.push_back({name, found});
        }
        return true;
    }

    // catcat_distribution_columns: (source, target) pairs of categorical columns.
    bool add_catcat() {
        for (py::handle pair : pyext::get(self_, "catcat_distribution_columns"_id)) {
            if (!PyTuple_Check(pair.ptr()) && !PyList_Check(pair.ptr())) return false;
            if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2) return false;
            py::object s = pyext::borrow(PySequence_Fast_GET_ITEM(pair.ptr(), 0));
            py::object g = pyext::borrow(PySequence_Fast_GET_ITEM(pair.ptr(), 1));
            const int vs = value_col(s), vg = value_col(g);
            if (vs < 0 || vg < 0) return false;
            plan_.catcat.push_back({s, g, vs, vg});
        }
        return true;
    }

    // The same without names: what the block counts, and the key of the names.
    void make_shape() {
        kernels::CountShape &shape = plan_.shape;
        for (const Plan::Bucket &b : plan_.buckets) shape.buckets.push_back({b.col, static_cast<int64_t>(b.nb)});
        shape.value_cols = plan_.value_cols;
        for (const Plan::Source &src : plan_.sources)
            shape.sources.push_back({src.value, static_cast<int64_t>(PyTuple_GET_SIZE(src.categories.ptr()))});
        for (const Plan::Target &t : plan_.targets) shape.targets.push_back({t.bucket});
        for (const Plan::Pair &p : plan_.pairs) shape.pairs.push_back({p.source, p.target});
        for (const Plan::CatCat &q : plan_.catcat) shape.catcat.push_back({q.s, q.g});
        shape.plan_key = plan_key(plan_);
    }

    py::handle self_;
    Plan &plan_;
    py::object buckets_;
    py::dict index_;     // column name -> position in plan.names
    py::dict value_of_;  // column name -> index into value_cols
};

}  // namespace

// Builds the plan of `self`; false when its attributes do not have the shape
// that the learner gives them (then only the partition step serves), with
// `plan.refusal` saying why where the shape is refused outright.
bool build_plan(py::handle self, Plan &plan) { return PlanBuilder(self, plan).build(); }

namespace {

// ---- the partition side: Arrow batches in, counts out
//
// The batches' columns are checked and their values numbered here, with the
// GIL (listed categories are Python values); kernels::PartitionCounts counts
// them without, in segments of the partition step's chunk size.

using kernels::ArrowColumn;

class PartitionCounter {
public:
    PartitionCounter(const Plan &plan, int64_t partition) : plan_(plan), counter_(plan.shape, checked(partition), CHUNK_ROWS) {
        sources_of_value_.resize(plan.value_cols.size());
        for (size_t s = 0; s < plan.sources.size(); ++s) sources_of_value_[plan.sources[s].value].push_back(s);
        category_keys_.resize(plan.sources.size());
    }

    // One Arrow batch: its columns read (with the GIL), then counted (without).
    void add(py::handle batch) {
        Batch b = read_batch(batch);
        if (b.n == 0) return;
        std::vector<std::vector<int32_t>> code = read_values(b);
        std::vector<kernels::NullableView> buckets;
        for (const Plan::Bucket &bucket : plan_.buckets) buckets.push_back(b.cols[bucket.col].numbers(b.n));
        pyext::released([&] { counter_.add(buckets, code, b.n); });
    }

    std::string finish() { return counter_.finish(); }

private:
    static int64_t checked(int64_t partition) {
        if (partition < 0 || partition >= (int64_t{1} << (62 - kernels::KEY_SHIFT)))
            pyext::raise(PyExc_ValueError, "partition index out of the range of the compact counts");
        return partition;
    }

    // A batch's columns; `owner` keeps the Arrow structures alive.
    struct Batch {
        py::object owner;
        std::vector<ArrowColumn> cols;
        int64_t n = 0;
    };

    // The batch's columns, checked against the plan, bucket columns' types included.
    Batch read_batch(py::handle batch) {
        Batch b;
        b.owner = batch.attr("__arrow_c_array__")();
        py::object schema_capsule = b.owner[py::int_(0)], array_capsule = b.owner[py::int_(1)];
        auto *schema = static_cast<ArrowSchema *>(PyCapsule_GetPointer(schema_capsule.ptr(), "arrow_schema"));
        auto *array = static_cast<ArrowArray *>(PyCapsule_GetPointer(array_capsule.ptr(), "arrow_array"));
        if (!schema || !array) throw py::error_already_set();
        const Py_ssize_t ncols = PyList_GET_SIZE(plan_.names.ptr());
        if (std::strcmp(schema->format, "+s") != 0 || schema->n_children != ncols || array->n_children != ncols ||
            array->length < 0)
            pyext::raise(PyExc_ValueError, "the batch does not hold the columns of the compact pass");
        b.cols.resize(ncols);
        for (Py_ssize_t j = 0; j < ncols; ++j) {
            const ArrowSchema *cs = schema->children[j];
            const ArrowArray *ca = array->children[j];
            if (!cs || !ca || !cs->format || ca->length < array->offset + array->length)
                pyext::raise(PyExc_ValueError, "the batch does not hold the columns of the compact pass");
            // Dictionary-encoded columns would be counted by their codes.
            if (cs->dictionary || ca->dictionary)
                bad_type(PyList_GET_ITEM(plan_.names.ptr(), j), "dictionary-encoded " + std::string(cs->format));
            b.cols[j] = {cs, ca, ca->offset + array->offset};
        }
        b.n = array->length;
        if (b.n == 0) return b;
        for (const Plan::Bucket &bucket : plan_.buckets) {
            const ArrowColumn &c = b.cols[bucket.col];
            if (!c.has_buffers(2)) bad_type(bucket.name, c.schema->format);
            if (kernels::number_format(c.schema->format).kind == kernels::Kind::none) bad_type(bucket.name, c.schema->format);
        }
        return b;
    }

    // Categorical values: ids in order of first appearance in the partition.
    std::vector<std::vector<int32_t>> read_values(const Batch &b) {
        std::vector<std::vector<int32_t>> code(plan_.value_cols.size());
        kernels::CountBlock &counts = counter_.counts();
        for (size_t v = 0; v < plan_.value_cols.size(); ++v) {
            const int col = plan_.value_cols[v];
            py::handle name = PyList_GET_ITEM(plan_.names.ptr(), col);
            switch (kernels::decode_values(b.cols[col], counts.values[v].values, code[v], b.n)) {
                case kernels::Decoded::bad_type: bad_type(name, b.cols[col].schema->format);
                case kernels::Decoded::malformed: malformed();
                case kernels::Decoded::ok: break;
            }
            counts.fit_values(static_cast<int>(v));
            for (size_t s : sources_of_value_[v]) list_values(s);
        }
        return code;
    }

    [[noreturn]] static void bad_type(py::handle name, const std::string &format) {
        pyext::raise(py::handle(PyExc_TypeError),
                     pyext::format("column {!r} has the Arrow type {!r}, which the compact pass does not read", name,
                                   py::str(format)));
    }
    [[noreturn]] static void bad_type(py::handle name, const char *format) {
        bad_type(name, std::string(format ? format : ""));
    }
    // Source `s`'s category position of each new value id of its column (-1:
    // not listed), from the source's own snapshot of its categories.
    void list_values(size_t s) {
        const ValuesByBits &values = counter_.counts().values[plan_.sources[s].value].values;
        if (!category_keys_[s]) {
            // Listed categories by their key in the column's kind; the first listing wins.
            category_keys_[s].emplace();
            const py::tuple &cats = plan_.sources[s].categories;
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(cats.ptr()); ++k) {
                py::handle c = PyTuple_GET_ITEM(cats.ptr(), k);
                if (values.kind == VKind::text) {
                    if (!PyUnicode_Check(c.ptr())) continue;
                    Py_ssize_t len;
                    const char *p = PyUnicode_AsUTF8AndSize(c.ptr(), &len);
                    if (!p) throw py::error_already_set();
                    text_categories_.emplace_back(p, static_cast<size_t>(len));
                    category_keys_[s]->texts.emplace(text_categories_.back(), static_cast<int32_t>(k));
                } else if (auto key = numeric_equality_key(values, c)) {
                    category_keys_[s]->numbers.emplace(*key, static_cast<int32_t>(k));
                }
            }
        }
        const auto &keys = *category_keys_[s];
        for (int32_t id = static_cast<int32_t>(counter_.listed(s)); id < values.size(); ++id) {
            int32_t k = -1;
            if (values.kind == VKind::text) {
                auto it = keys.texts.find(values.text_at(id));
                if (it != keys.texts.end()) k = it->second;
            } else {
                auto it = keys.numbers.find(values.key_at(id));
                if (it != keys.numbers.end()) k = it->second;
            }
            counter_.list_value(s, k);
        }
    }

    struct CategoryKeys {
        std::unordered_map<std::string_view, int32_t> texts;  // emplace keeps the first listing
        std::unordered_map<int64_t, int32_t> numbers;
    };

    const Plan &plan_;
    kernels::PartitionCounts counter_;
    std::vector<std::vector<size_t>> sources_of_value_;
    std::vector<std::optional<CategoryKeys>> category_keys_;
    std::deque<std::string> text_categories_;
};

}  // namespace

Plan compact_plan(py::handle self) {
    Plan plan;
    if (!build_plan(self, plan)) {
        if (!plan.refusal.empty()) pyext::raise(PyExc_ValueError, plan.refusal.c_str());
        pyext::raise(PyExc_ValueError, "the learner's columns do not have the form of the compact pass");
    }
    return plan;
}

// A block of counts handed in as bytes, bytearray or any contiguous buffer.
void read_counts(const Plan &plan, py::handle blob, Counts &out) {
    Py_buffer view;
    if (PyObject_GetBuffer(blob.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    try {
        out.read(plan.shape, std::string_view(static_cast<const char *>(view.buf), static_cast<size_t>(view.len)));
    } catch (const kernels::ForeignBlock &) {
        PyBuffer_Release(&view);
        foreign();
    } catch (const kernels::MalformedBlock &) {
        PyBuffer_Release(&view);
        malformed();
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
}

std::shared_ptr<const Counts> reduction_counts(const Plan &plan, py::handle blob) {
    const uint64_t fingerprint = plan.shape.fingerprint();
    if (S->block && S->block_bytes.ptr() == blob.ptr() && S->block_fingerprint == fingerprint) return S->block;
    auto counts = std::make_shared<Counts>(plan.shape);
    read_counts(plan, blob, *counts);
    if (PyBytes_CheckExact(blob.ptr())) {
        S->block_bytes = pyext::borrow(blob.ptr());
        S->block_fingerprint = fingerprint;
        S->block = counts;
    }
    return counts;
}

namespace {

std::string merged_blob(const Plan &plan, py::handle blobs) {
    Counts merged(plan.shape);
    for (py::handle blob : blobs) {
        Counts part(plan.shape);
        read_counts(plan, blob, part);
        try {
            merged.merge(plan.shape, part);
        } catch (const kernels::MalformedBlock &) {
            malformed();
        }
    }
    return merged.write(plan.shape);
}

// An iterator over one Arrow batch with the column "counts" holding `blob`.
py::object counts_batches(const std::string &blob) {
    py::object pa = pyext::import("pyarrow");
    py::list values;
    values.append(py::bytes(blob));
    py::list arrays;
    arrays.append(pa.attr("array")(values, "type"_a = pa.attr("binary")()));
    py::list names;
    names.append(py::str("counts"));
    py::list out;
    out.append(pa.attr("RecordBatch").attr("from_arrays")(arrays, "names"_a = names));
    return pyext::steal(PyObject_GetIter(out.ptr()));
}

// The columns the compact pass reads, in order, or None when the object's
// attributes do not have the form that the batch learner gives them.
py::object compact_columns(py::object self) {
    Plan plan;
    if (!build_plan(self, plan)) return py::none();
    return plan.names;
}

// mapInArrow function: the batches of one partition (the columns of
// _compact_columns) reduced to one block of counts.
py::object count_batches(py::object self, py::object batches) {
    Plan plan = compact_plan(self);
    int64_t partition = 0;
    py::object context = pyext::import("pyspark").attr("TaskContext").attr("get")();
    if (!context.is_none()) partition = context.attr("partitionId")().cast<int64_t>();
    PartitionCounter counter(plan, partition);
    for (py::handle batch : batches) counter.add(batch);
    return counts_batches(counter.finish());
}

// mapInArrow function: the blocks of a group of partitions merged into one.
py::object merge_batches(py::object self, py::object batches) {
    Plan plan = compact_plan(self);
    py::list blobs;
    for (py::handle batch : batches)
        for (py::handle blob : batch.attr("column")(0).attr("to_pylist")()) blobs.append(blob);
    return counts_batches(merged_blob(plan, blobs));
}

py::bytes merge_counts(py::object self, py::object counts) {
    Plan plan = compact_plan(self);
    return py::bytes(merged_blob(plan, counts));
}

}  // namespace
}  // namespace brennix::compact

namespace brennix {

void init_arrow(pyext::ClassDef &cls) {
    using pyext::P;
    cls.def("_compact_columns", {}, compact::compact_columns,
            "The columns the batch learner's compact pass reads, or None when this object's\n"
            "attributes do not have the form the learner gives them.")
        .def("_count_batches", {P("batches")}, compact::count_batches,
             "mapInArrow function of the compact pass: one partition's Arrow batches (the columns\n"
             "of _compact_columns) reduced to one batch holding a block of counts.")
        .def("_merge_batches", {P("batches")}, compact::merge_batches,
             "mapInArrow function: the blocks of counts of a group of partitions merged into one.")
        .def("_merge_counts", {P("counts")}, compact::merge_counts, "Blocks of counts (bytes) merged into one block.");
}

}  // namespace brennix
