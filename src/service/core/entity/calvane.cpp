// Drift detection model.
//
// DriftDetectionModel learns, from the feature values of a row and the
// monitored model's class probabilities for it, whether the monitored model's
// own prediction for that row is right. It has the caller's scoring function
// score the training data in batches, balances right and wrong predictions,
// fits a gradient-boosting classifier (fixed parameters or a randomised
// search), measures itself on a held-out split, scores new rows and writes the
// drift archive.
//
// CustomRandomSearch is scikit-learn's RandomizedSearchCV evaluating one
// candidate at a time, with a console bar and a progress callback that can
// stop the search. DriftModelStage names the stages reported to callbacks;
// DriftException reports problems of the training data and of the monitored
// model's outputs.
//
// Loading the module ignores DeprecationWarning process-wide and seeds NumPy's
// global random generator with DriftDetectionModel.RANDOM_STATE (111); the
// balancing step draws from that generator.
#include <pyext/pyext.hpp>
#include <pyext/bridge.hpp>
#include <pyext/globals.hpp>
#include <pyext/unpack.hpp>
#include <kernels/matrix.hpp>

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;
using pyext::with_default;

namespace {

// The module's imported names, read at each use.
pyext::Globals G;

// numpy.<name> and pandas.<name>, through the module's np and pd.
py::object np_attr(py::handle name) { return G("np"_id).attr(name); }
py::object pd_attr(py::handle name) { return G("pd"_id).attr(name); }

// The module's classes, set as they are created.
PyObject *DriftDetectionModel_t, *CustomRandomSearch_t, *DriftModelStage_t, *DriftException_t;

// Raises `type` with a message built at run time. It is marked noreturn, so a failing branch can
// end with it and the code below may rely on the condition that was tested.
[[noreturn]] void fail(PyObject *type, py::handle message) { pyext::raise(py::handle(type), message); }

// Compared with startswith, so the trailing dot matters: "0.24." accepts the 0.24 patch releases,
// while "1.1.1" accepts 1.1.1 and longer strings that begin that way. 1.1.0 and 1.2.0 match no
// entry and are refused by model_init.
const char *const VALID_VERSION_PREFIXES[] = {"0.24.", "1.0.", "1.1.1", "1.1.2", "1.1.3", "1.3.2"};

// These two texts become column names of the drift model's input and are kept in ddm_features at
// training. Changing either one would stop predict from finding the columns of a model trained
// earlier.
const char *const PROBABILITY_COLUMN = "Probability of Class '{}'";
const char *const DIFFERENCE_COLUMN = "Probability Difference Between Top Two Classes";

// The value text of a DriftModelStage member: what callbacks receive.
py::object stage(const char *member) {
    // Looks the member up on the finished enum class, so it can run only after module
    // initialisation has set DriftModelStage_t. The result is plain text, so a callback needs no
    // knowledge of the enum.
    return pyext::get(pyext::get(DriftModelStage_t, py::str(member)), "value"_id);
}

// Read from the class at the time of use, so a changed RANDOM_STATE takes effect in the next
// generate call. The NumPy seeding done at module load is not repeated by that.
py::object random_state() { return pyext::get(DriftDetectionModel_t, "RANDOM_STATE"_id); }

py::object sklearn_version() { return pyext::get(G("sklearn"_id), "__version__"_id); }

using pyext::item;
using pyext::set_item;

// The Python slice `:`, used as the row part of a two-part index such as frame.loc[:, column] or
// array[:, -1].
py::object all_rows() { return pyext::steal(PySlice_New(nullptr, nullptr, nullptr)); }

bool dtype_is_object(py::handle dtype) { return pyext::compare(dtype, "object"_id, Py_EQ); }

// ------------------------------------------------------------ score validation

// What astype returned, in a few words: "a list", "a 1-D array of float64".
py::str describe_converted(py::handle converted) {
    // Used for an error message, so it reports the kind of object and leaves out its contents,
    // which may be a whole batch of scores.
    if (py::isinstance<py::array>(converted)) {
        py::array a = py::reinterpret_borrow<py::array>(converted);
        return pyext::format("a {}-D array of {}", a.ndim(), pyext::get(a.dtype(), "name"_id));
    }
    return pyext::format("a {}", Py_TYPE(converted.ptr())->tp_name);
}

// Checks one batch in order: type, shape, conversion to float, then range. The order matters,
// because the shape is read from an ndarray and the range scan needs a two-dimensional float64
// buffer. It returns the converted array, which is what split_and_score collects.
py::object validate_score_probabilities(py::object self, py::object probabilities, py::object expected_rows) {
    int is_array = PyObject_IsInstance(probabilities.ptr(), np_attr("ndarray"_id).ptr());
    if (is_array < 0) throw py::error_already_set();
    if (!is_array)
        pyext::raise(PyExc_Exception, "The probabilities output of score function is not of type numpy.ndarray.");
    py::object shape = pyext::get(probabilities, "shape"_id);
    // One row per scored row and one column per training label, so training_labels must be set
    // before scoring. With two labels, a batch of 5000 rows must give the shape (5000, 2).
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
        // Only a ValueError, such as text that is not a number, is reported as a wrong output
        // type. Other errors raised by astype pass through unchanged.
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
        // Both conditions are needed before the buffer is viewed as a matrix of doubles: another
        // element type would be misread, and another number of dimensions has no rows and columns
        // to walk.
        is_float_matrix = a.ndim() == 2 && pyext::compare(a.dtype(), np_attr("dtype"_id)("float64"), Py_EQ);
    }
    if (!is_float_matrix)
        fail(PyExc_Exception, pyext::format("The probabilities output of score function did not convert to a 2-D "
                                            "float64 array: its astype(float) returned {}.",
                                            describe_converted(converted)));
    const kernels::MatrixView values = pyext::matrix_view(py::reinterpret_borrow<py::array>(converted));
    // Both bounds belong to the range, so probabilities of exactly 0 and 1 pass. The scan works on
    // the raw view and touches no Python object inside the released section.
    if (!pyext::released([&] { return kernels::all_within(values, 0.0, 1.0); }))
        pyext::raise(PyExc_Exception, "The probabilities output of score function does not lie between 0 and 1.");
    return converted;
}

// The comparison form of a label for text labels: its text, lower-cased.
py::object lowered_text(py::handle value) { return pyext::str(value).attr("lower"_id)(); }

// Whether labels are text labels: a pandas Series of them has dtype object.
bool text_labels(py::handle training_labels) {
    return dtype_is_object(pyext::get(pd_attr("Series"_id)(training_labels), "dtype"_id));
}

