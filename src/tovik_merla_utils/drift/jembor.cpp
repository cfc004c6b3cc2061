// The drift trainer: the notebook entry point of drift monitoring.
//
// DriftTrainer validates a drift configuration against a pandas training
// frame, has the drift detection model trained (and drops it when it fails
// the quality gate), has the constraint manager learn the data constraints,
// and packs model, properties and constraints into the drift archive, either
// as bytes or as a file.
#include <pyext/pyext.hpp>
#include <pyext/bridge.hpp>
#include <pyext/globals.hpp>

#include <cmath>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

// Kept for the life of the process (set once at module init).
pyext::Globals G;
// A raw pointer whose reference is never dropped, so no static destructor touches a Python object
// after the interpreter has shut down. learn_constraints compares addresses with it, not contents:
// an empty list passed by the caller is a different object.
PyObject *user_overrides_default; // the list shown as learn_constraints' default; never handed out

constexpr const char *QUALITY_MESSAGE =
    "The trained drift detection model did not meet quality standards . Drop in accuracy cannot be detected.";
constexpr const char *NOTHING_TO_ARCHIVE =
    "Archive creation cannot proceed as drift detection model or constraints json does not exist";
constexpr const char *DEPRECATED =
    "Call to deprecated method. This method will be removed in the next release.";

// Both overloads raise a plain Exception. Being noreturn, they let the checks below use them as
// the last word of a branch, with no return after them.
[[noreturn]] void fail(const py::handle &message) { pyext::raise(PyExc_Exception, message); }
[[noreturn]] void fail(const char *message) { pyext::raise(PyExc_Exception, message); }

// mapping.get(key, default), as the configuration is read.
py::object lookup(py::handle mapping, const char *key, py::handle fallback) {
    // For a dict the fallback stands in only for an absent key. A key stored with None yields
    // None, not the fallback.
    return mapping.attr("get"_id)(py::str(key), fallback);
}

// Problem types with model drift, and with data drift, in the order reported.
py::list model_drift_types() { return py::list(py::make_tuple("binary", "multiclass")); }
// Holds all the model drift types plus "regression", so a regression problem gets data drift alone
// while the other two get both.
py::list data_drift_types() { return py::list(py::make_tuple("binary", "multiclass", "regression")); }

using pyext::contains;
using pyext::item;

// The names of `names` that are not in `known`, each once, in their order.
py::list missing_from(py::handle names, py::handle known) {
    // Membership is tested by hash rather than by scanning a list, so the elements of both
    // arguments must be hashable.
    py::set known_set = pyext::steal(PySet_New(known.ptr()));
    py::set seen;
    py::list missing;
    for (py::handle name : names) {
        // `seen` holds only names already reported. With names [a, x, x, b] and known [a, b], the
        // first x is recorded, the second is skipped, and the result is [x].
        if (contains(known_set, name) || contains(seen, name)) continue;
        seen.add(name);
        missing.append(name);
    }
    return missing;
}

// "check_for_ddm_quality": False, "false", "False" and 0 switch the gate off;
// anything else (a missing key included) leaves it on.
py::bool_ normalise_quality_check(py::handle value) {
    // The test is equality, not truth: 0.0 equals 0 and switches the gate off, while None, an
    // empty string or "FALSE" equal none of the four and leave it on.
    const py::object off[] = {py::bool_(false), py::str("false"), py::str("False"), py::int_(0)};
    for (const py::object &o : off)
        if (pyext::compare(value, o, Py_EQ)) return py::bool_(false);
    return py::bool_(true);
}

// ---------------------------------------------------------------- configuration

