// Base of the service-side data constraints, and the column-kind rule for the
// plain Python modules.
//
// `value_kind(dtype)` names what a pandas column of `dtype` holds ("integer",
// "real", "boolean", "text", "category", "time", "other"), as every module
// tells it (pyext::value_kind); with `categories=True` a category column
// answers with the kind of its categories ("other" when they are not known).
//
// DataConstraint holds a constraint's identity (name, generated id, kind),
// its columns and learned content, reads its document back, drops payload
// rows that miss a value in its columns before a kind checks them, and
// builds the coded violation-information record that explains a violation.
#include <pyext/pyext.hpp>
#include <pyext/bridge.hpp>
#include <pyext/globals.hpp>

#include <cstring>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

pyext::Globals G;

// Drift explanation messages, by code.
struct Message {
    const char *code;
    const char *text;
};
constexpr Message CATALOGUE[] = {
    {"KVXDD9001E", "The values of the {0} and {1} features rarely occur together."},
    {"KVXDD9002E", "The {0} feature value falls outside of the training data distribution."},
    {"KVXDD9003E", "The {0} feature values are typically between the range of {1}."},
    {"KVXDD9004E", "For the {0} feature the value of {1} feature falls outside of the training data distribution."},
    {"KVXDD9005E", "For the {0} feature the value of the {1} feature is outside of its typical value ranges."},
    {"KVXDD9006E", "The {0} feature value is unexpected."},
    {"KVXDD9007E",
     "The {0} and {1} feature values are causing a drop in accuracy. The {0} feature has a large impact on drift. "
     "The {1} feature has some impact on drift. The feature values are similar to those in the training data, but "
     "the model is known to provide incorrect predictions for similar transactions in the training data."},
    {"KVXDD9008E",
     "Review the {0} and {1} feature values to determine why the model may be providing incorrect predictions. "
     "Supplement the training data with similar records with corrected predictions and retrain the model."},
    {"KVXDD9009E",
     "The {0} and {1} feature values are unexpected compared to the training data. The feature values exhibit the "
     "following inconsistencies."},
    {"KVXDD9010E",
     "These transactions are not causing drift so no action may be needed. Review the {0} and {1} features to "
     "determine why their values are not consistent with the training data. If a value is unexpected, a data entry "
     "or data processing problem may exist or the type of data the model is processing may be slowly changing."},
};

const char *template_of(py::handle code) {
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(code.ptr(), &size);
    if (!text) throw py::error_already_set();
    for (const Message &m : CATALOGUE)
        if (static_cast<Py_ssize_t>(std::strlen(m.code)) == size && std::memcmp(m.code, text, size) == 0)
            return m.text;
    return nullptr;
}

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object get_violation_info(py::object self, py::object code, py::object parameters) {
    pyext::check_str(code, "code");
    pyext::check_list(parameters, "parameters");
    const char *text = template_of(code);
    if (!text) pyext::raise(py::handle(PyExc_ValueError), pyext::format("Unknown drift explanation message code '{}'.", code));
    py::object id = pyext::get(self, "id"_id);
    py::dict record;
    record["name"_id] = pyext::get(pyext::get(self, "name"_id), "value"_id);
    record["code"_id] = code;
    record["parameters"_id] = parameters;
    record["columns"_id] = pyext::get(self, "columns"_id);
    py::tuple args = py::reinterpret_steal<py::tuple>(pyext::steal(PyList_AsTuple(parameters.ptr())).release());
    record["message"_id] = pyext::steal(PyObject_Call(py::str(text).attr("format").ptr(), args.ptr(), nullptr));
    py::dict info;
    info[id] = record;
    return info;
}

// The payload without the rows that miss a value in the constraint's columns,
// as `payload.dropna(subset=columns)` gives it. When no row misses one, the
// new frame is a shallow copy: the check only reads it, and a scoring payload
// is usually complete, so copying its data on every request buys nothing.
py::object preprocess(py::object self, py::object payload) {
    py::object columns = pyext::get(self, "columns"_id);
    if (PyList_CheckExact(columns.ptr()) || PyTuple_CheckExact(columns.ptr())) {
        bool missing = false;
        for (py::handle column : columns) {
            py::object values = payload[column];
            if (pyext::truth(values.attr("isna")().attr("to_numpy")().attr("any")())) {
                missing = true;
                break;
            }
        }
        if (!missing) return payload.attr("copy")("deep"_a = false);
    }
    return payload.attr("dropna")("subset"_a = columns);
}

