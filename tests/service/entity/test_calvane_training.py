"""Constructing and training the drift detection model."""
import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.metrics import accuracy_score
from sklearn.model_selection import ParameterSampler, train_test_split
from service.core.entity.calvane import DriftDetectionModel, DriftException

from monitored import Monitored

SEARCH_SPACE = {
    "learning_rate": [0.1, 0.15, 0.2],
    "min_samples_split": np.linspace(0.005, 0.01, 5),
    "min_samples_leaf": np.linspace(0.0005, 0.001, 5),
    "max_leaf_nodes": [3, 5, 7, 9, 11],
    "max_features": ["log2", "sqrt"],
    "subsample": np.linspace(0.3, 0.9, 6),
    "n_estimators": range(100, 401, 50),
}


class TestConstructor:
    @pytest.mark.drift_model
    def test_initial_state(self):
        model = DriftDetectionModel("y", ["a", "b"], None)
        assert vars(model) == {
            "label_column": "y",
            "feature_columns": ["a", "b"],
            "categorical_columns": [],
            "categorical_map": {},
            "training_labels": [],
            "predicted_labels": [],
            "ddm_features": [],
            "dd_model": None,
            "base_client_accuracy": 0,
            "base_predicted_accuracy": 0,
        }
        assert type(model.base_client_accuracy) is int

    @pytest.mark.drift_model
    def test_lists_are_kept_and_the_default_is_shared(self):
        features, categorical = ["a"], ["a"]
        model = DriftDetectionModel("y", features, categorical)
        assert model.feature_columns is features and model.categorical_columns is categorical
        first, second = DriftDetectionModel("y", ["a"]), DriftDetectionModel(label_column="y", feature_columns=[])
        assert first.categorical_columns is second.categorical_columns == []
        assert DriftDetectionModel("y", [], None).categorical_columns is not DriftDetectionModel("y", [], None).categorical_columns

    @pytest.mark.parametrize(
        "version, supported",
        [
            ("1.3.2", True),
            ("1.1.3", True),
            ("1.0.2", True),
            ("1.1.10", True),
            ("0.24.2", True),
            ("1.2.2", False),
            ("1.3.0", False),
            ("1.0", False),
            ("1.4.0", False),
        ],
    )
    def test_version_gate(self, monkeypatch, version, supported):
        monkeypatch.setattr(sklearn, "__version__", version)
        if supported:
            assert DriftDetectionModel("y", ["a"]).label_column == "y"
            return
        with pytest.raises(DriftException) as info:
            DriftDetectionModel("y", ["a"])
        assert str(info.value) == f"Unsupported version {version} of scikit-learn. Use 1.1.3."

    def test_installed_version(self):
        """The drift-model extra's scikit-learn passes the gate; the newest, which the base admits, does not."""
        if sklearn.__version__.startswith(("0.24.", "1.0.", "1.1.1", "1.1.2", "1.1.3", "1.3.2")):
            assert DriftDetectionModel("y", []).feature_columns == []
            return
        with pytest.raises(DriftException) as info:
            DriftDetectionModel("y", [])
        assert str(info.value) == f"Unsupported version {sklearn.__version__} of scikit-learn. Use 1.1.3."


def expected_split(frame, features, label):
    complete = frame.dropna(subset=features)
    return train_test_split(
        complete[features], complete[label], test_size=0.2, stratify=complete[label], random_state=111
    )