void validate_drift_input(py::object self, py::object training_data_frame, py::object drift_input) {
    // This method only turns the two flags on. They must exist on `self` beforehand, as the test
    // further down reads both; init sets them to False before calling.
    py::object problem_type = lookup(drift_input, "problem_type", py::none());
    py::list model_types = model_drift_types();
    py::list data_types = data_drift_types();
    // "binary" turns on both flags, "regression" only data drift, and an unknown or missing
    // problem type neither, which ends in the error below.
    if (contains(model_types, problem_type)) pyext::set(self, "_enable_model_drift"_id, py::bool_(true));
    if (contains(data_types, problem_type)) pyext::set(self, "_enable_data_drift"_id, py::bool_(true));
    if (!pyext::truth(pyext::get(self, "_enable_model_drift"_id)) &&
        !pyext::truth(pyext::get(self, "_enable_data_drift"_id)))
        fail(pyext::format("Drift detection is not supported for {}. Supported types for model drift are: {}. "
                           "Supported types for data drift are: {}",
                           problem_type, model_types, data_types));

    // pandas 3 holds text labels as str, a None label as NaN: read back as None.
    py::list columns = pyext::values_list(pyext::get(training_data_frame, "columns"_id));

    // A missing key gives None, which is then looked up like any other name, so it is refused
    // unless the frame really has a column labelled None.
    py::object label_column = lookup(drift_input, "label_column", py::none());
    if (!contains(columns, label_column))
        fail(pyext::format("'label_column':{} missing in training data", label_column));

    // The exact type test refuses tuples and list subclasses. It has to come first, because
    // PyList_GET_SIZE reads the list structure directly and is valid only on a list.
    py::object features = lookup(drift_input, "feature_columns", py::none());
    if (!PyList_CheckExact(features.ptr()) || PyList_GET_SIZE(features.ptr()) == 0)
        fail("'feature_columns should be a non empty list");
    py::list missing = missing_from(features, columns);
    if (py::len(missing)) fail(pyext::format("Feature columns missing in training data.Details:{}", missing));

    // None and an empty list both mean that no column is categorical. Otherwise the names are held
    // against the features, not the frame: a column that exists in the frame but is not a feature
    // is refused.
    py::object categorical = lookup(drift_input, "categorical_columns", py::none());
    if (categorical.is_none()) return;
    if (!PyList_CheckExact(categorical.ptr())) fail("'categorical_columns' should be a list of values");
    if (PyList_GET_SIZE(categorical.ptr()) == 0) return;
    py::list strangers = missing_from(categorical, features);
    if (py::len(strangers))
        fail(pyext::format("'categorical_columns' should be subset of feature columns.Details:{}", strangers));
}

// Reads the configuration into attributes, which run later passes on as arguments. Validation
// comes before the frame and settings are stored, so a refused configuration leaves only the
// enable flags set.
void init(py::object self, py::object training_dataframe, py::object drift_input) {
    // When drift is disabled this is the only attribute that gets set. run therefore tests it
    // before it reads any of the others.
    pyext::set(self, "enable_drift"_id, lookup(drift_input, "enable_drift", py::bool_(true)));
    if (!pyext::truth(pyext::get(self, "enable_drift"_id))) return;

    pyext::set(self, "_enable_model_drift"_id, py::bool_(false));
    pyext::set(self, "_enable_data_drift"_id, py::bool_(false));
    // Called through the instance, so a subclass may replace the validation.
    self.attr("_validate_drift_input"_id)(training_dataframe, drift_input);

    // The caller's frame is kept by reference, not copied, so later changes to it are seen by
    // training.
    pyext::set(self, "training_data_frame"_id, training_dataframe);
    pyext::set(self, "label_column"_id, lookup(drift_input, "label_column", py::none()));
    pyext::set(self, "feature_columns"_id, lookup(drift_input, "feature_columns", py::none()));
    pyext::set(self, "categorical_columns"_id, lookup(drift_input, "categorical_columns", py::none()));
    // None here means "not produced yet". The archive methods rely on these attributes existing
    // even when model or constraint training was skipped.
    pyext::set(self, "calvane"_id, py::none());
    pyext::set(self, "constraints"_id, py::none());
    pyext::set(self, "ddm_message"_id, py::none());
    pyext::set(self, "ddm_properties"_id, py::none());

    // A missing section becomes an empty dict, so each setting under it falls back to its own
    // default.
    py::object model_drift = lookup(drift_input, "model_drift", py::dict());
    pyext::set(self, "optimise"_id, lookup(model_drift, "optimise", py::bool_(true)));
    pyext::set(self, "score"_id, lookup(model_drift, "score", py::none()));
    pyext::set(self, "batch_size"_id, lookup(model_drift, "batch_size", py::int_(5000)));
    // A missing key arrives as None, which normalises to True: the quality gate is on unless it is
    // switched off explicitly.
    pyext::set(self, "check_for_ddm_quality"_id,
               normalise_quality_check(lookup(model_drift, "check_for_ddm_quality", py::none())));
    pyext::set(self, "ddm_quality_check_threshold"_id,
               lookup(model_drift, "ddm_quality_check_threshold", py::float_(0.3)));

    py::object data_drift = lookup(drift_input, "data_drift", py::dict());
    pyext::set(self, "two_column_learner_limit"_id, lookup(data_drift, "two_column_learner_limit", py::int_(200)));
    pyext::set(self, "categorical_unique_threshold"_id,
               lookup(data_drift, "categorical_unique_threshold", py::float_(0.8)));
    // The fallback list is built anew for each trainer, so trainers do not share one mutable list.
    pyext::set(self, "user_overrides"_id, lookup(data_drift, "user_overrides", py::list()));
}

