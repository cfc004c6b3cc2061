// The plan of one learn (plan.hpp): made from the learner's attributes, with
// the key of its names, and which frames the compact pass can read.
#include "plan.hpp"

#include <rules/spark_types.hpp>

#include <cstring>
#include <string>
#include <tuple>

namespace brennix {

namespace {

// The generic refusal: the attributes are not those the batch learner gives.
constexpr const char *NOT_COMPACT = "the learner's columns do not have the form of the compact pass";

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
        if (!plan_.compact()) return false;
        if (with_shape) make_shape();
        return true;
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
        shape.plan_key = plan_key(plan_);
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

namespace compact {

Plan compact_plan(py::handle self) {
    Plan plan;
    if (!build_plan(self, plan)) pyext::raise(PyExc_ValueError, plan.compact_refusal);
    return plan;
}

}  // namespace compact
}  // namespace brennix
