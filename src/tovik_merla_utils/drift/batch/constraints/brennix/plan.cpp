// The plan of one learn (plan.hpp): made from the learner's attributes, with
// the key of its names, and which frames the compact pass can read.
#include "plan.hpp"

#include <rules/spark_types.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <tuple>

namespace brennix {

namespace {

// The generic refusal: the attributes are not those the batch learner gives.
constexpr const char *NOT_COMPACT = "the learner's columns do not have the form of the compact pass";

void put_text(std::string &out, char tag, const char *p, Py_ssize_t n) {
    out.push_back(tag);
    kernels::put<int64_t>(out, static_cast<int64_t>(n));
    out.append(p, static_cast<size_t>(n));
}

// A text as the plan's key holds it: its UTF-8 bytes, lone surrogates as they stand.
void put_name(std::string &out, py::handle name) {
    py::object bytes = pyext::steal(PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogatepass"));
    put_text(out, 's', PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
}

// A listed value as the plan's key holds it: by the value the compact pass
// reads (compact_value), so that values the pass tells apart have keys that
// differ. False, with nothing put, for a value it does not read.
bool put_value(std::string &out, py::handle v) {
    const py::object value = compact_value(v);
    if (!value) return false;
    PyObject *o = value.ptr();
    if (PyUnicode_Check(o)) {
        put_name(out, o);
    } else if (o == Py_None) {
        out.push_back('N');
    } else if (PyBool_Check(o)) {
        out.push_back(o == Py_True ? 'T' : 'F');
    } else if (PyLong_Check(o)) {
        py::object digits = pyext::steal(PyNumber_ToBase(o, 10));
        Py_ssize_t n;
        const char *p = PyUnicode_AsUTF8AndSize(digits.ptr(), &n);
        if (!p) throw py::error_already_set();
        put_text(out, 'i', p, n);
    } else {
        out.push_back('f');
        kernels::put<double>(out, PyFloat_AS_DOUBLE(o));
    }
    return true;
}

// A bound pair as the plan's key holds it: its two bounds, as Range reads
// them (pair[0], pair[1]); false for a pair whose bounds cannot be keyed.
bool put_pair(std::string &out, py::handle pair) {
    if (PyUnicode_Check(pair.ptr()) || PyBytes_Check(pair.ptr()) || !PySequence_Check(pair.ptr())) return false;
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject *raw = PySequence_GetItem(pair.ptr(), i);
        if (!raw) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
                !PyErr_ExceptionMatches(PyExc_KeyError))
                throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        if (!put_value(out, pyext::steal(raw))) return false;
    }
    out.push_back(';');
    return true;
}

// The key of what the plan's indices stand for: the names of the columns
// read, the bound pairs of the bucket columns, the names of the target
// columns, and every source's listed categories, each by its value. Empty
// when a bound or a category is a value the compact pass does not read.
std::optional<uint64_t> plan_key(const Plan &plan) {
    std::string b;
    for (py::handle name : plan.names) put_name(b, name);
    b.push_back('|');
    for (const Plan::Bucket &bucket : plan.buckets)
        for (py::handle pair : bucket.pairs)
            if (!put_pair(b, pair)) return std::nullopt;
    b.push_back('|');
    for (const Plan::Source &src : plan.sources) {
        kernels::put<int64_t>(b, static_cast<int64_t>(PyTuple_GET_SIZE(src.categories.ptr())));
        for (py::handle c : src.categories)
            if (!put_value(b, c)) return std::nullopt;
    }
    b.push_back('|');
    for (const Plan::Target &t : plan.targets) put_name(b, t.name);
    return kernels::fingerprint_of(b);
}

// The plan made from the learner's attributes, one kind of constraint at a
// time. Every listing is kept, as the partition step's records follow them;
// what the compact pass cannot serve is noted as the plan's refusal (the
// first reason met) and the making goes on.
class PlanBuilder {
public:
    PlanBuilder(py::handle self, Plan &plan) : self_(self), plan_(plan) {}

