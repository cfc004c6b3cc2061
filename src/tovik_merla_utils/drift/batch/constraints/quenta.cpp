// Value ranges and range merging.
//
// Range: a closed interval [min, max] with an observation count.
// merge_ranges: joins ranges whose gaps are small against the overall span
// and optionally drops merged ranges holding a negligible share of the count.
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <rules/ranges.hpp>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

pyext::Globals G;

py::object min_of(py::handle self) { return pyext::get(self, "min"_id); }
py::object max_of(py::handle self) { return pyext::get(self, "max"_id); }
py::object count_of(py::handle self) { return pyext::get(self, "count"_id); }

py::dict range_document(py::handle self) {
    py::object gpv = G("get_primitive_value"_id);
    py::dict doc;
    doc["min"_id] = gpv(min_of(self));
    doc["max"_id] = gpv(max_of(self));
    doc["count"_id] = count_of(self);
    return doc;
}

// The range as a user reads it: its document with every NumPy number shown
// as the plain number it holds (7, not np.int64(7)).
py::object range_text(py::object self) {
    py::object doc = self.attr("to_json"_id)();
    if (!PyDict_Check(doc.ptr())) return pyext::str(doc);
    py::object gpv = G("get_primitive_value"_id);
    py::dict shown;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(doc)) shown[key] = gpv(value);
    return pyext::str(shown);
}

// `a <= b <= c` as the interpreter evaluates a chained comparison: the upper
// test runs only when the lower one is true, and the deciding result object
// itself is returned.
py::object has(py::object self, py::object value, py::object threshold) {
    py::object lower = pyext::richcompare(pyext::sub(min_of(self), threshold), value, Py_LE);
    if (!pyext::truth(lower)) return lower;
    return pyext::richcompare(value, pyext::add(max_of(self), threshold), Py_LE);
}

bool is_close_to(py::handle self, py::handle other, py::handle threshold) {
    return rules::are_close<py::object>(min_of(self), max_of(self), min_of(other), max_of(other),
                                        pyext::borrow(threshold.ptr()));
}

// Widens `self` by `other`; on a tie of bounds `self` keeps its own objects.
py::object merge(py::object self, py::object other) {
    py::object lo = min_of(self), hi = max_of(self), count = count_of(self);
    rules::widen(lo, hi, count, min_of(other), max_of(other), count_of(other));
    pyext::set(self, "min"_id, lo);
    pyext::set(self, "max"_id, hi);
    pyext::set(self, "count"_id, count);
    return self;
}

// Ranges as this module's Range objects: joined through their own
// is_close_to and merge, copied whole.
struct RangeOps {
    using Range = py::object;
    using Merged = py::object;
    py::object lo(const Range &r) { return min_of(r); }
    py::object hi(const Range &r) { return max_of(r); }
    py::object count(const Range &r) { return count_of(r); }
    py::object merged_count(const Merged &m) { return count_of(m); }
    Merged copy(const Range &r) { return G("deepcopy"_id)(r); }
    // The caller's own methods.
    bool close(const Merged &last, const Range &r, const py::object &threshold) {
        return pyext::truth(last.attr("is_close_to"_id)(r, threshold));
    }
    void merge(Merged &last, const Range &r) { last.attr("merge"_id)(r); }
    py::object ceil(const py::object &threshold) {
        return pyext::steal(PyNumber_Long(G("np"_id).attr("ceil"_id)(threshold).ptr()));
    }
};

py::object merge_ranges(py::object ranges, py::object buffer, py::object discard, py::object is_integer) {
    if (py::len(ranges) == 0) return ranges;
    py::list items = pyext::steal(PySequence_List(ranges.ptr()));  // the caller's iterator, once
    std::vector<py::object> given, sorted;
    for (py::handle r : items) given.push_back(pyext::borrow(r.ptr()));
    const bool integer = pyext::truth(is_integer);
    items.attr("sort")("key"_a = G("attrgetter"_id)("min"));
    for (py::handle r : items) sorted.push_back(pyext::borrow(r.ptr()));
    RangeOps ops;
    py::list out;
    for (py::object &m : rules::merge_ranges(ops, given, sorted, buffer, integer, pyext::truth(discard)))
        out.append(m);
    return out;
}

}  // namespace

PYBIND11_MODULE(quenta, m) {
    G.init(m);
    pyext::from_import(m, "copy", "deepcopy");
    pyext::import_as(m, "numpy", "np");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constraint_utils", "get_primitive_value");
    // the merge's sort key
    pyext::from_import(m, "operator", "attrgetter");

    pyext::ClassDef(m, "Range")
        .def("__init__", {P("bounds"), P("count")},
             [](py::object self, py::object bounds, py::object count) {
                 pyext::set(self, "min"_id, bounds[py::int_(0)]);
                 pyext::set(self, "max"_id, bounds[py::int_(1)]);
                 pyext::set(self, "count"_id, count);
             })
        .def("has", {P("value"), P("threshold", 1)}, has)
        .def("is_close_to", {P("another_range"), P("threshold", 1)},
             [](py::object self, py::object other, py::object threshold) {
                 return py::bool_(is_close_to(self, other, threshold));
             })
        .def("merge", {P("another_range")}, merge)
        .def("to_json", {}, [](py::object self) { return range_document(self); })
        .def("__str__", {}, range_text)
        .def("__repr__", {}, range_text)
        .finish();

    pyext::function(m, "merge_ranges", {P("ranges"), P("buffer", rules::RANGE_GAP_SHARE), P("discard", false), P("is_integer", false)},
                    merge_ranges,
                    "Merge ranges whose gaps are at most `buffer` times the overall span; with `discard`,\n"
                    "drop merged ranges holding at most 0.5 % of all observations.");
}
