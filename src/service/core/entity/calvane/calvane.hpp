// The drift detection model's shared declarations: module state, the helpers
// several parts use, and the parts' init functions (module.cpp calls them in
// turn).
#pragma once

#include <pyext/pyext.hpp>
#include <pyext/bridge.hpp>
#include <pyext/globals.hpp>

namespace calvane {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------- module state

// The module's imported names, read at each use.
extern pyext::Globals G;

// The module's classes, set as they are created.
extern PyObject *DriftDetectionModel_t, *CustomRandomSearch_t, *DriftModelStage_t, *DriftException_t;

// ---------------------------------------------------------------- helpers

// numpy.<name> and pandas.<name>, through the module's np and pd.
inline py::object np_attr(py::handle name) { return G("np"_id).attr(name); }
inline py::object pd_attr(py::handle name) { return G("pd"_id).attr(name); }

[[noreturn]] inline void fail(PyObject *type, py::handle message) { pyext::raise(py::handle(type), message); }

// The value text of a DriftModelStage member: what callbacks receive.
inline py::object stage(const char *member) {
    return pyext::get(pyext::get(DriftModelStage_t, py::str(member)), "value"_id);
}

inline py::object random_state() { return pyext::get(DriftDetectionModel_t, "RANDOM_STATE"_id); }

inline py::object sklearn_version() { return pyext::get(G("sklearn"_id), "__version__"_id); }

using pyext::item;
using pyext::set_item;

inline py::object all_rows() { return pyext::steal(PySlice_New(nullptr, nullptr, nullptr)); }

// Whether a column of `dtype` holds text labels (object, str or string, or
// categories that are texts), by the one column-kind rule.
inline bool text_dtype(py::handle dtype) { return pyext::values_kind(dtype) == pyext::ValueKind::text; }

// The items of `values` as a list a message shows: NumPy numbers, booleans
// and texts as the Python values they hold (7, not np.int64(7)).
inline py::list plain_list(py::handle values) {
    py::list out = pyext::steal(PySequence_List(values.ptr()));
    py::object plain = py::make_tuple(np_attr("number"_id), np_attr("bool_"_id), np_attr("str_"_id));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out.ptr()); ++i) {
        py::object value = pyext::borrow(PyList_GET_ITEM(out.ptr(), i));
        int is_plain = PyObject_IsInstance(value.ptr(), plain.ptr());
        if (is_plain < 0) throw py::error_already_set();
        if (is_plain) out[i] = value.attr("item"_id)();
    }
    return out;
}

// Closes a tqdm bar on every way out of a scope.
struct BarCloser {
    py::object bar;
    ~BarCloser() {
        if (!bar) return;
        pyext::ErrorKept in_flight;
        PyObject *r = PyObject_CallMethod(bar.ptr(), "close", nullptr);
        if (!r)
            PyErr_Clear();
        else
            Py_DECREF(r);
    }
};

// ---------------------------------------------------------------- the parts

void init_scoring(pyext::ClassDef &cls);   // scoring.cpp: score validation, probability features, labels
void init_training(pyext::ClassDef &cls);  // training.cpp: balancing, prediction, batch scoring, generate
void init_archive(pyext::ClassDef &cls);   // archive.cpp: create_model_tar
void init_search(py::module_ &m);          // search.cpp: CustomRandomSearch

}  // namespace calvane
