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
// The chunk is never turned into a pandas frame: each needed column is read
// once into C++ arrays (values classified the way pandas infers a column's
// type), categorical columns are factorised once per chunk, and the counts of
// (category, bucket) and (source, target) pairs are dense-array passes with
// the GIL released.
//
// On the driver, get_ulvane, get_orrentos, get_nesbrins and get_lumbras turn
// the collected records (and the columns' value counts) into constraints.
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <pyext/bridge.hpp>
#include <kernels/counts.hpp>
#include <kernels/hash_index.hpp>
#include <rules/ranges.hpp>
#include <rules/thresholds.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

// ---------------------------------------------------------------- module state

pyext::Logger logger;
pyext::Globals G;

constexpr Py_ssize_t CHUNK_ROWS = 10000;

// ---------------------------------------------------------------- small helpers

using pyext::contains;

// dict lookup returning a borrowed value or null when absent.
PyObject *dict_get(py::handle d, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

void dict_set(py::handle d, py::handle key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void list_append(py::handle l, py::handle v) {
    if (PyList_Append(l.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// `mapping.get(key)` through the object's own `get`, as records are read.
py::object record_get(py::handle record, py::handle key) {
    if (PyDict_CheckExact(record.ptr())) {
        PyObject *v = dict_get(record, key);
        return v ? pyext::borrow(v) : py::none();
    }
    return record.attr(ID("get"))(key);
}

// The non-empty entries under `key` of the partition records, in order.
py::list record_entries(py::handle result, py::handle key) {
    py::list entries;
    for (py::handle record : result) {
        py::object v = record_get(record, key);
        if (pyext::truth(v)) entries.append(v);
    }
    return entries;
}

// The items of a mapping as a list of (key, value) tuples, in its order.
py::list mapping_items(py::handle m) {
    return py::reinterpret_steal<py::list>(pyext::steal(PyMapping_Items(m.ptr())).release());
}

bool info_enabled() { return logger.enabled(pyext::Logger::INFO); }

// "<phase>: Start, <time>." / "<phase>: Complete, <time>."
void phase_line(const char *fmt) {
    if (info_enabled()) logger.info(fmt, pyext::now_iso());
}

// Sets columns and id of a freshly built constraint.
void finish_constraint(py::handle c, py::list columns) {
    pyext::set(c, ID("columns"), columns);
    py::object id = G(ID("get_constraint_id"))("constraint_name"_a = pyext::get(c, ID("name")),
                                                  "columns"_a = pyext::get(c, ID("columns")));
    pyext::set(c, ID("id"), id);
}

// A learned two-column constraint of class `cls`: source and target columns,
// then columns and id, then the content "source_column", "target_column" and
// `key` = `value`, then the learned flag.
py::object pair_constraint(py::handle cls, py::handle source, py::handle target, py::handle key, py::handle value) {
    logger.info("Processing constraint for columns: {}, {}", source, target);
    py::object c = cls();
    pyext::set(c, ID("source_column"), source);
    pyext::set(c, ID("target_column"), target);
    finish_constraint(c, py::list(py::make_tuple(source, target)));
    py::object content = pyext::get(c, ID("content"));
    pyext::set_item(content, ID("source_column"), source);
    pyext::set_item(content, ID("target_column"), target);
    pyext::set_item(content, key, value);
    pyext::set(c, ID("constraint_learned"), Py_True);
    return c;
}

// {"min": lo, "max": hi, "count": count}, as Range writes its document.
py::object range_document(py::handle lo, py::handle hi, int64_t count) {
    py::object doc = pyext::compat::new_dict(3);
    py::object n = pyext::steal(PyLong_FromLongLong(count));
    dict_set(doc, ID("min"), lo);
    dict_set(doc, ID("max"), hi);
    dict_set(doc, ID("count"), n);
    return doc;
}

// ---------------------------------------------------------------- value classification

// What one cell holds, as pandas' type inference of a column sees it.
enum class Cell : uint8_t { missing, integer, big_integer, real, boolean, text, other };

// NumPy scalar types met in the data, resolved once per type.
class ScalarTypes {
public:
    ScalarTypes() {
        py::object np = pyext::import("numpy");
        integer_ = np.attr("integer");
        floating_ = np.attr("floating");
        bool_ = np.attr("bool_");
    }
    Cell kind(PyObject *v) {
        PyTypeObject *t = Py_TYPE(v);
        auto it = cache_.find(t);
        if (it != cache_.end()) return it->second;
        // The type is held as long as its entry: a type freed meanwhile
        // could otherwise be mistaken for a new one at the same address.
        types_.push_back(pyext::borrow(reinterpret_cast<PyObject *>(t)));
        Cell c = Cell::other;
        py::handle type(reinterpret_cast<PyObject *>(t));
        if (PyObject_IsSubclass(type.ptr(), bool_.ptr()) == 1)
            c = Cell::boolean;
        else if (PyObject_IsSubclass(type.ptr(), integer_.ptr()) == 1)
            c = Cell::integer;
        else if (PyObject_IsSubclass(type.ptr(), floating_.ptr()) == 1)
            c = Cell::real;
        if (PyErr_Occurred()) throw py::error_already_set();
        cache_.emplace(t, c);
        return c;
    }

private:
    py::object integer_, floating_, bool_;
    std::unordered_map<PyTypeObject *, Cell> cache_;
    std::vector<py::object> types_;
};

struct CellValue {
    Cell kind;
    int64_t i;  // integer, boolean
    double d;   // real
};

CellValue classify(PyObject *v, ScalarTypes &np) {
    if (v == Py_None) return {Cell::missing, 0, 0};
    if (PyFloat_Check(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        return std::isnan(d) ? CellValue{Cell::missing, 0, 0} : CellValue{Cell::real, 0, d};
    }
    if (PyBool_Check(v)) return {Cell::boolean, v == Py_True, 0};
    if (PyLong_Check(v)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        return overflow ? CellValue{Cell::big_integer, 0, 0} : CellValue{Cell::integer, i, 0};
    }
    if (PyUnicode_Check(v)) return {Cell::text, 0, 0};
    switch (np.kind(v)) {
        case Cell::boolean: {
            int t = PyObject_IsTrue(v);
            if (t < 0) throw py::error_already_set();
            return {Cell::boolean, t, 0};
        }
        case Cell::integer: {
            py::object index = pyext::steal(PyNumber_Index(v));
            int overflow = 0;
            long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
            return overflow ? CellValue{Cell::big_integer, 0, 0} : CellValue{Cell::integer, i, 0};
        }
        case Cell::real: {
            double d = PyFloat_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return std::isnan(d) ? CellValue{Cell::missing, 0, 0} : CellValue{Cell::real, 0, d};
        }
        default:
            return {Cell::other, 0, 0};
    }
}

// ---------------------------------------------------------------- chunk and its columns

// The rows of one chunk, read in place: rows[i][j] is column j of row i.
// Every row is a tuple held by the chunk (a row that is not a tuple is
// copied into one), so no cell can go away or move while the chunk is read,
// whatever Python code its values' hashing or comparing runs.
struct Chunk {
    std::vector<PyObject *const *> rows;
    std::vector<py::object> keep;  // owners of the tuples made from rows that were not tuples
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(rows.size()); }
};

// How a categorical column's values are typed. Missing values (None, NaN)
// never decide it: an integer column keeps its integers when some rows miss a
// value, where a pandas frame would widen it to floating point.
enum class Kind { empty, integer, real, boolean, text, object };

// One categorical column of a chunk, factorised: codes[i] is the row's value
// id (ids in order of first appearance), -1 for a missing value; reps[id] is
// the value as the frame holds it.
struct Factorized {
    Kind kind = Kind::empty;
    std::vector<int32_t> codes;
    py::list reps;
    std::vector<int64_t> counts;  // rows per id
    std::vector<int32_t> ascending;  // ids in ascending order of value
    bool sorted = false;
    std::vector<py::object> keys;  // text keys per id, made on demand
    // Known categories of the column (those in its category list), in order
    // of first appearance: member[id] is the position in `members`, or -1.
    bool known = false;
    std::vector<int32_t> member, members;
};

// A bucket-index column of a chunk: the distinct indices in ascending order
// with their row counts, and each row's position among them (-1: missing).
struct Buckets {
    std::vector<double> values;
    std::vector<int64_t> counts;
    std::vector<int32_t> rank;
    bool integer_dtype = false;  // every row holds an integer: pandas writes 3, not 3.0
};

Kind column_kind(bool has_int, bool has_big, bool has_real, bool has_bool, bool has_text, bool has_other) {
    if (has_other || (has_text && (has_int || has_big || has_real || has_bool)) ||
        (has_bool && (has_int || has_big || has_real)))
        return Kind::object;
    if (has_text) return Kind::text;
    if (has_bool) return Kind::boolean;
    if (has_real) return Kind::real;
    if (has_big) return Kind::object;
    if (has_int) return Kind::integer;
    return Kind::empty;
}

Factorized factorize(const Chunk &chunk, Py_ssize_t col, ScalarTypes &np) {
    const Py_ssize_t n = chunk.size();
    std::vector<CellValue> cells(n);
    bool has_int = false, has_big = false, has_real = false, has_bool = false, has_text = false, has_other = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        cells[i] = classify(chunk.rows[i][col], np);
        switch (cells[i].kind) {
            case Cell::integer: has_int = true; break;
            case Cell::big_integer: has_big = true; break;
            case Cell::real: has_real = true; break;
            case Cell::boolean: has_bool = true; break;
            case Cell::text: has_text = true; break;
            case Cell::other: has_other = true; break;
            case Cell::missing: break;
        }
    }
    Factorized f;
    f.kind = column_kind(has_int, has_big, has_real, has_bool, has_text, has_other);
    f.codes.assign(n, -1);

    auto new_rep = [&](py::object rep) {
        list_append(f.reps, rep);
        f.counts.push_back(0);
    };

    if (f.kind == Kind::integer || f.kind == Kind::real || f.kind == Kind::boolean) {
        kernels::HashIndex index(64);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const CellValue &c = cells[i];
            if (c.kind == Cell::missing) continue;
            uint64_t key;
            double d = 0;
            if (f.kind == Kind::real) {
                if (c.kind == Cell::real)
                    d = c.d;
                else if (c.kind == Cell::integer)
                    d = static_cast<double>(c.i);
                else {
                    d = PyLong_AsDouble(chunk.rows[i][col]);
                    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                }
                key = kernels::value_key(d);
            } else {
                key = static_cast<uint64_t>(c.i);
            }
            bool inserted;
            int32_t id = index.insert(key, inserted);
            if (inserted) {
                if (f.kind == Kind::real)
                    new_rep(py::float_(d));
                else if (f.kind == Kind::integer)
                    new_rep(pyext::steal(PyLong_FromLongLong(c.i)));
                else
                    new_rep(py::bool_(c.i != 0));
            }
            f.codes[i] = id;
            ++f.counts[id];
        }
        return f;
    }
    if (f.kind == Kind::empty) return f;

    // Text and mixed columns: the interpreter's own hashing and equality, as
    // pandas' object hash table matches values (1, 1.0 and True are one value).
    py::dict index;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (cells[i].kind == Cell::missing) continue;
        PyObject *v = chunk.rows[i][col];
        PyObject *found = dict_get(index, v);
        int32_t id;
        if (found) {
            id = static_cast<int32_t>(PyLong_AsLong(found));
        } else {
            id = static_cast<int32_t>(f.counts.size());
            dict_set(index, v, pyext::steal(PyLong_FromLong(id)));
            new_rep(pyext::borrow(v));
        }
        f.codes[i] = id;
        ++f.counts[id];
    }
    return f;
}

// Ids of `f` in ascending order of value, with the interpreter's `<` where the
// values are not plain numbers (a mix of texts and numbers raises TypeError).
void sort_values(Factorized &f) {
    if (f.sorted) return;
    const int32_t m = static_cast<int32_t>(f.counts.size());
    f.ascending.resize(m);
    for (int32_t i = 0; i < m; ++i) f.ascending[i] = i;
    PyObject **reps = PySequence_Fast_ITEMS(f.reps.ptr());
    switch (f.kind) {
        case Kind::integer: {
            std::vector<int64_t> v(m);
            for (int32_t i = 0; i < m; ++i) v[i] = PyLong_AsLongLong(reps[i]);
            std::sort(f.ascending.begin(), f.ascending.end(), [&](int32_t a, int32_t b) { return v[a] < v[b]; });
            break;
        }
        case Kind::real: {
            std::vector<double> v(m);
            for (int32_t i = 0; i < m; ++i) v[i] = PyFloat_AS_DOUBLE(reps[i]);
            std::sort(f.ascending.begin(), f.ascending.end(), [&](int32_t a, int32_t b) { return v[a] < v[b]; });
            break;
        }
        case Kind::boolean:
            std::sort(f.ascending.begin(), f.ascending.end(),
                      [&](int32_t a, int32_t b) { return reps[a] == Py_False && reps[b] == Py_True; });
            break;
        case Kind::text:
            std::sort(f.ascending.begin(), f.ascending.end(),
                      [&](int32_t a, int32_t b) { return PyUnicode_Compare(reps[a], reps[b]) < 0; });
            break;
        default:
            std::stable_sort(f.ascending.begin(), f.ascending.end(),
                             [&](int32_t a, int32_t b) { return pyext::compare(reps[a], reps[b], Py_LT); });
    }
    f.sorted = true;
}

// The "ranges" key of a category value: the text itself, or its text form.
py::handle text_key(Factorized &f, int32_t id) {
    if (f.keys.empty()) f.keys.resize(f.counts.size());
    py::object &k = f.keys[id];
    if (!k) {
        PyObject *rep = PyList_GET_ITEM(f.reps.ptr(), id);
        k = PyUnicode_Check(rep) ? pyext::borrow(rep) : pyext::str(rep);
    }
    return k;
}

// Whether the continuous column's values are integers, missing values aside
// (a column of integers with gaps stays an integer column).
bool integer_column(const Chunk &chunk, Py_ssize_t col, ScalarTypes &np) {
    bool seen = false;
    for (Py_ssize_t i = 0; i < chunk.size(); ++i) {
        Cell k = classify(chunk.rows[i][col], np).kind;
        if (k == Cell::missing) continue;
        if (k != Cell::integer && k != Cell::big_integer) return false;
        seen = true;
    }
    return seen;
}

Buckets read_buckets(const Chunk &chunk, Py_ssize_t col, py::handle name, ScalarTypes &np) {
    const Py_ssize_t n = chunk.size();
    Buckets b;
    b.rank.assign(n, -1);
    std::vector<double> v(n);
    std::vector<char> present(n, 0);
    bool all_int = n > 0, small = true;
    double top = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = chunk.rows[i][col];
        CellValue c = classify(o, np);
        switch (c.kind) {
            case Cell::missing:
                all_int = false;
                continue;
            case Cell::real:
                all_int = false;
                v[i] = c.d;
                break;
            case Cell::integer:
                v[i] = static_cast<double>(c.i);
                break;
            case Cell::big_integer:
                v[i] = PyLong_AsDouble(o);
                if (v[i] == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                break;
            default:
                pyext::raise(py::handle(PyExc_TypeError), pyext::format("bucket column {!r} holds {!r}, which is not a bucket index",
                                                            name, pyext::borrow(o)));
        }
        present[i] = 1;
        if (v[i] == 0.0) v[i] = 0.0;
        if (!(v[i] >= 0 && v[i] < 65536 && v[i] == std::floor(v[i]))) small = false;
        if (v[i] > top) top = v[i];
    }
    b.integer_dtype = all_int;

    if (small) {
        // Bucket indices as the bucketizer writes them: small whole numbers.
        const size_t slots = top < 0 ? 0 : static_cast<size_t>(top) + 1;
        std::vector<int64_t> per(slots, 0);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (present[i]) ++per[static_cast<size_t>(v[i])];
        std::vector<int32_t> rank_of(slots, -1);
        for (size_t s = 0; s < slots; ++s) {
            if (!per[s]) continue;
            rank_of[s] = static_cast<int32_t>(b.values.size());
            b.values.push_back(static_cast<double>(s));
            b.counts.push_back(per[s]);
        }
        for (Py_ssize_t i = 0; i < n; ++i)
            if (present[i]) b.rank[i] = rank_of[static_cast<size_t>(v[i])];
        return b;
    }

    kernels::HashIndex index(64);
    std::vector<double> distinct;
    std::vector<int32_t> id_of(n, -1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!present[i]) continue;
        bool inserted;
        id_of[i] = index.insert(kernels::value_key(v[i]), inserted);
        if (inserted) distinct.push_back(v[i]);
    }
    std::vector<int32_t> order(distinct.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t c) { return distinct[a] < distinct[c]; });
    std::vector<int32_t> rank_of_id(distinct.size());
    for (size_t r = 0; r < order.size(); ++r) {
        rank_of_id[order[r]] = static_cast<int32_t>(r);
        b.values.push_back(distinct[order[r]]);
    }
    b.counts.assign(distinct.size(), 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (id_of[i] < 0) continue;
        b.rank[i] = rank_of_id[id_of[i]];
        ++b.counts[b.rank[i]];
    }
    return b;
}