// Checks one batch of predicted labels for type, shape, castability and membership in the training
// labels. Matching ignores case for text labels, but the returned array keeps the case the scoring
// function used; later steps lower-case the labels again where they compare them.
py::object validate_score_predictions(py::object self, py::object predictions, py::object expected_rows) {
    int is_array = PyObject_IsInstance(predictions.ptr(), np_attr("ndarray"_id).ptr());
    if (is_array < 0) throw py::error_already_set();
    if (!is_array)
        pyext::raise(PyExc_Exception, "The predictions output of score function is not of type numpy.ndarray.");
    py::object shape = pyext::get(predictions, "shape"_id);
    // A one-dimensional shape is required: for 5000 rows (5000,) passes, while a column array of
    // shape (5000, 1) is refused.
    py::tuple expected_shape = py::make_tuple(expected_rows);
    if (!pyext::compare(shape, expected_shape, Py_EQ))
        fail(PyExc_Exception, pyext::format("The shape of predictions output of score function is {} but "
                                                    "should be {}",
                                                    shape, expected_shape));

    py::object training_labels = pyext::get(self, "training_labels"_id);
    py::object classnames_dtype =
        pyext::get(pyext::get(np_attr("array"_id)(training_labels), "dtype"_id), "name"_id);
    // Casting to "object" would leave mixed values as they are. Casting to str turns the
    // predictions into text, so they can be compared with text labels.
    if (pyext::compare(classnames_dtype, "object"_id, Py_EQ)) classnames_dtype = py::str("str");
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

    // Without training labels there is nothing to compare with, so the membership test is skipped
    // and the cast array is returned as it is.
    if (py::len(training_labels) > 0) {
        // Reducing the batch to its distinct values first keeps the Python-level comparison short:
        // 5000 predictions of two classes need two lookups.
        py::object predicted_classes = np_attr("unique"_id)(converted);
        py::list labels = pyext::steal(PySequence_List(training_labels.ptr()));
        bool lower = text_labels(training_labels);
        py::list label_forms;
        // The comparison forms are prepared once for the whole batch. With training labels No and
        // Yes, the forms are no and yes, so a prediction of YES is accepted and one of maybe
        // raises DriftException.
        for (py::handle label : labels) label_forms.append(lower ? lowered_text(label) : py::reinterpret_borrow<py::object>(label));
        for (py::handle predicted : predicted_classes) {
            py::object form = lower ? lowered_text(predicted) : py::reinterpret_borrow<py::object>(predicted);
            int found = PySequence_Contains(label_forms.ptr(), form.ptr());
            if (found < 0) throw py::error_already_set();
            if (!found)
                fail(DriftException_t,
                             pyext::format("The model predictions {} are different from class names {} in the "
                                           "training data",
                                           predicted_classes, labels));
        }
    }
    return converted;
}

// ------------------------------------------------------------ batch scoring

// Closes a tqdm bar on every way out of a scope.
struct BarCloser {
    // The owner may reset this to a null object after closing the bar itself; the destructor then
    // does nothing.
    py::object bar;
    ~BarCloser() {
        if (!bar) return;
        // The destructor may run while a Python error is unwinding the scope. That error is set
        // aside during the call to close, and a failure of close is cleared, because a destructor
        // must not throw and the first error is the one to report.
        pyext::ErrorKept in_flight;
        PyObject *r = PyObject_CallMethod(bar.ptr(), "close", nullptr);
        if (!r)
            PyErr_Clear();
        else
            Py_DECREF(r);
    }
};

