// The batch constraint set: the columns and learned constraints of one
// dataset, in insertion order, and its "0.02_batch" document.
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <pyext/unpack.hpp>

#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

pyext::Globals G;

const char *const VERSION = "0.02_batch";

py::object name_member(const char *name) { return G(ID("ConstraintName")).attr(name); }

py::object doc_get(py::handle doc, py::handle key) { return doc.attr(ID("get"))(key); }
py::object doc_get(py::handle doc, py::handle key, py::handle fallback) {
    return doc.attr(ID("get"))(key, fallback);
}

// ---------------------------------------------------------------- building

void init(py::object self) {
    pyext::set(self, ID("id"), G(ID("uuid")).attr(ID("uuid4"))());
    pyext::set(self, ID("version"), py::str(VERSION));
    pyext::set(self, ID("columns"), G(ID("OrderedDict"))());
    pyext::set(self, ID("constraints"), G(ID("OrderedDict"))());
    pyext::set(self, ID("summary_stats"), Py_None);
    pyext::set(self, ID("user_inputs"), py::dict());
}

void add_ctr(py::object self, py::object ct) {
    if (!pyext::truth(pyext::get(ct, ID("constraint_learned")))) return;
    pyext::get(self, ID("constraints"))[pyext::get(ct, ID("id"))] = ct;
}

void del_ctr(py::object self, py::object id) {
    if (PyObject_DelItem(pyext::get(self, ID("constraints")).ptr(), id.ptr()) < 0) throw py::error_already_set();
}

void add_cl(py::object self, py::object cl) { pyext::get(self, ID("columns"))[pyext::get(cl, ID("name"))] = cl; }