// ---------------------------------------------------------------- features the model takes

// The drift model is scikit-learn's gradient boosting, which converts its input
// to float32 and refuses what does not convert to finite numbers there. A
// categorical feature reaches it as codes: positions among the column's sorted
// values. The model trains on the complete rows only (a row that misses a
// feature value is dropped), so only their values count.

// Magnitudes from here on round to infinity in float32: FLT_MAX plus half its
// last step, where rounding to even goes up.
constexpr double FLOAT32_OVERFLOW = 0x1.ffffffp+127;

// Advice for text values, which have to be declared. The longer variant below also offers
// conversion, for values such as dates or durations.
constexpr const char *DECLARE_CATEGORICAL = "declare the column in 'categorical_columns'";
constexpr const char *DECLARE_OR_CONVERT = "declare the column in 'categorical_columns' or convert it to numbers";

// The format cuts the value's repr at 60 characters, so a huge integer cannot flood the message.
py::str too_large(py::handle value) {
    return pyext::format("{!r:.60}, beyond the float32 range the model computes in (magnitudes up to 3.4028235e+38)",
                         value);
}

// Why the model cannot take a column of these values (no longer a pandas
// column: text, Decimal, Period...) as numbers, or None.
py::object object_values_trouble(py::handle series) {
    // Stops at the first value that does not fit, and that value becomes the example in the
    // message.
    py::object values = series.attr("tolist"_id)();
    for (py::handle value : values) {
        // Follows the rules of Python's float(): the text "1.5" passes as a number, "abc" raises
        // ValueError and None raises TypeError. A None is thus reported as trouble here, which is
        // why the caller looks again at the complete rows.
        PyObject *number = PyNumber_Float(value.ptr());
        if (!number) {
            // An integer too large even for a double, such as 10**400, lands here. It is a range
            // problem, not a type problem, so it gets the range message.
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                return too_large(value);
            }
            // Errors other than a failed conversion, such as an interrupt, are passed on rather
            // than reported as a property of the column.
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            // The pending error must be cleared before the message is built, as formatting the
            // value runs Python code.
            PyErr_Clear();
            if (PyUnicode_Check(value.ptr()))
                return pyext::format("text such as {!r:.60} ({})", value, DECLARE_CATEGORICAL);
            return pyext::format("values of type {} such as {!r:.60} ({})", pyext::type_name(value), value,
                                 DECLARE_OR_CONVERT);
        }
        // The double is copied out before the reference is released.
        double x = PyFloat_AS_DOUBLE(number);
        Py_DECREF(number);
        // Infinity would also pass the magnitude test, so it is told apart first. NaN fails both
        // tests and is accepted.
        if (std::isinf(x)) return py::str("infinite values");
        if (std::fabs(x) >= FLOAT32_OVERFLOW) return too_large(value);
    }
    return py::none();
}