    bool build(bool with_shape) {
        plan_.bucket_lists = pyext::get(self_, "buckets"_id);
        plan_.bucket_columns = pyext::get(self_, "bucket_columns"_id);
        if (!PyDict_Check(plan_.bucket_lists.ptr())) refuse();
        add_buckets();
        add_sources();
        add_targets();
        for (int s = 0; s < static_cast<int>(plan_.sources.size()); ++s)
            for (int t = 0; t < static_cast<int>(plan_.targets.size()); ++t) plan_.pairs.push_back({s, t});
        add_catcat();
        if (with_shape && plan_.compact()) make_shape();
        return plan_.compact();
    }

private:
    void refuse(const char *why = NOT_COMPACT) {
        if (plan_.compact_refusal.empty()) plan_.compact_refusal = why;
    }
    void refuse(const std::string &why) { refuse(why.c_str()); }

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
    // The categorical column's index into value_cols (added when new), -1
    // for a name that is not a text.
    int value_col(py::handle name) {
        if (!PyUnicode_Check(name.ptr())) return -1;
        if (PyObject *v = dict_get(value_of_, name)) return static_cast<int>(PyLong_AsLong(v));
        const int col = column(name);
        const int v = static_cast<int>(plan_.value_cols.size());
        plan_.value_cols.push_back(col);
        dict_set(value_of_, name, py::int_(v));
        return v;
    }

    // The bound pairs `buckets` holds for continuous column `name`, or null.
    py::object bound_pairs(py::handle name) {
        if (PyDict_Check(plan_.bucket_lists.ptr())) return pyext::borrow(dict_get(plan_.bucket_lists, name));
        if (!contains(plan_.bucket_lists, name)) return py::object();
        return pyext::item(plan_.bucket_lists, name);
    }

    // bucket_columns: "<continuous column>_buckets", each with its bound pairs.
    void add_buckets() {
        const std::string suffix = "_buckets";
        for (py::handle b : plan_.bucket_columns) {
            Plan::Bucket bucket{pyext::borrow(b.ptr()), -1, -1, py::none()};
            if (!PyUnicode_Check(b.ptr())) {
                refuse();
                plan_.buckets.push_back(std::move(bucket));
                continue;
            }
            if (dict_get(index_, b)) refuse();  // listed twice
            std::string s = py::str(b);
            if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
                if (py::object pairs = bound_pairs(py::str(s.substr(0, s.size() - suffix.size())))) {
                    bucket.nb = PyObject_Length(pairs.ptr());
                    if (bucket.nb < 0) throw py::error_already_set();
                    bucket.pairs = std::move(pairs);
                } else {
                    refuse();
                }
            } else {
                refuse();
            }
            bucket.col = column(b);
            plan_.buckets.push_back(std::move(bucket));
        }
    }

    // cat_columns with listed categories: the sources of the range pairs.
    void add_sources() {
        py::object categories = pyext::get(self_, "categorical_categories"_id);
        py::dict listed;  // text name -> its snapshot (None: no categories listed)
        for (py::handle c : pyext::get(self_, "cat_columns"_id)) {
            // One snapshot of a column's categories per column: a name listed
            // twice would ask the mapping twice, and it may answer otherwise.
            // Its records repeat; the compact pass refuses it.
            py::object snapshot;
            if (PyUnicode_Check(c.ptr())) {
                if (PyObject *seen = dict_get(listed, c)) {
                    refuse(std::string(py::str(pyext::format("column {!r} is listed twice in cat_columns", c))));
                    snapshot = pyext::borrow(seen);
                }
            }
            if (!snapshot) {
                py::object cats = categories.attr("get"_id)(c);
                snapshot = pyext::truth(cats) ? pyext::steal(PySequence_Tuple(cats.ptr())) : py::none();
                if (PyUnicode_Check(c.ptr())) dict_set(listed, c, snapshot);
            }
            if (snapshot.is_none()) continue;
            const int v = value_col(c);
            if (v < 0) refuse();
            for (py::handle category : snapshot)
                if (!compact_value(category)) {
                    refuse(std::string(py::str(pyext::format(
                        "category {!r} of column {!r} is not a text or a number the compact pass reads",
                        category, c))));
                    break;
                }
            plan_.sources.push_back({pyext::borrow(c.ptr()), v, py::reinterpret_borrow<py::tuple>(snapshot)});
        }
    }

