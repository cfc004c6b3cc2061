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
//
// The parts: scoring.cpp (score validation, the probability features, the
// labels of the probability columns), training.cpp (balancing, prediction,
// batch scoring, generate), archive.cpp (the drift archive), search.cpp
// (CustomRandomSearch).
#include "calvane.hpp"

namespace py = pybind11;
using pyext::P;
using pyext::with_default;

namespace calvane {

pyext::Globals G;

PyObject *DriftDetectionModel_t, *CustomRandomSearch_t, *DriftModelStage_t, *DriftException_t;

namespace {

const char *const VALID_VERSION_PREFIXES[] = {"0.24.", "1.0.", "1.1.1", "1.1.2", "1.1.3", "1.3.2"};

// DriftDetectionModel.__init__: refuses an unsupported scikit-learn, then sets
// every attribute the model carries.
void model_init(py::object self, py::object label_column, py::object feature_columns,
                py::object categorical_columns) {
    py::object version = sklearn_version();
    bool supported = false;
    for (const char *prefix : VALID_VERSION_PREFIXES)
        supported = supported || pyext::truth(version.attr("startswith"_id)(prefix));
    if (!supported)
        fail(DriftException_t, pyext::format("Unsupported version {} of scikit-learn. Use 1.1.3.", version));
    pyext::set(self, "label_column"_id, label_column);
    pyext::set(self, "feature_columns"_id, feature_columns);
    pyext::set(self, "categorical_columns"_id, categorical_columns);
    if (categorical_columns.is_none()) pyext::set(self, "categorical_columns"_id, py::list());
    pyext::set(self, "categorical_map"_id, py::dict());
    pyext::set(self, "training_labels"_id, py::list());
    pyext::set(self, "predicted_labels"_id, py::list());
    pyext::set(self, "ddm_features"_id, py::list());
    pyext::set(self, "dd_model"_id, py::none());
    pyext::set(self, "base_client_accuracy"_id, py::int_(0));
    pyext::set(self, "base_predicted_accuracy"_id, py::int_(0));
}

}  // namespace
}  // namespace calvane

PYBIND11_MODULE(calvane, m) {
    using namespace calvane;
    G.init(m);
    for (const char *name : {"io", "json", "os", "pickle", "sys", "tarfile", "time", "uuid"}) pyext::import_as(m, name);
    py::object warnings = pyext::import_as(m, "warnings");
    pyext::from_import(m, "enum", "Enum");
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
    np.attr("random").attr("seed")(seed);
    // The default categorical list: one empty list shared by every construction.
    py::list no_categorical_columns;
    model.def("__init__",
              {P("label_column"), P("feature_columns"), with_default("categorical_columns", no_categorical_columns)},
              model_init);
    init_scoring(model);   // scoring.cpp: _validate_score_*, _get_probability_dataframe, _get_predicted_labels
    init_training(model);  // training.cpp: _balance_data, _predict, _split_and_score, generate
    init_archive(model);   // archive.cpp: create_model_tar
    model.finish(&DriftDetectionModel_t);

    // ---- CustomRandomSearch
    init_search(m);  // search.cpp

    // ---- DriftModelStage
    pyext::ClassDef stages(m, "DriftModelStage", py::make_tuple(G("Enum"_id)),
                           "Enumerated type for different stages involved in drift model creation.");
    for (const char *member : {"READ_TRN_DATA", "SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TEST_DATA", "CREATE_DRIFT_MODEL",
                               "CREATE_OPTIMIZED_DRIFT_MODEL", "STORE_DRIFT_MODEL", "DRIFT_MODEL_COMPLETE",
                               "DRIFT_MODEL_TRAINING_FAILED", "POORLY_TRAINED_DRIFT_MODEL"})
        stages.attr(member, py::str(member));
    stages.finish(&DriftModelStage_t);

    // ---- DriftException
    pyext::ClassDef(m, "DriftException", py::make_tuple(py::handle(PyExc_Exception))).finish(&DriftException_t);
}
