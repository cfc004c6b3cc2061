"""DriftTrainer: model generation with its quality gate, constraint learning and the training run."""
import math
import warnings

import numpy as np
import pytest

from service.core.entity.calvane import DriftDetectionModel, DriftException
from tovik_merla_utils.drift.jembor import DriftTrainer

QUALITY_MESSAGE = ("The trained drift detection model did not meet quality standards . "
                   "Drop in accuracy cannot be detected.")


def generate(trainer, problem, **kwargs):
    kwargs.setdefault("optimise", False)
    kwargs.setdefault("progress_bar", False)
    np.random.seed(111)  # the balancing step draws from NumPy's global generator
    trainer.generate_calvane(problem.score, **kwargs)


@pytest.fixture(scope="module")
def trained_binary(binary):
    """Accuracies of one model training on the binary problem."""
    trainer = DriftTrainer(binary.frame, binary.config())
    generate(trainer, binary, check_for_ddm_quality=False)
    return trainer.calvane.base_client_accuracy, trainer.calvane.base_predicted_accuracy


# ---------------------------------------------------------------- generate_calvane

def test_a_refused_scikit_learn_stops_the_run_at_the_model(binary):
    """The base admits scikit-learn releases the drift model's version gate refuses: under one, the
    trainer's run raises the gate's own DriftException and keeps no model."""
    try:
        DriftDetectionModel("y", [])
    except DriftException as refusal:
        trainer = DriftTrainer(binary.frame, binary.config())
        with pytest.raises(DriftException) as info:
            trainer.run()
        assert str(info.value) == str(refusal) and trainer.calvane is None
    else:
        pytest.skip("the drift detection model accepts this scikit-learn (its behaviour is tested)")


@pytest.mark.parametrize("problem_name", ["binary", "multiclass"])
@pytest.mark.drift_model
def test_generate_keeps_a_model_that_passes_the_gate(request, problem_name):
    problem = request.getfixturevalue(problem_name)
    before = problem.frame.copy()
    trainer = DriftTrainer(problem.frame, problem.config())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert generate(trainer, problem, ddm_quality_check_threshold=1) is None
    model = trainer.calvane
    assert type(model) is DriftDetectionModel
    assert (model.label_column, model.feature_columns) == (problem.label, problem.features)
    assert 0 < model.base_client_accuracy < 1 and 0 <= model.base_predicted_accuracy <= 1
    assert (trainer.ddm_message, trainer.ddm_properties, trainer._enable_model_drift) == (None, None, True)
    # The model trains on a copy: the caller's frame is untouched.
    assert problem.frame.equals(before) and list(problem.frame.columns) == list(before.columns)


@pytest.mark.drift_model
def test_failed_gate_drops_the_model_for_good(binary):
    trainer = DriftTrainer(binary.frame, binary.config())
    with pytest.warns(UserWarning) as caught:
        generate(trainer, binary, ddm_quality_check_threshold=-1)
    assert [str(w.message) for w in caught] == [QUALITY_MESSAGE]
    assert trainer.calvane is None and trainer._enable_model_drift is False
    assert trainer.ddm_message == QUALITY_MESSAGE
    properties = trainer.ddm_properties
    assert list(properties) == ["model_drift_enabled", "base_model_accuracy", "base_predicted_accuracy", "message"]
    assert properties["model_drift_enabled"] == "false" and properties["message"] == QUALITY_MESSAGE
    assert 0 < properties["base_model_accuracy"] < 1 and 0 <= properties["base_predicted_accuracy"] <= 1

    calls = binary.score_calls
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        generate(trainer, binary, ddm_quality_check_threshold=1)
    assert binary.score_calls == calls and trainer.calvane is None and trainer.ddm_properties is properties


@pytest.mark.drift_model
def test_gate_compares_the_absolute_difference_strictly(binary, trained_binary):
    client, predicted = trained_binary
    difference = abs(client - predicted)
    trainer = DriftTrainer(binary.frame, binary.config())
    generate(trainer, binary, ddm_quality_check_threshold=difference)
    assert trainer.calvane is not None, "a difference equal to the threshold passes"

    trainer = DriftTrainer(binary.frame, binary.config())
    with pytest.warns(UserWarning, match="did not meet quality standards"):
        generate(trainer, binary, ddm_quality_check_threshold=math.nextafter(difference, -1.0))
    assert trainer.calvane is None
    assert trainer.ddm_properties["base_model_accuracy"] == client
    assert trainer.ddm_properties["base_predicted_accuracy"] == predicted


