// Reading the monitored model's outputs: each scored batch's probabilities and
// predictions checked and converted, the probability feature columns the
// drift model learns from, and the label each probability column stands for.
#include "calvane.hpp"

#include <pyext/bridge.hpp>
#include <kernels/matrix.hpp>

#include <cstdint>
#include <vector>

namespace calvane {
namespace {

const char *const PROBABILITY_COLUMN = "Probability of Class '{}'";
const char *const DIFFERENCE_COLUMN = "Probability Difference Between Top Two Classes";

// ------------------------------------------------------------ score validation

// What astype returned, in a few words: "a list", "a 1-D array of float64".
py::str describe_converted(py::handle converted) {
    if (py::isinstance<py::array>(converted)) {
        py::array a = py::reinterpret_borrow<py::array>(converted);
        return pyext::format("a {}-D array of {}", a.ndim(), pyext::get(a.dtype(), "name"_id));
    }
    return pyext::format("a {}", Py_TYPE(converted.ptr())->tp_name);
}

py::object validate_score_probabilities(py::object self, py::object probabilities, py::object expected_rows) {
    int is_array = PyObject_IsInstance(probabilities.ptr(), np_attr("ndarray"_id).ptr());
    if (is_array < 0) throw py::error_already_set();
    if (!is_array)
        pyext::raise(PyExc_Exception, "The probabilities output of score function is not of type numpy.ndarray.");
    py::object shape = pyext::get(probabilities, "shape"_id);
    py::tuple expected_shape =
        py::make_tuple(expected_rows, py::len(pyext::get(self, "training_labels"_id)));
    if (!pyext::compare(shape, expected_shape, Py_EQ))
        fail(PyExc_Exception, pyext::format("The shape of probabilities output of score function is {} but "
                                                    "should be {}",
                                                    shape, expected_shape));
    py::object converted;
    try {
        converted = probabilities.attr("astype"_id)(py::handle(reinterpret_cast<PyObject *>(&PyFloat_Type)));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object dtype_name = pyext::get(pyext::get(probabilities, "dtype"_id), "name"_id);
        pyext::raise_in_handler(PyExc_Exception,
                                pyext::format("The probabilities output of score function is of type `{}` which "
                                              "can not be cast to float.",
                                              dtype_name),
                                e);
    }
    // astype of an ndarray subclass may return anything: only a 2-D float64
    // array is read as one.
    bool is_float_matrix = py::isinstance<py::array>(converted);
    if (is_float_matrix) {
        py::array a = py::reinterpret_borrow<py::array>(converted);
        is_float_matrix = a.ndim() == 2 && pyext::compare(a.dtype(), np_attr("dtype"_id)("float64"), Py_EQ);
    }
    if (!is_float_matrix)
        fail(PyExc_Exception, pyext::format("The probabilities output of score function did not convert to a 2-D "
                                            "float64 array: its astype(float) returned {}.",
                                            describe_converted(converted)));
    const kernels::MatrixView values = pyext::matrix_view(py::reinterpret_borrow<py::array>(converted));
    if (!pyext::released([&] { return kernels::all_within(values, 0.0, 1.0); }))
        pyext::raise(PyExc_Exception, "The probabilities output of score function does not lie between 0 and 1.");
    return converted;
}

// The comparison form of a label for text labels: its text, lower-cased.
py::object lowered_text(py::handle value) { return pyext::str(value).attr("lower"_id)(); }

// Whether labels are text labels: a pandas Series of them holds texts.
bool text_labels(py::handle training_labels) {
    return text_dtype(pyext::get(pd_attr("Series"_id)(training_labels), "dtype"_id));
}

py::object validate_score_predictions(py::object self, py::object predictions, py::object expected_rows) {
    int is_array = PyObject_IsInstance(predictions.ptr(), np_attr("ndarray"_id).ptr());
    if (is_array < 0) throw py::error_already_set();
    if (!is_array)
        pyext::raise(PyExc_Exception, "The predictions output of score function is not of type numpy.ndarray.");
    py::object shape = pyext::get(predictions, "shape"_id);
    py::tuple expected_shape = py::make_tuple(expected_rows);
    if (!pyext::compare(shape, expected_shape, Py_EQ))
        fail(PyExc_Exception, pyext::format("The shape of predictions output of score function is {} but "
                                                    "should be {}",
                                                    shape, expected_shape));

    py::object training_labels = pyext::get(self, "training_labels"_id);
    // Predictions are cast to the labels' type; texts (in an object array, or
    // NumPy's fixed-width texts of any width) to str.
    py::object classnames = pyext::get(np_attr("array"_id)(training_labels), "dtype"_id);
    py::object classnames_dtype = text_dtype(classnames) ? py::str("str") : pyext::get(classnames, "name"_id);
    py::object predictions_dtype = pyext::get(pyext::get(predictions, "dtype"_id), "name"_id);
    py::object converted;
    try {
        converted = predictions.attr("astype"_id)(classnames_dtype);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        pyext::raise_in_handler(PyExc_Exception,
                                pyext::format("The predictions output of score function is of type '{}' and can not "
                                              "be cast to training labels' type '{}'.",
                                              predictions_dtype, classnames_dtype),
                                e);
    }

    if (py::len(training_labels) > 0) {
        py::object predicted_classes = np_attr("unique"_id)(converted);
        py::list labels = pyext::steal(PySequence_List(training_labels.ptr()));
        bool lower = text_labels(training_labels);
        py::list label_forms;
        for (py::handle label : labels) label_forms.append(lower ? lowered_text(label) : py::reinterpret_borrow<py::object>(label));
        for (py::handle predicted : predicted_classes) {
            py::object form = lower ? lowered_text(predicted) : py::reinterpret_borrow<py::object>(predicted);
            int found = PySequence_Contains(label_forms.ptr(), form.ptr());
            if (found < 0) throw py::error_already_set();
            if (!found)
                fail(DriftException_t,
                             pyext::format("The model predictions {} are different from class names {} in the "
                                           "training data",
                                           predicted_classes, plain_list(labels)));
        }
    }
    return converted;
}

// ------------------------------------------------------------ probability features

// Per row, the largest value minus the second largest, as sorting the row
// ascending and subtracting the last two entries gives (a NaN anywhere in the
// row gives NaN). `a` is a 2-D float64 array with at least two columns.
py::array_t<double> top_two_difference(const py::array &a) {
    const kernels::MatrixView values = pyext::matrix_view(a);
    py::array_t<double> out(values.rows);
    double *gaps = out.mutable_data();
    pyext::released([&] { kernels::top_two_gap(values, gaps); });
    return out;
}

py::object get_probability_dataframe(py::object self, py::object probabilities) {
    py::list columns;
    for (py::handle label : pyext::get(self, "predicted_labels"_id))
        columns.append(py::str(PROBABILITY_COLUMN).format(label));
    py::object frame = pd_attr("DataFrame"_id)(probabilities, "columns"_a = columns);

    py::array array = py::reinterpret_borrow<py::array>(np_attr("asarray"_id)(probabilities));
    if (array.ndim() != 2 || array.shape(1) < 2)
        fail(PyExc_ValueError,
                     pyext::format("'{}' needs probabilities of at least two classes, got an array of shape {}",
                                   DIFFERENCE_COLUMN, pyext::get(array, "shape"_id)));
    py::object difference;
    if (pyext::compare(pyext::get(array, "dtype"_id), np_attr("dtype"_id)("float64"), Py_EQ)) {
        difference = top_two_difference(array);
    } else {
        py::object sorted = np_attr("sort"_id)(array, "axis"_a = -1);
        difference =
            pyext::sub(item(sorted, py::make_tuple(all_rows(), -1)), item(sorted, py::make_tuple(all_rows(), -2)));
    }
    set_item(frame, py::str(DIFFERENCE_COLUMN), difference);
    return frame;
}

bool contains(const std::vector<py::object> &slots, py::handle value) {
    for (const py::object &s : slots)
        if (s && pyext::compare(s, value, Py_EQ)) return true;
    return false;
}

// The label of every probability column, inferred from the rows whose largest
// probability is unique: that column stands for the row's predicted label.
// A prediction that matches a training label only when letter case is ignored
// stands for that training label. When one column is left, it gets the first
// training label (in sorted order) not yet placed; columns still unknown at
// the end get a "Missing Label <uuid>" placeholder.
py::object get_predicted_labels(py::object self, py::object probabilities, py::object predictions) {
    py::object training_labels = pyext::get(self, "training_labels"_id);
    py::list labels = pyext::steal(PySequence_List(training_labels.ptr()));
    const Py_ssize_t k = PyList_GET_SIZE(labels.ptr());
    const bool text = k > 0 && text_labels(training_labels);
    std::vector<py::object> label_forms;
    if (text)
        for (py::handle label : labels) label_forms.push_back(lowered_text(label));

    py::array array = py::reinterpret_borrow<py::array>(
        np_attr("asarray"_id)(probabilities, "dtype"_a = np_attr("dtype"_id)("float64")));
    if (array.ndim() != 2)
        fail(PyExc_ValueError, pyext::format("probabilities must be a two-dimensional array, got shape {}",
                                                     pyext::get(array, "shape"_id)));

    // Each row's column of its single largest probability, read before any
    // Python code runs: the predictions' iterator and the labels' comparisons
    // may change or resize the array (resize(refcheck=False) frees its buffer).
    const kernels::MatrixView values = pyext::matrix_view(array);
    std::vector<int64_t> max_column(static_cast<size_t>(values.rows));
    pyext::released([&] {
        for (int64_t i = 0; i < values.rows; ++i) max_column[static_cast<size_t>(i)] = kernels::unique_max_column(values, i);
    });
    std::vector<py::object> slots(static_cast<size_t>(k));
    py::object predicted_iter = pyext::steal(PyObject_GetIter(predictions.ptr()));
    for (int64_t i = 0; i < values.rows; ++i) {
        PyObject *next = PyIter_Next(predicted_iter.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object predicted = pyext::steal(next);
        // The column of the row's single largest probability, if any.
        const int64_t column = max_column[static_cast<size_t>(i)];
        if (column < 0 || column >= k) continue;

        // The training label the prediction stands for.
        py::object label = predicted;
        bool exact = false;
        for (py::handle t : labels)
            if (pyext::compare(t, predicted, Py_EQ)) {
                exact = true;
                break;
            }
        if (!exact && text) {
            py::object form = lowered_text(predicted);
            for (Py_ssize_t t = 0; t < k; ++t)
                if (pyext::compare(label_forms[t], form, Py_EQ)) {
                    label = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(labels.ptr(), t));
                    break;
                }
        }
        if (!contains(slots, label)) slots[column] = label;

        Py_ssize_t empty = 0, first_empty = -1;
        for (Py_ssize_t s = 0; s < k; ++s)
            if (!slots[s]) {
                if (first_empty < 0) first_empty = s;
                ++empty;
            }
        if (empty == 1) {
            for (py::handle t : labels)
                if (!contains(slots, t)) {
                    slots[first_empty] = py::reinterpret_borrow<py::object>(t);
                    break;
                }
            break;
        }
    }

    py::list result;
    for (py::object &s : slots) {
        if (!s) s = py::str("Missing Label {}").format(G("uuid"_id).attr("uuid4"_id)());
        result.append(s);
    }
    return result;
}

}  // namespace

void init_scoring(pyext::ClassDef &cls) {
    using pyext::P;
    cls.def("_validate_score_probabilities", {P("probabilities"), P("expected_rows")}, validate_score_probabilities,
            "Check one batch's class probabilities and return them as floats.")
        .def("_validate_score_predictions", {P("predictions"), P("expected_rows")}, validate_score_predictions,
             "Check one batch's predicted labels and return them cast to the training labels' type.")
        .def("_get_probability_dataframe", {P("probabilities")}, get_probability_dataframe,
             "The probability feature columns of a probability array, indexed from 0.")
        .def("_get_predicted_labels", {P("probabilities"), P("predictions")}, get_predicted_labels,
             "Infer the label of each probability column from scored rows.");
}

}  // namespace calvane
