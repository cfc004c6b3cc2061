"""DriftTrainer: the drift configuration, its defaults and its validation."""
import inspect

import pandas as pd
import pytest

from tovik_merla_utils.drift.jembor import DriftTrainer

MODEL_TYPES = "['binary', 'multiclass']"
DATA_TYPES = "['binary', 'multiclass', 'regression']"


@pytest.fixture(scope="module")
def frame():
    return pd.DataFrame({"age": [30, 40], "city": ["a", "b"], "income": [1.0, 2.0], "label": [0, 1]})


def config(**changes):
    cfg = {"problem_type": "binary", "label_column": "label", "feature_columns": ["age", "city", "income"]}
    for key, value in changes.items():
        if value is ...:
            cfg.pop(key, None)
        else:
            cfg[key] = value
    return cfg


def unsupported(problem_type):
    return (f"Drift detection is not supported for {problem_type}. Supported types for model drift are: "
            f"{MODEL_TYPES}. Supported types for data drift are: {DATA_TYPES}")


@pytest.mark.parametrize("off", [False, None, 0, "", [], {}])
def test_drift_switched_off_reads_nothing_else(frame, off, tmp_path, monkeypatch):
    # Nothing else of the configuration is read, not even a broken one.
    trainer = DriftTrainer(None, {"enable_drift": off, "problem_type": "nope"})
    assert vars(trainer) == {"enable_drift": off}
    monkeypatch.chdir(tmp_path)
    assert trainer.run(persist_archive=True) is None
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(TypeError, match=r"^Argument 'path_prefix' has incorrect type \(expected str, got int\)$"):
        trainer.run(path_prefix=1)


def test_enable_drift_is_taken_by_truth_not_by_text(frame):
    with pytest.raises(Exception) as info:
        DriftTrainer(frame, {"enable_drift": "false"})
    assert type(info.value) is Exception
    assert str(info.value) == unsupported(None)


@pytest.mark.parametrize(
    "problem_type, model_drift, data_drift",
    [("binary", True, True), ("multiclass", True, True), ("regression", False, True)],
)
def test_problem_type_sets_the_drift_flags(frame, problem_type, model_drift, data_drift):
    trainer = DriftTrainer(frame, config(problem_type=problem_type))
    assert trainer._enable_model_drift is model_drift
    assert trainer._enable_data_drift is data_drift


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"problem_type": ...}, unsupported(None)),
        ({"problem_type": "Binary"}, unsupported("Binary")),
        # The first failing check is reported, whatever else is wrong.
        ({"problem_type": "ranking", "label_column": "nope", "feature_columns": ()}, unsupported("ranking")),
        ({"label_column": ...}, "'label_column':None missing in training data"),
        ({"label_column": "nope", "feature_columns": []}, "'label_column':nope missing in training data"),
        ({"feature_columns": ...}, "'feature_columns should be a non empty list"),
        ({"feature_columns": None}, "'feature_columns should be a non empty list"),
        ({"feature_columns": []}, "'feature_columns should be a non empty list"),
        ({"feature_columns": ("age",)}, "'feature_columns should be a non empty list"),
        ({"feature_columns": ["income", "zip", "age", "height", "zip"]},
         "Feature columns missing in training data.Details:['zip', 'height']"),
        ({"categorical_columns": ("city",)}, "'categorical_columns' should be a list of values"),
        ({"categorical_columns": "city"}, "'categorical_columns' should be a list of values"),
        # "label" is a column of the frame but not a feature.
        ({"categorical_columns": ["city", "label"]},
         "'categorical_columns' should be subset of feature columns.Details:['label']"),
    ],
)
def test_validation_messages(frame, changes, message):
    with pytest.raises(Exception) as info:
        DriftTrainer(frame, config(**changes))
    assert type(info.value) is Exception
    assert str(info.value) == message


def test_feature_list_subclass_is_rejected(frame):
    class Columns(list):
        pass

    with pytest.raises(Exception, match="^'feature_columns should be a non empty list$"):
        DriftTrainer(frame, config(feature_columns=Columns(["age"])))


def test_label_column_none_matches_a_column_labelled_none():
    frame = pd.DataFrame({None: [0, 1], "age": [1, 2]})
    trainer = DriftTrainer(frame, {"problem_type": "regression", "feature_columns": ["age"]})
    assert trainer.label_column is None


@pytest.mark.parametrize("categorical", [..., None, []])
def test_no_categorical_columns_pass(frame, categorical):
    trainer = DriftTrainer(frame, config(categorical_columns=categorical))
    assert trainer.categorical_columns == (None if categorical is ... else categorical)


@pytest.mark.parametrize(
    "value, expected",
    [(..., True), (None, True), (True, True), ("FALSE", True), ("no", True), ("0", True), (1, True),
     (False, False), (0, False), (0.0, False), ("false", False), ("False", False)],
)
def test_quality_check_switch_is_normalised(frame, value, expected):
    model_drift = {} if value is ... else {"check_for_ddm_quality": value}
    trainer = DriftTrainer(frame, config(model_drift=model_drift))
    assert trainer.check_for_ddm_quality is expected