// Whether bucket index `v` names one of `nb` bound pairs (int(v) in [0, nb)).
bool has_bounds(double v, Py_ssize_t nb) { return v > -1.0 && v < static_cast<double>(nb); }

// ---------------------------------------------------------------- the partition step

// A continuous column's bucket list, looked up in `buckets` when first needed,
// with the range documents' bounds of each index made once per call.
struct BoundList {
    py::object name;  // continuous column name
    bool resolved = false;
    py::object pairs;
    Py_ssize_t size = 0;
    std::vector<std::pair<py::object, py::object>> bounds;

    void resolve(py::handle buckets) {
        if (resolved) return;
        pairs = pyext::item(buckets, name);
        size = py::len(pairs);
        bounds.resize(size);
        resolved = true;
    }
    // "min" and "max" of the range document of bucket `i`, as Range writes them.
    const std::pair<py::object, py::object> &at(Py_ssize_t i) {
        auto &b = bounds[i];
        if (!b.first) {
            py::object pair = pyext::item(pairs, py::int_(i));
            py::object doc = G(ID("Range"))("bounds"_a = pair, "count"_a = 0).attr(ID("to_json"))();
            b.first = pyext::item(doc, ID("min"));
            b.second = pyext::item(doc, ID("max"));
        }
        return b;
    }
};

struct BucketPlan {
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
        columns_ = pyext::get(self_, ID("columns"));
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
    // ---- plan, made on the first chunk
    Py_ssize_t column_index(py::handle name) {
        PyObject *found = dict_get(col_index_, name);
        if (!found) raise_missing_column(name);
        return PyLong_AsSsize_t(found);
    }
    [[noreturn]] static void raise_missing_column(py::handle name) {
        PyErr_SetObject(PyExc_KeyError, name.ptr());
        throw py::error_already_set();
    }

    void plan() {
        if (planned_) return;
        planned_ = true;
        Py_ssize_t j = 0;
        for (py::handle name : columns_) {
            if (!dict_get(col_index_, name)) dict_set(col_index_, name, py::int_(j));
            ++j;
        }
        // The names actually listed, which every row must match: a column
        // index never reaches past a row's end.
        ncols_ = j;
        np_.emplace();
        buckets_ = pyext::get(self_, ID("buckets"));
        bucket_columns_ = pyext::get(self_, ID("bucket_columns"));
        cat_columns_ = pyext::get(self_, ID("cat_columns"));
        categorical_categories_ = pyext::get(self_, ID("categorical_categories"));
        num_range_columns_ = pyext::get(self_, ID("num_range_columns"));
        catcat_ = pyext::get(self_, ID("catcat_distribution_columns"));
    }