// Feeds consecutive slices of the frame to `score`, validates what comes back through the
// instance's own methods, and joins the batches in row order. The result therefore lines up with
// input_df row by row, which the callers rely on when they put features and probabilities side by
// side.
py::object split_and_score(py::object self, py::object score, py::object input_df, py::object batch_size,
                           py::object progress_bar) {
    // A batch size below 1 would never make progress: refuse it up front.
    py::object index = pyext::steal(PyNumber_Index(batch_size.ptr()));
    // With a null exception argument a huge integer is clamped to the largest Py_ssize_t instead
    // of raising, so an enormous batch_size simply means one batch. The value -1 is ambiguous,
    // hence the extra check for a pending error.
    Py_ssize_t batch = PyNumber_AsSsize_t(index.ptr(), nullptr);  // clamps huge values
    if (batch == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (batch < 1) fail(PyExc_ValueError, pyext::format("batch_size must be at least 1, got {!r}", batch_size));

    const Py_ssize_t n = py::len(input_df);
    BarCloser closer{G("tqdm"_id)("total"_a = n, "desc"_a = "Scoring training dataframe...",
                                   "file"_a = pyext::get(G("sys"_id), "stdout"_id), "unit"_a = "rows",
                                   "dynamic_ncols"_a = true, "disable"_a = !pyext::truth(progress_bar))};
    py::object iloc = pyext::get(input_df, "iloc"_id);
    py::object validate_probabilities = pyext::get(self, "_validate_score_probabilities"_id);
    py::object validate_predictions = pyext::get(self, "_validate_score_predictions"_id);
    py::object update = pyext::get(closer.bar, "update"_id);

    // Batches are collected and stacked once at the end: stacking after every
    // batch would copy the accumulated rows again each time.
    py::list probabilities, predictions;
    // The first batch ends at the smaller of the two sizes. An empty frame gives end 0 and skips
    // the loop.
    Py_ssize_t start = 0, end = std::min(batch, n);
    while (start < n) {
        py::object rows = item(iloc, pyext::steal(PySlice_New(py::int_(start).ptr(), py::int_(end).ptr(), nullptr)));
        // `score` must return exactly two items, the probabilities and then the predictions, both
        // for the rows of this slice.
        std::vector<py::object> out = pyext::unpack(score(rows), 2);
        py::int_ expected(end - start);
        probabilities.append(validate_probabilities(out[0], expected));
        predictions.append(validate_predictions(out[1], expected));
        update("n"_a = expected);
        start = end;
        // Comparing with the remaining rows avoids adding first, which could overflow for a
        // clamped batch size. With 12000 rows and batches of 5000 the slices are 0 to 5000, 5000
        // to 10000 and 10000 to 12000, since 5000 exceeds the 2000 left.
        end = batch > n - end ? n : end + batch;
    }
    // Closing here lets an error from close reach the caller, unlike the destructor, which
    // swallows it. Dropping the reference afterwards keeps the destructor from closing the bar a
    // second time.
    closer.bar.attr("close"_id)();
    closer.bar = py::object();

    // No batch means an empty input frame, and the pair holds None twice. A single batch is
    // returned without stacking, which saves a copy.
    if (PyList_GET_SIZE(probabilities.ptr()) == 0) return py::make_tuple(py::none(), py::none());
    if (PyList_GET_SIZE(probabilities.ptr()) == 1) return py::make_tuple(probabilities[0], predictions[0]);
    // Probabilities are matrices and are stacked by rows; predictions are one-dimensional and are
    // joined end to end.
    return py::make_tuple(np_attr("vstack"_id)(probabilities), np_attr("hstack"_id)(predictions));
}

// ------------------------------------------------------------ probability features

// Per row, the largest value minus the second largest, as sorting the row
// ascending and subtracting the last two entries gives (a NaN anywhere in the
// row gives NaN). `a` is a 2-D float64 array with at least two columns.
py::array_t<double> top_two_difference(const py::array &a) {
    const kernels::MatrixView values = pyext::matrix_view(a);
    py::array_t<double> out(values.rows);
    // The output pointer is taken before the released section, so that the section works on raw
    // memory alone.
    double *gaps = out.mutable_data();
    pyext::released([&] { kernels::top_two_gap(values, gaps); });
    return out;
}

py::object get_probability_dataframe(py::object self, py::object probabilities) {
    // Column names come from predicted_labels, so that attribute must be set first, in the order
    // of the probability columns. For the labels no and yes the frame gets "Probability of Class
    // 'no'", "Probability of Class 'yes'" and the difference column; a row of 0.2 and 0.8 has a
    // difference of 0.6.
    py::list columns;
    for (py::handle label : pyext::get(self, "predicted_labels"_id))
        columns.append(py::str(PROBABILITY_COLUMN).format(label));
    py::object frame = pd_attr("DataFrame"_id)(probabilities, "columns"_a = columns);

    py::array array = py::reinterpret_borrow<py::array>(np_attr("asarray"_id)(probabilities));
    // The difference needs a second largest value, so an array with a single class column is
    // refused, as is one that is not two-dimensional. An empty array of shape (0, 2) passes and
    // gives an empty frame with its columns.
    if (array.ndim() != 2 || array.shape(1) < 2)
        fail(PyExc_ValueError,
                     pyext::format("'{}' needs probabilities of at least two classes, got an array of shape {}",
                                   DIFFERENCE_COLUMN, pyext::get(array, "shape"_id)));
    py::object difference;
    // The native routine reads doubles, so other element types take the NumPy route below, which
    // sorts a copy of the rows and subtracts the last two columns.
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
    // Empty slots hold a null object and are skipped, because comparing them would hand a null
    // pointer to Python.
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
    // A list copy gives stable indices for the loops below. In generate these labels come from
    // np.unique, so their order is sorted, and k is also the number of probability columns that
    // validation demanded.
    py::list labels = pyext::steal(PySequence_List(training_labels.ptr()));
    const Py_ssize_t k = PyList_GET_SIZE(labels.ptr());
    const bool text = k > 0 && text_labels(training_labels);
    std::vector<py::object> label_forms;
    // Filled for text labels only, in step with `labels`: label_forms[t] is the lower-cased form
    // of item t. The code that indexes it is guarded by the same `text` flag.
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
    // Predictions are read through an iterator in step with the rows, so an array, a list or a
    // Series will do.
    py::object predicted_iter = pyext::steal(PyObject_GetIter(predictions.ptr()));
    for (int64_t i = 0; i < values.rows; ++i) {
        PyObject *next = PyIter_Next(predicted_iter.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            // Fewer predictions than rows ends the inference early; the labels placed so far are
            // kept.
            break;
        }
        py::object predicted = pyext::steal(next);
        // The column of the row's single largest probability, if any.
        const int64_t column = max_column[static_cast<size_t>(i)];
        // A row whose largest value is tied, such as 0.5 and 0.5, does not tell which column
        // belongs to its prediction and is skipped. The upper bound guards the slots when the
        // array has more columns than there are training labels.
        if (column < 0 || column >= k) continue;

        // The training label the prediction stands for.
        py::object label = predicted;
        // An exact match wins over a case-insensitive one. This matters when the training labels
        // hold both Yes and yes: each prediction then stands for its own spelling, not for the
        // first one that matches in lower case.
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
        // A label already placed is not placed in a second column. With labels a, b and c, a row
        // 0.7, 0.2, 0.1 predicted as b names column 0, and a row 0.1, 0.8, 0.1 predicted as c
        // names column 1. The step below then gives column 2 the remaining label a.
        if (!contains(slots, label)) slots[column] = label;

        Py_ssize_t empty = 0, first_empty = -1;
        for (Py_ssize_t s = 0; s < k; ++s)
            if (!slots[s]) {
                if (first_empty < 0) first_empty = s;
                ++empty;
            }
        // With one gap left the rest follows by elimination, so the scan stops without reading
        // further rows. For two classes this happens after the first usable row.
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
        // The generated id keeps placeholders distinct, so two unknown columns do not end up with
        // the same name in the probability frame.
        if (!s) s = py::str("Missing Label {}").format(G("uuid"_id).attr("uuid4"_id)());
        result.append(s);
    }
    return result;
}

// ------------------------------------------------------------ balancing

// The number of targets equal to `value`: one whole number for a column of
// targets; anything else (a frame of several columns, say) is refused.
Py_ssize_t count_equal(py::handle series, int value) {
    // Comparing gives a Boolean column whose sum is the count: the targets 1, 0, 1 counted for 1
    // give 2. A frame gives one sum per column instead, which has no integer form and leads to the
    // TypeError below.
    py::object total = pyext::richcompare(series, py::int_(value), Py_EQ).attr("sum"_id)();
    PyObject *index = PyNumber_Index(total.ptr());
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        fail(PyExc_TypeError, pyext::format("The targets to balance must be one column of 0 and 1 values; counting "
                                            "the targets equal to {} gave a {} instead of a number.",
                                            value, Py_TYPE(total.ptr())->tp_name));
    }
    // Here a count too large for Py_ssize_t raises OverflowError instead of being clamped, because
    // a clamped count would give wrong repeat numbers.
    Py_ssize_t n = PyNumber_AsSsize_t(pyext::steal(index).ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (n < 0)
        fail(PyExc_ValueError, pyext::format("The targets to balance counted {} targets equal to {}.", n, value));
    return n;
}

py::object balance_data(py::object self, py::object train, py::object train_y) {
    // Both counts are needed first: with one class empty there is nothing to oversample, and the
    // division below would be by zero. The two refusals are DriftException, so callers can tell
    // them from programming errors.
    const Py_ssize_t correct = count_equal(train_y, 1);
    const Py_ssize_t incorrect = count_equal(train_y, 0);
    if (incorrect == 0)
        pyext::raise(DriftException_t, "There are no incorrect predictions from the client model. The client model "
                                       "seems to be over-fitted. Please retry this configuration after re-training "
                                       "client model.");
    if (correct == 0)
        pyext::raise(DriftException_t, "There are no correct predictions from the client model. The client model "
                                       "seems to be under-fitted. Please retry this configuration after re-training "
                                       "client model.");
    // Equal counts take the second choice, with minority 1. The repeat number is then 1 and the
    // remainder 0, so no row is added.
    const int minority = correct > incorrect ? 0 : 1;
    const Py_ssize_t majority_count = correct > incorrect ? correct : incorrect;
    const Py_ssize_t minority_count = correct > incorrect ? incorrect : correct;

    py::object minority_mask = pyext::richcompare(train_y, py::int_(minority), Py_EQ);
    // The index labels of the minority targets are used as row positions in `train`. This holds
    // only while train_y is indexed from 0 in the row order of `train`, which split_rows arranges
    // by resetting the index of its parts.
    py::object positions = pyext::get(item(train_y, minority_mask), "index"_id);
    py::object supplemental_set = item(pyext::get(train, "iloc"_id), positions);
    py::list minority_labels;
    // The copied rows share one target value, so their targets are built directly. Rows and
    // targets may then be sampled independently below without coming out of step.
    for (Py_ssize_t i = 0, n = py::len(supplemental_set); i < n; ++i) minority_labels.append(py::int_(minority));
    py::object supplemental_set_y = pd_attr("Series"_id)(minority_labels);

    // Whole copies first, then a random remainder. With 900 right and 250 wrong targets,
    // repeat_num is 3 and remaining_num is 900 - 750 = 150. The wrong rows become 250 originals,
    // 150 sampled and two further copies of 250, which makes 900.
    const Py_ssize_t repeat_num =
        static_cast<Py_ssize_t>(static_cast<double>(majority_count) / static_cast<double>(minority_count));
    const Py_ssize_t remaining_num = majority_count - minority_count * repeat_num;

    // sample draws without replacement, which works because the remainder is smaller than the
    // minority set. It is given no seed of its own, so the rows chosen depend on how far NumPy's
    // global generator has advanced.
    py::object new_train =
        pd_attr("concat"_id)(py::make_tuple(train, supplemental_set.attr("sample"_id)(remaining_num)),
                              "ignore_index"_a = true, "axis"_a = 0);
    py::object new_train_y =
        pd_attr("concat"_id)(py::make_tuple(train_y, supplemental_set_y.attr("sample"_id)(remaining_num)),
                              "ignore_index"_a = true, "axis"_a = 0);
    // The original rows already count as one copy, so repeat_num - 1 copies are added. They are
    // gathered in lists and joined once, in the same order for rows and targets so that the two
    // stay aligned.
    if (repeat_num > 1) {
        py::list frames, targets;
        frames.append(new_train);
        targets.append(new_train_y);
        for (Py_ssize_t i = 0; i < repeat_num - 1; ++i) {
            frames.append(supplemental_set);
            targets.append(supplemental_set_y);
        }
        new_train = pd_attr("concat"_id)(frames, "ignore_index"_a = true, "axis"_a = 0);
        new_train_y = pd_attr("concat"_id)(targets, "ignore_index"_a = true, "axis"_a = 0);
    }
    return py::make_tuple(new_train, new_train_y);
}

// ------------------------------------------------------------ prediction

// Codes of `values` among the sorted `classes` stored at training; a value
// not seen in training gets the reserved code -1.
py::object encode(py::handle classes, py::handle values) {
    // The position in the sorted classes equals the code LabelEncoder gave at training. With
    // classes A, B and C, the value B becomes 1 and an unseen Z becomes -1, so new categories do
    // not stop scoring.
    return pd_attr("Index"_id)(classes).attr("get_indexer"_id)(values);
}

py::object predict(py::object self, py::object input_df, py::object probability_column_name) {
    py::object feature_columns = pyext::get(self, "feature_columns"_id);
    // Rows missing a feature value are left out of the result, so it can be shorter than the input
    // and its rows are numbered afresh from 0. A caller that needs to match rows must carry an
    // identifier column.
    py::object kept = input_df.attr("dropna"_id)("subset"_a = feature_columns);
    // The probability frame is numbered from 0, and concat with axis 1 aligns by index. Without
    // this reset, dropped rows would shift the pairing and fill in missing values.
    kept.attr("reset_index"_id)("drop"_a = true, "inplace"_a = true);
    // Two frames are kept: `work` gets the category codes that the drift model reads, while `kept`
    // holds the original values that go into the output.
    py::object work = kept.attr("copy"_id)();
    py::object categorical_map = pyext::get(self, "categorical_map"_id);
    for (py::handle column : pyext::get(self, "categorical_columns"_id))
        set_item(work, column, encode(item(categorical_map, column), item(work, column)));

    py::object cells = item(work, probability_column_name);
    const Py_ssize_t rows = py::len(kept);
    py::object dd_model = pyext::get(self, "dd_model"_id);
    py::object probabilities;
    if (rows > 0) {
        // Each cell holds one row's probability vector, so stacking them gives the rows by classes
        // matrix. Vectors of different lengths make stack raise.
        probabilities = np_attr("stack"_id)(cells.attr("tolist"_id)());
    } else {
        // Nothing to score: the output is an empty frame with every column.
        Py_ssize_t classes = py::len(pyext::get(self, "predicted_labels"_id));
        probabilities = np_attr("empty"_id)(py::make_tuple(0, classes));
    }
    py::object probability_frame = self.attr("_get_probability_dataframe"_id)(probabilities);
    py::object ddm_input = pd_attr("concat"_id)(py::make_tuple(work, probability_frame), "axis"_a = 1);
    py::object output = pd_attr("concat"_id)(py::make_tuple(kept.attr("copy"_id)(), probability_frame), "axis"_a = 1);

    py::object prediction, confidence;
    if (rows > 0) {
        // Selecting by ddm_features restores the training columns in their training order and
        // leaves out extra ones, such as the column with the probability vectors.
        py::object features = item(ddm_input, pyext::get(self, "ddm_features"_id));
        // A binary log-loss gradient-boosting model decides by the larger class
        // probability, so one pass over the trees gives both columns.
        int is_gbc = PyObject_IsInstance(dd_model.ptr(), G("GradientBoostingClassifier"_id).ptr());
        if (is_gbc < 0) throw py::error_already_set();
        py::object loss = is_gbc ? pyext::get(dd_model, "loss"_id) : py::none();
        bool one_pass = is_gbc && (pyext::compare(loss, py::str("log_loss"), Py_EQ) ||
                                   pyext::compare(loss, py::str("deviance"), Py_EQ)) &&
                        py::len(pyext::get(dd_model, "classes_"_id)) == 2;
        py::object proba = dd_model.attr("predict_proba"_id)(features);
        if (one_pass)
            prediction = pyext::get(dd_model, "classes_"_id)
                             .attr("take"_id)(np_attr("argmax"_id)(proba, "axis"_a = 1), "axis"_a = 0);
        else
            prediction = dd_model.attr("predict"_id)(features);
        confidence = np_attr("max"_id)(proba, "axis"_a = 1);
    } else {
        // The types are stated so that an empty result has the same kinds of columns as one with
        // rows.
        prediction = np_attr("empty"_id)(0, "dtype"_a = "int64");
        confidence = np_attr("empty"_id)(0, "dtype"_a = "float64");
    }
    set_item(output, "prediction"_id, prediction);
    set_item(output, "prediction_confidence"_id, confidence);
    return output;
}

// ------------------------------------------------------------ training

void report(py::handle callback, const char *member) {
    // A missing callback is allowed. The return value is ignored here, so a callback cannot stop
    // training at a stage report, only between the candidates of the search.
    if (pyext::truth(callback)) callback(stage(member));
}

// Replaces each categorical column of `frame` by the codes of its values among
// the classes stored at training, assigning through .loc[:, column].
void encode_categoricals(py::handle self, py::handle frame) {
    py::object categorical_map = pyext::get(self, "categorical_map"_id);
    py::object loc = pyext::get(frame, "loc"_id);
    for (py::handle column : pyext::get(self, "categorical_columns"_id)) {
        // Fitting on the stored classes reproduces the codes of learn_categories. Unlike encode in
        // predict, transform raises on an unknown value; generate avoids that by learning the
        // classes on all complete rows before the split.
        py::object encoder = G("LabelEncoder"_id)();
        encoder.attr("fit"_id)(item(categorical_map, column));
        // This changes the caller's frame, so whatever needs the original category values, the
        // monitored model's scoring above all, must run before it.
        set_item(loc, py::make_tuple(all_rows(), column), encoder.attr("transform"_id)(item(frame, column)), frame);
    }
}

py::object search_space() {
    // The grid has 3 * 5 * 5 * 5 * 2 * 6 * 7 = 31500 combinations, of which the search tries a
    // sample. As the entries are lists, arrays and a range rather than distributions,
    // ParameterSampler draws without repeating a combination.
    py::dict parameters;
    parameters["learning_rate"] = py::list(py::make_tuple(0.1, 0.15, 0.2));
    // Fractions are read by scikit-learn as shares of the training rows: 0.005 of 10000 rows means
    // a node needs at least 50 rows to be split.
    parameters["min_samples_split"] = np_attr("linspace"_id)(0.005, 0.01, 5);
    parameters["min_samples_leaf"] = np_attr("linspace"_id)(0.0005, 0.001, 5);
    py::list leaf_nodes;
    // Gives 3, 5, 7, 9 and 11.
    for (int v = 3; v < 12; v += 2) leaf_nodes.append(v);
    parameters["max_leaf_nodes"] = leaf_nodes;
    parameters["max_features"] = py::list(py::make_tuple("log2", "sqrt"));
    parameters["subsample"] = np_attr("linspace"_id)(0.3, 0.9, 6);
    // range(100, 401, 50) gives 100 to 400 in steps of 50; the end of 401 is what lets 400 in.
    parameters["n_estimators"] = pyext::steal(
        PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyRange_Type), "iii", 100, 401, 50));
    return parameters;
}

