"""Module load: process-wide settings, the stage enumeration, the exception and the class surface."""
import inspect
import subprocess
import sys
import textwrap

import pytest
from service.core.entity import calvane
from service.core.entity.calvane import CustomRandomSearch, DriftDetectionModel, DriftException, DriftModelStage

STAGES = [
    "READ_TRN_DATA",
    "SCORE_SPLIT_TRN_DATA",
    "SCORE_SPLIT_TEST_DATA",
    "CREATE_DRIFT_MODEL",
    "CREATE_OPTIMIZED_DRIFT_MODEL",
    "STORE_DRIFT_MODEL",
    "DRIFT_MODEL_COMPLETE",
    "DRIFT_MODEL_TRAINING_FAILED",
    "POORLY_TRAINED_DRIFT_MODEL",
]


def run_fresh(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)


def test_load_seeds_numpy_once_and_silences_only_deprecation_warnings():
    result = run_fresh(
        """
        import warnings
        import numpy as np
        import service.core.entity.calvane
        reference = np.random.RandomState(111)
        assert (np.random.random_sample(4) == reference.random_sample(4)).all()
        import service.core.entity.calvane          # no reseeding on a second import
        import importlib; importlib.import_module("service.core.entity.calvane")
        assert (np.random.random_sample(3) == reference.random_sample(3)).all()
        warnings.warn("hidden deprecation", DeprecationWarning)
        warnings.warn("hidden pending", PendingDeprecationWarning)
        warnings.warn("shown future", FutureWarning)
        warnings.warn("shown user")
        print("ok")
        """
    )
    assert result.stdout.strip() == "ok"
    assert "shown future" in result.stderr and "shown user" in result.stderr
    assert "hidden deprecation" not in result.stderr


def test_stage_enumeration():
    assert [m.name for m in DriftModelStage] == STAGES
    assert [m.value for m in DriftModelStage] == STAGES
    assert DriftModelStage("SCORE_SPLIT_TEST_DATA") is DriftModelStage.SCORE_SPLIT_TEST_DATA
    assert DriftModelStage.__doc__ == "Enumerated type for different stages involved in drift model creation."
    assert issubclass(DriftModelStage, __import__("enum").Enum)


def test_exception_class():
    assert DriftException.__bases__ == (Exception,)
    with pytest.raises(Exception) as info:
        raise DriftException("bad data")
    assert type(info.value) is DriftException and str(info.value) == "bad data"


def test_class_surface():
    for cls in (DriftDetectionModel, CustomRandomSearch, DriftModelStage, DriftException):
        assert cls.__module__ == "service.core.entity.calvane"
        assert cls.__qualname__ == cls.__name__
    assert DriftDetectionModel.__bases__ == (object,)
    assert DriftDetectionModel.RANDOM_STATE == 111 and type(DriftDetectionModel.RANDOM_STATE) is int
    assert CustomRandomSearch._required_parameters == ["estimator", "param_distributions"]
    assert CustomRandomSearch._run_search.__doc__.endswith("Search n_iter candidates from param_distributions")
    assert [n for n in vars(calvane) if not n.startswith("_")] == [
        *["io", "json", "os", "pickle", "sys", "tarfile", "time", "uuid", "warnings", "Enum", "np", "pd"],
        *["sklearn", "GradientBoostingClassifier", "accuracy_score", "ParameterSampler", "RandomizedSearchCV"],
        *["StratifiedKFold", "train_test_split", "LabelEncoder", "tqdm"],
        "DriftDetectionModel",
        "CustomRandomSearch",
        "DriftModelStage",
        "DriftException",
    ]


@pytest.mark.parametrize(
    "function, text",
    [
        (DriftDetectionModel.__init__, "(self, label_column, feature_columns, categorical_columns=[])"),
        (DriftDetectionModel._validate_score_probabilities, "(self, probabilities, expected_rows)"),
        (DriftDetectionModel._validate_score_predictions, "(self, predictions, expected_rows)"),
        (DriftDetectionModel._get_probability_dataframe, "(self, probabilities)"),
        (DriftDetectionModel._get_predicted_labels, "(self, probabilities, predictions)"),
        (DriftDetectionModel._balance_data, "(self, train, train_y)"),
        (DriftDetectionModel._predict, "(self, input_df, probability_column_name)"),
        (DriftDetectionModel._split_and_score, "(self, score, input_df, batch_size, progress_bar)"),
        (
            DriftDetectionModel.generate,
            "(self, score, input_df, optimise=True, callback=None, progress_bar=True, batch_size=5000)",
        ),
        (
            DriftDetectionModel.create_model_tar,
            "(calvane, constraints=None, ddm_properties=None, path_prefix='.', file_name='calvane.tar.gz')",
        ),
        (
            CustomRandomSearch.__init__,
            "(self, estimator, param_distributions, progress_bar=True, callback=None, n_iter=10, scoring=None, "
            "n_jobs=None, refit=True, cv='warn', verbose=0, pre_dispatch='2*n_jobs', random_state=None, "
            "error_score='raise', return_train_score=False, model_stage=None)",
        ),
        (CustomRandomSearch._run_search, "(self, evaluate_candidates)"),
    ],
)
def test_signatures(function, text):
    assert str(inspect.signature(function)) == text


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: DriftDetectionModel("y"), "__init__() takes at least 3 positional arguments (2 given)"),
        (lambda: DriftDetectionModel("y", [], [], 1), "__init__() takes at most 4 positional arguments (5 given)"),
        (lambda: DriftDetectionModel("y", [], colour=1), "__init__() got an unexpected keyword argument 'colour'"),
        (
            lambda: DriftDetectionModel.create_model_tar(None, calvane=None),
            "create_model_tar() got multiple values for keyword argument 'calvane'",
        ),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