// DataConstraint.__init__: a fresh id, nothing learned.
void constraint_init(py::object self, py::object name, py::object kind) {
    pyext::set(self, "name"_id, name);
    pyext::set(self, "id"_id, pyext::str(G("uuid"_id).attr("uuid4"_id)()));
    pyext::set(self, "kind"_id, kind);
    pyext::set(self, "columns"_id, py::list());
    pyext::set(self, "content"_id, py::dict());
    pyext::set(self, "constraint_learned"_id, py::bool_(false));
}

// The rows left by preprocessing, checked by the kind; nothing to check gives {}.
py::object check_violations(py::object self, py::object payload, py::object result_df) {
    py::object rows = pyext::get(self, "_DataConstraint__preprocess"_id)(payload);
    if (py::len(rows) == 0) return py::dict();
    return pyext::get(self, "_check_violations"_id)(rows, result_df);
}

// The fields every kind reads from its document.
void constraint_from_json(py::object self, py::object json_obj) {
    py::object get = json_obj.attr("get");
    pyext::set(self, "id"_id, get("id"_id));
    pyext::set(self, "kind"_id, G("ConstraintKind"_id)(get("kind"_id)));
    pyext::set(self, "columns"_id, get("columns"_id));
    pyext::set(self, "content"_id, get("content"_id));
    pyext::set(self, "constraint_learned"_id, py::bool_(true));
}

py::object value_kind(py::object dtype, py::object categories) {
    const pyext::ValueKind kind = pyext::truth(categories) ? pyext::values_kind(dtype) : pyext::value_kind(dtype);
    return py::str(pyext::value_kind_name(kind));
}

}  // namespace

PYBIND11_MODULE(sebrin, m) {
    G.init(m);
    pyext::import_as(m, "uuid");
    pyext::from_import(m, "abc", "abstractmethod");
    pyext::import_as(m, "pandas", "pd");
    pyext::from_import(m, "service.core.constraints.constants", {"ConstraintKind", "ConstraintName"});
    void init_fits(py::module_ & m); init_fits(m);  // fits.cpp

    pyext::function(m, "value_kind", {P("dtype"), P("categories", false).annotated("bool")}, value_kind,
                    "What a pandas column of `dtype` holds, whatever its storage: \"integer\", \"real\",\n"
                    "\"boolean\", \"text\", \"category\", \"time\" or \"other\". With `categories`, a category\n"
                    "column answers with the kind of its categories (\"other\" when they are not known, as\n"
                    "in a bare CategoricalDtype()). A dtype that wraps itself raises TypeError.");

    pyext::ClassDef(m, "DataConstraint", py::tuple(),
                    "A statistical property of the training data of a column or a pair of columns.\n\n"
                    "Kinds set `columns` and `content` when they learn; `check_violations` marks the\n"
                    "payload rows that violate the constraint in the caller's result frame and returns\n"
                    "the coded violation-information record, or an empty dictionary.")
        .def("__init__", {pyext::with_default("name", Py_None), pyext::with_default("kind", Py_None)},
             constraint_init)
        .def_abstract("learn_constraints", {}, [](py::object self) -> py::object { not_implemented(); },
                      "Learn the constraint from training data.")
        .def_abstract("to_json", {}, [](py::object self) -> py::object { not_implemented(); },
                      "The constraint document.")
        .def("__preprocess", {P("payload")}, preprocess)
        .def_abstract("_check_violations", {P("payload"), P("result_df")},
                      [](py::object self, py::object payload, py::object result_df) -> py::object {
                          not_implemented();
                      })
        .def("check_violations", {P("payload"), P("result_df")},
             check_violations,
             "Mark the rows of `payload` that violate the constraint in `result_df` (by \"scoring_id\")\n"
             "and return the violation-information record, or an empty dictionary.")
        .def_abstract("from_json", {P("json_obj")},
                      constraint_from_json,
                      "Fill the constraint from its document.")
        .def("get_violation_info", {P("code"), P("parameters")}, get_violation_info,
             "The violation-information record {id: {\"name\", \"code\", \"parameters\", \"columns\", \"message\"}}.")
        .finish();
}
