"""DriftTrainer: the drift archive in memory and as a file, read back as its users read it."""
import io
import json
import os
import pickle
import subprocess
import sys
import tarfile
import warnings

import numpy as np
import pytest
import sklearn

from tovik_merla_utils.drift.jembor import DriftTrainer

VERSION = f"scikit-learn-{sklearn.__version__}"
NOTHING = "Archive creation cannot proceed as drift detection model or constraints json does not exist"
WRITE_FAILED = "There was a problem creating tar file for drift detection model."


def members(archive):
    """(name, content) of each member, in archive order; sizes checked against contents."""
    if isinstance(archive, (str, os.PathLike)):
        archive = open(archive, "rb").read()
    assert archive[:2] == b"\x1f\x8b"
    out = []
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        for info in tar.getmembers():
            assert info.isreg() and info.mode == 0o644 and info.mtime == 0 and info.uid == 0
            content = tar.extractfile(info).read()
            assert info.size == len(content)
            out.append((info.name, content))
    return out


def names(archive):
    return [name for name, _ in members(archive)]


def member(archive, name):
    return dict(members(archive))[name]


def run(trainer, **kwargs):
    np.random.seed(111)
    return trainer.run(progress_bar=False, **kwargs)


class Document:
    """A constraint-manager result stand-in with a fixed document (the real manager never returns {})."""

    def __init__(self, document):
        self.document = document

    def to_json(self):
        return self.document


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(scope="module")
def binary_run(binary):
    trainer = DriftTrainer(binary.frame, binary.config(ddm_quality_check_threshold=1))
    return trainer, run(trainer)


# ---------------------------------------------------------------- the whole flow, as a notebook runs it

@pytest.mark.drift_model
def test_binary_run_returns_the_archive(binary, binary_run):
    trainer, archive = binary_run
    assert names(archive) == ["calvane.pkl", "ddm_properties.json", "data_drift_constraints.json"]
    assert member(archive, "ddm_properties.json") == b'{\n    "drift_model_version": "%s"\n}' % VERSION.encode()
    assert trainer.ddm_properties == {"drift_model_version": VERSION}
    document = trainer.constraints.to_json()
    assert member(archive, "data_drift_constraints.json") == json.dumps(document, indent=4).encode()
    assert json.loads(member(archive, "data_drift_constraints.json")) == document
    model = pickle.loads(member(archive, "calvane.pkl"))
    assert type(model).__module__ == "service.core.entity.calvane"
    assert model.predicted_labels == trainer.calvane.predicted_labels


@pytest.mark.drift_model
def test_archived_model_loads_and_predicts_in_a_fresh_interpreter(binary, binary_run, tmp_path):
    trainer, archive = binary_run
    path = tmp_path / "calvane.tar.gz"
    path.write_bytes(archive)
    rows = binary.frame.head(40).copy()
    rows["probabilities"] = list(binary.model.predict_proba(rows[binary.model_features]))
    rows.to_pickle(tmp_path / "rows.pkl")
    expected = trainer.calvane._predict(rows, "probabilities")
    script = (
        "import pickle, sys, tarfile, pandas as pd\n"
        "with tarfile.open(sys.argv[1], 'r:gz') as tar:\n"
        "    model = pickle.loads(tar.extractfile('calvane.pkl').read())\n"
        "out = model._predict(pd.read_pickle(sys.argv[2]), 'probabilities')\n"
        "print(type(model).__module__, type(model).__qualname__)\n"
        "print(out['prediction'].tolist())\n"
        "print(out['prediction_confidence'].round(12).tolist())\n"
    )
    result = subprocess.run([sys.executable, "-c", script, str(path), str(tmp_path / "rows.pkl")],
                            capture_output=True, text=True, check=True)
    lines = result.stdout.splitlines()
    assert lines[0] == "service.core.entity.calvane DriftDetectionModel"
    assert lines[1] == str(expected["prediction"].tolist())
    assert lines[2] == str(expected["prediction_confidence"].round(12).tolist())


