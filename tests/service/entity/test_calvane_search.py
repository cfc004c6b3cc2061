"""CustomRandomSearch: one candidate at a time, console bar, progress callback that can stop it."""
import time

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import ParameterSampler, RandomizedSearchCV
from sklearn.tree import DecisionTreeClassifier
from service.core.entity.calvane import CustomRandomSearch

SPACE = {"max_depth": [1, 2, 3, 4, 5], "min_samples_leaf": [1, 5, 10, 20], "criterion": ["gini", "entropy"]}


@pytest.fixture(scope="module")
def data():
    x, y = load_breast_cancer(return_X_y=True)
    return x[:200, :5], y[:200]


def search(**kwargs):
    kwargs.setdefault("n_iter", 6)
    kwargs.setdefault("cv", 3)
    kwargs.setdefault("random_state", 0)
    kwargs.setdefault("progress_bar", False)
    return CustomRandomSearch(DecisionTreeClassifier(random_state=0), SPACE, **kwargs)


class Recorder:
    def __init__(self, stop_at=None):
        self.calls, self.stop_at = [], stop_at

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs, time.time() * 1000))
        return self.stop_at is not None and len(self.calls) >= self.stop_at


def test_constructor_stores_every_argument_and_clones(data):
    s = CustomRandomSearch(DecisionTreeClassifier(), SPACE, False, print, 7, "f1", 1, False, 4, 1, "n_jobs", 3, 0.0, True, "S")
    expected = dict(progress_bar=False, callback=print, n_iter=7, scoring="f1", n_jobs=1, refit=False, cv=4,
                    verbose=1, pre_dispatch="n_jobs", random_state=3, error_score=0.0, return_train_score=True,
                    model_stage="S", param_distributions=SPACE)
    params = s.get_params(deep=False)
    for name, value in expected.items():
        assert params[name] is value or params[name] == value, name
        assert getattr(s, name) is params[name]
    twin = clone(s)
    assert type(twin) is CustomRandomSearch and twin.get_params(deep=False)["model_stage"] == "S"
    defaults = CustomRandomSearch(DecisionTreeClassifier(), SPACE)
    assert (defaults.cv, defaults.error_score, defaults.progress_bar, defaults.callback) == ("warn", "raise", True, None)
    assert isinstance(s, RandomizedSearchCV)


def test_all_candidates_without_callback_and_quiet_bar(data, capsys):
    s = search().fit(*data)
    assert len(s.cv_results_["params"]) == 6
    assert s.cv_results_["params"] == list(ParameterSampler(SPACE, 6, random_state=0))
    assert capsys.readouterr().out == ""


def test_progress_reports_and_bar(data, capsys):
    recorder = Recorder()
    t0 = time.time() * 1000
    search(callback=recorder, progress_bar=True, model_stage="CREATE_OPTIMIZED_DRIFT_MODEL").fit(*data)
    assert [c[0] for c in recorder.calls] == [("CREATE_OPTIMIZED_DRIFT_MODEL",)] * 6
    assert [c[1]["progress_step"] for c in recorder.calls] == [1, 2, 3, 4, 5, 6]
    assert {c[1]["progress_total_count"] for c in recorder.calls} == {6}
    previous = t0
    for _, kwargs, called_at in recorder.calls:
        assert isinstance(kwargs["start_time"], float)
        assert previous <= kwargs["start_time"] <= called_at
        previous = called_at
    out = capsys.readouterr().out
    assert "Optimising Drift Detection Model..." in out and "models" in out and "6/6" in out


def test_truthy_callback_result_stops_and_best_is_among_evaluated(data):
    recorder = Recorder(stop_at=2)
    s = search(callback=recorder, n_iter=10).fit(*data)
    evaluated = list(ParameterSampler(SPACE, 10, random_state=0))[:2]
    assert s.cv_results_["params"] == evaluated
    assert s.best_params_ in evaluated
    assert hasattr(s, "best_estimator_") and len(recorder.calls) == 2


def test_small_grid_reports_drawn_total_and_none_stage(data):
    recorder = Recorder()
    space = {"max_depth": [1, 2, 3]}
    with pytest.warns(UserWarning, match="smaller than n_iter"):
        CustomRandomSearch(DecisionTreeClassifier(), space, False, recorder, n_iter=10, cv=3).fit(*data)
    assert [c[0] for c in recorder.calls] == [(None,)] * 3
    assert [c[1]["progress_total_count"] for c in recorder.calls] == [3, 3, 3]


def test_same_seed_same_candidates_and_set_params_takes_effect(data):
    a, b = search(n_iter=4).fit(*data), search(n_iter=4).fit(*data)
    assert a.cv_results_["params"] == b.cv_results_["params"]
    b.set_params(n_iter=2, random_state=5).fit(*data)
    assert b.cv_results_["params"] == list(ParameterSampler(SPACE, 2, random_state=5))


def test_failing_candidate_ends_the_search_without_report(data):
    recorder = Recorder()
    bad = CustomRandomSearch(DecisionTreeClassifier(), {"max_depth": [-1]}, False, recorder, n_iter=1, cv=3)
    with pytest.raises(ValueError):
        bad.fit(*data)
    assert recorder.calls == []


def test_callback_error_propagates(data):
    def boom(*args, **kwargs):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        search(callback=boom).fit(*data)


def test_python_subclass(data):
    class Tuned(CustomRandomSearch):
        def __init__(self, estimator, param_distributions, n_iter=3):
            super().__init__(estimator, param_distributions, progress_bar=False, n_iter=n_iter, cv=3, random_state=1)

    s = Tuned(DecisionTreeClassifier(), SPACE).fit(*data)
    assert len(s.cv_results_["params"]) == 3 and clone(s).n_iter == 3