// Why the model cannot take `series` as a numeric feature, or None.
py::object numeric_trouble(py::handle series) {
    // Decides by dtype where that is enough and looks at the values only for floats and for dtypes
    // that say too little, such as object columns.
    py::object dtype = pyext::get(series, "dtype"_id);
    const pyext::ValueKind held = pyext::value_kind(dtype);
    // No range check is needed here: even a 64-bit unsigned integer stays below 1.9e19, far under
    // the float32 limit.
    if (held == pyext::ValueKind::integer || held == pyext::ValueKind::boolean) return py::none();
    // Periods are told by their values; durations and complex numbers are
    // among the rule's other values.
    const std::string kind = py::str(pyext::get(dtype, "kind"_id));
    // NumPy's kind letters: "M" is a date and time, "m" a duration, "c" a complex number.
    if (held == pyext::ValueKind::time && kind == "M")
        return pyext::format("dates or timestamps of dtype {} ({})", dtype, DECLARE_OR_CONVERT);
    if (kind == "m") return pyext::format("durations of dtype {} ({})", dtype, DECLARE_OR_CONVERT);
    if (kind == "c") return py::str("complex numbers");
    if (held != pyext::ValueKind::real) return object_values_trouble(series);

    py::object np = pyext::import("numpy");
    // na_value turns the missing marker of nullable float columns into NaN, so that one float64
    // array serves both kinds of column.
    py::object values = series.attr("to_numpy"_id)("dtype"_a = "float64", "na_value"_a = pyext::get(np, "nan"_id));
    // fmax has no identity value, so reducing an empty array would raise.
    if (py::len(values) == 0) return py::none();
    py::object magnitudes = np.attr("abs"_id)(values);
    const double largest = py::cast<double>(pyext::get(np.attr("fmax"_id), "reduce"_id)(magnitudes));  // skips NaN
    // Written as a negated >= so that NaN, the result for a column with no values but NaN, also
    // returns here. The nanargmax further down raises on such a column.
    if (!(largest >= FLOAT32_OVERFLOW)) return py::none();
    if (std::isinf(largest)) return py::str("infinite values");
    // The position is found among the magnitudes, but the value is read from the original array to
    // keep its sign: for [-1e39, 2.0] the message shows -1e+39.
    return too_large(py::float_(py::cast<double>(item(values, np.attr("nanargmax"_id)(magnitudes)))));
}

// Why the model cannot take `series` as a categorical feature, or None: its
// values must sort together, as the encoder of its codes sorts them.
py::object categorical_trouble(py::handle series) {
    py::object dtype = pyext::get(series, "dtype"_id);
    const std::string kind = py::str(pyext::get(dtype, "kind"_id));
    if (kind == "c") return py::str("complex numbers, which have no order to encode as categories");
    const pyext::ValueKind held = pyext::value_kind(dtype);
    // Values of these dtypes have an order among themselves, so nothing needs to be sorted to find
    // out.
    if (pyext::is_number(held) || held == pyext::ValueKind::boolean || held == pyext::ValueKind::time ||
        kind == "m")
        return py::none();
    // Tries the sort itself rather than judging by type, since some mixed types do compare: 1 and
    // 2.5 sort together, 3 and "a" do not.
    py::object values = series.attr("tolist"_id)();
    py::object distinct = pyext::steal(PySet_New(values.ptr()));  // unhashable values fail here, as in the encoder
    py::list sorted = pyext::steal(PySequence_List(distinct.ptr()));
    if (PyList_Sort(sorted.ptr()) == 0) return py::none();
    // Only a TypeError means that two values have no order. Any other error raised by a comparison
    // is passed on.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    py::set types;
    // A failed sort leaves the list holding all its values in some order, so their types can still
    // be gathered from it.
    for (py::handle value : sorted) types.add(py::str(pyext::type_name(value)));
    // Set order is arbitrary; sorting the names keeps the message the same from run to run.
    py::list names = pyext::steal(PySequence_List(types.ptr()));
    if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
    return pyext::format("values of types that do not sort together ({}), as the codes of categories need",
                         py::str(", ").attr("join"_id)(names));
}

