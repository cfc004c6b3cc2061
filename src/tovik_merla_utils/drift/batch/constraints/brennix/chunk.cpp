// Row reading of the partition step: cells classified, chunk columns
// factorised and bucket columns read (chunk.hpp).
#include "chunk.hpp"

#include <kernels/hash_index.hpp>

#include <algorithm>
#include <cmath>

namespace brennix {

// Tests run from the common built-in types to the scalar types np recognises, and the order
// decides the result. None and NaN of either float form become missing, so later steps never meet
// a NaN. Only integers and booleans fill i and only reals fill d; a big_integer carries no number,
// so a caller that needs one goes back to the object itself.
CellValue classify(PyObject *v, ScalarTypes &np) {
    if (v == Py_None) return {Cell::missing, 0, 0};
    if (PyFloat_Check(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        return std::isnan(d) ? CellValue{Cell::missing, 0, 0} : CellValue{Cell::real, 0, d};
    }
    // Must come before the int test: bool is a subclass of int, so PyLong_Check would accept True
    // as the integer 1.
    if (PyBool_Check(v)) return {Cell::boolean, v == Py_True, 0};
    if (PyLong_Check(v)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        // An int too large for 64 bits sets overflow and also returns -1, but without an
        // exception; only -1 with an exception pending is a failure.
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


namespace {

// The order of the tests is the rule. A real beside a big integer makes the column real, so
// {2**70, 1.5} is real, while {2**70, 1} falls through to object because 64 bits cannot hold it.
// Booleans mixed with numbers, or text mixed with either, give object. Empty means that only
// missing cells were seen.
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

}  // namespace

// Works in two passes, because the key of a cell depends on the kind of the whole column: first
// every cell is classified, then each distinct value gets an id in order of first appearance. For
// 1, 1.0, None, 2.5 the kind is real, the codes are 0, 0, -1, 1, the representatives 1.0 and 2.5,
// and the counts 2 and 1.
Factorized distinct_by_numeric_equality(const Chunk &chunk, Py_ssize_t col, ScalarTypes &np) {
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

    // Grows reps and counts together, so that one id indexes both.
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
                    // Only a big integer gets here, since column_kind lets nothing else share a
                    // real column. An int beyond the range of a double raises OverflowError.
                    d = PyLong_AsDouble(chunk.rows[i][col]);
                    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                }
                key = kernels::value_key(d);
            } else {
                // The cast maps each signed 64-bit value to its own key, so negative integers stay
                // distinct. Integers beyond 2**53 are also kept apart here, whereas in a real
                // column neighbours may round to one double.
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
    // The first object seen of a group of equal values becomes its representative. An unhashable
    // cell raises TypeError from the lookup.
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

// Fills ascending with ids, not values, and leaves codes, reps and counts untouched:
// representatives 5, 2, 9 give 1, 0, 2. A repeated call returns at once, so it must run only after
// the last value has been added.
void sort_values(Factorized &f) {
    if (f.sorted) return;
    const int32_t m = static_cast<int32_t>(f.counts.size());
    f.ascending.resize(m);
    for (int32_t i = 0; i < m; ++i) f.ascending[i] = i;
    PyObject **reps = PySequence_Fast_ITEMS(f.reps.ptr());
    switch (f.kind) {
        case Kind::integer: {
            std::vector<int64_t> v(m);
            // Cannot overflow, because a column with a big integer is never of kind integer.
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
            // Stable, so representatives of which neither is less than the other keep their order
            // of first appearance.
            std::stable_sort(f.ascending.begin(), f.ascending.end(),
                             [&](int32_t a, int32_t b) { return pyext::compare(reps[a], reps[b], Py_LT); });
    }
    // Set last, so a comparison that throws leaves the flag unset and the next call fills
    // ascending afresh.
    f.sorted = true;
}

// Makes the key of a value on first request and keeps it in f.keys, which is sized once from
// counts. The returned handle is borrowed from there, so it lives no longer than that entry.
py::handle text_key(Factorized &f, int32_t id) {
    if (f.keys.empty()) f.keys.resize(f.counts.size());
    py::object &k = f.keys[id];
    if (!k) {
        k = category_key(PyList_GET_ITEM(f.reps.ptr(), id));
    }
    return k;
}

// Big integers count as integers, booleans do not. A column with no present cell gives false.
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

// Gives each present row the rank of its bucket value among the ascending distinct values, and -1
// to a missing row. Small whole numbers go through a direct table, anything else through hashing
// and a sort; both leave values ascending with counts aligned.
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
                // Continues the row loop, not just the switch, so present stays 0 and the checks
                // below are skipped.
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
        // Turns -0.0 into 0.0, as the two compare equal.
        if (v[i] == 0.0) v[i] = 0.0;
        // The upper limit bounds the table below at 65536 slots. Negative, fractional and infinite
        // values fail the test; a whole float such as 2.0 passes.
        if (!(v[i] >= 0 && v[i] < 65536 && v[i] == std::floor(v[i]))) small = false;
        if (v[i] > top) top = v[i];
    }
    b.integer_dtype = all_int;

    if (small) {
        // Bucket indices as the bucketizer writes them: small whole numbers.
        const size_t slots = top < 0 ? 0 : static_cast<size_t>(top) + 1;
        // For 3, 0, None, 3 top is 3 and per becomes 1, 0, 0, 2; rank_of is then 0, -1, -1, 1,
        // values 0 and 3, and the ranks 1, 0, -1, 1. With no present row there are no slots.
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

    // Ids follow first appearance and are turned into ranks afterwards: 2.5, -1, 2.5 gets ids 0,
    // 1, 0, order 1, 0, and so ranks 1, 0, 1 with values -1 and 2.5.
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
    // The inverse of order: order leads from rank to id, this from id to rank.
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


}  // namespace brennix