// The rows of the training data with every feature present, as features and
// labels. Sets training_labels; refuses data left without rows or with a
// label that only incomplete rows carry.
std::pair<py::object, py::object> complete_rows(py::handle self, py::handle input_df) {
    py::object label_column = pyext::get(self, "label_column"_id);
    py::object feature_columns = pyext::get(self, "feature_columns"_id);
    // Taken before rows are dropped, so it can be compared with the labels that survive.
    py::object labels = np_attr("unique"_id)(item(input_df, label_column));
    py::object new_input = input_df.attr("dropna"_id)("subset"_a = feature_columns);
    if (py::len(new_input) == 0)
        pyext::raise(DriftException_t,
                     "There are no rows left in the training data after dropping missing values. "
                     " Please fix the missing values in the training data.");
    py::object features = item(new_input, feature_columns);
    py::object label_series = item(new_input, label_column);
    py::object training_labels = np_attr("unique"_id)(label_series);
    // Must be stored before any scoring, because both batch validators and the label inference
    // read it from the instance. It is already set when the check below refuses the data.
    pyext::set(self, "training_labels"_id, training_labels);
    // Comparing lengths is enough, since the surviving labels are a subset of the original ones.
    // If label c occurs only in rows with a missing feature, 3 labels shrink to 2 and training
    // stops.
    if (py::len(training_labels) != py::len(labels))
        fail(DriftException_t, pyext::format("The training labels {} do not match the labels {} after dropping "
                                             "missing values from training data.",
                                             labels, training_labels));
    return {features, label_series};
}