// Refuses, before anything is scored or trained, the feature columns whose
// complete rows the drift model cannot take, each named with the reason. A
// column is checked whole first: only one found wanting is checked again on
// the complete rows, as its missing values and the rows that miss another
// feature's value never reach the model.
void check_model_features(py::handle self) {
    py::object frame = pyext::get(self, "training_data_frame"_id);
    py::object features = pyext::get(self, "feature_columns"_id);
    py::object categorical = pyext::get(self, "categorical_columns"_id);
    // An undeclared list becomes an empty one, so the membership test in the loop needs no special
    // case and every feature is treated as numeric.
    if (categorical.is_none()) categorical = py::list();
    py::object series_type = pyext::get(pyext::import("pandas"), "Series"_id);

    py::object complete;  // the complete rows as a mask, None when every row is; made when first needed
    py::list troubles;
    // dict.fromkeys drops repeated feature names and keeps their order, so a column is checked and
    // reported once.
    py::object names = pyext::get(py::handle(reinterpret_cast<PyObject *>(&PyDict_Type)), "fromkeys"_id)(features);
    for (py::handle name : names) {
        // For a label that occurs more than once in the frame, pandas returns a DataFrame here
        // instead of a Series.
        py::object series = item(frame, name);
        int is_series = PyObject_IsInstance(series.ptr(), series_type.ptr());
        if (is_series < 0) throw py::error_already_set();
        if (!is_series) continue;  // repeated labels: left to the model
        // The two checks share one signature: given a series, they return None or the reason. The
        // one picked here serves both passes over the column.
        auto trouble_of = contains(categorical, name) ? categorical_trouble : numeric_trouble;
        py::object trouble = trouble_of(series);
        if (trouble.is_none()) continue;
        // An empty handle means "not computed yet", which differs from None. Frames without
        // troubled columns never pay for the mask.
        if (!complete) {
            // A row counts as complete by its feature values alone; a missing label does not
            // matter here. The mask is a plain array, so it selects by position, whatever the
            // frame's index.
            complete = item(frame, features).attr("notna"_id)().attr("all"_id)("axis"_a = 1).attr("to_numpy"_id)();
            if (pyext::truth(complete.attr("all"_id)())) complete = py::none();
        }
        // An object column [1, None] fails the first pass on None. Its complete rows hold only 1,
        // so the second pass returns None and the column is accepted. When every row is complete
        // the first verdict stands.
        if (!complete.is_none()) trouble = trouble_of(item(series, complete));
        if (!trouble.is_none()) troubles.append(pyext::format("{!r}: {}", name, trouble));
    }
    // Troubles are gathered over all features and raised together, so one failed call shows
    // everything there is to correct.
    if (py::len(troubles))
        fail(pyext::format("Feature columns that the drift detection model cannot take.Details:{}",
                           py::str("; ").attr("join"_id)(troubles)));
}

// ---------------------------------------------------------------- model generation

void generate_calvane(py::object self, py::object score, py::object optimise, py::object callback,
                      py::object progress_bar, py::object batch_size, py::object check_for_ddm_quality,
                      py::object threshold) {
    // Returns without an error when model drift is off, so run can call this for a regression
    // problem too.
    if (!pyext::truth(pyext::get(self, "_enable_model_drift"_id))) return;
    check_model_features(self);

    // The model works on a copy, so columns it adds or changes do not show up in the frame that
    // learn_constraints hands on later.
    py::object frame = pyext::get(self, "training_data_frame"_id).attr("copy"_id)();
    py::object model = G("DriftDetectionModel"_id)(pyext::get(self, "label_column"_id),
                                                       pyext::get(self, "feature_columns"_id),
                                                       pyext::get(self, "categorical_columns"_id));
    model.attr("generate"_id)(score, frame, optimise, callback, progress_bar, batch_size);
    // Only a model whose training completed reaches the trainer: a failed
    // training must leave nothing that an archive would pack as valid.
    pyext::set(self, "calvane"_id, model);

    // A plain truth test, which counts on init having turned a configured "false" into False.
    if (!pyext::truth(check_for_ddm_quality)) return;
    // The gap counts in either direction. With accuracies 0.90 and 0.55 it is 0.35, above the
    // default 0.3, and the model is dropped. A gap equal to the threshold keeps it.
    py::object difference = pyext::steal(PyNumber_Absolute(
        pyext::sub(pyext::get(model, "base_client_accuracy"_id), pyext::get(model, "base_predicted_accuracy"_id))
            .ptr()));
    if (!pyext::compare(difference, threshold, Py_GT)) return;

    pyext::set(self, "ddm_message"_id, py::str(QUALITY_MESSAGE));
    // Records why the archive will hold constraints but no model. get_archive later adds the
    // library version to this same dict.
    if (pyext::truth(pyext::get(self, "_enable_data_drift"_id))) {
        py::dict properties;
        properties["model_drift_enabled"] = "false";
        properties["base_model_accuracy"] = pyext::get(model, "base_client_accuracy"_id);
        properties["base_predicted_accuracy"] = pyext::get(model, "base_predicted_accuracy"_id);
        properties["message"] = pyext::get(self, "ddm_message"_id);
        pyext::set(self, "ddm_properties"_id, properties);
    }
    // The model and its flag go together: the archive methods see no model, and a further call of
    // this method returns at once. The data drift flag is untouched, so constraints are still
    // learned.
    pyext::set(self, "calvane"_id, py::none());
    pyext::set(self, "_enable_model_drift"_id, py::bool_(false));
    // Comes last because a warnings filter may turn the warning into an exception. By then the
    // model is already dropped and the state is consistent.
    G("warnings"_id).attr("warn"_id)(pyext::get(self, "ddm_message"_id));
}