    void plan_buckets() {
        for (py::handle b : bucket_columns_) {
            BucketPlan p;
            p.name = pyext::borrow(b.ptr());
            p.col = column_index(b);
            // The JSON form of the name, exactly as pandas escapes it.
            py::dict one;
            one[b] = py::make_tuple(0.0);
            std::string text = py::str(G(ID("pd")).attr(ID("DataFrame"))(one).attr("to_json")("orient"_a = "records"));
            const std::string tail = ":0.0}]";
            p.json_key = text.substr(2, text.size() - 2 - tail.size());
            // The bucketizer's extra index for NaN values has no bound pair:
            // keep it out when the column's bucket list is known.
            if (PyUnicode_Check(b.ptr())) {
                std::string s = py::str(b);
                const std::string suffix = "_buckets";
                if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
                    py::str base(s.substr(0, s.size() - suffix.size()));
                    if (PyDict_Check(buckets_.ptr()) ? dict_get(buckets_, base) != nullptr : contains(buckets_, base))
                        p.nb = py::len(pyext::item(buckets_, base));
                }
            }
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

    void plan_nesbrin() {
        for (py::handle t : num_range_columns_) {
            NesbrinTarget target;
            target.name = pyext::get(t, ID("name"));
            target.bucket_name = pyext::format("{}_buckets", target.name);
            target.has_bucket = contains(bucket_columns_, target.bucket_name);
            targets_.push_back(std::move(target));
        }
        for (py::handle c : cat_columns_) {
            py::object cats = categorical_categories_.attr(ID("get"))(c);
            if (!pyext::truth(cats)) continue;
            NesbrinSource source;
            source.name = pyext::borrow(c.ptr());
            source.col = -1;
            // Membership is equality; a set answers it alike for hashable values.
            PyObject *set = PyFrozenSet_New(cats.ptr());
            if (set)
                source.categories = pyext::steal(set);
            else {
                PyErr_Clear();
                source.categories = cats;
            }
            sources_.push_back(std::move(source));
        }
    }

    void plan_lumbra() {
        for (py::handle pair : catcat_) {
            py::object seq = pyext::steal(PySequence_Fast(pair.ptr(), ""));
            Py_ssize_t k = PySequence_Fast_GET_SIZE(seq.ptr());
            if (k != 2) {
                if (k > 2) pyext::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
                pyext::raise(PyExc_ValueError,
                             "not enough values to unpack (expected 2, got " + std::to_string(k) + ")");
            }
            LumbraPair p;
            p.source = pyext::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 0));
            p.target = pyext::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 1));
            p.source_col = p.target_col = -1;
            pairs_.push_back(std::move(p));
        }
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
        if (it == factorized_.end()) it = factorized_.emplace(col, factorize(chunk_, col, *np_)).first;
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
        plan();
        load_chunk(rows);
        if (info_enabled()) logger.handle().attr(ID("info"))(py::int_(chunk_.size()));

        phase_line("Numeric Range Constraints: Start, {}.");
        if (!buckets_planned_) {
            buckets_planned_ = true;
            plan_buckets();
        }
        for (BucketPlan &p : bucket_plan_) {
            py::dict record;
            record[ID("orrento")] = orrento_text(p);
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
                        logger.debug("{} not found in {}", t.bucket_name, bucket_columns_);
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
    py::object orrento_text(BucketPlan &p) {
        Buckets &b = bucket_values(p.col, p.name);
        std::string out = "[";
        char num[64];
        bool first = true;
        for (size_t r = 0; r < b.values.size(); ++r) {
            const double v = b.values[r];
            if (p.nb && !has_bounds(v, *p.nb)) continue;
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
    py::object pandas_orrento_text(BucketPlan &p, Buckets &b) {
        py::list values, counts;
        for (size_t r = 0; r < b.values.size(); ++r) {
            if (p.nb && !has_bounds(b.values[r], *p.nb)) continue;
            values.append(b.integer_dtype ? py::object(py::int_(static_cast<long long>(b.values[r])))
                                          : py::object(py::float_(b.values[r])));
            counts.append(py::int_(b.counts[r]));
        }
        py::dict table;
        table[p.name] = values;
        table[ID("counts")] = counts;
        return G(ID("pd")).attr(ID("DataFrame"))(table, "columns"_a = py::make_tuple(p.name, "counts"))
            .attr("to_json")("orient"_a = "records");
    }

    py::dict nesbrin_record(NesbrinSource &s, NesbrinTarget &t) {
        py::dict content;
        content[ID("source_column")] = s.name;
        py::dict ranges;
        content[ID("ranges")] = ranges;
        content[ID("target_column")] = t.name;
        if (t.col < 0) t.col = column_index(t.name);
        content[ID("is_integer")] = py::bool_(is_integer(t.col));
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
        record[ID("nesbrin")] = content;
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
                t.bounds->resolve(buckets_);
                if (!has_bounds(b.values[k], t.bounds->size)) continue;
                const auto &mm = t.bounds->at(static_cast<Py_ssize_t>(b.values[k]));
                list_append(docs, range_document(mm.first, mm.second, count));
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
        content[ID("source_column")] = p.source;
        content[ID("target_column")] = p.target;
        content[ID("src_unique_counts")] = unique_counts(s);
        content[ID("trgt_unique_counts")] = unique_counts(g);

        const int32_t ns = static_cast<int32_t>(s.counts.size()), ng = static_cast<int32_t>(g.counts.size());
        kernels::PairCounter joint(ns, std::max(ng, 1), true);
        pyext::released([&] { kernels::count_pairs(joint, s.codes, g.codes); });
        content[ID("actual_joint_counts")] = joint_counts_document(s, g, joint);
        content[ID("row_count")] = py::int_(chunk_.size());
        py::dict record;
        record[ID("lumbra")] = content;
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
    py::object columns_, buckets_, bucket_columns_, cat_columns_, categorical_categories_, num_range_columns_,
        catcat_;
    py::dict col_index_;
    Py_ssize_t ncols_ = 0;
    bool planned_ = false, buckets_planned_ = false, nesbrin_planned_ = false, lumbra_planned_ = false;
    std::optional<ScalarTypes> np_;
    std::vector<BucketPlan> bucket_plan_;
    std::vector<NesbrinTarget> targets_;
    std::vector<NesbrinSource> sources_;
    std::vector<LumbraPair> pairs_;
    std::vector<std::unique_ptr<BoundList>> bound_lists_;
    Chunk chunk_;
    std::unordered_map<Py_ssize_t, Factorized> factorized_;
    std::unordered_map<Py_ssize_t, bool> integer_;
    std::unordered_map<Py_ssize_t, Buckets> buckets_read_;
};

// ---------------------------------------------------------------- the learner object

void init(py::object self, py::object columns, py::object bucket_columns, py::object buckets,
          py::object categorical_columns, py::object categorical_categories, py::object numerical_range_columns,
          py::object catcat_distribution_columns) {
    pyext::set(self, ID("columns"), columns);
    pyext::set(self, ID("bucket_columns"), bucket_columns);
    pyext::set(self, ID("buckets"), buckets);
    pyext::set(self, ID("cat_columns"), categorical_columns);
    pyext::set(self, ID("categorical_categories"), categorical_categories);
    pyext::set(self, ID("num_range_columns"), numerical_range_columns);
    pyext::set(self, ID("catcat_distribution_columns"), catcat_distribution_columns);
}

// ---------------------------------------------------------------- get_ulvane

py::list get_ulvane(py::object self, py::object categorical_columns) {
    py::list out;
    phase_line("Adding categorical distribution constraints: Start, {}.");
    for (py::handle column : categorical_columns) {
        py::object name = pyext::get(column, ID("name"));
        logger.info("Processing constraint for column: {}", name);
        py::object c = G(ID("CategoricalDistributionConstraint"))();
        py::list columns;
        columns.append(name);
        finish_constraint(c, columns);
        // Category values whose keys collide add their counts.
        py::dict frequencies;
        py::object counts = pyext::get(column, ID("value_counts")).attr(ID("to_dict"))();
        for (py::handle item : mapping_items(counts)) {
            py::object key = G(ID("get_processed_key"))(item[py::int_(0)]);
            py::object count = item[py::int_(1)];
            PyObject *before = dict_get(frequencies, key);
            dict_set(frequencies, key, before ? pyext::add(before, count) : count);
        }
        pyext::set_item(pyext::get(c, ID("content")), ID("frequency_distribution"), frequencies);
        pyext::set(c, ID("constraint_learned"), Py_True);
        out.append(c);
    }
    phase_line("Adding categorical distribution constraints: Complete, {}.");
    return out;
}

// ---------------------------------------------------------------- get_orrentos

// The learned numeric range constraint of column `name`: {lower bound: rows}.
py::object numeric_range_constraint(py::handle name, py::handle ranges) {
    logger.info("Processing constraint for column: {}", name);
    py::object c = G(ID("NumericRangeConstraint"))();
    py::list columns;
    columns.append(name);
    finish_constraint(c, columns);
    pyext::set_item(pyext::get(c, ID("content")), ID("ranges"), ranges);
    pyext::set(c, ID("constraint_learned"), Py_True);
    return c;
}

py::list get_orrentos(py::object self, py::object result, py::object buckets) {
    phase_line("Processing results for numeric range constraints: Start, {}.");
    py::list texts = record_entries(result, ID("orrento"));
    // bucket column -> {bucket index: summed count}
    py::dict count_table;
    for (py::handle text : texts) {
        py::object parsed = G(ID("json")).attr(ID("loads"))(text);
        for (py::handle obj : parsed) {
            py::object bucket_column;
            for (py::handle member : pyext::steal(PyObject_GetIter(obj.ptr()))) {
                if (!pyext::compare(member, ID("counts"), Py_EQ)) {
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
            py::object count = pyext::item(obj, ID("counts"));
            PyObject *before = dict_get(table, index);
            dict_set(table, index, before ? pyext::add(before, count) : count);
        }
    }

    py::list out;
    for (py::handle item : mapping_items(buckets)) {
        py::object name = item[py::int_(0)];
        py::object pairs = item[py::int_(1)];
        PyObject *entry = dict_get(count_table, pyext::format("{}_buckets", name));
        if (!entry) continue;  // no counted row: no constraint
        // Lower edges in ascending order of bucket index, so that the check
        // reads neighbouring buckets in order; indices without a bound pair
        // (the bucketizer's NaN bucket) count toward no range.
        py::list indices = pyext::steal(PyDict_Keys(entry));
        indices.attr("sort")();
        const Py_ssize_t nb = py::len(pairs);
        py::dict ranges;
        for (py::handle index : indices) {
            if (pyext::compare(index, py::int_(0), Py_LT) || !pyext::compare(index, py::int_(nb), Py_LT)) continue;
            py::object lower = pyext::item(pyext::item(pairs, index), py::int_(0));
            dict_set(ranges, lower, dict_get(entry, index));
        }
        if (!PyDict_GET_SIZE(ranges.ptr())) continue;
        out.append(numeric_range_constraint(name, ranges));
    }
    phase_line("Processing results for numeric range constraints: Complete, {}.");
    return out;
}

// ---------------------------------------------------------------- get_nesbrins

// Range documents {"min", "max", "count"} as rules::merge_ranges reads
// and joins them; merged documents are new dicts.
struct DocumentOps {
    using Range = py::object;
    using Merged = py::object;
    py::handle np_ceil;
    py::object lo(const Range &d) { return pyext::item(d, ID("min")); }
    py::object hi(const Range &d) { return pyext::item(d, ID("max")); }
    py::object count(const Range &d) { return pyext::item(d, ID("count")); }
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
        doc[ID("min")] = low;
        doc[ID("max")] = high;
        doc[ID("count")] = rows;
        last = std::move(doc);
    }
    py::object ceil(const py::object &threshold) { return pyext::steal(PyNumber_Long(np_ceil(threshold).ptr())); }
};

// A category's range documents merged by the range rule, with discarding.
py::list merge_documents(py::handle y, py::handle is_integer, py::handle buffer, py::handle np_ceil,
                         py::handle by_min) {
    py::list sorted = pyext::steal(PySequence_List(y.ptr()));
    if (PyList_GET_SIZE(sorted.ptr()) == 0) return sorted;
    sorted.attr("sort")("key"_a = by_min);
    std::vector<py::object> docs;
    for (py::handle d : sorted) docs.push_back(pyext::borrow(d.ptr()));
    DocumentOps ops{np_ceil};
    py::list out;
    for (py::object &d : rules::merge_ranges(ops, docs, docs, buffer, pyext::truth(is_integer), true))
        list_append(out, d);
    return out;
}

// The key of a pair of columns: the (source, target) pair itself, so that
// names that join to the same text stay apart.
py::tuple pair_key(py::handle value) {
    return py::make_tuple(pyext::item(value, ID("source_column")), pyext::item(value, ID("target_column")));
}

py::list get_nesbrins(py::object self, py::object result) {
    phase_line("Processing results for categorical-numeric range constraints: Start, {}.");
    py::list values = record_entries(result, ID("nesbrin"));

    // Pass 1: the records of each pair, gathered into its first record.
    py::dict groups;
    for (py::handle v : values) {
        py::tuple key = pair_key(v);
        PyObject *group = dict_get(groups, key);
        if (!group) {
            dict_set(groups, key, v);
            continue;
        }
        py::object group_ranges = pyext::item(group, ID("ranges"));
        for (py::handle item : mapping_items(pyext::item(v, ID("ranges")))) {
            py::object category = item[py::int_(0)], docs = item[py::int_(1)];
            if (contains(group_ranges, category))
                pyext::item(group_ranges, category).attr(ID("extend"))(docs);
            else
                pyext::set_item(group_ranges, category, docs);
        }
    }

    // Passes 2 and 3: equal ranges of a category summed, then listed in the
    // order in which they were first met. Every record's bounds come from the
    // same bucket list, so ranges are equal when their bounds are.
    py::object np_ceil = pyext::import("numpy").attr("ceil");
    py::object by_min = pyext::import("operator").attr("itemgetter")("min");
    py::object buffer = py::float_(rules::RANGE_GAP_SHARE);
    struct MergedPair {
        py::object source, target;
        py::dict ranges;
    };
    std::vector<MergedPair> tables;
    py::list out;
    for (py::handle item : mapping_items(groups)) {
        py::handle group = item[py::int_(1)];
        py::object source = pyext::item(group, ID("source_column"));
        py::object target = pyext::item(group, ID("target_column"));
        py::object is_integer = pyext::item(group, ID("is_integer"));
        py::dict lists;
        for (py::handle cat : mapping_items(pyext::item(group, ID("ranges")))) {
            py::dict by_range;
            for (py::handle doc : cat[py::int_(1)]) {
                py::object lo = pyext::item(doc, ID("min")), hi = pyext::item(doc, ID("max"));
                py::object count = pyext::item(doc, ID("count"));
                py::object range_key = pyext::steal(PyTuple_Pack(2, lo.ptr(), hi.ptr()));
                PyObject *seen = dict_get(by_range, range_key);
                if (seen) {
                    pyext::set_item(seen, ID("count"), pyext::add(pyext::item(seen, ID("count")), count));
                } else {
                    py::dict fresh;
                    fresh[ID("min")] = lo;
                    fresh[ID("max")] = hi;
                    fresh[ID("count")] = count;
                    dict_set(by_range, range_key, fresh);
                }
            }
            dict_set(lists, cat[py::int_(0)], pyext::steal(PyDict_Values(by_range.ptr())));
        }
        // Pass 4: merge each category's ranges with the flag of the pair's first record.
        py::dict merged;
        for (py::handle cat : mapping_items(lists))
            dict_set(merged, cat[py::int_(0)], merge_documents(cat[py::int_(1)], is_integer, buffer, np_ceil, by_min));
        tables.push_back({source, target, merged});
    }

    for (MergedPair &p : tables)
        out.append(
            pair_constraint(G(ID("CategoricalNumericRangeConstraint")), p.source, p.target, ID("ranges"), p.ranges));
    phase_line("Processing results for categorical-numeric range constraints: Complete, {}.");
    return out;
}

// ---------------------------------------------------------------- get_lumbras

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

// Joint counts of the newer record `a` merged with the running totals `b`:
// per source and target value the sum of both sides. Source values come in
// the order of `a`, then those only `b` holds, in the order of `b`.
py::dict merge_actual_counts(py::handle a, py::handle b) {
    py::list sources = pyext::steal(PySequence_List(pyext::steal(PyMapping_Keys(a.ptr())).ptr()));
    for (py::handle s : pyext::steal(PyMapping_Keys(b.ptr())))
        if (!contains(a, s)) sources.append(s);
    py::dict merged;
    for (py::handle s : sources) {
        py::object inner;
        if (contains(a, s) && pyext::truth(pyext::item(a, s))) {
            inner = pyext::item(a, s);
            if (contains(b, s)) {
                for (py::handle item : mapping_items(pyext::item(b, s))) {
                    py::object t = item[py::int_(0)], count = item[py::int_(1)];
                    pyext::set_item(inner, t, contains(inner, t) ? pyext::add(pyext::item(inner, t), count) : count);
                }
            }
        } else if (contains(b, s)) {
            inner = pyext::item(b, s);
        } else {
            inner = pyext::item(a, s);
        }
        dict_set(merged, s, inner);
    }
    return merged;
}

void expect_exact(py::handle value, PyTypeObject *type, const char *name) {
    if (Py_TYPE(value.ptr()) != type) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", name, Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
}

// Shares of all rows: count / total for each value, in order.
std::vector<double> supports(py::handle counts, py::handle total) {
    std::vector<double> out;
    for (py::handle item : mapping_items(counts))
        out.push_back(pyext::to_double(pyext::truediv(item[py::int_(1)], total)));
    return out;
}

py::list get_lumbras(py::object self, py::object result) {
    phase_line("Processing results for categorical-categorical distribution constraints: Start, {}.");
    py::list values = record_entries(result, ID("lumbra"));

    py::dict pairs;
    for (py::handle v : values) {
        py::object source = pyext::item(v, ID("source_column"));
        py::object target = pyext::item(v, ID("target_column"));
        py::object src_counts = pyext::item(v, ID("src_unique_counts"));
        py::object trgt_counts = pyext::item(v, ID("trgt_unique_counts"));
        py::object joint = pyext::item(v, ID("actual_joint_counts"));
        py::object rows = pyext::item(v, ID("row_count"));
        py::tuple key = py::make_tuple(source, target);
        py::dict entry;
        entry[ID("source_column")] = source;
        entry[ID("target_column")] = target;
        if (PyObject *acc = dict_get(pairs, key)) {
            py::handle a(acc);
            src_counts = merge_unique_counts(src_counts, pyext::item(a, ID("src_unique_counts")));
            trgt_counts = merge_unique_counts(trgt_counts, pyext::item(a, ID("trgt_unique_counts")));
            joint = merge_actual_counts(joint, pyext::item(a, ID("actual_joint_counts")));
            rows = pyext::add(rows, pyext::item(a, ID("total_row_count")));
        }
        entry[ID("src_unique_counts")] = src_counts;
        entry[ID("trgt_unique_counts")] = trgt_counts;
        entry[ID("total_row_count")] = rows;
        entry[ID("actual_joint_counts")] = joint;
        dict_set(pairs, key, entry);
    }

    struct Found {
        py::object source, target;
        py::list rare;
    };
    std::vector<Found> found;
    py::list entries = pyext::steal(PyDict_Values(pairs.ptr()));
    for (py::handle entry : entries) {
        expect_exact(pyext::item(entry, ID("src_unique_counts")), &PyDict_Type, "dict");
        expect_exact(pyext::item(entry, ID("trgt_unique_counts")), &PyDict_Type, "dict");
        expect_exact(pyext::item(entry, ID("total_row_count")), &PyLong_Type, "int");
    }
    for (py::handle entry : entries) {
        py::object src_counts = pyext::item(entry, ID("src_unique_counts"));
        py::object trgt_counts = pyext::item(entry, ID("trgt_unique_counts"));
        py::object total = pyext::item(entry, ID("total_row_count"));

        // expected(s, t) = int(support(s) * support(t) * CATEGORY_PROPORTION_THRESHOLD * N)
        const double n = pyext::to_double(total);
        std::vector<double> src_support = supports(src_counts, total);
        std::vector<double> trgt_support = supports(trgt_counts, total);
        py::list targets = pyext::steal(PyDict_Keys(trgt_counts.ptr()));
        py::dict src_position;
        {
            Py_ssize_t i = 0;
            for (py::handle s : src_counts) dict_set(src_position, s, py::int_(i++));
            // The shares were read before: counts whose arithmetic changed
            // their own mapping leave positions without a share.
            if (static_cast<size_t>(i) != src_support.size() ||
                static_cast<size_t>(PyList_GET_SIZE(targets.ptr())) != trgt_support.size())
                pyext::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        const double upper = std::trunc(rules::UPPER_THRESHOLD_SHARE * n);

        py::list rare;
        for (py::handle s_item : mapping_items(pyext::item(entry, ID("actual_joint_counts")))) {
            py::object s = s_item[py::int_(0)];
            py::object joint = s_item[py::int_(1)];
            PyObject *pos = dict_get(src_position, s);
            if (!pos) {
                PyErr_SetObject(PyExc_KeyError, s.ptr());
                throw py::error_already_set();
            }
            const double ss = src_support[PyLong_AsSsize_t(pos)];
            py::list rare_targets;
            Py_ssize_t ti = 0;
            for (py::handle t : targets) {
                const double expected = std::trunc((ss * trgt_support[ti++]) * rules::CATEGORY_PROPORTION_THRESHOLD * n);
                if (!(expected > rules::LOWER_THRESHOLD) || !(expected < upper)) continue;
                py::object actual = py::int_(0);
                if (contains(joint, t)) actual = pyext::item(joint, t);
                if (pyext::compare(actual, py::int_(static_cast<long long>(expected)), Py_LT)) rare_targets.append(t);
            }
            if (PyList_GET_SIZE(rare_targets.ptr())) {
                rare_targets.attr("sort")();
                py::dict combination;
                combination[ID("source_value")] = s;
                combination[ID("target_values")] = rare_targets;
                rare.append(combination);
            }
        }
        if (PyList_GET_SIZE(rare.ptr()))
            found.push_back({pyext::item(entry, ID("source_column")), pyext::item(entry, ID("target_column")), rare});
    }

    py::list out;
    for (Found &f : found)
        out.append(pair_constraint(G(ID("CatCatDistributionConstraint")), f.source, f.target, ID("rare_combinations"),
                                   f.rare));
    phase_line("Processing results for categorical-categorical distribution constraints: Complete, {}.");
    return out;
}

// ---------------------------------------------------------------- compact counts
//
// The batch learner's form of the single pass. Instead of one set of records
// per 10,000-row chunk, each partition returns one block of counts whose size
// is bounded by the model: per bucket column the rows per bucket, per
// categorical column its distinct values with their rows, per categorical x
// continuous pair the rows per (frequent category, bucket), per categorical
// pair the rows per (source value, target value). Blocks add up, so partitions
// merge in any grouping, and the reductions build from the merged block the
// very constraints that get_orrentos, get_nesbrins and get_lumbras build from
// the chunk records. The orders that the records carry (which chunk a category
// first shows in, which chunk a value was last seen in) travel as keys made of
// the partition index and the chunk's position in it, merged by min and max.
//
// The partition side reads Spark's Arrow batches through the Arrow C data
// interface: no Python object per row.

namespace compact {

constexpr uint32_t MAGIC = 0x31434d54;  // "TMC1"
constexpr int KEY_SHIFT = 40;           // chunk positions of a partition stay below 2**40
constexpr int64_t NO_FIRST = INT64_MAX;
constexpr int64_t NO_LAST = -1;

// The Arrow C data interface (stable ABI).
struct ArrowSchema {
    const char *format;
    const char *name;
    const char *metadata;
    int64_t flags;
    int64_t n_children;
    ArrowSchema **children;
    ArrowSchema *dictionary;
    void (*release)(ArrowSchema *);
    void *private_data;
};
struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void **buffers;
    ArrowArray **children;
    ArrowArray *dictionary;
    void (*release)(ArrowArray *);
    void *private_data;
};

[[noreturn]] void malformed() { pyext::raise(PyExc_ValueError, "malformed compact counts"); }

// ---- typed distinct values, numbered in order of first insertion

enum class VKind : uint8_t { none = 0, text = 1, integer = 2, real = 3, boolean = 4 };

class Values {
public:
    VKind kind = VKind::none;

    int32_t size() const { return n_; }

    int32_t text(const char *p, size_t len) {
        auto it = text_ids_.find(std::string_view(p, len));
        if (it != text_ids_.end()) return it->second;
        texts_.emplace_back(p, len);
        text_ids_.emplace(std::string_view(texts_.back()), n_);
        return n_++;
    }
    int32_t integer(int64_t v) {
        bool inserted;
        int32_t id = ids_.insert(static_cast<uint64_t>(v), inserted);
        if (inserted) {
            ints_.push_back(v);
            ++n_;
        }
        return id;
    }
    int32_t real(double d) {
        if (d == 0.0) d = 0.0;
        bool inserted;
        int32_t id = ids_.insert(kernels::value_key(d), inserted);
        if (inserted) {
            reals_.push_back(d);
            ++n_;
        }
        return id;
    }
    // The id of value `i` of `other` (same kind), inserted when new.
    int32_t add_from(const Values &other, int32_t i) {
        switch (other.kind) {
            case VKind::text: return text(other.texts_[i].data(), other.texts_[i].size());
            case VKind::real: return real(other.reals_[i]);
            default: return integer(other.ints_[i]);
        }
    }

    // The value as the interpreter holds it in a chunk frame's records.
    py::object object(int32_t i) const {
        switch (kind) {
            case VKind::text:
                return pyext::steal(PyUnicode_DecodeUTF8(texts_[i].data(), static_cast<Py_ssize_t>(texts_[i].size()),
                                                         nullptr));
            case VKind::integer: return pyext::steal(PyLong_FromLongLong(ints_[i]));
            case VKind::boolean: return pyext::borrow(ints_[i] ? Py_True : Py_False);
            case VKind::real: return pyext::steal(PyFloat_FromDouble(reals_[i]));
            default: malformed();
        }
    }

    // Ids in ascending order of value.
    std::vector<int32_t> ascending() const {
        std::vector<int32_t> ids(n_);
        for (int32_t i = 0; i < n_; ++i) ids[i] = i;
        std::sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) { return less(a, b); });
        return ids;
    }
    bool less(int32_t a, int32_t b) const {
        switch (kind) {
            case VKind::text: return texts_[a] < texts_[b];  // UTF-8 byte order is code point order
            case VKind::real: return reals_[a] < reals_[b];
            default: return ints_[a] < ints_[b];
        }
    }

    // Typed key of an interpreter value compared by equality with this kind's
    // values (1 == 1.0 == True), or nothing when no value of the kind equals it.
    std::optional<int64_t> key_of(py::handle v) const {
        PyObject *o = v.ptr();
        auto exact_int = [](double d) -> std::optional<int64_t> {
            if (!(d >= -9007199254740992.0 && d <= 9007199254740992.0) || d != std::floor(d)) return std::nullopt;
            return static_cast<int64_t>(d);
        };
        auto as_int = [&]() -> std::optional<int64_t> {
            if (PyLong_Check(o)) {
                int overflow = 0;
                long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
                if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (overflow) return std::nullopt;
                return i;
            }
            if (PyFloat_Check(o)) return exact_int(PyFloat_AS_DOUBLE(o));
            return std::nullopt;
        };
        switch (kind) {
            case VKind::integer: return as_int();
            case VKind::boolean: {
                auto i = as_int();
                if (i && (*i == 0 || *i == 1)) return i;
                return std::nullopt;
            }
            case VKind::real: {
                double d;
                if (PyFloat_Check(o)) {
                    d = PyFloat_AS_DOUBLE(o);
                } else if (auto i = as_int()) {
                    d = static_cast<double>(*i);
                    if (static_cast<int64_t>(d) != *i) return std::nullopt;
                } else {
                    return std::nullopt;
                }
                if (std::isnan(d)) return std::nullopt;
                if (d == 0.0) d = 0.0;
                return static_cast<int64_t>(kernels::value_key(d));
            }
            default: return std::nullopt;
        }
    }
    // The value of the kind whose key (in the terms of key_of) is `key`.
    py::object object_of_key(int64_t key) const {
        switch (kind) {
            case VKind::integer: return pyext::steal(PyLong_FromLongLong(key));
            case VKind::boolean: return pyext::borrow(key ? Py_True : Py_False);
            case VKind::real: {
                double d;
                std::memcpy(&d, &key, sizeof d);
                return pyext::steal(PyFloat_FromDouble(d));
            }
            default: malformed();
        }
    }
    // Key of value `i` in the terms of key_of.
    int64_t key_at(int32_t i) const {
        return kind == VKind::real ? static_cast<int64_t>(kernels::value_key(reals_[i])) : ints_[i];
    }
    const std::string &text_at(int32_t i) const { return texts_[i]; }

    void write(std::string &out) const;
    void read(class Reader &in);

private:
    int32_t n_ = 0;
    std::deque<std::string> texts_;  // stable addresses for the views below
    std::unordered_map<std::string_view, int32_t> text_ids_;
    std::vector<int64_t> ints_;  // integer and boolean (0, 1) values
    std::vector<double> reals_;
    kernels::HashIndex ids_;
};

// ---- byte block writing and bounds-checked reading

template <class T>
void put(std::string &out, T v) {
    out.append(reinterpret_cast<const char *>(&v), sizeof v);
}
template <class T>
void put_all(std::string &out, const std::vector<T> &v) {
    if (!v.empty()) out.append(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

class Reader {
public:
    Reader(const char *p, size_t n) : p_(p), end_(p + n) {}
    template <class T>
    T get() {
        T v;
        take(&v, sizeof v);
        return v;
    }
    template <class T>
    void get_all(std::vector<T> &v, size_t n) {
        if (n > static_cast<size_t>(end_ - p_) / sizeof(T)) malformed();
        v.resize(n);
        if (n) take(v.data(), n * sizeof(T));
    }
    std::string_view bytes(size_t n) {
        if (n > static_cast<size_t>(end_ - p_)) malformed();
        std::string_view s(p_, n);
        p_ += n;
        return s;
    }
    bool done() const { return p_ == end_; }

private:
    void take(void *dst, size_t n) {
        if (n > static_cast<size_t>(end_ - p_)) malformed();
        std::memcpy(dst, p_, n);
        p_ += n;
    }
    const char *p_, *end_;
};

void Values::write(std::string &out) const {
    put<uint8_t>(out, static_cast<uint8_t>(kind));
    put<int32_t>(out, n_);
    switch (kind) {
        case VKind::text:
            for (const std::string &s : texts_) {
                put<uint32_t>(out, static_cast<uint32_t>(s.size()));
                out.append(s);
            }
            break;
        case VKind::real: put_all(out, reals_); break;
        default: put_all(out, ints_);
    }
}

void Values::read(Reader &in) {
    const uint8_t k = in.get<uint8_t>();
    if (k > static_cast<uint8_t>(VKind::boolean)) malformed();
    kind = static_cast<VKind>(k);
    const int32_t n = in.get<int32_t>();
    if (n < 0 || (kind == VKind::none && n)) malformed();
    for (int32_t i = 0; i < n; ++i) {
        int32_t id = -1;
        switch (kind) {
            case VKind::text: {
                std::string_view s = in.bytes(in.get<uint32_t>());
                id = text(s.data(), s.size());
                break;
            }
            case VKind::real: id = real(in.get<double>()); break;
            default: id = integer(in.get<int64_t>());
        }
        if (id != i) malformed();  // distinct values only
    }
}

// ---- what the pass reads and counts, derived from the learner object alone

struct Plan {
    py::list names;  // the columns the pass reads, in this order
    struct Bucket {
        py::object name;
        int col;
        Py_ssize_t nb;  // bound pairs of its continuous column
    };
    struct Source {
        py::object name;
        int value;  // index into value_cols
        py::list categories;
    };
    struct Target {
        py::object name;
        int bucket;  // index into buckets
    };
    struct Pair {
        int source, target;
    };
    struct CatCat {
        py::object source, target;
        int s, g;  // indices into value_cols
    };
    std::vector<Bucket> buckets;
    std::vector<int> value_cols;  // column index of each categorical column read
    std::vector<Source> sources;
    std::vector<Target> targets;
    std::vector<Pair> pairs;  // sources x targets, in the order of the records
    std::vector<CatCat> catcat;
};

// Builds the plan of `self`; false when its attributes do not have the shape
// that the learner gives them (then only the partition step serves).
bool build_plan(py::handle self, Plan &plan) {
    py::object buckets = pyext::get(self, ID("buckets"));
    if (!PyDict_Check(buckets.ptr())) return false;
    py::dict index;  // column name -> position in plan.names
    auto column = [&](py::handle name) -> int {
        if (!PyUnicode_Check(name.ptr())) return -1;
        if (PyObject *i = dict_get(index, name)) return static_cast<int>(PyLong_AsLong(i));
        const int i = static_cast<int>(PyList_GET_SIZE(plan.names.ptr()));
        dict_set(index, name, py::int_(i));
        list_append(plan.names, name);
        return i;
    };
    py::dict value_of;  // column name -> index into value_cols
    auto value_col = [&](py::handle name) -> int {
        if (PyObject *v = dict_get(value_of, name)) return static_cast<int>(PyLong_AsLong(v));
        const int col = column(name);
        if (col < 0) return -1;
        const int v = static_cast<int>(plan.value_cols.size());
        plan.value_cols.push_back(col);
        dict_set(value_of, name, py::int_(v));
        return v;
    };

    const std::string suffix = "_buckets";
    for (py::handle b : pyext::get(self, ID("bucket_columns"))) {
        if (!PyUnicode_Check(b.ptr()) || dict_get(index, b)) return false;
        std::string s = py::str(b);
        if (s.size() <= suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
        PyObject *pairs = dict_get(buckets, py::str(s.substr(0, s.size() - suffix.size())));
        if (!pairs) return false;
        const Py_ssize_t nb = PyObject_Length(pairs);
        if (nb < 0) throw py::error_already_set();
        plan.buckets.push_back({pyext::borrow(b.ptr()), column(b), nb});
    }
    py::object categories = pyext::get(self, ID("categorical_categories"));
    for (py::handle c : pyext::get(self, ID("cat_columns"))) {
        py::object cats = categories.attr(ID("get"))(c);
        if (!pyext::truth(cats)) continue;
        const int v = value_col(c);
        if (v < 0) return false;
        plan.sources.push_back({pyext::borrow(c.ptr()), v, py::list(cats)});
    }
    for (py::handle t : pyext::get(self, ID("num_range_columns"))) {
        py::object name = pyext::get(t, ID("name"));
        py::str bucket_name = pyext::format("{}_buckets", name);
        int found = -1;
        for (size_t j = 0; j < plan.buckets.size(); ++j)
            if (pyext::compare(plan.buckets[j].name, bucket_name, Py_EQ)) found = static_cast<int>(j);
        if (found < 0) continue;  // no bucket column: no records either
        PyObject *pairs = PyUnicode_Check(name.ptr()) ? dict_get(buckets, name) : nullptr;
        if (!pairs || PyObject_Length(pairs) != plan.buckets[found].nb) return false;
        plan.targets.push_back({name, found});
    }
    for (int s = 0; s < static_cast<int>(plan.sources.size()); ++s)
        for (int t = 0; t < static_cast<int>(plan.targets.size()); ++t) plan.pairs.push_back({s, t});
    for (py::handle pair : pyext::get(self, ID("catcat_distribution_columns"))) {
        if (!PyTuple_Check(pair.ptr()) && !PyList_Check(pair.ptr())) return false;
        if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2) return false;
        py::object s = pyext::borrow(PySequence_Fast_GET_ITEM(pair.ptr(), 0));
        py::object g = pyext::borrow(PySequence_Fast_GET_ITEM(pair.ptr(), 1));
        const int vs = value_col(s), vg = value_col(g);
        if (vs < 0 || vg < 0) return false;
        plan.catcat.push_back({s, g, vs, vg});
    }
    return true;
}

// ---- the counts of a partition, or of several merged

struct ValueCounts {
    Values values;
    std::vector<int64_t> count;  // rows holding each value
    std::vector<int64_t> last;   // key of the last chunk holding it
};

struct Counts {
    int64_t rows = 0;
    std::vector<std::vector<int64_t>> bucket;  // per bucket column: rows per bucket index
    // Per bucket column: (partition << 1) | whether the first chunk of the first
    // non-empty partition has a bucket index; NO_FIRST without rows.
    std::vector<int64_t> first_chunk;
    std::vector<ValueCounts> values;             // per categorical column read
    std::vector<std::vector<int64_t>> cells;     // per pair: rows per (category, bucket)
    std::vector<std::vector<int64_t>> first;     // per pair: key of each category's first ranges
    std::vector<kernels::Grid> joint;                     // per categorical pair: rows per (value, value)

    explicit Counts(const Plan &plan) {
        for (const Plan::Bucket &b : plan.buckets) bucket.emplace_back(b.nb, 0);
        first_chunk.assign(plan.buckets.size(), NO_FIRST);
        values.resize(plan.value_cols.size());
        for (const Plan::Pair &p : plan.pairs) {
            const size_t ncat = PyList_GET_SIZE(plan.sources[p.source].categories.ptr());
            cells.emplace_back(ncat * plan.buckets[plan.targets[p.target].bucket].nb, 0);
            first.emplace_back(ncat, NO_FIRST);
        }
        joint.resize(plan.catcat.size());
    }

    void fit_values(int v) {
        ValueCounts &vc = values[v];
        vc.count.resize(vc.values.size(), 0);
        vc.last.resize(vc.values.size(), NO_LAST);
    }

    std::string write(const Plan &plan) {
        std::string out;
        put<uint32_t>(out, MAGIC);
        put<int64_t>(out, rows);
        for (size_t j = 0; j < bucket.size(); ++j) {
            put_all(out, bucket[j]);
            put<int64_t>(out, first_chunk[j]);
        }
        for (size_t v = 0; v < values.size(); ++v) {
            fit_values(static_cast<int>(v));
            values[v].values.write(out);
            put_all(out, values[v].count);
            put_all(out, values[v].last);
        }
        for (size_t p = 0; p < cells.size(); ++p) {
            put_all(out, cells[p]);
            put_all(out, first[p]);
        }
        for (size_t q = 0; q < joint.size(); ++q) {
            const Plan::CatCat &c = plan.catcat[q];
            kernels::Grid &g = joint[q];
            g.fit(values[c.s].values.size(), values[c.g].values.size());
            for (int32_t a = 0; a < g.rows; ++a)
                for (int32_t b = 0; b < g.cols; ++b) put<int64_t>(out, g.get(a, b));
        }
        return out;
    }

    void read(const Plan &plan, std::string_view blob) {
        Reader in(blob.data(), blob.size());
        if (in.get<uint32_t>() != MAGIC) malformed();
        rows = in.get<int64_t>();
        for (size_t j = 0; j < bucket.size(); ++j) {
            in.get_all(bucket[j], bucket[j].size());
            first_chunk[j] = in.get<int64_t>();
        }
        for (size_t v = 0; v < values.size(); ++v) {
            ValueCounts &vc = values[v];
            vc.values.read(in);
            in.get_all(vc.count, vc.values.size());
            in.get_all(vc.last, vc.values.size());
        }
        for (size_t p = 0; p < cells.size(); ++p) {
            in.get_all(cells[p], cells[p].size());
            in.get_all(first[p], first[p].size());
        }
        for (size_t q = 0; q < joint.size(); ++q) {
            const Plan::CatCat &c = plan.catcat[q];
            const int32_t r = values[c.s].values.size(), n = values[c.g].values.size();
            if (r && n && (values[c.s].values.kind == VKind::none || values[c.g].values.kind == VKind::none))
                malformed();
            kernels::Grid &g = joint[q];
            g.fit(r, n);
            for (int32_t a = 0; a < r; ++a)
                for (int32_t b = 0; b < n; ++b) g.at(a, b) = in.get<int64_t>();
        }
        if (!in.done()) malformed();
    }

    // Adds `part` (counts of other rows) into these.
    void merge(const Plan &plan, const Counts &part) {
        rows += part.rows;
        for (size_t j = 0; j < bucket.size(); ++j) {
            for (size_t i = 0; i < bucket[j].size(); ++i) bucket[j][i] += part.bucket[j][i];
            first_chunk[j] = std::min(first_chunk[j], part.first_chunk[j]);
        }
        std::vector<std::vector<int32_t>> remap(values.size());
        for (size_t v = 0; v < values.size(); ++v) {
            ValueCounts &into = values[v];
            const ValueCounts &from = part.values[v];
            if (from.values.size() == 0) continue;
            if (into.values.kind == VKind::none) into.values.kind = from.values.kind;
            if (into.values.kind != from.values.kind) malformed();
            remap[v].resize(from.values.size());
            for (int32_t i = 0; i < from.values.size(); ++i) remap[v][i] = into.values.add_from(from.values, i);
            fit_values(static_cast<int>(v));
            for (int32_t i = 0; i < from.values.size(); ++i) {
                into.count[remap[v][i]] += from.count[i];
                into.last[remap[v][i]] = std::max(into.last[remap[v][i]], from.last[i]);
            }
        }
        for (size_t p = 0; p < cells.size(); ++p) {
            for (size_t i = 0; i < cells[p].size(); ++i) cells[p][i] += part.cells[p][i];
            for (size_t i = 0; i < first[p].size(); ++i) first[p][i] = std::min(first[p][i], part.first[p][i]);
        }
        for (size_t q = 0; q < joint.size(); ++q) {
            const Plan::CatCat &c = plan.catcat[q];
            const kernels::Grid &from = part.joint[q];
            kernels::Grid &into = joint[q];
            into.fit(values[c.s].values.size(), values[c.g].values.size());
            for (int32_t a = 0; a < from.rows; ++a)
                for (int32_t b = 0; b < from.cols; ++b)
                    if (int64_t n = from.get(a, b)) into.at(remap[c.s][a], remap[c.g][b]) += n;
        }
    }
};

// ---- the partition side: Arrow batches in, counts out

// One column of a batch: its schema and array with the batch's offset applied.
struct Column {
    const ArrowSchema *schema;
    const ArrowArray *array;
    int64_t offset;
    bool valid(int64_t i) const {
        const auto *bits = static_cast<const uint8_t *>(array->buffers[0]);
        if (!bits) return true;
        const int64_t j = offset + i;
        return (bits[j >> 3] >> (j & 7)) & 1;
    }
    template <class T>
    const T *data(int buffer = 1) const {
        return static_cast<const T *>(array->buffers[buffer]);
    }
};

VKind kind_of_format(const char *f) {
    if (!f || !f[0] || f[1]) return VKind::none;
    switch (f[0]) {
        case 'u': case 'U': return VKind::text;
        case 'l': case 'i': case 's': case 'c': return VKind::integer;
        case 'g': case 'f': return VKind::real;
        case 'b': return VKind::boolean;
        default: return VKind::none;
    }
}

// A numeric Arrow value as a double (bucket indices).
bool numeric_at(const Column &c, int64_t i, double &out) {
    const int64_t j = c.offset + i;
    switch (c.schema->format[0]) {
        case 'g': out = c.data<double>()[j]; return true;
        case 'f': out = c.data<float>()[j]; return true;
        case 'l': out = static_cast<double>(c.data<int64_t>()[j]); return true;
        case 'i': out = c.data<int32_t>()[j]; return true;
        case 's': out = c.data<int16_t>()[j]; return true;
        case 'c': out = c.data<int8_t>()[j]; return true;
        default: return false;
    }
}

class PartitionCounter {
public:
    PartitionCounter(const Plan &plan, int64_t partition) : plan_(plan), counts_(plan), partition_(partition) {
        if (partition < 0 || partition >= (int64_t{1} << 22))
            pyext::raise(PyExc_ValueError, "partition index out of the range of the compact counts");
        category_of_.resize(plan.value_cols.size());
        source_of_value_.assign(plan.value_cols.size(), -1);
        for (size_t s = 0; s < plan.sources.size(); ++s) source_of_value_[plan.sources[s].value] = static_cast<int>(s);
        chunk_first_.resize(plan.sources.size());
        chunk_of_source_.assign(plan.sources.size(), -1);
        category_keys_.resize(plan.sources.size());
    }

    // One Arrow batch: its columns read (with the GIL), then counted (without).
    void add(py::handle batch) {
        Batch b = read_batch(batch);
        if (b.n == 0) return;
        std::vector<std::vector<int32_t>> code = read_values(b);
        std::vector<Py_ssize_t> listed(plan_.sources.size());
        for (size_t s = 0; s < listed.size(); ++s) listed[s] = PyList_GET_SIZE(plan_.sources[s].categories.ptr());
        pyext::released([&] {
            std::vector<std::vector<int32_t>> bucket_of = count_buckets(b);
            count_chunks(code, bucket_of, listed, b.n);
            count_joint(code, b.n);
        });
        counts_.rows += b.n;
    }

    std::string finish() {
        for (size_t j = 0; j < plan_.buckets.size(); ++j)
            counts_.first_chunk[j] = counts_.rows ? (partition_ << 1) | (first_chunk_flag_[j] ? 1 : 0) : NO_FIRST;
        return counts_.write(plan_);
    }

private:
    int64_t key(int64_t local) const { return (partition_ << KEY_SHIFT) | local; }

    // A batch's columns; `owner` keeps the Arrow structures alive.
    struct Batch {
        py::object owner;
        std::vector<Column> cols;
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
            b.cols[j] = {cs, ca, ca->offset + array->offset};
        }
        b.n = array->length;
        if (b.n == 0) return b;
        for (const Plan::Bucket &bucket : plan_.buckets) {
            const Column &c = b.cols[bucket.col];
            check_buffers(c, 2, bucket.name);
            if (c.schema->format[1] || !std::strchr("gflisc", c.schema->format[0])) bad_type(bucket.name, c.schema->format);
        }
        return b;
    }

    // Categorical values: ids in order of first appearance in the partition.
    std::vector<std::vector<int32_t>> read_values(const Batch &b) {
        std::vector<std::vector<int32_t>> code(plan_.value_cols.size());
        for (size_t v = 0; v < plan_.value_cols.size(); ++v) {
            const int col = plan_.value_cols[v];
            decode(b.cols[col], PyList_GET_ITEM(plan_.names.ptr(), col), counts_.values[v].values, code[v], b.n);
            counts_.fit_values(static_cast<int>(v));
            if (source_of_value_[v] >= 0) extend_categories(static_cast<int>(v));
        }
        return code;
    }

    // Rows per bucket; each row's bucket index, -1 where the row has none or
    // one without a bound pair.
    std::vector<std::vector<int32_t>> count_buckets(const Batch &batch) {
        const int64_t n = batch.n, base = counts_.rows;
        std::vector<std::vector<int32_t>> bucket_of(plan_.buckets.size(), std::vector<int32_t>(n));
        for (size_t j = 0; j < plan_.buckets.size(); ++j) {
            const Column &c = batch.cols[plan_.buckets[j].col];
            const double nb = static_cast<double>(plan_.buckets[j].nb);
            std::vector<int64_t> &per = counts_.bucket[j];
            bool present_in_first_chunk = false;
            for (int64_t i = 0; i < n; ++i) {
                int32_t b = -1;
                double v = 0;
                if (c.valid(i)) {
                    numeric_at(c, i, v);
                    if (base + i < CHUNK_ROWS) present_in_first_chunk = true;
                    if (v > -1.0 && v < nb) {  // as int() truncates: the bucket's bound pair
                        b = static_cast<int32_t>(v);
                        ++per[b];
                    }
                }
                bucket_of[j][i] = b;
            }
            if (base < CHUNK_ROWS) first_chunk_flag_[j] = first_chunk_flag_[j] || present_in_first_chunk;
        }
        return bucket_of;
    }

    // Chunk by chunk (10,000 rows from the start of the partition): value
    // rows and last chunks, first rows of categories, (category, bucket) rows.
    void count_chunks(const std::vector<std::vector<int32_t>> &code, const std::vector<std::vector<int32_t>> &bucket_of,
                      const std::vector<Py_ssize_t> &listed, int64_t n) {
        const int64_t base = counts_.rows;
        for (int64_t lo = 0; lo < n;) {
            const int64_t chunk = (base + lo) / CHUNK_ROWS;
            const int64_t hi = std::min(n, (chunk + 1) * CHUNK_ROWS - base);
            const int64_t start = chunk * CHUNK_ROWS - base;  // chunk's first row, relative to the batch
            const int64_t chunk_key = key(chunk);
            for (size_t v = 0; v < code.size(); ++v) {
                std::vector<int64_t> &last = counts_.values[v].last;
                std::vector<int64_t> &count = counts_.values[v].count;
                for (int64_t i = lo; i < hi; ++i)
                    if (int32_t c = code[v][i]; c >= 0) {
                        ++count[c];
                        last[c] = chunk_key;
                    }
            }
            for (size_t s = 0; s < plan_.sources.size(); ++s) {
                std::vector<int32_t> &firsts = chunk_first_[s];
                if (chunk_of_source_[s] != chunk) {
                    firsts.assign(listed[s], -1);
                    chunk_of_source_[s] = chunk;
                }
                const std::vector<int32_t> &codes = code[plan_.sources[s].value];
                const std::vector<int32_t> &cat = category_of_[plan_.sources[s].value];
                for (int64_t i = lo; i < hi; ++i)
                    if (int32_t c = codes[i]; c >= 0 && cat[c] >= 0 && firsts[cat[c]] < 0)
                        firsts[cat[c]] = static_cast<int32_t>(i - start);
            }
            for (size_t p = 0; p < plan_.pairs.size(); ++p) {
                const Plan::Pair &pair = plan_.pairs[p];
                const int value = plan_.sources[pair.source].value;
                const std::vector<int32_t> &codes = code[value], &cat = category_of_[value];
                const int bucket = plan_.targets[pair.target].bucket;
                const std::vector<int32_t> &buckets = bucket_of[bucket];
                const int64_t nb = plan_.buckets[bucket].nb;
                std::vector<int64_t> &cells = counts_.cells[p];
                std::vector<int64_t> &first = counts_.first[p];
                const std::vector<int32_t> &firsts = chunk_first_[pair.source];
                for (int64_t i = lo; i < hi; ++i) {
                    const int32_t c = codes[i];
                    if (c < 0 || buckets[i] < 0) continue;
                    const int32_t k = cat[c];
                    if (k < 0) continue;
                    ++cells[static_cast<size_t>(k) * nb + buckets[i]];
                    if (first[k] == NO_FIRST) first[k] = key(chunk * CHUNK_ROWS + firsts[k]);
                }
            }
            lo = hi;
        }
    }

    // Rows per (source value, target value) of every categorical pair.
    void count_joint(const std::vector<std::vector<int32_t>> &code, int64_t n) {
        for (size_t q = 0; q < plan_.catcat.size(); ++q) {
            const Plan::CatCat &c = plan_.catcat[q];
            kernels::Grid &g = counts_.joint[q];
            g.fit(counts_.values[c.s].values.size(), counts_.values[c.g].values.size());
            const std::vector<int32_t> &a = code[c.s], &b = code[c.g];
            for (int64_t i = 0; i < n; ++i)
                if (a[i] >= 0 && b[i] >= 0) ++g.at(a[i], b[i]);
        }
    }

    [[noreturn]] static void bad_type(py::handle name, const char *format) {
        pyext::raise(py::handle(PyExc_TypeError),
                     pyext::format("column {!r} has the Arrow type {!r}, which the compact pass does not read", name,
                                   py::str(format ? format : "")));
    }
    static void check_buffers(const Column &c, int64_t buffers, py::handle name) {
        if (c.array->n_buffers != buffers || !c.array->buffers) bad_type(name, c.schema->format);
        for (int64_t b = 1; b < buffers; ++b)
            if (!c.array->buffers[b] && c.array->length) bad_type(name, c.schema->format);
    }

    void decode(const Column &c, py::handle name, Values &values, std::vector<int32_t> &out, int64_t n) {
        const VKind kind = kind_of_format(c.schema->format);
        if (kind == VKind::none) bad_type(name, c.schema->format);
        if (values.kind == VKind::none) values.kind = kind;
        if (values.kind != kind) bad_type(name, c.schema->format);
        out.assign(n, -1);
        const char f = c.schema->format[0];
        if (kind == VKind::text) {
            check_buffers(c, 3, name);
            const char *chars = c.data<char>(2);
            for (int64_t i = 0; i < n; ++i) {
                if (!c.valid(i)) continue;
                int64_t start, end;
                if (f == 'u') {
                    start = c.data<int32_t>()[c.offset + i];
                    end = c.data<int32_t>()[c.offset + i + 1];
                } else {
                    start = c.data<int64_t>()[c.offset + i];
                    end = c.data<int64_t>()[c.offset + i + 1];
                }
                if (start < 0 || end < start) malformed();
                out[i] = values.text(chars + start, static_cast<size_t>(end - start));
            }
            return;
        }
        check_buffers(c, 2, name);
        for (int64_t i = 0; i < n; ++i) {
            if (!c.valid(i)) continue;
            const int64_t j = c.offset + i;
            switch (f) {
                case 'b': out[i] = values.integer((c.data<uint8_t>()[j >> 3] >> (j & 7)) & 1); break;
                case 'l': out[i] = values.integer(c.data<int64_t>()[j]); break;
                case 'i': out[i] = values.integer(c.data<int32_t>()[j]); break;
                case 's': out[i] = values.integer(c.data<int16_t>()[j]); break;
                case 'c': out[i] = values.integer(c.data<int8_t>()[j]); break;
                default: {
                    const double d = f == 'g' ? c.data<double>()[j] : static_cast<double>(c.data<float>()[j]);
                    if (!std::isnan(d)) out[i] = values.real(d);
                }
            }
        }
    }

    // Category position of each value id of source column `v` (-1: not listed).
    void extend_categories(int v) {
        const int s = source_of_value_[v];
        const Values &values = counts_.values[v].values;
        std::vector<int32_t> &cat = category_of_[v];
        if (!category_keys_[s]) {
            // Listed categories by their key in the column's kind; the first listing wins.
            category_keys_[s].emplace();
            py::list cats = plan_.sources[s].categories;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(cats.ptr()); ++k) {
                py::handle c = PyList_GET_ITEM(cats.ptr(), k);
                if (values.kind == VKind::text) {
                    if (!PyUnicode_Check(c.ptr())) continue;
                    Py_ssize_t len;
                    const char *p = PyUnicode_AsUTF8AndSize(c.ptr(), &len);
                    if (!p) throw py::error_already_set();
                    text_categories_.emplace_back(p, static_cast<size_t>(len));
                    category_keys_[s]->texts.emplace(text_categories_.back(), static_cast<int32_t>(k));
                } else if (auto key = values.key_of(c)) {
                    category_keys_[s]->numbers.emplace(*key, static_cast<int32_t>(k));
                }
            }
        }
        const auto &keys = *category_keys_[s];
        for (int32_t id = static_cast<int32_t>(cat.size()); id < values.size(); ++id) {
            int32_t k = -1;
            if (values.kind == VKind::text) {
                auto it = keys.texts.find(values.text_at(id));
                if (it != keys.texts.end()) k = it->second;
            } else {
                auto it = keys.numbers.find(values.key_at(id));
                if (it != keys.numbers.end()) k = it->second;
            }
            cat.push_back(k);
        }
    }

    struct CategoryKeys {
        std::unordered_map<std::string_view, int32_t> texts;  // emplace keeps the first listing
        std::unordered_map<int64_t, int32_t> numbers;
    };

    const Plan &plan_;
    Counts counts_;
    int64_t partition_;
    std::vector<char> first_chunk_flag_ = std::vector<char>(plan_.buckets.size(), 0);
    std::vector<std::vector<int32_t>> category_of_;  // per value column: value id -> category position
    std::vector<int> source_of_value_;
    std::vector<std::vector<int32_t>> chunk_first_;  // per source: first row of each category in the chunk
    std::vector<int64_t> chunk_of_source_;
    std::vector<std::optional<CategoryKeys>> category_keys_;
    std::deque<std::string> text_categories_;
};

}  // namespace compact

// ---- the operations behind the batch learner's single pass

compact::Plan compact_plan(py::handle self) {
    compact::Plan plan;
    if (!compact::build_plan(self, plan))
        pyext::raise(PyExc_ValueError, "the learner's columns do not have the form of the compact pass");
    return plan;
}

// A block of counts handed in as bytes, bytearray or any contiguous buffer.
void read_counts(const compact::Plan &plan, py::handle blob, compact::Counts &out) {
    Py_buffer view;
    if (PyObject_GetBuffer(blob.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    try {
        out.read(plan, std::string_view(static_cast<const char *>(view.buf), static_cast<size_t>(view.len)));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
}

std::string merged_blob(const compact::Plan &plan, py::handle blobs) {
    compact::Counts merged(plan);
    for (py::handle blob : blobs) {
        compact::Counts part(plan);
        read_counts(plan, blob, part);
        merged.merge(plan, part);
    }
    return merged.write(plan);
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
    compact::Plan plan;
    if (!compact::build_plan(self, plan)) return py::none();
    return plan.names;
}

// mapInArrow function: the batches of one partition (the columns of
// _compact_columns) reduced to one block of counts.
py::object count_batches(py::object self, py::object batches) {
    compact::Plan plan = compact_plan(self);
    int64_t partition = 0;
    py::object context = pyext::import("pyspark").attr("TaskContext").attr("get")();
    if (!context.is_none()) partition = context.attr("partitionId")().cast<int64_t>();
    compact::PartitionCounter counter(plan, partition);
    for (py::handle batch : batches) counter.add(batch);
    return counts_batches(counter.finish());
}

// mapInArrow function: the blocks of a group of partitions merged into one.
py::object merge_batches(py::object self, py::object batches) {
    compact::Plan plan = compact_plan(self);
    py::list blobs;
    for (py::handle batch : batches)
        for (py::handle blob : batch.attr("column")(0).attr("to_pylist")()) blobs.append(blob);
    return counts_batches(merged_blob(plan, blobs));
}

py::bytes merge_counts(py::object self, py::object counts) {
    compact::Plan plan = compact_plan(self);
    return py::bytes(merged_blob(plan, counts));
}

py::list compact_orrentos(py::object self, py::object counts, py::object buckets) {
    compact::Plan plan = compact_plan(self);
    compact::Counts c(plan);
    read_counts(plan, counts, c);
    phase_line("Processing results for numeric range constraints: Start, {}.");
    py::list out;
    for (py::handle item : mapping_items(buckets)) {
        py::object name = item[py::int_(0)];
        py::object pairs = item[py::int_(1)];
        py::str bucket_name = pyext::format("{}_buckets", name);
        int j = -1;
        for (size_t b = 0; b < plan.buckets.size(); ++b)
            if (pyext::compare(plan.buckets[b].name, bucket_name, Py_EQ)) j = static_cast<int>(b);
        if (j < 0) continue;
        const Py_ssize_t nb = std::min<Py_ssize_t>(py::len(pairs), plan.buckets[j].nb);
        py::dict ranges;
        for (Py_ssize_t i = 0; i < nb; ++i) {
            const int64_t n = c.bucket[j][i];
            if (!n) continue;
            dict_set(ranges, pyext::item(pyext::item(pairs, py::int_(i)), py::int_(0)), pyext::steal(PyLong_FromLongLong(n)));
        }
        if (!PyDict_GET_SIZE(ranges.ptr())) continue;
        out.append(numeric_range_constraint(name, ranges));
    }
    phase_line("Processing results for numeric range constraints: Complete, {}.");
    return out;
}

// A plain number that doubles hold exactly, as a double.
bool exact_double(py::handle o, double &d) {
    if (PyFloat_CheckExact(o.ptr())) {
        d = PyFloat_AS_DOUBLE(o.ptr());
        return std::isfinite(d);
    }
    if (PyLong_CheckExact(o.ptr())) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow || i > (int64_t{1} << 52) || i < -(int64_t{1} << 52)) return false;
        d = static_cast<double>(i);
        return true;
    }
    return false;
}

// The range documents' bounds of one continuous column, per bucket index.
struct TargetBounds {
    std::vector<py::object> lo, hi;
    std::vector<double> lo_d, hi_d;
    bool plain = true;  // every bound an exact double, lower bounds in ascending order

    TargetBounds(py::handle pairs, Py_ssize_t nb) {
        for (Py_ssize_t i = 0; i < nb; ++i) {
            py::object doc = G(ID("Range"))("bounds"_a = pyext::item(pairs, py::int_(i)), "count"_a = 0)
                                 .attr(ID("to_json"))();
            lo.push_back(pyext::item(doc, ID("min")));
            hi.push_back(pyext::item(doc, ID("max")));
            double a = 0, b = 0;
            if (!exact_double(lo.back(), a) || !exact_double(hi.back(), b) || (i && a < lo_d.back())) plain = false;
            lo_d.push_back(a);
            hi_d.push_back(b);
        }
    }
};

// Bucket documents of a target column as rules::merge_ranges reads them in
// doubles: (bucket index, rows), bounds from `tb`.
struct BucketOps {
    const TargetBounds &tb;
    using Range = std::pair<int32_t, int64_t>;
    struct Merged {
        int32_t lo_i, hi_i;  // the buckets whose bounds the merged range has
        double lo, hi;
        int64_t count;
    };
    double lo(const Range &r) const { return tb.lo_d[r.first]; }
    double hi(const Range &r) const { return tb.hi_d[r.first]; }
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

// merge_documents over one category's buckets (ascending, counts above zero),
// in doubles where the bounds allow it: the same comparisons and sums.
py::list merged_ranges(const TargetBounds &tb, const std::vector<std::pair<int32_t, int64_t>> &docs, bool is_integer,
                       py::handle np_ceil, py::handle by_min) {
    if (!tb.plain) {
        py::list y;
        for (auto [i, n] : docs) list_append(y, range_document(tb.lo[i], tb.hi[i], n));
        return merge_documents(y, py::bool_(is_integer), py::float_(rules::RANGE_GAP_SHARE), np_ceil, by_min);
    }
    BucketOps ops{tb};
    py::list kept;
    for (const BucketOps::Merged &m : rules::merge_ranges(ops, docs, docs, rules::RANGE_GAP_SHARE, is_integer, true))
        list_append(kept, range_document(tb.lo[m.lo_i], tb.hi[m.hi_i], m.count));
    return kept;
}

py::list compact_nesbrins(py::object self, py::object counts, py::object integer_columns) {
    compact::Plan plan = compact_plan(self);
    compact::Counts c(plan);
    read_counts(plan, counts, c);
    phase_line("Processing results for categorical-numeric range constraints: Start, {}.");
    py::object np_ceil = pyext::import("numpy").attr("ceil");
    py::object by_min = pyext::import("operator").attr("itemgetter")("min");
    py::object buckets = pyext::get(self, ID("buckets"));
    std::vector<std::optional<TargetBounds>> bounds(plan.targets.size());
    struct Found {
        py::object source, target;
        py::dict ranges;
    };
    std::vector<Found> found;
    for (size_t p = 0; c.rows && p < plan.pairs.size(); ++p) {
        const compact::Plan::Source &source = plan.sources[plan.pairs[p].source];
        const compact::Plan::Target &target = plan.targets[plan.pairs[p].target];
        const int64_t nb = plan.buckets[target.bucket].nb;
        const int64_t first_chunk = c.first_chunk[target.bucket];
        const bool is_integer =
            contains(integer_columns, target.name) && first_chunk != compact::NO_FIRST && (first_chunk & 1);
        const compact::Values &values = c.values[source.value].values;

        // Categories in the order their first ranges appeared in the records.
        const std::vector<int64_t> &first = c.first[p];
        std::vector<int32_t> order;
        for (size_t k = 0; k < first.size(); ++k)
            if (first[k] != compact::NO_FIRST) order.push_back(static_cast<int32_t>(k));
        std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return first[a] < first[b]; });

        py::dict ranges;
        for (int32_t k : order) {
            std::vector<std::pair<int32_t, int64_t>> docs;
            for (int64_t b = 0; b < nb; ++b)
                if (int64_t n = c.cells[p][static_cast<size_t>(k) * nb + b]) docs.emplace_back(static_cast<int32_t>(b), n);
            if (docs.empty()) continue;
            if (!bounds[plan.pairs[p].target]) bounds[plan.pairs[p].target].emplace(pyext::item(buckets, target.name), nb);
            // The key: the category's text form, as the value stands in the data.
            py::handle category = PyList_GET_ITEM(source.categories.ptr(), k);
            py::object key;
            if (values.kind == compact::VKind::text)
                key = pyext::steal(PyUnicode_FromObject(category.ptr()));
            else if (auto typed = values.key_of(category))
                key = pyext::str(values.object_of_key(*typed));
            else
                compact::malformed();
            dict_set(ranges, key, merged_ranges(*bounds[plan.pairs[p].target], docs, is_integer, np_ceil, by_min));
        }
        found.push_back({source.name, target.name, ranges});
    }
    py::list out;
    for (Found &f : found)
        out.append(
            pair_constraint(G(ID("CategoricalNumericRangeConstraint")), f.source, f.target, ID("ranges"), f.ranges));
    phase_line("Processing results for categorical-numeric range constraints: Complete, {}.");
    return out;
}

py::list compact_lumbras(py::object self, py::object counts) {
    compact::Plan plan = compact_plan(self);
    compact::Counts c(plan);
    read_counts(plan, counts, c);
    phase_line("Processing results for categorical-categorical distribution constraints: Start, {}.");
    struct Found {
        py::object source, target;
        py::list rare;
    };
    std::vector<Found> found;
    const double n = static_cast<double>(c.rows);
    const double upper = std::trunc(rules::UPPER_THRESHOLD_SHARE * n);
    for (size_t q = 0; c.rows && q < plan.catcat.size(); ++q) {
        const compact::Plan::CatCat &pair = plan.catcat[q];
        const compact::ValueCounts &src = c.values[pair.s], &trgt = c.values[pair.g];
        const kernels::Grid &joint = c.joint[q];
        const int32_t ng = trgt.values.size();
        std::vector<double> target_support(ng);
        for (int32_t t = 0; t < ng; ++t) target_support[t] = static_cast<double>(trgt.count[t]) / n;
        std::vector<int32_t> target_rank = trgt.values.ascending();

        // Source values as the merged joint counts list them: those of the
        // latest chunk first, each chunk's values in ascending order.
        std::vector<int32_t> order = src.values.ascending();
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return src.last[a] > src.last[b]; });

        py::list rare;
        for (int32_t s : order) {
            const double source_support = static_cast<double>(src.count[s]) / n;
            py::list targets;
            for (int32_t t : target_rank) {
                const double expected = std::trunc((source_support * target_support[t]) * rules::CATEGORY_PROPORTION_THRESHOLD * n);
                if (!(expected > rules::LOWER_THRESHOLD) || !(expected < upper)) continue;
                const int64_t actual = s < joint.rows && t < joint.cols ? joint.get(s, t) : 0;
                if (static_cast<double>(actual) < expected) list_append(targets, trgt.values.object(t));
            }
            if (PyList_GET_SIZE(targets.ptr())) {
                py::dict combination;
                combination[ID("source_value")] = src.values.object(s);
                combination[ID("target_values")] = targets;
                rare.append(combination);
            }
        }
        if (PyList_GET_SIZE(rare.ptr())) found.push_back({pair.source, pair.target, rare});
    }
    py::list out;
    for (Found &f : found)
        out.append(pair_constraint(G(ID("CatCatDistributionConstraint")), f.source, f.target, ID("rare_combinations"),
                                   f.rare));
    phase_line("Processing results for categorical-categorical distribution constraints: Complete, {}.");
    return out;
}

}  // namespace