// Stores the classes of every categorical column, learned on all complete
// rows before the split.
void learn_categories(py::handle self, py::handle features) {
    // The map stored on the instance is filled in place, keyed by column. It is needed after
    // training too, since predict takes its codes from it.
    py::object categorical_map = pyext::get(self, "categorical_map"_id);
    for (py::handle column : pyext::get(self, "categorical_columns"_id)) {
        py::object encoder = G("LabelEncoder"_id)();
        encoder.attr("fit"_id)(item(features, column));
        set_item(categorical_map, column, pyext::get(encoder, "classes_"_id));
    }
}

// x_train, x_test, y_train, y_test: a stratified 80/20 split, each indexed
// from 0.
std::vector<py::object> split_rows(py::handle features, py::handle labels, py::handle seed) {
    // Stratifying keeps the share of each label nearly equal in both parts; scikit-learn refuses
    // it when a label has a single row. A frame of 1000 rows gives 800 for training and 200 for
    // testing.
    std::vector<py::object> split = pyext::unpack(G("train_test_split"_id)(features, labels, "test_size"_a = 0.2,
                                                                            "stratify"_a = labels,
                                                                            "random_state"_a = seed),
                                                  4);
    // Later steps join these parts with frames numbered from 0 and use index labels as row
    // positions, so the shuffled index left by the split must go.
    for (py::object &part : split) part.attr("reset_index"_id)("drop"_a = true, "inplace"_a = true);
    return split;
}

// The drift model's targets: 1 where the monitored model's prediction is the
// row's label (text labels compared lower-cased), 0 where it is not.
py::object right_or_wrong(py::handle predictions, py::handle labels, bool text) {
    py::object right;
    if (text) {
        py::object predicted = pyext::get(pd_attr("Series"_id)(predictions), "str"_id).attr("lower"_id)();
        // Comparing two Series requires identical indexes; both sides are numbered from 0 here. A
        // prediction of YES for the label yes gives 1.
        right = pyext::richcompare(predicted, pyext::get(labels, "str"_id).attr("lower"_id)(), Py_EQ);
    } else {
        right = pyext::richcompare(predictions, labels, Py_EQ);
    }
    // Turns True and False into 1 and 0, the values balance_data counts and the classes the drift
    // model learns.
    return pd_attr("Series"_id)(right).attr("astype"_id)("int64");
}

// Scores the training rows, names the probability columns and returns the
// drift model's balanced training rows and targets.
std::pair<py::object, py::object> training_set(py::object self, py::handle score, py::handle x_train,
                                               py::handle y_train, bool text, py::handle batch_size,
                                               py::handle progress_bar, py::handle callback) {
    report(callback, "SCORE_SPLIT_TRN_DATA");
    std::vector<py::object> scored =
        pyext::unpack(self.attr("_split_and_score"_id)(score, x_train, batch_size, progress_bar), 2);
    // Must precede _get_probability_dataframe, which takes its column names from this attribute.
    pyext::set(self, "predicted_labels"_id, self.attr("_get_predicted_labels"_id)(scored[0], scored[1]));
    encode_categoricals(self, x_train);
    py::object ddm_train = pd_attr("concat"_id)(
        py::make_tuple(x_train, self.attr("_get_probability_dataframe"_id)(scored[0])), "axis"_a = 1);
    // Records the features followed by the probability columns and the difference column, in the
    // order used for fitting. predict selects its input by this list.
    pyext::set(self, "ddm_features"_id, pyext::steal(PySequence_List(pyext::get(ddm_train, "columns"_id).ptr())));
    // Uses the raw predictions and the labels, neither of which the encoding above has touched.
    // Balancing comes last, so that the copied rows carry both features and probabilities.
    py::object targets = right_or_wrong(scored[1], y_train, text);
    return pyext::unpack2(self.attr("_balance_data"_id)(ddm_train, targets));
}

// The best model of a 40-candidate randomised search, scored by F1 over
// three stratified folds.
py::object searched_model(py::handle ddm_train, py::handle targets, py::handle callback, py::handle progress_bar,
                          py::handle seed) {
    py::object estimator = G("GradientBoostingClassifier"_id)("random_state"_a = seed, "verbose"_a = 0);
    // The shuffle is seeded, so candidates are compared on the same folds. Three folds and 40
    // candidates mean up to 120 fits, followed by one more on all balanced rows for the winner.
    py::object folds = G("StratifiedKFold"_id)("n_splits"_a = 3, "shuffle"_a = true, "random_state"_a = seed);
    // n_jobs -1 uses the available cores. As run_search hands over one candidate at a time, the
    // parallel work is that candidate's three folds.
    py::object search = py::handle(CustomRandomSearch_t)(
        estimator, search_space(), "n_iter"_a = 40, "scoring"_a = "f1", "n_jobs"_a = -1, "cv"_a = folds,
        "verbose"_a = 0, "random_state"_a = seed, "return_train_score"_a = true, "callback"_a = callback,
        "progress_bar"_a = progress_bar, "model_stage"_a = stage("CREATE_OPTIMIZED_DRIFT_MODEL"));
    search.attr("fit"_id)(ddm_train, targets);
    // Available because refit defaults to true in CustomRandomSearch. If the callback stopped the
    // search early, this is the best of the candidates evaluated so far.
    return pyext::get(search, "best_estimator_"_id);
}

