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

// Holds the names bound on the module, such as ConstraintName or OrderedDict. They are fetched by
// string when a function runs, so every name asked of G here has to be among the imports at the
// end.
pyext::Globals G;

// Written by a new set and carried into its document. It has to keep ending in "batch", because
// from_json refuses a version without that ending.
const char *const VERSION = "0.02_batch";

py::object name_member(const char *name) { return G("ConstraintName"_id).attr(name); }

py::object doc_get(py::handle doc, py::handle key) { return doc.attr("get"_id)(key); }
py::object doc_get(py::handle doc, py::handle key, py::handle fallback) {
    return doc.attr("get"_id)(key, fallback);
}

// ---------------------------------------------------------------- building

void init(py::object self) {
    // The id starts as a uuid object. After from_json it is whatever the document held, normally a
    // string, so code that reads it has to cope with both.
    pyext::set(self, "id"_id, G("uuid"_id).attr("uuid4"_id)());
    pyext::set(self, "version"_id, py::str(VERSION));
    // Both mappings keep insertion order, which sets the order of the arrays in the document.
    // Storing under an existing key replaces the value but keeps its place.
    pyext::set(self, "columns"_id, G("OrderedDict"_id)());
    pyext::set(self, "constraints"_id, G("OrderedDict"_id)());
    pyext::set(self, "summary_stats"_id, Py_None);
    pyext::set(self, "user_inputs"_id, py::dict());
}