// ---------------------------------------------------------------- constraints

void learn_constraints(py::object self, py::object progress_bar, py::object two_column_learner_limit,
                       py::object categorical_unique_threshold, py::object debug, py::object user_overrides) {
    // Depends only on the data drift flag, so it works whether or not a model was trained or kept.
    if (!pyext::truth(pyext::get(self, "_enable_data_drift"_id))) return;

    // The default shown in the signature is a fresh empty list on every call,
    // never one list shared by all calls.
    if (user_overrides.ptr() == user_overrides_default) user_overrides = py::list();

    py::object manager = G("DataConstraintMgr"_id)();
    py::object features = pyext::get(self, "feature_columns"_id);
    // The limit is inclusive: with the default of 200, a frame with 200 features still gets
    // two-column constraints and one with 201 does not.
    py::bool_ enable_two_col_learner(
        pyext::compare(py::int_(py::len(features)), two_column_learner_limit, Py_LE));
    py::object constraints = manager.attr("learn_constraints"_id)(
        pyext::get(self, "training_data_frame"_id), features, pyext::get(self, "categorical_columns"_id),
        progress_bar, "enable_two_col_learner"_a = enable_two_col_learner,
        "categorical_unique_threshold"_a = categorical_unique_threshold, "debug"_a = debug,
        "user_overrides"_a = user_overrides);
    // Reached only when learning succeeded; an exception above leaves the earlier value in place.
    pyext::set(self, "constraints"_id, constraints);
}

// ---------------------------------------------------------------- archive

py::object constraints_document(py::handle constraints) {
    // Passes None on when there are no constraints, so both callers can hand over the result
    // unconditionally.
    return pyext::truth(constraints) ? py::object(constraints.attr("to_json"_id)()) : py::object(py::none());
}

// Encoded to bytes because add_member takes the length of its content as the member's size and
// wraps it in BytesIO.
py::bytes json_member(py::handle document) {
    return G("json"_id).attr("dumps"_id)(document, "indent"_a = 4).attr("encode"_id)("utf8");
}

void add_member(py::handle tar, const char *name, py::handle content) {
    // A new TarInfo has size 0, and addfile copies exactly `size` bytes, so without the next step
    // the member would be empty.
    py::object info = G("tarfile"_id).attr("TarInfo"_id)(name);
    pyext::set(info, "size"_id, py::int_(py::len(content)));
    tar.attr("addfile"_id)("tarinfo"_a = info, "fileobj"_a = G("BytesIO"_id)(content));
}

// A pickled scikit-learn model is tied to the library version that wrote it, so the archive
// records the version in use when it is packed.
py::str model_version() {
    return pyext::format("scikit-learn-{}", pyext::get(G("sklearn"_id), "__version__"_id));
}

py::object get_archive(py::object self) {
    py::object model = pyext::get(self, "calvane"_id);
    // With neither a model nor constraints the result is None; create_archive raises in the same
    // situation.
    if (!pyext::truth(model) && !pyext::truth(pyext::get(self, "constraints"_id))) return py::none();

    py::object archive;
    pyext::with(G("BytesIO"_id)(), [&](py::object buffer) {
        // The tar is nested inside the buffer's scope because closing it writes the end blocks and
        // the gzip trailer. Bytes taken before that would be a truncated archive.
        pyext::with(G("tarfile"_id).attr("open"_id)("fileobj"_a = buffer, "mode"_a = "w:gz"), [&](py::object tar) {
            if (pyext::truth(model)) add_member(tar, "calvane.pkl", G("pickle"_id).attr("dumps"_id)(model));

            // The properties member is written even when the quality gate recorded nothing. The
            // new dict is stored on `self`, so a create_archive call after this one passes it on
            // instead of None.
            if (pyext::get(self, "ddm_properties"_id).is_none()) pyext::set(self, "ddm_properties"_id, py::dict());
            py::object properties = pyext::get(self, "ddm_properties"_id);
            properties[py::str("drift_model_version")] = model_version();
            add_member(tar, "ddm_properties.json", json_member(properties));

            py::object constraints = pyext::get(self, "constraints"_id);
            if (pyext::truth(constraints))
                add_member(tar, "data_drift_constraints.json", json_member(constraints.attr("to_json"_id)()));
        });
        // Runs after the tar is closed but before the buffer is, as a closed BytesIO no longer
        // gives out its contents.
        archive = buffer.attr("getvalue"_id)();
    });
    return archive;
}