PYBIND11_MODULE(brennix, m) {
    G.init(m);
    for (const char *name : {"datetime", "json", "logging"}) pyext::import_as(m, name);
    pyext::import_as(m, "pandas", "pd");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.lumbra", "CatCatDistributionConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.ulvane", "CategoricalDistributionConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.nesbrin", "CategoricalNumericRangeConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.quenta", "Range");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.orrento", "NumericRangeConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constraint_utils",
                       {"get_constraint_id", "get_processed_key"});
    logger.init(m);

    pyext::ClassDef(m, "UnifiedConstraintLearner")
        .def("__init__",
             {P("columns"), P("bucket_columns"), P("buckets"), P("categorical_columns"), P("categorical_categories"),
              P("numerical_range_columns"), P("catcat_distribution_columns")},
             init)
        .def("__call__", {P("data")},
             [](py::object self, py::object data) { return PartitionStep(self).run(data); },
             "Partition step: reduce an iterator of rows (values in the order of `columns`) to\n"
             "partial statistics records, chunk by chunk of at most 10,000 rows.")
        .def("get_ulvane", {P("categorical_columns")}, get_ulvane,
             "One learned categorical distribution constraint per column, from its value counts.")
        .def("get_orrentos", {P("result"), P("buckets")}, get_orrentos,
             "One learned numeric range constraint per column of `buckets`, from the \"orrento\" records.")
        .def("get_nesbrins", {P("result")}, get_nesbrins,
             "One learned categorical-numeric range constraint per column pair, from the \"nesbrin\" records.")
        .def("get_lumbras", {P("result")}, get_lumbras,
             "One learned categorical-categorical distribution constraint per column pair with rare\n"
             "combinations, from the \"lumbra\" records.")
        .def("_compact_columns", {}, compact_columns,
             "The columns the batch learner's compact pass reads, or None when this object's\n"
             "attributes do not have the form the learner gives them.")
        .def("_count_batches", {P("batches")}, count_batches,
             "mapInArrow function of the compact pass: one partition's Arrow batches (the columns\n"
             "of _compact_columns) reduced to one batch holding a block of counts.")
        .def("_merge_batches", {P("batches")}, merge_batches,
             "mapInArrow function: the blocks of counts of a group of partitions merged into one.")
        .def("_merge_counts", {P("counts")}, merge_counts, "Blocks of counts (bytes) merged into one block.")
        .def("_compact_orrentos", {P("counts"), P("buckets")}, compact_orrentos,
             "get_orrentos from a merged block of counts.")
        .def("_compact_nesbrins", {P("counts"), P("integer_columns")}, compact_nesbrins,
             "get_nesbrins from a merged block of counts; `integer_columns` names the continuous\n"
             "columns of an integer type.")
        .def("_compact_lumbras", {P("counts")}, compact_lumbras, "get_lumbras from a merged block of counts.")
        .finish();
}
