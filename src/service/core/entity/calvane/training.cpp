// Training the drift model: the training data scored in batches through the
// caller's score function, right and wrong predictions balanced, the drift
// model fitted (fixed parameters or a randomised search) and measured on a
// held-out split; and the trained model's prediction for new rows.
#include "calvane.hpp"

#include <pyext/unpack.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace calvane {
namespace {

// ------------------------------------------------------------ balancing

// The number of targets equal to `value`: one whole number for a column of
// targets; anything else (a frame of several columns, say) is refused.
Py_ssize_t count_equal(py::handle series, int value) {
    // The comparison gives one boolean per row and the sum counts the true ones. On a frame the
    // sum is a series with one count per column, which the integer conversion below refuses.
    py::object total = pyext::richcompare(series, py::int_(value), Py_EQ).attr("sum"_id)();
    PyObject *index = PyNumber_Index(total.ptr());
    if (!index) {
        // Only a TypeError is reworded, since it means that the sum is no whole number; other
        // errors reach the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        fail(PyExc_TypeError, pyext::format("The targets to balance must be one column of 0 and 1 values; counting "
                                            "the targets equal to {} gave a {} instead of a number.",
                                            value, Py_TYPE(total.ptr())->tp_name));
    }
    Py_ssize_t n = PyNumber_AsSsize_t(pyext::steal(index).ptr(), PyExc_OverflowError);
    // -1 is both a possible value and the error mark, so the pending error decides which it is.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (n < 0)
        fail(PyExc_ValueError, pyext::format("The targets to balance counted {} targets equal to {}.", n, value));
    return n;
}