// Fits the drift model with fixed parameters (a slower learning rate below a
// million cells), stored as dd_model before it is fitted.
void fit_fixed_model(py::handle self, py::handle ddm_train, py::handle targets, py::handle callback,
                     py::handle seed) {
    py::tuple shape = pyext::get(ddm_train, "shape"_id);
    // Rows times columns, counted after balancing. 50000 rows with 19 columns are 950000 cells and
    // get the rate 0.05; with 20 columns they reach exactly 1000000, which is no longer below the
    // limit, and get 0.1.
    py::object cells = pyext::mul(shape[0], shape[1]);
    double learning_rate = pyext::compare(cells, py::int_(1000000), Py_LT) ? 0.05 : 0.1;
    report(callback, "CREATE_DRIFT_MODEL");
    // The 1500 trees are an upper limit: n_iter_no_change makes scikit-learn set aside part of the
    // rows and stop once 5 rounds in a row bring no improvement.
    py::object model = G("GradientBoostingClassifier"_id)(
        "random_state"_a = seed, "learning_rate"_a = learning_rate, "n_estimators"_a = 1500, "verbose"_a = 0,
        "n_iter_no_change"_a = 5, "min_samples_split"_a = 0.005, "min_samples_leaf"_a = 0.0005,
        "max_leaf_nodes"_a = 10);
    pyext::set(self, "dd_model"_id, model);
    model.attr("fit"_id)(ddm_train, targets);
}

// Sets the monitored model's accuracy on the test split (text labels compared
// lower-cased) and the share of test rows the drift model finds right.
void measure_on_test(py::object self, py::handle score, py::handle x_test, py::handle y_test, bool text,
                     py::handle batch_size, py::handle progress_bar, py::handle callback) {
    report(callback, "SCORE_SPLIT_TEST_DATA");
    // The test rows go to the monitored model with their original category values, as in training;
    // encoding follows on the joined frame further down.
    std::vector<py::object> tested =
        pyext::unpack(self.attr("_split_and_score"_id)(score, x_test, batch_size, progress_bar), 2);
    // y_test is still numbered from 0, so labels and predictions correspond by position in the
    // accuracy computation.
    py::object test_predictions = tested[1], test_labels = py::reinterpret_borrow<py::object>(y_test);
    if (text) {
        py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));
        test_predictions = pyext::get(pd_attr("Series"_id)(test_predictions).attr("astype"_id)(str_type), "str"_id)
                               .attr("lower"_id)();
        test_labels = pyext::get(test_labels.attr("astype"_id)(str_type), "str"_id).attr("lower"_id)();
    }
    pyext::set(self, "base_client_accuracy"_id, G("accuracy_score"_id)(test_labels, test_predictions));

    py::object ddm_test = pd_attr("concat"_id)(
        py::make_tuple(x_test, self.attr("_get_probability_dataframe"_id)(tested[0])), "axis"_a = 1);
    // Encodes the joined frame, which has the columns the drift model was fitted on, in the same
    // order: features first, then the probability columns.
    encode_categoricals(self, ddm_test);
    py::object predicted = pyext::get(self, "dd_model"_id).attr("predict"_id)(ddm_test);
    // The drift model answers 1 for a prediction it believes right, so the mean is its estimate of
    // the monitored model's accuracy: 150 ones among 200 rows give 0.75. It can be set against
    // base_client_accuracy, which uses the true labels.
    pyext::set(self, "base_predicted_accuracy"_id,
               pyext::truediv(predicted.attr("sum"_id)(), py::int_(py::len(predicted))));
}

py::object generate(py::object self, py::object score, py::object input_df, py::object optimise, py::object callback,
                    py::object progress_bar, py::object batch_size) {
    // Checked before any data is touched, so a missing function leaves the instance unchanged.
    if (!pyext::truth(score))
        pyext::raise(PyExc_Exception, "The score function is invalid. Please send a valid function in input.");
    // The steps below depend on each other through the instance: training_labels first, then
    // categorical_map, predicted_labels and ddm_features, then dd_model, and finally the two
    // accuracies. A failure midway leaves the attributes set so far in place.
    auto [features, labels] = complete_rows(self, input_df);
    learn_categories(self, features);
    py::object seed = random_state();
    std::vector<py::object> split = split_rows(features, labels, seed);
    const py::object &x_train = split[0], &x_test = split[1], &y_train = split[2], &y_test = split[3];
    // Decided once from the training labels and passed on, so that targets and test accuracy
    // compare labels by the same rule.
    const bool text = dtype_is_object(pyext::get(y_train, "dtype"_id));

    auto [ddm_train, targets] = training_set(self, score, x_train, y_train, text, batch_size, progress_bar, callback);
    // Both branches leave the model in dd_model, which the measurement reads. The search stores it
    // once fitted, while the fixed variant stores it before fitting.
    if (pyext::truth(optimise))
        pyext::set(self, "dd_model"_id, searched_model(ddm_train, targets, callback, progress_bar, seed));
    else
        fit_fixed_model(self, ddm_train, targets, callback, seed);
    measure_on_test(self, score, x_test, y_test, text, batch_size, progress_bar, callback);
    return py::none();
}

// ------------------------------------------------------------ drift archive

void add_member(py::handle tar, const char *name, py::handle data) {
    py::object info = G("tarfile"_id).attr("TarInfo"_id)(name);
    // addfile copies as many bytes as the header's size states, and a new TarInfo starts at 0, so
    // without this line the member would be empty. `data` must be bytes, for which the length is
    // the size on disk.
    pyext::set(info, "size"_id, py::int_(py::len(data)));
    tar.attr("addfile"_id)(info, G("io"_id).attr("BytesIO"_id)(data));
}

py::object json_bytes(py::handle document) {
    // Encoded to bytes because add_member takes the length as the member size and wraps the data
    // in BytesIO.
    return G("json"_id).attr("dumps"_id)(document, "indent"_a = 4).attr("encode"_id)("utf8");
}