@pytest.mark.drift_model
class TestGenerate:
    @pytest.mark.filterwarnings("error::FutureWarning")
    def test_fixed_parameters_on_text_labels(self, iris_frame, iris_score):
        features = list(iris_frame.columns[:4])
        before = iris_frame.copy()
        calls = []
        model = DriftDetectionModel("species", features)
        assert model.generate(iris_score, iris_frame, False, lambda *a, **k: calls.append((a, k)), False, 40) is None

        assert calls == [(("SCORE_SPLIT_TRN_DATA",), {}), (("CREATE_DRIFT_MODEL",), {}), (("SCORE_SPLIT_TEST_DATA",), {})]
        pd.testing.assert_frame_equal(iris_frame, before)
        assert model.training_labels.dtype == object
        assert list(model.training_labels) == ["setosa", "versicolor", "virginica"]
        assert sorted(model.predicted_labels) == ["setosa", "versicolor", "virginica"]
        assert model.ddm_features == features + [f"Probability of Class '{x}'" for x in model.predicted_labels] + [
            "Probability Difference Between Top Two Classes"
        ]
        dd = model.dd_model
        assert isinstance(dd, GradientBoostingClassifier) and list(dd.classes_) == [0, 1]
        assert (dd.learning_rate, dd.n_estimators, dd.n_iter_no_change, dd.max_leaf_nodes) == (0.05, 1500, 5, 10)
        assert (dd.min_samples_split, dd.min_samples_leaf, dd.random_state) == (0.005, 0.0005, 111)
        # Batches: the training split (120 rows) then the test split (30 rows), at most 40 rows each.
        assert [len(b) for b in iris_score.batches] == [40, 40, 40, 30]
        assert list(iris_score.batches[1].index) == list(range(40, 80))

        x_train, x_test, y_train, y_test = expected_split(iris_frame, features, "species")
        clf, columns = iris_score.model, iris_score.columns
        assert model.base_client_accuracy == pytest.approx(accuracy_score(y_test, clf.predict(x_test[columns])))
        # The predicted accuracy is the share of test rows the drift model calls right.
        rows = x_test.reset_index(drop=True)
        rows["proba"] = list(clf.predict_proba(rows[columns]))
        assert model.base_predicted_accuracy == pytest.approx(model._predict(rows, "proba")["prediction"].mean())
        assert 0 <= model.base_predicted_accuracy <= 1

    def test_letter_case_of_predictions_does_not_matter(self, iris_frame, iris_model):
        score = Monitored(*iris_model, transform=lambda labels: np.char.upper(labels.astype(str)))
        model = DriftDetectionModel("species", list(iris_frame.columns[:4]))
        model.generate(score, iris_frame, False, None, False)
        # Columns are named after the training labels, in their own letters.
        assert sorted(model.predicted_labels) == ["setosa", "versicolor", "virginica"]
        reference = DriftDetectionModel("species", list(iris_frame.columns[:4]))
        reference.generate(Monitored(*iris_model), iris_frame, False, None, False)
        assert model.base_client_accuracy == reference.base_client_accuracy > 0.5

    @pytest.mark.filterwarnings("error::FutureWarning")
    def test_categorical_features_are_coded_for_the_drift_model_only(self, wine_frame, wine_model):
        frame = wine_frame.copy()
        features = ["alcohol", "malic_acid", "color_intensity", "proline", "hue_band"]
        # A category that only a test-split row holds still gets a code.
        _, x_test, _, _ = expected_split(frame, features, "cultivar")
        frame.loc[x_test.index[0], "hue_band"] = "rare"
        score = Monitored(*wine_model)
        model = DriftDetectionModel("cultivar", features, ["hue_band"])
        model.generate(score, frame, False, None, False)
        assert all(set(b["hue_band"]) <= {"dull", "mid", "bright", "rare"} for b in score.batches)
        assert list(model.categorical_map) == ["hue_band"]
        assert list(model.categorical_map["hue_band"]) == ["bright", "dull", "mid", "rare"]
        assert list(model.training_labels) == [0, 1, 2] and model.predicted_labels[0] in (0, 1, 2)

    def test_search_reports_each_candidate_and_can_be_stopped(self, cancer_frame, cancer_score):
        calls = []

        def callback(*args, **kwargs):
            calls.append((args, kwargs))
            return sum(a == ("CREATE_OPTIMIZED_DRIFT_MODEL",) for a, _ in calls) >= 2

        model = DriftDetectionModel("target", list(cancer_frame.columns[:8]))
        model.generate(cancer_score, cancer_frame, True, callback, False)
        assert [a for a, _ in calls] == [
            ("SCORE_SPLIT_TRN_DATA",),
            ("CREATE_OPTIMIZED_DRIFT_MODEL",),
            ("CREATE_OPTIMIZED_DRIFT_MODEL",),
            ("SCORE_SPLIT_TEST_DATA",),
        ]
        assert [k.get("progress_step") for _, k in calls[1:3]] == [1, 2]
        assert {k["progress_total_count"] for _, k in calls[1:3]} == {40}
        candidates = list(ParameterSampler(SEARCH_SPACE, 40, random_state=111))[:2]
        chosen = {name: model.dd_model.get_params()[name] for name in SEARCH_SPACE}
        assert chosen in candidates
        assert model.dd_model.random_state == 111 and hasattr(model.dd_model, "estimators_")
        assert 0 < model.base_client_accuracy <= 1

    def test_score_function_is_required(self, cancer_frame):
        model = DriftDetectionModel("target", ["mean radius"])
        state = dict(vars(model))
        for score in (None, 0, ""):
            with pytest.raises(Exception) as info:
                model.generate(score, cancer_frame)
            assert type(info.value) is Exception
            assert str(info.value) == "The score function is invalid. Please send a valid function in input."
        assert vars(model) == state

    def test_no_complete_rows(self):
        frame = pd.DataFrame({"a": [np.nan, 1.0], "b": [1.0, np.nan], "y": [0, 1]})
        with pytest.raises(DriftException) as info:
            DriftDetectionModel("y", ["a", "b"]).generate(lambda b: None, frame)
        assert str(info.value) == (
            "There are no rows left in the training data after dropping missing values.  "
            "Please fix the missing values in the training data."
        )

    def test_label_lost_by_dropping_rows(self):
        frame = pd.DataFrame({"a": [1.0, 2.0, np.nan, 3.0, np.nan], "y": ["a", "b", "c", "a", "c"]})
        model = DriftDetectionModel("y", ["a"])
        before = frame.copy()
        with pytest.raises(DriftException) as info:
            model.generate(lambda b: None, frame)
        assert str(info.value) == (
            "The training labels ['a' 'b' 'c'] do not match the labels ['a' 'b'] after dropping missing values "
            "from training data."
        )
        assert list(model.training_labels) == ["a", "b"]
        pd.testing.assert_frame_equal(frame, before)

    def test_label_with_a_single_row_fails_in_the_split(self):
        frame = pd.DataFrame({"a": np.arange(11.0), "c": list("xyzxyzxyzxy"), "y": [0] * 5 + [1] * 5 + [2]})
        model = DriftDetectionModel("y", ["a", "c"], ["c"])
        with pytest.raises(ValueError, match="least populated class"):
            model.generate(lambda b: None, frame)
        assert list(model.training_labels) == [0, 1, 2] and list(model.categorical_map["c"]) == ["x", "y", "z"]

    @pytest.mark.parametrize(
        "transform, error, message",
        [
            (lambda y: y, DriftException, "There are no incorrect predictions from the client model."),
            (lambda y: 1 - y, DriftException, "There are no correct predictions from the client model."),
            (lambda y: y + 5, DriftException, "The model predictions [5 6] are different from class names [0, 1]"),
        ],
    )
    def test_monitored_model_outputs_that_cannot_train(self, transform, error, message):
        a = np.linspace(-1, 1, 60)
        frame = pd.DataFrame({"a": a, "y": (a > 0).astype(int)})

        def score(batch):
            right = (batch["a"].to_numpy() > 0).astype(int)
            return np.column_stack([1 - right, right]).astype(float), transform(right)

        with pytest.raises(error) as info:
            DriftDetectionModel("y", ["a"]).generate(score, frame, False, None, False)
        assert str(info.value).startswith(message)


class Big(DriftDetectionModel):
    """Balances into `rows` rows whose targets are missing: the size decides the learning rate,
    and the fit then fails at once, leaving the unfitted estimator in dd_model."""

    rows = 0

    def _balance_data(self, train, train_y):
        train, _ = super()._balance_data(train, train_y)
        take = np.resize(np.arange(len(train)), self.rows)
        return train.iloc[take].reset_index(drop=True), pd.Series(np.nan, index=range(self.rows))


@pytest.mark.parametrize("rows, learning_rate", [(99_999, 0.05), (100_000, 0.1)])
@pytest.mark.drift_model
def test_learning_rate_follows_the_size_of_the_balanced_frame(cancer_frame, cancer_model, rows, learning_rate):
    # 7 features + 2 probability columns + the difference column = 10 columns.
    model = Big("target", list(cancer_frame.columns[:7]))
    model.rows = rows
    with pytest.raises(ValueError, match="NaN"):
        model.generate(Monitored(*cancer_model), cancer_frame, False, None, False)
    assert len(model.ddm_features) == 10
    assert model.dd_model.learning_rate == learning_rate and not hasattr(model.dd_model, "estimators_")
    assert model.base_client_accuracy == 0