// Keeps every given row and adds copies of the smaller class until both counts match. With 700
// right and 200 wrong rows, repeat_num is 3 and remaining_num 100: the 200 wrong rows gain 100
// sampled ones and two full copies, 200 + 100 + 400 = 700. A class without rows is refused first,
// which also keeps the division below from dividing by zero.
py::object balance_data(py::object self, py::object train, py::object train_y) {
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
    // On a tie the minority is 1, repeat_num is 1 and remaining_num 0, so no row is added and the
    // frames are merely renumbered.
    const int minority = correct > incorrect ? 0 : 1;
    const Py_ssize_t majority_count = correct > incorrect ? correct : incorrect;
    const Py_ssize_t minority_count = correct > incorrect ? incorrect : correct;

    py::object minority_mask = pyext::richcompare(train_y, py::int_(minority), Py_EQ);
    // These are index labels of train_y but are used as row positions in train, so train_y must be
    // indexed from 0 in the same row order as train. The index reset in split_rows provides for
    // that.
    py::object positions = pyext::get(item(train_y, minority_mask), "index"_id);
    py::object supplemental_set = item(pyext::get(train, "iloc"_id), positions);
    py::list minority_labels;
    for (Py_ssize_t i = 0, n = py::len(supplemental_set); i < n; ++i) minority_labels.append(py::int_(minority));
    py::object supplemental_set_y = pd_attr("Series"_id)(minority_labels);

    const Py_ssize_t repeat_num =
        static_cast<Py_ssize_t>(static_cast<double>(majority_count) / static_cast<double>(minority_count));
    // The cast above drops the fraction, so this remainder is smaller than minority_count and
    // sample can draw it without taking a row twice.
    const Py_ssize_t remaining_num = majority_count - minority_count * repeat_num;

    py::object new_train =
        pd_attr("concat"_id)(py::make_tuple(train, supplemental_set.attr("sample"_id)(remaining_num)),
                              "ignore_index"_a = true, "axis"_a = 0);
    // Rows and targets are sampled independently, so the draws need not pair up. That does no harm
    // because every supplemental target holds the same value.
    py::object new_train_y =
        pd_attr("concat"_id)(py::make_tuple(train_y, supplemental_set_y.attr("sample"_id)(remaining_num)),
                              "ignore_index"_a = true, "axis"_a = 0);
    if (repeat_num > 1) {
        py::list frames, targets;
        frames.append(new_train);
        targets.append(new_train_y);
        // The original rows already hold the minority once, hence one copy fewer than repeat_num.
        // The copies are gathered in lists and joined once, so the growing frame is not copied
        // again for each repeat.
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

// `array` as float32 when it is float16, of which pandas makes no index;
// float32 holds each float16 value exactly.
py::object without_float16(py::handle array) {
    // The check for a dtype lets plain sequences without one pass through unchanged.
    if (pyext::has(array, "dtype"_id) && pyext::compare(pyext::get(array, "dtype"_id), py::str("float16"), Py_EQ))
        return array.attr("astype"_id)("float32");
    return py::reinterpret_borrow<py::object>(array);
}

// Codes of `values` among the sorted `classes` stored at training; a value
// not seen in training gets the reserved code -1.
py::object encode(py::handle classes, py::handle values) {
    // The position in the sorted, distinct classes is the same code that LabelEncoder gave in
    // training. With classes a and c, the values c and b become 1 and -1. Unlike
    // encode_categoricals, this does not fail on an unseen value.
    return pd_attr("Index"_id)(without_float16(classes)).attr("get_indexer"_id)(without_float16(values));
}

// Works on two frames: `work` gets the encoded categories for the drift model, while `kept`
// retains the caller's values for the output. Rows that lack a feature are dropped, so the output
// can be shorter than the input and its index starts again at 0.
py::object predict(py::object self, py::object input_df, py::object probability_column_name) {
    py::object feature_columns = pyext::get(self, "feature_columns"_id);
    // Joining frames side by side matches rows by index label, so the gaps left by dropna must be
    // closed before the probability columns are attached.
    py::object kept = input_df.attr("dropna"_id)("subset"_a = feature_columns).attr("reset_index"_id)("drop"_a = true);
    py::object work = kept.attr("copy"_id)();
    py::object categorical_map = pyext::get(self, "categorical_map"_id);
    for (py::handle column : pyext::get(self, "categorical_columns"_id))
        set_item(work, column, encode(item(categorical_map, column), item(work, column)));

    py::object cells = item(work, probability_column_name);
    const Py_ssize_t rows = py::len(kept);
    py::object dd_model = pyext::get(self, "dd_model"_id);
    py::object probabilities;
    if (rows > 0) {
        // Each cell holds one row's probability vector; stacking them gives a matrix of rows by
        // classes. np.stack raises on an empty list, which is why zero rows take the other branch.
        probabilities = np_attr("stack"_id)(cells.attr("tolist"_id)());
    } else {
        // Nothing to score: the output is an empty frame with every column.
        Py_ssize_t classes = py::len(pyext::get(self, "predicted_labels"_id));
        // The width comes from the labels recorded in training, so the empty frame gets the same
        // probability columns as a filled one.
        probabilities = np_attr("empty"_id)(py::make_tuple(0, classes));
    }
    py::object probability_frame = self.attr("_get_probability_dataframe"_id)(probabilities);
    py::object ddm_input = pd_attr("concat"_id)(py::make_tuple(work, probability_frame), "axis"_a = 1);
    py::object output = pd_attr("concat"_id)(py::make_tuple(kept.attr("copy"_id)(), probability_frame), "axis"_a = 1);

    py::object prediction, confidence;
    if (rows > 0) {
        // Picks the columns in the order recorded by training_set, which the fitted model expects,
        // and leaves out any extra columns the caller sent.
        py::object features = item(ddm_input, pyext::get(self, "ddm_features"_id));
        // A binary log-loss gradient-boosting model decides by the larger class
        // probability, so one pass over the trees gives both columns.
        int is_gbc = PyObject_IsInstance(dd_model.ptr(), G("GradientBoostingClassifier"_id).ptr());
        if (is_gbc < 0) throw py::error_already_set();
        // "deviance" is scikit-learn's older name for the log loss, so models from before the
        // renaming also take the short path. Any other loss, class count or estimator goes through
        // the model's own predict.
        py::object loss = is_gbc ? pyext::get(dd_model, "loss"_id) : py::none();
        bool one_pass = is_gbc && (pyext::compare(loss, py::str("log_loss"), Py_EQ) ||
                                   pyext::compare(loss, py::str("deviance"), Py_EQ)) &&
                        py::len(pyext::get(dd_model, "classes_"_id)) == 2;
        py::object proba = dd_model.attr("predict_proba"_id)(features);
        // For classes 0 and 1 and a row of probabilities 0.3 and 0.7, argmax gives position 1, so
        // the prediction is 1 and the confidence 0.7.
        if (one_pass)
            prediction = pyext::get(dd_model, "classes_"_id)
                             .attr("take"_id)(np_attr("argmax"_id)(proba, "axis"_a = 1), "axis"_a = 0);
        else
            prediction = dd_model.attr("predict"_id)(features);
        confidence = np_attr("max"_id)(proba, "axis"_a = 1);
    } else {
        // The types are given explicitly because np.empty would otherwise make the prediction
        // column float64.
        prediction = np_attr("empty"_id)(0, "dtype"_a = "int64");
        confidence = np_attr("empty"_id)(0, "dtype"_a = "float64");
    }
    set_item(output, "prediction"_id, prediction);
    set_item(output, "prediction_confidence"_id, confidence);
    return output;
}

// ------------------------------------------------------------ batch scoring

py::object split_and_score(py::object self, py::object score, py::object input_df, py::object batch_size,
                           py::object progress_bar) {
    // A batch size below 1 would never make progress: refuse it up front.
    py::object index = pyext::steal(PyNumber_Index(batch_size.ptr()));
    // PyNumber_Index has already refused fractional types, so even 5000.0 is an error rather than
    // being rounded.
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
    // With 12000 rows and a batch of 5000 the slices are 0 to 5000, 5000 to 10000 and 10000 to
    // 12000. With no rows the loop is skipped and the score function is not called.
    Py_ssize_t start = 0, end = std::min(batch, n);
    while (start < n) {
        py::object rows = item(iloc, pyext::steal(PySlice_New(py::int_(start).ptr(), py::int_(end).ptr(), nullptr)));
        std::vector<py::object> out = pyext::unpack(score(rows), 2);
        // The row count of this slice, smaller for a short last batch, goes to both validators
        // along with what the score function returned.
        py::int_ expected(end - start);
        probabilities.append(validate_probabilities(out[0], expected));
        predictions.append(validate_predictions(out[1], expected));
        update("n"_a = expected);
        start = end;
        // Comparing with the rows left, instead of testing end + batch against n, avoids an
        // integer overflow when batch was clamped to the largest value.
        end = batch > n - end ? n : end + batch;
    }
    closer.bar.attr("close"_id)();
    closer.bar = py::object();

    // Without rows there is nothing to stack, so both results are None. A single batch is handed
    // back as validated, which saves a copy. Otherwise probabilities are stacked as rows of a
    // matrix and predictions joined end to end.
    if (PyList_GET_SIZE(probabilities.ptr()) == 0) return py::make_tuple(py::none(), py::none());
    if (PyList_GET_SIZE(probabilities.ptr()) == 1) return py::make_tuple(probabilities[0], predictions[0]);
    return py::make_tuple(np_attr("vstack"_id)(probabilities), np_attr("hstack"_id)(predictions));
}

// ------------------------------------------------------------ training

void report(py::handle callback, const char *member) {
    // The callback's result is ignored here, so it cannot stop the training at these points; only
    // the calls from run_search honour it. One callback must accept both the single-argument call
    // and the one with progress keywords.
    if (pyext::truth(callback)) callback(stage(member));
}

// Replaces each categorical column of `frame` by the codes of its values among
// the classes stored at training. The column itself is replaced: assigning
// through .loc[:, column] writes into the column's own dtype, which turns the
// codes of an Arrow timestamp column back into timestamps.
void encode_categoricals(py::handle self, py::handle frame) {
    // Fitting on classes that are already sorted and distinct gives them back unchanged, so the
    // codes match the stored map. transform raises on an unseen value, but learn_categories saw
    // the rows of both splits. The frame is changed in place, so callers must be done with the raw
    // values.
    py::object categorical_map = pyext::get(self, "categorical_map"_id);
    for (py::handle column : pyext::get(self, "categorical_columns"_id)) {
        py::object encoder = G("LabelEncoder"_id)();
        encoder.attr("fit"_id)(item(categorical_map, column));
        set_item(frame, column, encoder.attr("transform"_id)(item(frame, column)));
    }
}

// Every entry is a finite set of values, so scikit-learn draws combinations without repeats. There
// are 3 * 5 * 5 * 5 * 2 * 6 * 7 = 31500 of them, far more than the 40 that searched_model asks
// for.
py::object search_space() {
    py::dict parameters;
    parameters["learning_rate"] = py::list(py::make_tuple(0.1, 0.15, 0.2));
    parameters["min_samples_split"] = np_attr("linspace"_id)(0.005, 0.01, 5);
    parameters["min_samples_leaf"] = np_attr("linspace"_id)(0.0005, 0.001, 5);
    py::list leaf_nodes;
    for (int v = 3; v < 12; v += 2) leaf_nodes.append(v);
    parameters["max_leaf_nodes"] = leaf_nodes;
    parameters["max_features"] = py::list(py::make_tuple("log2", "sqrt"));
    parameters["subsample"] = np_attr("linspace"_id)(0.3, 0.9, 6);
    // The end of a range is excluded, so 401 is what brings in 400: the values run from 100 to 400
    // in steps of 50.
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
    // Collected before any row is dropped, to be compared with the labels that survive.
    py::object labels = np_attr("unique"_id)(item(input_df, label_column));
    // Only the feature columns are tested; a missing value elsewhere does not remove the row.
    py::object new_input = input_df.attr("dropna"_id)("subset"_a = feature_columns);
    if (py::len(new_input) == 0)
        pyext::raise(DriftException_t,
                     "There are no rows left in the training data after dropping missing values. "
                     " Please fix the missing values in the training data.");
    py::object features = item(new_input, feature_columns);
    py::object label_series = item(new_input, label_column);
    py::object training_labels = np_attr("unique"_id)(label_series);
    pyext::set(self, "training_labels"_id, training_labels);
    // The kept rows are a subset of the input, so comparing counts is enough. If label 2 of 0, 1
    // and 2 occurs only in incomplete rows, 2 differs from 3 and training is refused.
    // training_labels is already set on the object by then.
    if (py::len(training_labels) != py::len(labels))
        fail(DriftException_t, pyext::format("The training labels {} do not match the labels {} after dropping "
                                             "missing values from training data.",
                                             labels, training_labels));
    return {features, label_series};
}

// Stores the classes of every categorical column, learned on all complete
// rows before the split.
void learn_categories(py::handle self, py::handle features) {
    // Learning before the split means that a category found only in the test rows still has a
    // code. The map is filled in place and is what encode_categoricals and predict read later.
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
    // Stratifying keeps the label proportions in both parts, and scikit-learn raises when a label
    // has only one row.
    std::vector<py::object> split = pyext::unpack(G("train_test_split"_id)(features, labels, "test_size"_a = 0.2,
                                                                            "stratify"_a = labels,
                                                                            "random_state"_a = seed),
                                                  4);
    // The split keeps the shuffled original index. Renumbering lets rows line up with the newly
    // built probability and target frames, which are joined by index.
    for (py::object &part : split) part = part.attr("reset_index"_id)("drop"_a = true);
    return split;
}

// The drift model's targets: 1 where the monitored model's prediction is the
// row's label (text labels compared lower-cased), 0 where it is not.
py::object right_or_wrong(py::handle predictions, py::handle labels, bool text) {
    py::object right;
    if (text) {
        // The new series is indexed from 0, and pandas compares two series only when their indexes
        // are the same, so labels must be indexed from 0 too.
        py::object predicted = pyext::get(pd_attr("Series"_id)(predictions), "str"_id).attr("lower"_id)();
        right = pyext::richcompare(predicted, pyext::get(labels, "str"_id).attr("lower"_id)(), Py_EQ);
    } else {
        right = pyext::richcompare(predictions, labels, Py_EQ);
    }
    return pd_attr("Series"_id)(right).attr("astype"_id)("int64");
}

// Scores the training rows, names the probability columns and returns the
// drift model's balanced training rows and targets.
std::pair<py::object, py::object> training_set(py::object self, py::handle score, py::handle x_train,
                                               py::handle y_train, bool text, py::handle batch_size,
                                               py::handle progress_bar, py::handle callback) {
    report(callback, "SCORE_SPLIT_TRN_DATA");
    // The monitored model must see the raw categories, so scoring comes before encode_categoricals
    // overwrites those columns of x_train.
    std::vector<py::object> scored =
        pyext::unpack(self.attr("_split_and_score"_id)(score, x_train, batch_size, progress_bar), 2);
    pyext::set(self, "predicted_labels"_id, self.attr("_get_predicted_labels"_id)(scored[0], scored[1]));
    encode_categoricals(self, x_train);
    py::object ddm_train = pd_attr("concat"_id)(
        py::make_tuple(x_train, self.attr("_get_probability_dataframe"_id)(scored[0])), "axis"_a = 1);
    // Records the names and order of the columns the drift model is trained on; predict selects
    // its input by this list.
    pyext::set(self, "ddm_features"_id, pyext::steal(PySequence_List(pyext::get(ddm_train, "columns"_id).ptr())));
    py::object targets = right_or_wrong(scored[1], y_train, text);
    return pyext::unpack2(self.attr("_balance_data"_id)(ddm_train, targets));
}

// The best model of a 40-candidate randomised search, scored by F1 over
// three stratified folds.
py::object searched_model(py::handle ddm_train, py::handle targets, py::handle callback, py::handle progress_bar,
                          py::handle seed) {
    py::object estimator = G("GradientBoostingClassifier"_id)("random_state"_a = seed, "verbose"_a = 0);
    py::object folds = G("StratifiedKFold"_id)("n_splits"_a = 3, "shuffle"_a = true, "random_state"_a = seed);
    // 40 candidates on three folds make up to 120 fits, plus one refit of the best on all rows.
    // That refit, on by default, is what provides best_estimator_. F1 is measured on target 1, the
    // rows the monitored model got right.
    py::object search = py::handle(CustomRandomSearch_t)(
        estimator, search_space(), "n_iter"_a = 40, "scoring"_a = "f1", "n_jobs"_a = -1, "cv"_a = folds,
        "verbose"_a = 0, "random_state"_a = seed, "return_train_score"_a = true, "callback"_a = callback,
        "progress_bar"_a = progress_bar, "model_stage"_a = stage("CREATE_OPTIMIZED_DRIFT_MODEL"));
    // fit calls back into run_search, where the user's callback can end the search early; the best
    // is then taken from the candidates evaluated so far.
    search.attr("fit"_id)(ddm_train, targets);
    return pyext::get(search, "best_estimator_"_id);
}

// Fits the drift model with fixed parameters (a slower learning rate below a
// million cells), stored as dd_model before it is fitted.
void fit_fixed_model(py::handle self, py::handle ddm_train, py::handle targets, py::handle callback,
                     py::handle seed) {
    py::tuple shape = pyext::get(ddm_train, "shape"_id);
    py::object cells = pyext::mul(shape[0], shape[1]);
    // Cells are counted on the balanced frame. 40000 rows by 20 columns are 800000 cells and get
    // 0.05; 50000 by 20 are exactly a million, which is not below the limit, and get 0.1.
    double learning_rate = pyext::compare(cells, py::int_(1000000), Py_LT) ? 0.05 : 0.1;
    report(callback, "CREATE_DRIFT_MODEL");
    // 1500 trees is a ceiling: n_iter_no_change sets part of the rows aside and stops once five
    // rounds bring no real gain on them. The fractional minimums are shares of the rows, so 0.005
    // of 10000 means 50 rows to split a node.
    py::object model = G("GradientBoostingClassifier"_id)(
        "random_state"_a = seed, "learning_rate"_a = learning_rate, "n_estimators"_a = 1500, "verbose"_a = 0,
        "n_iter_no_change"_a = 5, "min_samples_split"_a = 0.005, "min_samples_leaf"_a = 0.0005,
        "max_leaf_nodes"_a = 10);
    // If the fit below raises, the unfitted model stays in dd_model.
    pyext::set(self, "dd_model"_id, model);
    model.attr("fit"_id)(ddm_train, targets);
}

// Sets the monitored model's accuracy on the test split (text labels compared
// lower-cased) and the share of test rows the drift model finds right.
void measure_on_test(py::object self, py::handle score, py::handle x_test, py::handle y_test, bool text,
                     py::handle batch_size, py::handle progress_bar, py::handle callback) {
    report(callback, "SCORE_SPLIT_TEST_DATA");
    std::vector<py::object> tested =
        pyext::unpack(self.attr("_split_and_score"_id)(score, x_test, batch_size, progress_bar), 2);
    py::object test_predictions = tested[1], test_labels = py::reinterpret_borrow<py::object>(y_test);
    if (text) {
        py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));
        // Converting to text first makes the .str methods available even when the score function
        // returns predictions of another type.
        test_predictions = pyext::get(pd_attr("Series"_id)(test_predictions).attr("astype"_id)(str_type), "str"_id)
                               .attr("lower"_id)();
        test_labels = pyext::get(test_labels.attr("astype"_id)(str_type), "str"_id).attr("lower"_id)();
    }
    pyext::set(self, "base_client_accuracy"_id, G("accuracy_score"_id)(test_labels, test_predictions));

    // Joined in the same order as the training frame, so the columns match those the model was
    // fitted on. Encoding then touches this joined frame, after the raw x_test has been scored.
    py::object ddm_test = pd_attr("concat"_id)(
        py::make_tuple(x_test, self.attr("_get_probability_dataframe"_id)(tested[0])), "axis"_a = 1);
    encode_categoricals(self, ddm_test);
    py::object predicted = pyext::get(self, "dd_model"_id).attr("predict"_id)(ddm_test);
    // The drift model predicts 1 for a row it expects the monitored model to get right, so the sum
    // counts those rows: 150 of 200 gives 0.75. This is an estimate made without the labels, to
    // set beside base_client_accuracy.
    pyext::set(self, "base_predicted_accuracy"_id,
               pyext::truediv(predicted.attr("sum"_id)(), py::int_(py::len(predicted))));
}