@pytest.mark.parametrize("check, kept", [(False, True), (0, True), ("false", False), ("False", False)])
@pytest.mark.drift_model
def test_quality_check_argument_is_taken_by_truth(binary, check, kept):
    trainer = DriftTrainer(binary.frame, binary.config())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        generate(trainer, binary, check_for_ddm_quality=check, ddm_quality_check_threshold=-1)
    assert (trainer.calvane is not None) is kept


@pytest.mark.drift_model
def test_failed_gate_without_data_drift_keeps_properties(binary):
    trainer = DriftTrainer(binary.frame, binary.config())
    trainer._enable_data_drift = False
    with pytest.warns(UserWarning):
        generate(trainer, binary, ddm_quality_check_threshold=-1)
    assert (trainer.calvane, trainer.ddm_properties, trainer.ddm_message) == (None, None, QUALITY_MESSAGE)


@pytest.mark.drift_model
def test_threshold_that_cannot_be_compared(binary):
    trainer = DriftTrainer(binary.frame, binary.config())
    with pytest.raises(TypeError):
        generate(trainer, binary, ddm_quality_check_threshold="0.3")


def test_regression_trains_no_model(regression):
    trainer = DriftTrainer(regression.frame, regression.config())
    calls = []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert trainer.generate_calvane(lambda df: calls.append(df)) is None
    assert calls == [] and trainer.calvane is None


@pytest.mark.drift_model
def test_failed_training_leaves_no_model_on_the_trainer(binary, tmp_path):
    trainer = DriftTrainer(binary.frame, binary.config())
    with pytest.raises(Exception) as info:
        trainer.generate_calvane(None)
    assert type(info.value) is Exception
    assert str(info.value) == "The score function is invalid. Please send a valid function in input."
    assert trainer.calvane is None
    assert trainer.get_archive() is None
    with pytest.raises(Exception, match="Archive creation cannot proceed"):
        trainer.create_archive(str(tmp_path / "out"), str(tmp_path / "a.tar.gz"))

    # A good model stays in place when a later training fails.
    generate(trainer, binary, ddm_quality_check_threshold=1)
    good = trainer.calvane
    with pytest.raises(Exception, match="The score function is invalid"):
        trainer.generate_calvane(0)
    assert trainer.calvane is good


# ---------------------------------------------------------------- learn_constraints

def test_learn_constraints_hands_the_manager_its_arguments(binary, manager_calls):
    trainer = DriftTrainer(binary.frame, binary.config())
    overrides = [{"column": "size"}]
    assert trainer.learn_constraints(False, 4, 0.5, True, overrides) is None
    assert trainer.constraints and isinstance(trainer.constraints.to_json(), dict)
    [call] = manager_calls
    frame, features, categorical, progress_bar = call["positional"]
    assert frame is binary.frame and features is trainer.feature_columns
    assert categorical is trainer.categorical_columns and progress_bar is False
    assert call["enable_two_col_learner"] is True
    assert call["categorical_unique_threshold"] == 0.5 and call["debug"] is True
    assert call["user_overrides"] is overrides


@pytest.mark.parametrize("limit, enabled", [(4, True), (5, True), (3, False), (0, False)])
def test_two_column_limit_counts_feature_columns(binary, manager_calls, limit, enabled):
    trainer = DriftTrainer(binary.frame, binary.config())  # four feature columns
    trainer.learn_constraints(progress_bar=False, two_column_learner_limit=limit)
    assert type(manager_calls[-1]["enable_two_col_learner"]) is bool
    assert manager_calls[-1]["enable_two_col_learner"] is enabled


def test_learn_constraints_defaults_give_a_new_list_per_call(regression, manager_calls):
    trainer = DriftTrainer(regression.frame, regression.config())
    trainer.learn_constraints()
    trainer.learn_constraints()
    first, second = manager_calls
    assert first["positional"][3] is True and first["debug"] is False
    assert first["categorical_unique_threshold"] == 0.8
    assert first["enable_two_col_learner"] is True  # ten features against the default limit of 200
    assert first["user_overrides"] == [] and second["user_overrides"] == []
    assert first["user_overrides"] is not second["user_overrides"]