// A numeric range constraint keeps only the lower edges of its buckets; it
// checks with the buckets of the set's column of the same name (`_column`),
// whichever of the two the set gets first.
bool is_numeric_range(py::handle ct) {
    // A subclass instance counts too. A result of -1 means the check itself raised, and that
    // Python error is passed on rather than read as "no".
    int r = PyObject_IsInstance(ct.ptr(), G("NumericRangeConstraint"_id).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Gives the name of a constraint over exactly one column, otherwise an empty handle (not Python
// None), which callers must test before use. For example ["a"] gives "a", while ["a", "b"], an
// empty list or a tuple gives the empty handle.
py::object first_column(py::handle ct) {
    py::object names = pyext::get(ct, "columns"_id);
    if (!PyList_Check(names.ptr()) || PyList_GET_SIZE(names.ptr()) != 1) return py::object();
    // The list only lends its item, so a reference of our own is taken before it is returned.
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(names.ptr(), 0));
}

void add_ctr(py::object self, py::object ct) {
    // A constraint that was not learned is dropped silently, with no error and no entry; this also
    // holds for constraints that from_json adds.
    if (!pyext::truth(pyext::get(ct, "constraint_learned"_id))) return;
    pyext::get(self, "constraints"_id)[pyext::get(ct, "id"_id)] = ct;
    if (!is_numeric_range(ct)) return;
    py::object name = first_column(ct);
    if (!name || !PyUnicode_Check(name.ptr())) return;
    // None here means the column has not been added yet; the constraint then stays unlinked until
    // add_cl brings a column of that name.
    py::object cl = pyext::get(self, "columns"_id).attr("get"_id)(name);
    if (!cl.is_none()) pyext::set(ct, "_column"_id, cl);
}

void del_ctr(py::object self, py::object id) {
    // An id that is not in the set raises KeyError.
    if (PyObject_DelItem(pyext::get(self, "constraints"_id).ptr(), id.ptr()) < 0) throw py::error_already_set();
}

void add_cl(py::object self, py::object cl) {
    py::object name = pyext::get(cl, "name"_id);
    pyext::get(self, "columns"_id)[name] = cl;
    // Links constraints that arrived before their column, and moves those linked to an earlier
    // column of this name over to the new one. Only an attribute of each constraint is set, so the
    // mapping is not changed while it is being walked.
    for (py::handle ct : pyext::get(self, "constraints"_id).attr("values")()) {
        if (!is_numeric_range(ct)) continue;
        py::object own = first_column(ct);
        // Names are compared exactly here, as in the lookup of add_ctr, whereas
        // get_constraints_for_column ignores case.
        if (own && PyUnicode_Check(own.ptr()) && pyext::compare(own, name, Py_EQ)) pyext::set(ct, "_column"_id, cl);
    }
}

void del_cl(py::object self, py::object name) {
    if (PyObject_DelItem(pyext::get(self, "columns"_id).ptr(), name.ptr()) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------- queries

// The constraints whose `attribute` is the very member `member` of `enumeration`.
py::dict select(py::handle self, py::handle attribute, py::handle enumeration, py::handle member) {
    py::dict found;
    for (py::handle item : pyext::get(self, "constraints"_id).attr("items")()) {
        auto [id, ct] = pyext::unpack2(item);
        py::object value = pyext::get(ct, attribute);
        // Compared by identity, so a value that merely equals the member, such as its plain text,
        // is not found.
        if (value.is(pyext::get(enumeration, member))) found[id] = ct;
    }
    return found;
}

py::dict get_constraints_for_column(py::object self, py::object column) {
    py::dict found;
    for (py::handle item : pyext::get(self, "constraints"_id).attr("items")()) {
        auto [id, ct] = pyext::unpack2(item);
        // Computed inside the loop, so with an empty set the argument is never touched and an
        // empty dict comes back.
        py::object wanted = column.attr("lower"_id)();
        for (py::handle name : pyext::get(ct, "columns"_id)) {
            if (pyext::compare(name.attr("lower"_id)(), wanted, Py_EQ)) {
                found[id] = ct;
                // One match is enough: a constraint over "Age" and "age" is found once.
                break;
            }
        }
    }
    return found;
}

py::object get_constraints_for_name(py::object self, py::object name) {
    // Paired by position with the queries below, and the loop bound is their common length; a new
    // kind needs an entry in both arrays and a larger bound. For example ORRENTO matches at index
    // 1 and calls get_orrentos.
    static const char *const names[] = {"ULVANE", "ORRENTO", "CAT_NUM_RANGE_CONSTRAINT",
                                        "CAT_CAT_DISTRIBUTION_CONSTRAINT"};
    static const char *const queries[] = {"get_ulvanes", "get_orrentos", "get_nesbrins", "get_lumbras"};
    for (int i = 0; i < 4; ++i)
        if (pyext::compare(name, name_member(names[i]), Py_EQ)) return self.attr(queries[i])();
    // None marks a name outside the table; a known name without constraints gives an empty dict
    // instead.
    return py::none();
}

// ---------------------------------------------------------------- document

py::dict to_json(py::object self) {
    py::dict doc;
    py::object id = pyext::get(self, "id"_id);
    // A uuid object is turned into text, while an id that is already a string passes unchanged.
    doc["id"_id] = PyUnicode_Check(id.ptr()) ? id : py::object(pyext::str(id));
    doc["version"_id] = pyext::get(self, "version"_id);
    py::list columns;
    for (py::handle cl : pyext::get(self, "columns"_id).attr("values")()) columns.append(cl.attr("to_json"_id)());
    doc["columns"_id] = columns;
    py::list constraints;
    for (py::handle ct : pyext::get(self, "constraints"_id).attr("values")()) {
        py::object ct_doc = ct.attr("to_json"_id)();
        // A constraint can keep itself out of the document by returning None from its to_json.
        if (!ct_doc.is_none()) constraints.append(ct_doc);
    }
    doc["constraints"_id] = constraints;
    // The document holds the same object as the set, not a copy, so editing one changes the other.
    doc["user_inputs"_id] = pyext::get(self, "user_inputs"_id);
    return doc;
}

// The constraint class for a document's name member, or None to skip it. A
// kind of constraint read back needs a branch here: without one its
// documents are skipped (with the warning of `skipped`).
py::object constraint_class(py::handle member) {
    if (member.is(name_member("ORRENTO"))) return G("NumericRangeConstraint"_id);
    if (member.is(name_member("ULVANE"))) return G("CategoricalDistributionConstraint"_id);
    if (member.is(name_member("CAT_CAT_DISTRIBUTION_CONSTRAINT"))) return G("CatCatDistributionConstraint"_id);
    if (member.is(name_member("CAT_NUM_RANGE_CONSTRAINT"))) return G("CategoricalNumericRangeConstraint"_id);
    // An empty handle, which from_json tests with !cls.
    return py::object();
}

// A constraint document of a kind this reader has no class for is skipped, so
// that a saved set is read as far as the reader can; the module's logger
// (not bound on the module, which binds only its imports) says which.
void skipped(py::handle member, py::handle ct_doc) {
    py::object logger = pyext::import("logging").attr("getLogger")("tovik_merla_utils.drift.batch.constraints.entity");
    logger.attr("warning")(pyext::format("Skipped constraint {!r} of kind {}: no constraint class reads it",
                                         doc_get(ct_doc, "id"_id), member));
}

// Reads the whole document first and changes the set only once every column
// and constraint in it was read; should adding them fail, the set is put back
// as it was.
void from_json(py::object self, py::object json_obj) {
    // The fallback lets a document without a version reach the check as "" and be refused, with
    // None shown in the message. "0.01_batch" would pass, since only the ending counts.
    py::object version = doc_get(json_obj, "version"_id, py::str(""));
    if (!pyext::truth(version.attr("endswith")("batch"))) {
        py::str message = pyext::format("This version of constraints json - {} - is not supported.",
                                        doc_get(json_obj, "version"_id));
        pyext::raise(py::handle(PyExc_Exception), py::handle(message));
    }
    py::object id = doc_get(json_obj, "id"_id);
    version = doc_get(json_obj, "version"_id);
    py::object user_inputs = doc_get(json_obj, "user_inputs"_id, py::dict());

    std::vector<py::object> columns;
    for (py::handle cl_doc : doc_get(json_obj, "columns"_id, py::list())) {
        py::object name = doc_get(cl_doc, "name"_id);
        py::object dtype = G("ColumnType"_id)(doc_get(cl_doc, "dtype"_id));
        // The type goes in at construction because the column's from_json reads it to decide
        // whether to restore min, max, mean, std and percentiles.
        py::object cl = G("DataColumn"_id)(name, dtype);
        cl.attr("from_json"_id)(cl_doc);
        columns.push_back(std::move(cl));
    }
    std::vector<py::object> constraints;
    for (py::handle ct_doc : doc_get(json_obj, "constraints"_id, py::list())) {
        // If ConstraintName rejects the value, the error ends the whole read; only a member
        // without a class is skipped. In both cases the set has not been touched yet.
        py::object member = G("ConstraintName"_id)(doc_get(ct_doc, "name"_id));
        py::object cls = constraint_class(member);
        if (!cls) {
            skipped(member, ct_doc);
            continue;
        }
        py::object ct = cls();
        ct.attr("from_json"_id)(ct_doc);
        constraints.push_back(std::move(ct));
    }

    // Everything was read: apply it, or undo it all on failure.
    py::object old_id = pyext::get(self, "id"_id), old_version = pyext::get(self, "version"_id);
    py::object old_user_inputs = pyext::get(self, "user_inputs"_id);
    py::object old_columns = pyext::get(self, "columns"_id), old_constraints = pyext::get(self, "constraints"_id);
    // Copies of the entries are needed besides the references: add_cl and add_ctr change these
    // same mappings in place, so the references alone would show the partly applied state.
    py::list column_items = old_columns.attr("items")(), constraint_items = old_constraints.attr("items")();
    try {
        pyext::set(self, "id"_id, id);
        pyext::set(self, "version"_id, version);
        pyext::set(self, "user_inputs"_id, user_inputs);
        // Entries already in the set stay unless the document reuses their name or id. Calling
        // through self lets a Python subclass override the adding methods.
        for (py::object &cl : columns) self.attr("add_cl"_id)(cl);
        for (py::object &ct : constraints) self.attr("add_ctr"_id)(ct);
    } catch (py::error_already_set &) {
        pyext::set(self, "id"_id, old_id);
        pyext::set(self, "version"_id, old_version);
        pyext::set(self, "user_inputs"_id, old_user_inputs);
        pyext::set(self, "columns"_id, old_columns);
        pyext::set(self, "constraints"_id, old_constraints);
        // Emptied first, since update alone would leave new entries behind. With a and b before
        // and c added when the failure came, clearing and refilling gives a and b again, with
        // their old values and order.
        old_columns.attr("clear")();
        old_columns.attr("update")(column_items);
        old_constraints.attr("clear")();
        old_constraints.attr("update")(constraint_items);
        // The caller still gets the original error after the restore.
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

    // Builds a query method from three literals. The inner lambda keeps only the pointers, which
    // stay valid because string literals live as long as the program, and the enumeration is
    // looked up at each call.
    auto query = [](const char *attribute, const char *enumeration, const char *member) {
        return [attribute, enumeration, member](py::object self) {
            return select(self, py::str(attribute), G(py::str(enumeration)), py::str(member));
        };
    };

    // Some of these names are also called from the code above: get_constraints_for_name uses four
    // of the get_ queries, and from_json uses add_cl and add_ctr. Renaming one means changing its
    // caller too.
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