def test_defaults_and_attribute_order(frame):
    first = DriftTrainer(frame, config())
    second = DriftTrainer(frame, config())
    assert vars(first) == {
        "enable_drift": True,
        "_enable_model_drift": True,
        "_enable_data_drift": True,
        "training_data_frame": frame,
        "label_column": "label",
        "feature_columns": ["age", "city", "income"],
        "categorical_columns": None,
        "calvane": None,
        "constraints": None,
        "ddm_message": None,
        "ddm_properties": None,
        "optimise": True,
        "score": None,
        "batch_size": 5000,
        "check_for_ddm_quality": True,
        "ddm_quality_check_threshold": 0.3,
        "two_column_learner_limit": 200,
        "categorical_unique_threshold": 0.8,
        "user_overrides": [],
    }
    assert list(vars(first)) == list(vars(second))
    assert first.user_overrides is not second.user_overrides


def test_trainer_keeps_the_callers_objects(frame):
    features, overrides = ["age", "income"], [{"column": "age"}]
    score = object()
    trainer = DriftTrainer(frame, config(
        feature_columns=features, categorical_columns=[],
        model_drift={"score": score, "optimise": 0, "batch_size": "big", "ddm_quality_check_threshold": 2},
        data_drift={"two_column_learner_limit": 1, "categorical_unique_threshold": 0.5, "user_overrides": overrides},
    ))
    assert trainer.training_data_frame is frame
    assert trainer.feature_columns is features and trainer.user_overrides is overrides and trainer.score is score
    assert (trainer.optimise, trainer.batch_size, trainer.ddm_quality_check_threshold) == (0, "big", 2)
    assert (trainer.two_column_learner_limit, trainer.categorical_unique_threshold) == (1, 0.5)
    features.append("city")
    assert trainer.feature_columns == ["age", "income", "city"]


def test_validation_runs_through_the_instance(frame):
    seen = []

    class Lenient(DriftTrainer):
        def _validate_drift_input(self, training_data_frame, drift_detection_input):
            seen.append((self._enable_model_drift, self._enable_data_drift, training_data_frame))
            self._enable_data_drift = True

    trainer = Lenient(frame, {"problem_type": "anything", "feature_columns": ["nope"]})
    assert seen == [(False, False, frame)]
    assert (trainer._enable_model_drift, trainer._enable_data_drift) == (False, True)
    assert trainer.feature_columns == ["nope"]


def test_class_surface():
    assert DriftTrainer.__bases__ == (object,)
    assert type(DriftTrainer) is type
    assert DriftTrainer.__module__ == "tovik_merla_utils.drift.jembor"
    assert DriftTrainer.__doc__ == (
        "\n        Wrapper class to validate the input and provide methods to train drift model and archive it. "
        "This class is packaged in tovik_merla_utils library and used in notebook.\n    ")
    defined = [name for name in vars(DriftTrainer) if not name.startswith("__") or name == "__init__"]
    assert defined == ["__init__", "_validate_drift_input", "generate_calvane", "learn_constraints",
                       "create_archive", "run", "get_archive", "create_model_tar"]
    assert str(inspect.signature(DriftTrainer.run)) == (
        "(self, persist_archive: 'bool' = False, path_prefix: 'str' = '.', file_name: 'str' = 'calvane.tar.gz', "
        "callback=None, debug: 'bool' = False, progress_bar: 'bool' = True)")
    assert str(inspect.signature(DriftTrainer.learn_constraints)) == (
        "(self, progress_bar=True, two_column_learner_limit=200, categorical_unique_threshold=0.8, debug=False, "
        "user_overrides=[])")
    assert str(inspect.signature(DriftTrainer.create_model_tar)) == (
        "(calvane, constraints=None, path_prefix='.', file_name='calvane.tar.gz')")
    assert DriftTrainer.generate_calvane.__doc__.startswith("Generates the drift detection model.\n")
    assert DriftTrainer.learn_constraints.__doc__.startswith("Learn constraints\n")
    assert DriftTrainer.create_archive.__doc__.startswith(
        "Creates a tar file with the drift detection model and constraints\n")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: DriftTrainer(), "__init__() takes exactly 3 positional arguments (1 given)"),
        (lambda t: t.run(False, ".", "x", None, False, True, 1), "run() takes at most 7 positional arguments (8 given)"),
        (lambda t: t.generate_calvane(), "generate_calvane() takes at least 2 positional arguments (1 given)"),
        (lambda t: t.learn_constraints(verbose=True), "learn_constraints() got an unexpected keyword argument 'verbose'"),
        (lambda t: t.run(file_name=b"x"), "Argument 'file_name' has incorrect type (expected str, got bytes)"),
    ],
)
def test_argument_errors(frame, call, message):
    trainer = DriftTrainer(frame, config())
    with pytest.raises(TypeError) as info:
        call(trainer)
    assert str(info.value) == message


def test_steps_of_a_switched_off_trainer_fail_plainly(frame):
    trainer = DriftTrainer(frame, {"enable_drift": False})
    for step in (lambda: trainer.generate_calvane(None), trainer.learn_constraints, trainer.get_archive,
                 trainer.create_archive):
        with pytest.raises(AttributeError):
            step()