@pytest.mark.drift_model
def test_multiclass_run_writes_the_archive_file(multiclass, in_tmp):
    trainer = DriftTrainer(multiclass.frame, multiclass.config(ddm_quality_check_threshold=1))
    assert run(trainer, persist_archive=True) is None
    assert sorted(os.listdir(in_tmp)) == ["calvane.tar.gz"]
    archive = in_tmp / "calvane.tar.gz"
    assert names(archive) == ["calvane.pkl", "ddm_properties.json", "data_drift_constraints.json"]
    model = pickle.loads(member(archive, "calvane.pkl"))
    assert sorted(model.predicted_labels) == ["setosa", "versicolor", "virginica"]
    assert member(archive, "data_drift_constraints.json") == json.dumps(trainer.constraints.to_json(),
                                                                       indent=4).encode()


def test_run_file_name_is_not_joined_to_the_prefix(regression, in_tmp):
    trainer = DriftTrainer(regression.frame, regression.config())
    assert run(trainer, persist_archive=1, path_prefix="out/models", file_name="drift.tar.gz") is None
    assert (in_tmp / "out" / "models").is_dir() and list((in_tmp / "out" / "models").iterdir()) == []
    assert names(in_tmp / "drift.tar.gz") == ["ddm_properties.json", "data_drift_constraints.json"]
    # create_archive leaves a None properties dictionary as it was.
    assert trainer.ddm_properties is None


def test_regression_archive_holds_properties_and_constraints(regression):
    trainer = DriftTrainer(regression.frame, regression.config())
    archive = run(trainer)
    assert trainer.calvane is None
    assert names(archive) == ["ddm_properties.json", "data_drift_constraints.json"]


@pytest.mark.drift_model
def test_failed_gate_archive_keeps_the_failure_properties(binary, in_tmp):
    trainer = DriftTrainer(binary.frame, binary.config(ddm_quality_check_threshold=-1))
    with pytest.warns(UserWarning):
        archive = run(trainer)
    assert names(archive) == ["ddm_properties.json", "data_drift_constraints.json"]
    properties = json.loads(member(archive, "ddm_properties.json"))
    assert list(properties) == ["model_drift_enabled", "base_model_accuracy", "base_predicted_accuracy", "message",
                                "drift_model_version"]
    assert properties["model_drift_enabled"] == "false" and properties["drift_model_version"] == VERSION
    assert member(archive, "ddm_properties.json") == json.dumps(trainer.ddm_properties, indent=4).encode()

    # The file form carries the same members and the same properties text.
    trainer.create_archive()
    assert members("calvane.tar.gz") == members(archive)


# ---------------------------------------------------------------- get_archive and create_archive on their own

def test_nothing_to_archive(binary, tmp_path):
    trainer = DriftTrainer(binary.frame, binary.config())
    assert trainer.get_archive() is None and trainer.ddm_properties is None
    with pytest.raises(Exception) as info:
        trainer.create_archive(str(tmp_path / "new"), str(tmp_path / "new" / "a.tar.gz"))
    assert type(info.value) is Exception and str(info.value) == NOTHING
    assert list(tmp_path.iterdir()) == []


@pytest.mark.drift_model
def test_model_without_constraints(binary, binary_run, in_tmp):
    trainer = DriftTrainer(binary.frame, binary.config())
    trainer.calvane = binary_run[0].calvane
    archive = trainer.get_archive()
    assert names(archive) == ["calvane.pkl", "ddm_properties.json"]
    trainer.create_archive()
    assert names("calvane.tar.gz") == ["calvane.pkl", "ddm_properties.json"]


