"""Scoring new rows with a trained drift detection model, also after unpickling in a fresh interpreter."""
import pickle
import subprocess
import sys
import tarfile
import textwrap

import numpy as np
import pandas as pd
import pytest
from service.core.entity.calvane import DriftDetectionModel

from monitored import Monitored

pytestmark = pytest.mark.drift_model  # the model itself: runs where its version gate accepts scikit-learn

FEATURES = ["alcohol", "malic_acid", "color_intensity", "proline", "hue_band"]


@pytest.fixture(scope="module")
def trained(wine_frame, wine_model):
    model = DriftDetectionModel("cultivar", FEATURES, ["hue_band"])
    model.generate(Monitored(*wine_model), wine_frame, False, None, False)
    return model


@pytest.fixture
def payload(wine_frame, wine_model):
    clf, columns = wine_model
    rows = wine_frame.iloc[::7].copy()
    rows.index = [f"r{i}" for i in range(len(rows))]
    rows["proba"] = list(clf.predict_proba(rows[columns]))
    return rows


@pytest.mark.filterwarnings("error::FutureWarning")
def test_output_rows_columns_and_values(trained, payload):
    payload.iloc[1, payload.columns.get_loc("alcohol")] = np.nan  # dropped
    payload.iloc[2, payload.columns.get_loc("cultivar")] = np.nan  # kept: not a feature
    before = payload.copy()
    out = trained._predict(payload, "proba")

    pd.testing.assert_frame_equal(payload, before)
    assert len(out) == len(payload) - 1 and list(out.index) == list(range(len(out)))
    probability_columns = [f"Probability of Class '{x}'" for x in trained.predicted_labels]
    assert list(out.columns) == list(payload.columns) + probability_columns + [
        "Probability Difference Between Top Two Classes",
        "prediction",
        "prediction_confidence",
    ]
    kept = payload.drop(index="r1").reset_index(drop=True)
    pd.testing.assert_frame_equal(out[list(payload.columns)], kept)
    assert set(out["hue_band"]) <= {"dull", "mid", "bright"}  # input values, not codes

    codes = {v: i for i, v in enumerate(trained.categorical_map["hue_band"])}
    drift_input = kept[FEATURES].assign(hue_band=kept["hue_band"].map(codes))
    drift_input = pd.concat([drift_input, out[probability_columns + ["Probability Difference Between Top Two Classes"]]], axis=1)
    np.testing.assert_array_equal(out["prediction"], trained.dd_model.predict(drift_input))
    np.testing.assert_allclose(out["prediction_confidence"], trained.dd_model.predict_proba(drift_input).max(axis=1))
    assert (out["prediction_confidence"] >= 0.5).all() and set(out["prediction"]) <= {0, 1}


def test_existing_prediction_columns_are_overwritten_in_place(trained, payload):
    payload.insert(0, "prediction", "old")
    out = trained._predict(payload, "proba")
    assert list(out.columns).count("prediction") == 1 and out.columns[0] == "prediction"
    assert set(out["prediction"]) <= {0, 1}


def test_unseen_category_is_scored_with_a_reserved_code(trained, payload):
    reference = trained._predict(payload, "proba")
    payload.iloc[0, payload.columns.get_loc("hue_band")] = "never seen"
    out = trained._predict(payload, "proba")
    assert len(out) == len(payload) and out.loc[0, "hue_band"] == "never seen"
    pd.testing.assert_frame_equal(out.iloc[1:], reference.iloc[1:])


def test_no_complete_row_gives_an_empty_frame_with_every_column(trained, payload):
    payload["alcohol"] = np.nan
    out = trained._predict(payload, "proba")
    assert out.empty
    assert list(out.columns) == list(payload.columns) + [f"Probability of Class '{x}'" for x in trained.predicted_labels] + [
        "Probability Difference Between Top Two Classes",
        "prediction",
        "prediction_confidence",
    ]


def test_errors_of_the_data_libraries_pass(trained, payload):
    with pytest.raises(KeyError):
        trained._predict(payload.drop(columns="proba"), "proba")
    payload["proba"] = [np.array([0.5, 0.5])] * len(payload)
    with pytest.raises(ValueError):
        trained._predict(payload, "proba")
    with pytest.raises(Exception):
        DriftDetectionModel("y", ["a"])._predict(pd.DataFrame({"a": [1.0], "p": [[0.5, 0.5]]}), "p")


def test_archive_model_predicts_the_same_in_a_fresh_interpreter(trained, payload, tmp_path):
    archive = tmp_path / "drift.tar.gz"
    DriftDetectionModel.create_model_tar(trained, None, None, str(tmp_path), str(archive))
    payload.to_pickle(tmp_path / "payload.pkl")
    trained._predict(payload, "proba").to_pickle(tmp_path / "expected.pkl")
    code = f"""
        import pickle, tarfile
        import pandas as pd
        with tarfile.open({str(archive)!r}) as tar:
            model = pickle.loads(tar.extractfile("calvane.pkl").read())
        assert type(model).__module__ == "service.core.entity.calvane"
        out = model._predict(pd.read_pickle({str(tmp_path / 'payload.pkl')!r}), "proba")
        pd.testing.assert_frame_equal(out, pd.read_pickle({str(tmp_path / 'expected.pkl')!r}))
        print(sorted(vars(model)))
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(sorted(vars(trained)))


@pytest.mark.parametrize("protocol", [pickle.DEFAULT_PROTOCOL, 5])
def test_pickle_keeps_every_attribute(trained, protocol):
    copy = pickle.loads(pickle.dumps(trained, protocol))
    assert list(vars(copy)) == list(vars(trained))
    assert copy.predicted_labels == trained.predicted_labels and copy.ddm_features == trained.ddm_features
    np.testing.assert_array_equal(copy.categorical_map["hue_band"], trained.categorical_map["hue_band"])