void del_cl(py::object self, py::object name) {
    if (PyObject_DelItem(pyext::get(self, ID("columns")).ptr(), name.ptr()) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------- queries

// The constraints whose `attribute` is the very member `member` of `enumeration`.
py::dict select(py::handle self, py::handle attribute, py::handle enumeration, py::handle member) {
    py::dict found;
    for (py::handle item : pyext::get(self, ID("constraints")).attr("items")()) {
        auto [id, ct] = pyext::unpack2(item);
        py::object value = pyext::get(ct, attribute);
        if (value.is(pyext::get(enumeration, member))) found[id] = ct;
    }
    return found;
}

py::dict get_constraints_for_column(py::object self, py::object column) {
    py::dict found;
    for (py::handle item : pyext::get(self, ID("constraints")).attr("items")()) {
        auto [id, ct] = pyext::unpack2(item);
        py::object wanted = column.attr(ID("lower"))();
        for (py::handle name : pyext::get(ct, ID("columns"))) {
            if (pyext::compare(name.attr(ID("lower"))(), wanted, Py_EQ)) {
                found[id] = ct;
                break;
            }
        }
    }
    return found;
}

py::object get_constraints_for_name(py::object self, py::object name) {
    static const char *const names[] = {"ULVANE", "ORRENTO", "CAT_NUM_RANGE_CONSTRAINT",
                                        "CAT_CAT_DISTRIBUTION_CONSTRAINT"};
    static const char *const queries[] = {"get_ulvanes", "get_orrentos", "get_nesbrins", "get_lumbras"};
    for (int i = 0; i < 4; ++i)
        if (pyext::compare(name, name_member(names[i]), Py_EQ)) return self.attr(queries[i])();
    return py::none();
}

// ---------------------------------------------------------------- document

py::dict to_json(py::object self) {
    py::dict doc;
    py::object id = pyext::get(self, ID("id"));
    doc[ID("id")] = PyUnicode_Check(id.ptr()) ? id : py::object(pyext::str(id));
    doc[ID("version")] = pyext::get(self, ID("version"));
    py::list columns;
    for (py::handle cl : pyext::get(self, ID("columns")).attr("values")()) columns.append(cl.attr(ID("to_json"))());
    doc[ID("columns")] = columns;
    py::list constraints;
    for (py::handle ct : pyext::get(self, ID("constraints")).attr("values")()) {
        py::object ct_doc = ct.attr(ID("to_json"))();
        if (!ct_doc.is_none()) constraints.append(ct_doc);
    }
    doc[ID("constraints")] = constraints;
    doc[ID("user_inputs")] = pyext::get(self, ID("user_inputs"));
    return doc;
}

// The constraint class for a document's name member, or None to skip it.
py::object constraint_class(py::handle member) {
    if (member.is(name_member("ORRENTO"))) return G(ID("NumericRangeConstraint"));
    if (member.is(name_member("ULVANE"))) return G(ID("CategoricalDistributionConstraint"));
    if (member.is(name_member("CAT_CAT_DISTRIBUTION_CONSTRAINT"))) return G(ID("CatCatDistributionConstraint"));
    if (member.is(name_member("CAT_NUM_RANGE_CONSTRAINT"))) return G(ID("CategoricalNumericRangeConstraint"));
    return py::object();
}

// Reads the whole document first and changes the set only once every column
// and constraint in it was read; should adding them fail, the set is put back
// as it was.
void from_json(py::object self, py::object json_obj) {
    py::object version = doc_get(json_obj, ID("version"), py::str(""));
    if (!pyext::truth(version.attr("endswith")("batch"))) {
        py::str message = pyext::format("This version of constraints json - {} - is not supported.",
                                        doc_get(json_obj, ID("version")));
        pyext::raise(py::handle(PyExc_Exception), py::handle(message));
    }
    py::object id = doc_get(json_obj, ID("id"));
    version = doc_get(json_obj, ID("version"));
    py::object user_inputs = doc_get(json_obj, ID("user_inputs"), py::dict());

    std::vector<py::object> columns;
    for (py::handle cl_doc : doc_get(json_obj, ID("columns"), py::list())) {
        py::object name = doc_get(cl_doc, ID("name"));
        py::object dtype = G(ID("ColumnType"))(doc_get(cl_doc, ID("dtype")));
        py::object cl = G(ID("DataColumn"))(name, dtype);
        cl.attr(ID("from_json"))(cl_doc);
        columns.push_back(std::move(cl));
    }
    std::vector<py::object> constraints;
    for (py::handle ct_doc : doc_get(json_obj, ID("constraints"), py::list())) {
        py::object member = G(ID("ConstraintName"))(doc_get(ct_doc, ID("name")));
        py::object cls = constraint_class(member);
        if (!cls) continue;
        py::object ct = cls();
        ct.attr(ID("from_json"))(ct_doc);
        constraints.push_back(std::move(ct));
    }

    // Everything was read: apply it, or undo it all on failure.
    py::object old_id = pyext::get(self, ID("id")), old_version = pyext::get(self, ID("version"));
    py::object old_user_inputs = pyext::get(self, ID("user_inputs"));
    py::object old_columns = pyext::get(self, ID("columns")), old_constraints = pyext::get(self, ID("constraints"));
    py::list column_items = old_columns.attr("items")(), constraint_items = old_constraints.attr("items")();
    try {
        pyext::set(self, ID("id"), id);
        pyext::set(self, ID("version"), version);
        pyext::set(self, ID("user_inputs"), user_inputs);
        for (py::object &cl : columns) self.attr(ID("add_cl"))(cl);
        for (py::object &ct : constraints) self.attr(ID("add_ctr"))(ct);
    } catch (py::error_already_set &) {
        pyext::set(self, ID("id"), old_id);
        pyext::set(self, ID("version"), old_version);
        pyext::set(self, ID("user_inputs"), old_user_inputs);
        pyext::set(self, ID("columns"), old_columns);
        pyext::set(self, ID("constraints"), old_constraints);
        old_columns.attr("clear")();
        old_columns.attr("update")(column_items);
        old_constraints.attr("clear")();
        old_constraints.attr("update")(constraint_items);
        throw;
    }
}

}  // namespace

PYBIND11_MODULE(entity, m) {
    G.init(m);
    pyext::import_as(m, "uuid");
    pyext::from_import(m, "collections", "OrderedDict");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.lumbra", "CatCatDistributionConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.ulvane", "CategoricalDistributionConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.nesbrin", "CategoricalNumericRangeConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.column", "DataColumn");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.constraints.orrento", "NumericRangeConstraint");
    pyext::from_import(m, "tovik_merla_utils.drift.batch.util.constants",
                       {"ColumnType", "ConstraintKind", "ConstraintName"});

    auto query = [](const char *attribute, const char *enumeration, const char *member) {
        return [attribute, enumeration, member](py::object self) {
            return select(self, py::str(attribute), G(py::str(enumeration)), py::str(member));
        };
    };

    pyext::ClassDef(m, "DataConstraintSet")
        .def("__init__", {}, init)
        .def("add_ctr", {P("ct")}, add_ctr, "Add a learned constraint under its id.")
        .def("del_ctr", {P("id")}, del_ctr, "Remove the constraint stored under `id`.")
        .def("add_cl", {P("cl")}, add_cl, "Add a column under its name.")
        .def("del_cl", {P("name")}, del_cl, "Remove the column stored under `name`.")
        .def("single_column_constraints", {}, query("kind", "ConstraintKind", "SINGLE_COLUMN"))
        .def("two_column_constraints", {}, query("kind", "ConstraintKind", "TWO_COLUMN"))
        .def("get_ulvanes", {}, query("name", "ConstraintName", "ULVANE"))
        .def("get_orrentos", {}, query("name", "ConstraintName", "ORRENTO"))
        .def("get_lumbras", {}, query("name", "ConstraintName", "CAT_CAT_DISTRIBUTION_CONSTRAINT"))
        .def("get_nesbrins", {}, query("name", "ConstraintName", "CAT_NUM_RANGE_CONSTRAINT"))
        .def("get_constraints_for_column", {P("column")}, get_constraints_for_column,
             "The constraints that have `column` among their columns, compared without case.")
        .def("get_constraints_for_name", {P("name")}, get_constraints_for_name,
             "The constraints of one ConstraintName member, or None for any other value.")
        .def("to_json", {}, to_json, "The constraint-set document.")
        .def("from_json", {P("json_obj")}, from_json, "Fill the set from a constraint-set document.")
        .finish();
}