def test_learn_constraints_without_data_drift_does_nothing(regression, manager_calls):
    trainer = DriftTrainer(regression.frame, regression.config())
    trainer.constraints = "kept"
    trainer._enable_data_drift = False
    assert trainer.learn_constraints() is None
    assert manager_calls == [] and trainer.constraints == "kept"


# ---------------------------------------------------------------- run

@pytest.mark.drift_model
def test_run_uses_the_stored_configuration(binary, manager_calls, capsys):
    overrides = []
    cfg = binary.config(ddm_quality_check_threshold=1)
    cfg["data_drift"] = {"two_column_learner_limit": 3, "categorical_unique_threshold": 0.9,
                         "user_overrides": overrides}
    trainer = DriftTrainer(binary.frame, cfg)
    stages = []
    np.random.seed(111)
    archive = trainer.run(callback=lambda stage, **kw: stages.append(stage), debug=True, progress_bar=False)
    assert isinstance(archive, bytes)
    assert stages == ["SCORE_SPLIT_TRN_DATA", "CREATE_DRIFT_MODEL", "SCORE_SPLIT_TEST_DATA"]
    captured = capsys.readouterr()
    assert "Scoring training dataframe" not in captured.out + captured.err  # no progress bars for the model
    assert "CategoricalDistributionConstraint on ['size']" in captured.out  # debug reached the manager
    [call] = manager_calls
    assert call["positional"][3] is False and call["debug"] is True
    assert call["enable_two_col_learner"] is False and call["categorical_unique_threshold"] == 0.9
    assert call["user_overrides"] is overrides
    assert type(trainer.calvane) is DriftDetectionModel and trainer.constraints


@pytest.mark.drift_model
def test_run_after_a_failed_gate_trains_no_more(binary):
    trainer = DriftTrainer(binary.frame, binary.config(ddm_quality_check_threshold=-1))
    with pytest.warns(UserWarning, match="did not meet quality standards"):
        first = trainer.run(progress_bar=False)
    calls = binary.score_calls
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        second = trainer.run(progress_bar=False)
    assert binary.score_calls == calls
    assert first is not None and second is not None and trainer.calvane is None


@pytest.mark.drift_model
def test_run_stops_at_a_failed_training(binary, manager_calls, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    trainer = DriftTrainer(binary.frame, {**binary.config(), "model_drift": {"optimise": False}})
    with pytest.raises(Exception, match="^The score function is invalid"):
        trainer.run(persist_archive=True, progress_bar=False)
    assert manager_calls == [] and trainer.constraints is None and list(tmp_path.iterdir()) == []


def test_run_through_the_instance(regression):
    class Recording(DriftTrainer):
        steps = []

        def generate_calvane(self, *args, **kwargs):
            self.steps.append(("generate_calvane", sorted(kwargs)))

        def learn_constraints(self, *args, **kwargs):
            self.steps.append(("learn_constraints", sorted(kwargs)))

        def get_archive(self):
            return b"archive"

    trainer = Recording(regression.frame, regression.config())
    assert trainer.run() == b"archive"
    assert Recording.steps == [
        ("generate_calvane", ["batch_size", "callback", "check_for_ddm_quality", "ddm_quality_check_threshold",
                              "optimise", "progress_bar", "score"]),
        ("learn_constraints", ["categorical_unique_threshold", "debug", "progress_bar", "two_column_learner_limit",
                               "user_overrides"]),
    ]


@pytest.mark.drift_model
def test_run_searches_hyper_parameters_by_default(multiclass):
    cfg = multiclass.config(ddm_quality_check_threshold=1)
    del cfg["model_drift"]["optimise"]  # the configuration's default: search
    trainer = DriftTrainer(multiclass.frame, cfg)
    reports = []

    def callback(stage, **progress):
        reports.append((stage, progress))
        return True  # one candidate is enough here: a true result ends the search

    np.random.seed(111)
    assert isinstance(trainer.run(callback=callback, progress_bar=False), bytes)
    stages = [stage for stage, _ in reports]
    assert stages[0] == "SCORE_SPLIT_TRN_DATA" and stages[-1] == "SCORE_SPLIT_TEST_DATA"
    assert set(stages[1:-1]) == {"CREATE_OPTIMIZED_DRIFT_MODEL"}
    assert reports[1][1]["progress_step"] == 1 and reports[1][1]["progress_total_count"] == 40