void create_archive(py::object self, py::object path_prefix, py::object file_name) {
    py::object model = pyext::get(self, "calvane"_id);
    py::object constraints = pyext::get(self, "constraints"_id);
    if (!pyext::truth(model) && !pyext::truth(constraints)) fail(NOTHING_TO_ARCHIVE);
    // The writing is left to DriftDetectionModel. Either the model or the constraints may be None
    // here, but not both.
    G("DriftDetectionModel"_id)
        .attr("create_model_tar"_id)(model, constraints_document(constraints), pyext::get(self, "ddm_properties"_id),
                                      path_prefix, file_name);
}

// A static method that takes the model and constraints from its arguments and has no trainer
// state, hence None for the properties.
void create_model_tar(py::object model, py::object constraints, py::object path_prefix, py::object file_name) {
    G("warnings"_id).attr("warn"_id)(DEPRECATED, py::handle(PyExc_DeprecationWarning));
    G("DriftDetectionModel"_id)
        .attr("create_model_tar"_id)(model, constraints_document(constraints), py::none(), path_prefix, file_name);
}

// ---------------------------------------------------------------- training run

py::object run(py::object self, py::object persist_archive, py::object path_prefix, py::object file_name,
               py::object callback, py::object debug, py::object progress_bar) {
    // The names are checked before the enable flag, so a wrong type raises even when drift is
    // disabled and nothing would be written.
    pyext::check_str(path_prefix, "path_prefix");
    pyext::check_str(file_name, "file_name");
    if (!pyext::truth(pyext::get(self, "enable_drift"_id))) return py::none();

    // Read from the attributes at call time, so a setting changed on the trainer after
    // construction takes effect.
    py::object score = pyext::get(self, "score"_id);
    py::object batch_size = pyext::get(self, "batch_size"_id);
    py::object check = pyext::get(self, "check_for_ddm_quality"_id);
    py::object threshold = pyext::get(self, "ddm_quality_check_threshold"_id);
    py::object optimise = pyext::get(self, "optimise"_id);
    // The steps are called through the instance by keyword, so a subclass may override them as
    // long as it keeps the parameter names. The model comes first; if the gate drops it, the
    // constraints step still runs.
    self.attr("generate_calvane"_id)("score"_a = score, "batch_size"_a = batch_size,
                                      "check_for_ddm_quality"_a = check, "ddm_quality_check_threshold"_a = threshold,
                                      "optimise"_a = optimise, "callback"_a = callback,
                                      "progress_bar"_a = progress_bar);

    py::object limit = pyext::get(self, "two_column_learner_limit"_id);
    py::object unique_threshold = pyext::get(self, "categorical_unique_threshold"_id);
    py::object overrides = pyext::get(self, "user_overrides"_id);
    self.attr("learn_constraints"_id)("two_column_learner_limit"_a = limit,
                                       "categorical_unique_threshold"_a = unique_threshold, "debug"_a = debug,
                                       "user_overrides"_a = overrides, "progress_bar"_a = progress_bar);

    // Saving returns None and raises when there is nothing to save. Without saving, the archive
    // bytes are returned, or None when there are none.
    if (pyext::truth(persist_archive)) {
        self.attr("create_archive"_id)("path_prefix"_a = path_prefix, "file_name"_a = file_name);
        return py::none();
    }
    return self.attr("get_archive"_id)();
}

// learn_constraints' `user_overrides=[]`: the list object is the marker of an
// omitted argument and is replaced by a new list on each such call.
P user_overrides_param() { return pyext::with_default("user_overrides", user_overrides_default); }

constexpr const char *CLASS_DOC =
    "\n        Wrapper class to validate the input and provide methods to train drift model and archive it. This class "
    "is packaged in tovik_merla_utils library and used in notebook.\n    ";