    // num_range_columns: those with a bucket column are the targets of the range pairs.
    void add_targets() {
        for (py::handle t : pyext::get(self_, "num_range_columns"_id)) {
            py::object name = pyext::get(t, "name"_id);
            py::object bucket_name = pyext::format("{}_buckets", name);
            const int found = plan_.bucket_named(bucket_name);
            plan_.range_columns.push_back({name, bucket_name, -1});
            if (found < 0) continue;  // no bucket column: no records either
            PyObject *pairs = PyUnicode_Check(name.ptr()) && PyDict_Check(plan_.bucket_lists.ptr())
                                  ? dict_get(plan_.bucket_lists, name)
                                  : nullptr;
            if (!pairs || PyObject_Length(pairs) != plan_.buckets[found].nb) refuse();
            if (PyErr_Occurred()) throw py::error_already_set();
            plan_.range_columns.back().target = static_cast<int>(plan_.targets.size());
            plan_.targets.push_back({name, found});
        }
    }

    // catcat_distribution_columns: (source, target) pairs of categorical
    // columns, read as `source, target = pair` reads them. The first pair
    // that does not read so ends them: its error is the plan's.
    void add_catcat() {
        for (py::handle pair : pyext::get(self_, "catcat_distribution_columns"_id)) {
            if (!PyTuple_Check(pair.ptr()) && !PyList_Check(pair.ptr())) refuse();
            py::object s, g;
            try {
                std::tie(s, g) = pyext::unpack2(pair);
            } catch (py::error_already_set &e) {
                e.restore();
                plan_.catcat_error = pyext::fetch_exception();
                refuse();
                return;
            }
            const int vs = value_col(s), vg = value_col(g);
            if (vs < 0 || vg < 0) refuse();
            plan_.catcat.push_back({s, g, vs, vg});
        }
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
        if (std::optional<uint64_t> key = plan_key(plan_))
            shape.plan_key = *key;
        else
            refuse("a bound pair in buckets is not two numbers the compact pass reads");
    }

    py::handle self_;
    Plan &plan_;
    py::dict index_;     // column name -> position in plan.names
    py::dict value_of_;  // column name -> index into value_cols
};

}  // namespace

bool build_plan(py::handle self, Plan &plan, bool with_shape) { return PlanBuilder(self, plan).build(with_shape); }

std::string type_refusal(const Plan &plan, py::handle column_types) {
    std::vector<bool> bucket(static_cast<size_t>(PyList_GET_SIZE(plan.names.ptr())), false);
    for (const Plan::Bucket &b : plan.buckets)
        if (b.col >= 0) bucket[static_cast<size_t>(b.col)] = true;
    Py_ssize_t j = 0;
    for (py::handle name : plan.names) {
        const bool is_bucket = bucket[static_cast<size_t>(j++)];
        if (!rules::text_column_name(name) || !contains(column_types, name))
            return std::string(py::str(pyext::format("column {!r} is not a column of the frame", name)));
        const std::string t = py::str(pyext::item(column_types, name));
        // A bucket column's indices are read as binary numbers (no decimal);
        // a categorical column's values are numbered as Spark hands them back.
        const bool readable = is_bucket ? rules::integer_spark_type(t) || rules::real_spark_type(t)
                                        : rules::value_index_dtype(t) != nullptr;
        if (!readable)
            return std::string(py::str(pyext::format("column {!r} has the Spark type {!r}, which the compact pass does not read",
                                                     name, py::str(t))));
    }
    return {};
}

py::object compact_value(py::handle v) {
    PyObject *o = v.ptr();
    if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) || o == Py_None)
        return pyext::borrow(o);
    // NumPy scalars, as list(series.unique()) gives them.
    py::object np = pyext::import("numpy");
    auto is = [&](const char *type) {
        const int r = PyObject_IsInstance(o, np.attr(type).ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    if (is("str_")) return pyext::steal(PyUnicode_FromObject(o));
    if (!(is("bool_") || is("integer") || is("floating")) || is("timedelta64")) return py::object();
    py::object item = v.attr("item")();
    PyObject *i = item.ptr();
    if (!PyLong_CheckExact(i) && !PyFloat_CheckExact(i) && !PyBool_Check(i)) return py::object();
    if (PyFloat_CheckExact(i) && std::isnan(PyFloat_AS_DOUBLE(i))) return item;  // a NaN of any width
    const int equal = PyObject_RichCompareBool(i, o, Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal ? item : py::object();
}

namespace compact {

Plan compact_plan(py::handle self) {
    Plan plan;
    if (!build_plan(self, plan)) pyext::raise(PyExc_ValueError, plan.compact_refusal);
    return plan;
}

}  // namespace compact
}  // namespace brennix