// Writes the archive to a temporary file beside `file_name` and renames it into
// place once complete, so a failure never leaves a truncated archive nor
// destroys the one already there.
void create_model_tar(py::object calvane, py::object constraints, py::object ddm_properties, py::object path_prefix,
                      py::object file_name) {
    py::object os = G("os"_id);
    py::object path = pyext::get(os, "path"_id);
    // Each of the three is set once its resource exists and cleared once it has been dealt with,
    // so the clean-up below can tell from them what is left to do.
    py::object tmp_path, raw, tar;
    try {
        os.attr("makedirs"_id)(path_prefix, "exist_ok"_a = true);
        // Resolving links first means the final rename replaces the file a link points to and
        // leaves the link itself in place.
        py::object target = path.attr("realpath"_id)(file_name);
        // The temporary file sits in the target's own directory because a rename is atomic only
        // within one file system. For calvane.tar.gz the name is ".calvane.tar.gz.", 32
        // hexadecimal digits and ".tmp", so parallel writers do not collide.
        tmp_path = path.attr("join"_id)(
            path.attr("dirname"_id)(target),
            py::str(".{}.{}.tmp")
                .format(path.attr("basename"_id)(target), pyext::get(G("uuid"_id).attr("uuid4"_id)(), "hex"_id)));
        // O_EXCL makes the call fail if the name already exists, so another file is not
        // overwritten. Mode 0666 is reduced by the process umask, as for an ordinarily created
        // file.
        py::object fd = os.attr("open"_id)(tmp_path, O_WRONLY | O_CREAT | O_EXCL, 0666);
        try {
            raw = os.attr("fdopen"_id)(fd, "wb");
        } catch (py::error_already_set &) {
            // Until fdopen succeeds nothing owns the descriptor, so it has to be closed by hand
            // here; afterwards closing `raw` does it.
            os.attr("close"_id)(fd);
            throw;
        }
        // Data goes to the temporary file through fileobj, while `name` makes the gzip header
        // carry the final file name instead of the temporary one.
        tar = G("tarfile"_id).attr("open"_id)("name"_a = target, "mode"_a = "w:gz", "fileobj"_a = raw);

        if (pyext::truth(calvane)) add_member(tar, "calvane.pkl", G("pickle"_id).attr("dumps"_id)(calvane));
        if (ddm_properties.is_none()) ddm_properties = py::dict();
        // Written into the dictionary itself, so one passed in by the caller gains this key too,
        // and an earlier value under it is replaced.
        set_item(ddm_properties, py::str("drift_model_version"), py::str("scikit-learn-{}").format(sklearn_version()));
        add_member(tar, "ddm_properties.json", json_bytes(ddm_properties));
        if (pyext::truth(constraints)) add_member(tar, "data_drift_constraints.json", json_bytes(constraints));

        // The order counts: closing the archive writes its end blocks and the gzip trailer, flush
        // and fsync bring them to disk, and only then does the rename make the file visible.
        // tarfile leaves a file object it was given open, so `raw` is closed separately.
        tar.attr("close"_id)();
        tar = py::object();
        raw.attr("flush"_id)();
        os.attr("fsync"_id)(raw.attr("fileno"_id)());
        raw.attr("close"_id)();
        raw = py::object();
        os.attr("replace"_id)(tmp_path, target);
        // After the rename the temporary name no longer exists; clearing it keeps the clean-up
        // from trying to remove it.
        tmp_path = py::object();
    } catch (py::error_already_set &e) {
        // Best-effort clean-up; the original error is the one reported.
        auto quietly = [](auto &&step) {
            try {
                step();
            } catch (py::error_already_set &) {
            }
        };
        // Closed from the outside in: the gzip layer may still write to `raw`, so it goes first,
        // and the file is removed once its handles are closed. A failing step does not keep the
        // following ones from running.
        if (tar) quietly([&] { pyext::get(tar, "fileobj"_id).attr("close"_id)(); });
        if (raw) quietly([&] { raw.attr("close"_id)(); });
        if (tmp_path) quietly([&] { os.attr("unlink"_id)(tmp_path); });
        // Pickling, archive and file system errors are reported as one general exception with the
        // original attached. Others, such as a TypeError from json for an unsupported value, are
        // passed on as they are.
        if (e.matches(G("pickle"_id).attr("PickleError"_id)) || e.matches(G("tarfile"_id).attr("TarError"_id)) ||
            e.matches(PyExc_OSError))
            pyext::raise_in_handler(PyExc_Exception, "There was a problem creating tar file for drift detection model.",
                                    e);
        throw;
    }
}

// DriftDetectionModel.__init__: refuses an unsupported scikit-learn, then sets
// every attribute the model carries.
void model_init(py::object self, py::object label_column, py::object feature_columns,
                py::object categorical_columns) {
    py::object version = sklearn_version();
    // Checked before any attribute is set, so a refused version leaves a bare instance behind.
    bool supported = false;
    for (const char *prefix : VALID_VERSION_PREFIXES)
        supported = supported || pyext::truth(version.attr("startswith"_id)(prefix));
    if (!supported)
        fail(DriftException_t, pyext::format("Unsupported version {} of scikit-learn. Use 1.1.3.", version));
    pyext::set(self, "label_column"_id, label_column);
    pyext::set(self, "feature_columns"_id, feature_columns);
    pyext::set(self, "categorical_columns"_id, categorical_columns);
    // None is accepted as "no categorical columns" and replaced by a list, since later code
    // iterates over the attribute without testing it.
    if (categorical_columns.is_none()) pyext::set(self, "categorical_columns"_id, py::list());
    // The containers are created per instance. learn_categories fills this dictionary in place, so
    // a shared one would mix the categories of different models.
    pyext::set(self, "categorical_map"_id, py::dict());
    pyext::set(self, "training_labels"_id, py::list());
    pyext::set(self, "predicted_labels"_id, py::list());
    pyext::set(self, "ddm_features"_id, py::list());
    pyext::set(self, "dd_model"_id, py::none());
    pyext::set(self, "base_client_accuracy"_id, py::int_(0));
    pyext::set(self, "base_predicted_accuracy"_id, py::int_(0));
}

// CustomRandomSearch.__init__: keeps its own settings, then the search's.
void search_init(py::object self, py::object estimator, py::object param_distributions, py::object progress_bar,
                 py::object callback, py::object n_iter, py::object scoring, py::object n_jobs, py::object refit,
                 py::object cv, py::object verbose, py::object pre_dispatch, py::object random_state,
                 py::object error_score, py::object return_train_score, py::object model_stage) {
    // scikit-learn reads constructor parameters back from attributes of the same name when it
    // copies or prints an estimator, so these names must match the parameters of __init__.
    pyext::set(self, "param_distributions"_id, param_distributions);
    pyext::set(self, "n_iter"_id, n_iter);
    pyext::set(self, "random_state"_id, random_state);
    pyext::set(self, "progress_bar"_id, progress_bar);
    pyext::set(self, "callback"_id, callback);
    pyext::set(self, "model_stage"_id, model_stage);
    pyext::super(CustomRandomSearch_t, self)
        .attr("__init__")("estimator"_a = estimator,
                          "param_distributions"_a = pyext::get(self, "param_distributions"_id),
                          "n_iter"_a = pyext::get(self, "n_iter"_id),
                          "random_state"_a = pyext::get(self, "random_state"_id), "scoring"_a = scoring,
                          "n_jobs"_a = n_jobs, "refit"_a = refit, "cv"_a = cv, "verbose"_a = verbose,
                          "pre_dispatch"_a = pre_dispatch, "error_score"_a = error_score,
                          "return_train_score"_a = return_train_score);
}