def test_repeated_archives_rewrite_the_version_in_place(regression):
    trainer = DriftTrainer(regression.frame, regression.config())
    properties = {}
    trainer.ddm_properties = properties
    trainer.constraints = Document({"constraints": ["é"]})
    first = trainer.get_archive()
    properties["drift_model_version"] = "old"
    properties["later"] = 1
    second = trainer.get_archive()
    assert trainer.ddm_properties is properties
    assert properties == {"drift_model_version": VERSION, "later": 1}
    assert names(first) == names(second) == ["ddm_properties.json", "data_drift_constraints.json"]
    assert member(second, "ddm_properties.json") == (
        b'{\n    "drift_model_version": "%s",\n    "later": 1\n}' % VERSION.encode())
    assert member(second, "data_drift_constraints.json") == b'{\n    "constraints": [\n        "\\u00e9"\n    ]\n}'


def test_empty_constraint_document(regression, in_tmp):
    trainer = DriftTrainer(regression.frame, regression.config())
    trainer.constraints = Document({})
    assert member(trainer.get_archive(), "data_drift_constraints.json") == b"{}"
    trainer.create_archive()
    assert names("calvane.tar.gz") == ["ddm_properties.json"]


def test_get_archive_errors_propagate(regression):
    trainer = DriftTrainer(regression.frame, regression.config())
    trainer.constraints = Document({"when": object()})
    with pytest.raises(TypeError, match="not JSON serializable"):
        trainer.get_archive()
    assert trainer.ddm_properties == {"drift_model_version": VERSION}


def test_create_archive_write_errors(regression, in_tmp):
    trainer = DriftTrainer(regression.frame, regression.config())
    trainer.constraints = Document({"a": 1})
    (in_tmp / "taken").write_text("a file")
    with pytest.raises(Exception) as info:
        trainer.create_archive(path_prefix="taken")
    assert type(info.value) is Exception and str(info.value) == WRITE_FAILED
    assert isinstance(info.value.__context__, OSError)


def test_failed_write_keeps_the_previous_archive(regression, in_tmp):
    trainer = DriftTrainer(regression.frame, regression.config())
    trainer.constraints = Document({"a": 1})
    trainer.create_archive(file_name="drift.tar.gz")
    good = (in_tmp / "drift.tar.gz").read_bytes()
    trainer.ddm_properties = {"unserialisable": object()}
    with pytest.raises(TypeError):
        trainer.create_archive(file_name="drift.tar.gz")
    assert (in_tmp / "drift.tar.gz").read_bytes() == good
    assert sorted(os.listdir(in_tmp)) == ["drift.tar.gz"]


# ---------------------------------------------------------------- the deprecated static form

@pytest.mark.drift_model
def test_static_create_model_tar(binary_run, in_tmp):
    model = binary_run[0].calvane
    with pytest.warns(DeprecationWarning) as caught:
        assert DriftTrainer.create_model_tar(model) is None
    assert [str(w.message) for w in caught] == [
        "Call to deprecated method. This method will be removed in the next release."]
    assert names("calvane.tar.gz") == ["calvane.pkl", "ddm_properties.json"]
    assert json.loads(member("calvane.tar.gz", "ddm_properties.json")) == {"drift_model_version": VERSION}

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        binary_run[0].create_model_tar(None, None, "sub", "empty.tar.gz")
        DriftTrainer.create_model_tar(None, Document({"a": 1}), file_name="constraints.tar.gz")
    assert names("empty.tar.gz") == ["ddm_properties.json"] and (in_tmp / "sub").is_dir()
    assert names("constraints.tar.gz") == ["ddm_properties.json", "data_drift_constraints.json"]


def test_static_create_model_tar_is_silent_by_default(tmp_path):
    script = (
        "import warnings\n"
        "from tovik_merla_utils.drift.jembor import DriftTrainer\n"
        "import os\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    DriftTrainer.create_model_tar(None)\n"
        "print(len(caught), sorted(os.listdir('.')))\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, cwd=tmp_path)
    assert result.stdout == "0 ['calvane.tar.gz']\n"
