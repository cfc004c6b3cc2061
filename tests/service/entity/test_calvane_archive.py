"""The drift archive written by DriftDetectionModel.create_model_tar."""
import gzip
import json
import os
import pickle
import tarfile

import pytest
import sklearn
from service.core.entity.calvane import DriftDetectionModel

MESSAGE = "There was a problem creating tar file for drift detection model."
VERSION = {"drift_model_version": f"scikit-learn-{sklearn.__version__}"}


def members(path):
    with tarfile.open(path, "r:gz") as tar:
        return [(m, tar.extractfile(m).read()) for m in tar.getmembers()]


@pytest.fixture
def model():
    m = DriftDetectionModel("y", ["a", "b"], ["b"])
    m.predicted_labels = ["n\u00e9e", 1]
    return m


@pytest.mark.drift_model
def test_members_order_headers_and_contents(model, tmp_path):
    archive = tmp_path / "out.tar.gz"
    constraints = {"id": "c1", "columns": [{"name": "caf\u00e9", "v": float("nan")}]}
    DriftDetectionModel.create_model_tar(model, constraints, None, str(tmp_path), str(archive))

    found = members(archive)
    assert [m.name for m, _ in found] == ["calvane.pkl", "ddm_properties.json", "data_drift_constraints.json"]
    for member, data in found:
        assert member.isreg() and member.size == len(data)
        assert (member.mode, member.uid, member.gid, member.uname, member.gname, member.mtime) == (0o644, 0, 0, "", "", 0)
    loaded = pickle.loads(found[0][1])
    assert type(loaded) is DriftDetectionModel and vars(loaded) == vars(model)
    assert found[1][1] == json.dumps(VERSION, indent=4).encode("utf8")
    assert found[2][1] == json.dumps(constraints, indent=4).encode("utf8")
    assert b"\\u00e9" in found[2][1] and b"NaN" in found[2][1] and not found[2][1].endswith(b"\n")
    with open(archive, "rb") as f:
        assert f.read(2) == b"\x1f\x8b"
    assert len(gzip.decompress(archive.read_bytes())) % (20 * 512) == 0
    assert sorted(os.listdir(tmp_path)) == ["out.tar.gz"]  # no temporary file left


def test_properties_only_archive(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    DriftDetectionModel.create_model_tar(None)
    found = members(tmp_path / "calvane.tar.gz")
    assert [m.name for m, _ in found] == ["ddm_properties.json"]
    assert found[0][1] == b'{\n    "drift_model_version": "scikit-learn-%s"\n}' % sklearn.__version__.encode()


@pytest.mark.parametrize("constraints", [None, {}, []])
@pytest.mark.drift_model
def test_empty_constraints_are_left_out(model, tmp_path, constraints):
    DriftDetectionModel.create_model_tar(model, constraints, None, str(tmp_path), str(tmp_path / "a.tar.gz"))
    assert [m.name for m, _ in members(tmp_path / "a.tar.gz")] == ["calvane.pkl", "ddm_properties.json"]


def test_callers_properties_are_updated_in_place(tmp_path):
    empty = {}
    DriftDetectionModel.create_model_tar(None, None, empty, str(tmp_path), str(tmp_path / "a.tar.gz"))
    assert empty == VERSION

    properties = {"drift_model_version": "old", "accuracy": 0.9}
    DriftDetectionModel.create_model_tar(None, None, properties, str(tmp_path), str(tmp_path / "b.tar.gz"))
    assert list(properties) == ["drift_model_version", "accuracy"]
    assert members(tmp_path / "b.tar.gz")[0][1] == json.dumps(
        {"drift_model_version": VERSION["drift_model_version"], "accuracy": 0.9}, indent=4
    ).encode()


def test_path_prefix_is_created_but_not_joined(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    DriftDetectionModel.create_model_tar(None, None, None, "new/dir", "bare.tar.gz")
    assert (tmp_path / "new" / "dir").is_dir() and not os.listdir(tmp_path / "new" / "dir")
    assert (tmp_path / "bare.tar.gz").is_file()


@pytest.mark.drift_model
def test_existing_archive_is_replaced_and_permissions_follow_the_umask(model, tmp_path):
    archive = tmp_path / "a.tar.gz"
    archive.write_bytes(b"old")
    DriftDetectionModel.create_model_tar(model, None, None, str(tmp_path), str(archive))
    assert [m.name for m, _ in members(archive)][0] == "calvane.pkl"
    umask = os.umask(0)
    os.umask(umask)
    probe = tmp_path / "probe"
    probe.touch()
    assert os.stat(archive).st_mode & 0o777 == os.stat(probe).st_mode & 0o777 == 0o666 & ~umask


def test_archive_through_a_symbolic_link_keeps_the_link(tmp_path):
    real = tmp_path / "real.tar.gz"
    real.write_bytes(b"old")
    link = tmp_path / "link.tar.gz"
    link.symlink_to(real)
    DriftDetectionModel.create_model_tar(None, None, None, str(tmp_path), str(link))
    assert link.is_symlink() and members(real)[0][0].name == "ddm_properties.json"


def unreachable():
    pass


unreachable.__qualname__ = "no_such_function"


def raises_generic(call, context):
    with pytest.raises(Exception) as info:
        call()
    assert type(info.value) is Exception and str(info.value) == MESSAGE
    assert isinstance(info.value.__context__, context) and info.value.__cause__ is None


def test_file_in_a_missing_directory(tmp_path):
    prefix = tmp_path / "prefix"
    raises_generic(
        lambda: DriftDetectionModel.create_model_tar(None, None, None, str(prefix), str(tmp_path / "nope" / "a.tar.gz")),
        FileNotFoundError,
    )
    assert prefix.is_dir()


def test_prefix_that_is_a_file(tmp_path):
    (tmp_path / "taken").write_text("x")
    archive = tmp_path / "a.tar.gz"
    raises_generic(
        lambda: DriftDetectionModel.create_model_tar(None, None, None, str(tmp_path / "taken"), str(archive)),
        FileExistsError,
    )
    assert not archive.exists()


def test_file_name_that_is_a_directory(tmp_path):
    (tmp_path / "d").mkdir()
    raises_generic(lambda: DriftDetectionModel.create_model_tar(None, None, None, str(tmp_path), str(tmp_path / "d")), OSError)
    assert os.listdir(tmp_path / "d") == [] and sorted(os.listdir(tmp_path)) == ["d"]


@pytest.mark.drift_model
def test_failures_keep_the_previous_archive_and_leave_no_partial_file(model, tmp_path):
    archive = tmp_path / "a.tar.gz"
    DriftDetectionModel.create_model_tar(None, {"kept": 1}, None, str(tmp_path), str(archive))
    good = archive.read_bytes()

    # The JSON writer's type error passes unchanged.
    properties = {"bad": object()}
    with pytest.raises(TypeError, match="not JSON serializable"):
        DriftDetectionModel.create_model_tar(model, None, properties, str(tmp_path), str(archive))
    assert properties["drift_model_version"] == VERSION["drift_model_version"]
    # Pickling errors of the pickle kind become the generic error; others pass unchanged.
    model.callback = lambda: None
    with pytest.raises(AttributeError, match="Can't (pickle|get) local object"):
        DriftDetectionModel.create_model_tar(model, None, None, str(tmp_path), str(archive))
    model.callback = unreachable
    raises_generic(
        lambda: DriftDetectionModel.create_model_tar(model, None, None, str(tmp_path), str(archive)),
        pickle.PicklingError,
    )
    assert archive.read_bytes() == good
    assert sorted(os.listdir(tmp_path)) == ["a.tar.gz"]
