// Row reading of the partition step: what a cell holds as pandas' type
// inference sees it, the rows of a chunk, and a chunk's columns factorised.
#pragma once

#include "brennix.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace brennix {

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


CellValue classify(PyObject *v, ScalarTypes &np);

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

// The chunk's categorical column `col`, factorised. Equality is numeric, as a
// Python dict matches keys: 1, 1.0 and True are one value (numbers typed as
// the frame would hold them: an integer among reals is compared as a float);
// None and NaN are missing.
Factorized distinct_by_numeric_equality(const Chunk &chunk, Py_ssize_t col, ScalarTypes &np);
// Ids of `f` in ascending order of value, with the interpreter's `<` where the
// values are not plain numbers (a mix of texts and numbers raises TypeError).
void sort_values(Factorized &f);
// category_key of value `id`, made once.
py::handle text_key(Factorized &f, int32_t id);
// Whether the continuous column's values are integers, missing values aside
// (a column of integers with gaps stays an integer column).
bool integer_column(const Chunk &chunk, Py_ssize_t col, ScalarTypes &np);
// The chunk's bucket-index column `col` (named `name` in errors).
Buckets read_buckets(const Chunk &chunk, Py_ssize_t col, py::handle name, ScalarTypes &np);

}  // namespace brennix