// Runs the steps in a fixed order, each relying on what the earlier ones left on the object: the
// category map before any encoding, the balanced set before the fit, and dd_model before the test
// measurement. The test rows stay out of balancing and fitting.
py::object generate(py::object self, py::object score, py::object input_df, py::object optimise, py::object callback,
                    py::object progress_bar, py::object batch_size) {
    if (!pyext::truth(score))
        pyext::raise(PyExc_Exception, "The score function is invalid. Please send a valid function in input.");
    auto [features, labels] = complete_rows(self, input_df);
    learn_categories(self, features);
    // One seed serves the split and the drift model, and in a search also the folds and the
    // sampling of candidates.
    py::object seed = random_state();
    std::vector<py::object> split = split_rows(features, labels, seed);
    const py::object &x_train = split[0], &x_test = split[1], &y_train = split[2], &y_test = split[3];
    // Decided once from the training labels, so both splits are compared by the same rule.
    const bool text = text_dtype(pyext::get(y_train, "dtype"_id));

    auto [ddm_train, targets] = training_set(self, score, x_train, y_train, text, batch_size, progress_bar, callback);
    if (pyext::truth(optimise))
        pyext::set(self, "dd_model"_id, searched_model(ddm_train, targets, callback, progress_bar, seed));
    else
        fit_fixed_model(self, ddm_train, targets, callback, seed);
    measure_on_test(self, score, x_test, y_test, text, batch_size, progress_bar, callback);
    // The outcome is left on the object: the fitted model, its column list, the label lists and
    // the two accuracies.
    return py::none();
}

}  // namespace

void init_training(pyext::ClassDef &cls) {
    using pyext::P;
    // The training steps call _split_and_score and _balance_data through the object, so a subclass
    // that overrides either one changes what generate does.
    cls.def("_balance_data", {P("train"), P("train_y")}, balance_data,
            "Oversample the minority of right (1) or wrong (0) predictions to equal counts.")
        .def("_predict", {P("input_df"), P("probability_column_name")}, predict,
             "Score rows carrying the monitored model's probability vectors; adds 'prediction' and\n"
             "'prediction_confidence'.")
        .def("_split_and_score", {P("score"), P("input_df"), P("batch_size"), P("progress_bar")}, split_and_score,
             "Score a frame in batches through `score`; returns (probabilities, predictions).")
        .def("generate",
             {P("score"), P("input_df"), P("optimise", true), P("callback", nullptr), P("progress_bar", true),
              P("batch_size", 5000)},
             generate, "Train the drift detection model from training data and the monitored model's `score`.");
}

}  // namespace calvane
