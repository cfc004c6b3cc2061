// Value ranges and range merging.
//
// Range: a closed interval [min, max] with an observation count.
// merge_ranges: joins ranges whose gaps are small against the overall span
// and optionally drops merged ranges holding a negligible share of the count.
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

pyext::Globals G;

py::object min_of(py::handle self) { return pyext::get(self, ID("min")); }
py::object max_of(py::handle self) { return pyext::get(self, ID("max")); }
py::object count_of(py::handle self) { return pyext::get(self, ID("count")); }

py::dict range_document(py::handle self) {
    py::object gpv = G(ID("get_primitive_value"));
    py::dict doc;
    doc[ID("min")] = gpv(min_of(self));
    doc[ID("max")] = gpv(max_of(self));
    doc[ID("count")] = count_of(self);
    return doc;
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
    if (pyext::compare(min_of(self), pyext::add(max_of(other), threshold), Py_GT)) return false;
    if (pyext::compare(pyext::add(max_of(self), threshold), min_of(other), Py_LT)) return false;
    return true;
}

// Widens `self` by `other`; on a tie of bounds `self` keeps its own objects.
py::object merge(py::object self, py::object other) {
    py::object lo = min_of(self), other_lo = min_of(other);
    if (pyext::compare(other_lo, lo, Py_LT)) lo = other_lo;
    pyext::set(self, ID("min"), lo);
    py::object hi = max_of(self), other_hi = max_of(other);
    if (pyext::compare(other_hi, hi, Py_GT)) hi = other_hi;
    pyext::set(self, ID("max"), hi);
    pyext::set(self, ID("count"), pyext::add(count_of(self), count_of(other)));
    return self;
}

py::object merge_ranges(py::object ranges, py::object buffer, py::object discard, py::object is_integer) {
    if (py::len(ranges) == 0) return ranges;

    // Overall span, as the built-ins min() and max() find it in input order.
    py::object global_min, global_max;
    for (py::handle r : ranges) {
        py::object lo = min_of(r), hi = max_of(r);
        if (!global_min || pyext::compare(lo, global_min, Py_LT)) global_min = lo;
        if (!global_max || pyext::compare(hi, global_max, Py_GT)) global_max = hi;
    }
    py::object threshold = pyext::mul(buffer, pyext::sub(global_max, global_min));
    if (pyext::truth(is_integer)) {
        threshold = pyext::steal(PyNumber_Long(G(ID("np")).attr(ID("ceil"))(threshold).ptr()));
    }

    py::list sorted = pyext::steal(PySequence_List(ranges.ptr()));
    sorted.attr("sort")("key"_a = G(ID("attrgetter"))("min"));

    py::list merged;
    py::object copy = G(ID("deepcopy"));
    for (py::handle r : sorted) {
        Py_ssize_t n = PyList_GET_SIZE(merged.ptr());
        if (n == 0) {
            merged.append(copy(r));
            continue;
        }
        py::object last = pyext::borrow(PyList_GET_ITEM(merged.ptr(), n - 1));
        if (!pyext::truth(last.attr(ID("is_close_to"))(r, threshold)))
            merged.append(copy(r));
        else
            last.attr(ID("merge"))(r);
    }

    if (pyext::truth(discard)) {
        py::object global_count = py::int_(0);
        for (py::handle r : ranges) global_count = pyext::add(global_count, count_of(r));
        py::object floor = pyext::mul(py::float_(0.005), global_count);
        py::list kept;
        for (py::handle r : merged)
            if (pyext::compare(count_of(r), floor, Py_GT)) kept.append(r);
        return kept;
    }
    return merged;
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
                 pyext::set(self, ID("min"), bounds[py::int_(0)]);
                 pyext::set(self, ID("max"), bounds[py::int_(1)]);
                 pyext::set(self, ID("count"), count);
             })
        .def("has", {P("value"), P("threshold", 1)}, has)
        .def("is_close_to", {P("another_range"), P("threshold", 1)},
             [](py::object self, py::object other, py::object threshold) {
                 return py::bool_(is_close_to(self, other, threshold));
             })
        .def("merge", {P("another_range")}, merge)
        .def("to_json", {}, [](py::object self) { return range_document(self); })
        .def("__str__", {}, [](py::object self) { return pyext::str(self.attr(ID("to_json"))()); })
        .def("__repr__", {}, [](py::object self) { return pyext::str(self.attr(ID("to_json"))()); })
        .finish();

    pyext::function(m, "merge_ranges", {P("ranges"), P("buffer", 0.1), P("discard", false), P("is_integer", false)},
                    merge_ranges,
                    "Merge ranges whose gaps are at most `buffer` times the overall span; with `discard`,\n"
                    "drop merged ranges holding at most 0.5 % of all observations.");
}