// CustomRandomSearch._run_search: one candidate at a time, with a progress bar
// and a callback that can stop the search.
void run_search(py::object self, py::object evaluate_candidates) {
    py::object sampler =
        G("ParameterSampler"_id)(pyext::get(self, "param_distributions"_id),
                                  pyext::get(self, "n_iter"_id),
                                  "random_state"_a = pyext::get(self, "random_state"_id));
    // Drawing the candidates up front gives the total that the bar and the callback report. It can
    // be lower than n_iter when the search space has fewer combinations.
    py::list candidates = pyext::steal(PySequence_List(sampler.ptr()));
    const Py_ssize_t total = PyList_GET_SIZE(candidates.ptr());
    BarCloser closer{G("tqdm"_id)(candidates, "desc"_a = "Optimising Drift Detection Model...",
                                   "file"_a = pyext::get(G("sys"_id), "stdout"_id), "unit"_a = "models",
                                   "dynamic_ncols"_a = true,
                                   "disable"_a = !pyext::truth(pyext::get(self, "progress_bar"_id)))};
    Py_ssize_t step = 0;
    for (py::handle candidate : closer.bar) {
        // Milliseconds since the epoch, taken anew for each candidate, so the callback gets the
        // start of that candidate and not of the whole search.
        py::object start_time = pyext::mul(G("time"_id).attr("time"_id)(), py::int_(1000));
        py::list one;
        one.append(candidate);
        // The function comes from scikit-learn, which gathers the results over repeated calls.
        // Passing a list of one is what allows a progress report and a possible stop after each
        // candidate.
        evaluate_candidates(one);
        ++step;
        py::object callback = pyext::get(self, "callback"_id);
        // Called after the evaluation, so at least one candidate has been scored when the search
        // stops and a best one can be chosen. A true return value stops it; a callback that
        // returns None lets it run on.
        if (pyext::truth(callback) &&
            pyext::truth(callback(pyext::get(self, "model_stage"_id), "progress_step"_a = step,
                                  "progress_total_count"_a = total, "start_time"_a = start_time)))
            break;
    }
}

}  // namespace

PYBIND11_MODULE(calvane, m) {
    G.init(m);
    for (const char *name : {"io", "json", "os", "pickle", "sys", "tarfile", "time", "uuid"}) pyext::import_as(m, name);
    py::object warnings = pyext::import_as(m, "warnings");
    pyext::from_import(m, "enum", "Enum");
    // Kept in a variable because the generator is seeded further down.
    py::object np = pyext::import_as(m, "numpy", "np");
    pyext::import_as(m, "pandas", "pd");
    pyext::import_as(m, "sklearn");
    pyext::from_import(m, "sklearn.ensemble", "GradientBoostingClassifier");
    pyext::from_import(m, "sklearn.metrics", "accuracy_score");
    pyext::from_import(m, "sklearn.model_selection",
                       {"ParameterSampler", "RandomizedSearchCV", "StratifiedKFold", "train_test_split"});
    pyext::from_import(m, "sklearn.preprocessing", "LabelEncoder");
    pyext::from_import(m, "tqdm", "tqdm");

    // Deprecation warnings are silenced for the whole process.
    warnings.attr("simplefilter")("ignore", "category"_a = py::handle(PyExc_DeprecationWarning));

    // ---- DriftDetectionModel
    py::int_ seed(111);
    pyext::ClassDef model(m, "DriftDetectionModel");
    model.attr("RANDOM_STATE", seed);
    // Uses the same number as RANDOM_STATE but is a separate, one-time step: it fixes where the
    // unseeded sampling in balance_data starts, and other code that draws from the global
    // generator shifts it.
    np.attr("random").attr("seed")(seed);
    // The default categorical list: one empty list shared by every construction.
    py::list no_categorical_columns;
    model
        .def("__init__",
             {P("label_column"), P("feature_columns"), with_default("categorical_columns", no_categorical_columns)},
             model_init)
        .def("_validate_score_probabilities", {P("probabilities"), P("expected_rows")}, validate_score_probabilities,
             "Check one batch's class probabilities and return them as floats.")
        .def("_validate_score_predictions", {P("predictions"), P("expected_rows")}, validate_score_predictions,
             "Check one batch's predicted labels and return them cast to the training labels' type.")
        .def("_get_probability_dataframe", {P("probabilities")}, get_probability_dataframe,
             "The probability feature columns of a probability array, indexed from 0.")
        .def("_get_predicted_labels", {P("probabilities"), P("predictions")}, get_predicted_labels,
             "Infer the label of each probability column from scored rows.")
        .def("_balance_data", {P("train"), P("train_y")}, balance_data,
             "Oversample the minority of right (1) or wrong (0) predictions to equal counts.")
        .def("_predict", {P("input_df"), P("probability_column_name")}, predict,
             "Score rows carrying the monitored model's probability vectors; adds 'prediction' and\n"
             "'prediction_confidence'.")
        .def("_split_and_score", {P("score"), P("input_df"), P("batch_size"), P("progress_bar")}, split_and_score,
             "Score a frame in batches through `score`; returns (probabilities, predictions).")
        .def("generate",
             {P("score"), P("input_df"), P("optimise", true), P("callback", nullptr), P("progress_bar", true),
              P("batch_size", 5000)},
             generate, "Train the drift detection model from training data and the monitored model's `score`.")
        .def_static("create_model_tar",
                    {P("calvane"), P("constraints", nullptr), P("ddm_properties", nullptr),
                     P("path_prefix", "."), P("file_name", "calvane.tar.gz")},
                    create_model_tar,
                    "Write the drift archive (model, properties and constraints) to `file_name`.")
        .finish(&DriftDetectionModel_t);

    // ---- CustomRandomSearch
    pyext::ClassDef(m, "CustomRandomSearch", py::make_tuple(G("RandomizedSearchCV"_id)))
        .attr("_required_parameters", py::list(py::make_tuple("estimator", "param_distributions")))
        .def("__init__",
             {P("estimator"), P("param_distributions"), P("progress_bar", true), P("callback", nullptr),
              P("n_iter", 10), P("scoring", nullptr), P("n_jobs", nullptr), P("refit", true), P("cv", "warn"),
              P("verbose", 0), P("pre_dispatch", "2*n_jobs"), P("random_state", nullptr),
              P("error_score", "raise"), P("return_train_score", false), P("model_stage", nullptr)},
             search_init)
        .def("_run_search", {P("evaluate_candidates")},
             run_search,
             "Search n_iter candidates from param_distributions")
        .finish(&CustomRandomSearch_t);

    // ---- DriftModelStage
    pyext::ClassDef stages(m, "DriftModelStage", py::make_tuple(G("Enum"_id)),
                           "Enumerated type for different stages involved in drift model creation.");
    // Each member's value is its own name, so stage("CREATE_DRIFT_MODEL") yields the text
    // "CREATE_DRIFT_MODEL". A name passed to stage or report must appear in this list.
    for (const char *member : {"READ_TRN_DATA", "SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TEST_DATA", "CREATE_DRIFT_MODEL",
                               "CREATE_OPTIMIZED_DRIFT_MODEL", "STORE_DRIFT_MODEL", "DRIFT_MODEL_COMPLETE",
                               "DRIFT_MODEL_TRAINING_FAILED", "POORLY_TRAINED_DRIFT_MODEL"})
        stages.attr(member, py::str(member));
    // Sets the class pointer that stage reads, so it has to run before training can report
    // progress.
    stages.finish(&DriftModelStage_t);

    // ---- DriftException
    pyext::ClassDef(m, "DriftException", py::make_tuple(py::handle(PyExc_Exception))).finish(&DriftException_t);
}