constexpr const char *GENERATE_DOC =
    "Generates the drift detection model.\n"
    "\n"
    "Arguments:\n"
    "    score {function} -- A function that accepts a dataframe with features as columns and returns a tuple of\n"
    "        two numpy arrays, the probabilities array of shape (n_samples,n_classes) and the prediction vector\n"
    "        of shape (n_samples,).\n"
    "\n"
    "Keyword Arguments:\n"
    "    optimise {bool} -- If True, does hyperparameter optimisation for the drift detection model\n"
    "        (default: {True})\n"
    "    callback {function} -- A method to call after every iteration. (default: {None})\n"
    "    progress_bar {bool} -- If True, shows progress bars. (default: {True})\n"
    "    batch_size {int} -- Number of rows to score at a time. (default: {5000})\n"
    "    check_for_ddm_quality {bool} -- If True, check for DDM training quality. (default: {True})\n"
    "    ddm_quality_check_threshold {int} -- DDM quality threshold check. (default: {0.3})\n";

constexpr const char *LEARN_DOC =
    "Learn constraints\n"
    "\n"
    "Keyword Arguments:\n"
    "    progress_bar {bool} -- Controls the display of progress bar. (default: {True})\n"
    "    two_column_learner_limit {int} -- Column limit to learn two column constraints. (default: {200})\n"
    "    categorical_unique_threshold {float} -- Used to discard columns with large number of unique values\n"
    "        relative to total rows in the column. Should be between 0 and 1. (default: {0.8})\n"
    "    debug {bool} -- Prints debug information. If set to True, hides the progress bar. (default: {False})\n"
    "    user_overrides {list} -- Used to override constraints to be learned on single and two columns.\n";

constexpr const char *CREATE_ARCHIVE_DOC =
    "Creates a tar file with the drift detection model and constraints\n"
    "\n"
    "Arguments:\n"
    "    path_prefix {str} -- path of the directory to save the file (default: {\".\"})\n"
    "    file_name {str} -- name of the tar file (default: {\"calvane.tar.gz\"})\n"
    "\n"
    "Raises:\n"
    "    Exception: If there is an issue while creating directory, pickling the model or creating the tar file\n";

}  // namespace

PYBIND11_MODULE(jembor, m) {
    G.init(m);
    for (const char *name : {"io", "json", "logging", "pickle", "sklearn", "tarfile", "warnings"})
        pyext::import_as(m, name);
    pyext::from_import(m, "io", "BytesIO");
    pyext::from_import(m, "service.core.constraints.manager", "DataConstraintMgr");
    pyext::from_import(m, "service.core.entity.calvane", "DriftDetectionModel");
    // release() gives up ownership without lowering the reference count, so the list outlives this
    // function. It must be created before the class definition below, which reads it through
    // user_overrides_param.
    user_overrides_default = py::list().release().ptr();

    // The defaults 5000, 0.3, 200 and 0.8 appear here and again in init. run passes every argument
    // explicitly, so those given here matter only to direct calls; keep the two sets equal.
    pyext::ClassDef(m, "DriftTrainer", py::tuple(), CLASS_DOC)
        .def("__init__", {P("training_dataframe"), P("drift_detection_input")}, init)
        .def("_validate_drift_input", {P("training_data_frame"), P("drift_detection_input")}, validate_drift_input)
        .def("generate_calvane",
             {P("score"), P("optimise", true), P("callback", nullptr), P("progress_bar", true),
              P("batch_size", 5000), P("check_for_ddm_quality", true), P("ddm_quality_check_threshold", 0.3)},
             generate_calvane, GENERATE_DOC)
        .def("learn_constraints",
             {P("progress_bar", true), P("two_column_learner_limit", 200), P("categorical_unique_threshold", 0.8),
              P("debug", false), user_overrides_param()},
             learn_constraints, LEARN_DOC)
        .def("create_archive", {P("path_prefix", "."), P("file_name", "calvane.tar.gz")}, create_archive,
             CREATE_ARCHIVE_DOC)
        .def("run",
             {P("persist_archive", false).annotated("bool"), P("path_prefix", ".").annotated("str"),
              P("file_name", "calvane.tar.gz").annotated("str"), P("callback", nullptr),
              P("debug", false).annotated("bool"), P("progress_bar", true).annotated("bool")},
             run)
        .def("get_archive", {}, get_archive)
        .def_static("create_model_tar",
                    {P("calvane"), P("constraints", nullptr), P("path_prefix", "."),
                     P("file_name", "calvane.tar.gz")},
                    create_model_tar)
        .finish();
}
