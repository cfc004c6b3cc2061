"""The service constraint base: identity, documents, pre-filter, violation records."""
import inspect
import json
import pickle
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.sebrin import DataConstraint

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

MESSAGES = {
    "KVXDD9001E": "The values of the S and T features rarely occur together.",
    "KVXDD9002E": "The S feature value falls outside of the training data distribution.",
    "KVXDD9003E": "The S feature values are typically between the range of T.",
    "KVXDD9004E": "For the S feature the value of T feature falls outside of the training data distribution.",
    "KVXDD9005E": "For the S feature the value of the T feature is outside of its typical value ranges.",
    "KVXDD9006E": "The S feature value is unexpected.",
    "KVXDD9007E": "The S and T feature values are causing a drop in accuracy. The S feature has a large impact on "
                  "drift. The T feature has some impact on drift. The feature values are similar to those in the "
                  "training data, but the model is known to provide incorrect predictions for similar transactions "
                  "in the training data.",
    "KVXDD9008E": "Review the S and T feature values to determine why the model may be providing incorrect "
                  "predictions. Supplement the training data with similar records with corrected predictions and "
                  "retrain the model.",
    "KVXDD9009E": "The S and T feature values are unexpected compared to the training data. The feature values "
                  "exhibit the following inconsistencies.",
    "KVXDD9010E": "These transactions are not causing drift so no action may be needed. Review the S and T features "
                  "to determine why their values are not consistent with the training data. If a value is "
                  "unexpected, a data entry or data processing problem may exist or the type of data the model is "
                  "processing may be slowly changing.",
}


class Recording(DataConstraint):
    """A Python kind that marks every row it is given."""

    def __init__(self, columns):
        super().__init__(ConstraintName.ULVANE, ConstraintKind.SINGLE_COLUMN)
        self.columns = columns
        self.seen = []

    def _check_violations(self, payload, result_df):
        self.seen.append(payload)
        return self.get_violation_info("KVXDD9006E", self.columns)


def test_construction_sets_the_six_attributes_in_order():
    first, second = DataConstraint(), DataConstraint(ConstraintName.TOLLAN, kind=ConstraintKind.SINGLE_COLUMN)
    assert list(vars(first)) == ["name", "id", "kind", "columns", "content", "constraint_learned"]
    assert (first.name, first.kind, first.columns, first.content, first.constraint_learned) == (None, None, [], {}, False)
    assert UUID4.match(first.id) and UUID4.match(second.id) and first.id != second.id
    assert second.name is ConstraintName.TOLLAN and second.kind is ConstraintKind.SINGLE_COLUMN
    assert DataConstraint.__module__ == "service.core.constraints.sebrin"
    assert str(inspect.signature(DataConstraint.__init__)) == "(self, name=None, kind=None)"
    with pytest.raises(TypeError, match=r"__init__\(\) takes at most 3 positional arguments \(4 given\)"):
        DataConstraint(1, 2, 3)


def test_abstract_operations_are_marked_and_their_base_bodies_fail():
    for name in ("learn_constraints", "to_json", "_check_violations", "from_json"):
        assert DataConstraint.__dict__[name].__isabstractmethod__ is True
    assert not getattr(DataConstraint.__dict__["check_violations"], "__isabstractmethod__", False)
    assert str(inspect.signature(DataConstraint._check_violations)) == "(self, payload, result_df)"
    constraint = DataConstraint()
    for call in (constraint.learn_constraints, constraint.to_json, lambda: constraint._check_violations(None, None)):
        with pytest.raises(NotImplementedError) as caught:
            call()
        assert caught.value.args == ()


def test_from_json_reads_everything_but_the_name():
    constraint = DataConstraint(ConstraintName.ULVANE)
    constraint.from_json({"name": "other", "id": "abc", "kind": "two_column", "columns": ["a", "b"]})
    assert constraint.name is ConstraintName.ULVANE and constraint.id == "abc"
    assert constraint.kind is ConstraintKind.TWO_COLUMN and constraint.columns == ["a", "b"]
    assert constraint.content is None and constraint.constraint_learned is True
    # Unbound call through the class works too.
    DataConstraint.from_json(constraint, {"id": "d", "kind": "single_column", "columns": [], "content": {}})
    assert constraint.id == "d"

    fresh = DataConstraint()
    with pytest.raises(ValueError):
        fresh.from_json({"id": "new", "kind": "no-such-kind", "columns": ["x"]})
    assert fresh.id == "new" and fresh.columns == [] and fresh.constraint_learned is False


def test_violation_messages_of_the_catalogue():
    constraint = DataConstraint(ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT)
    constraint.columns = ["col"]
    for code, message in MESSAGES.items():
        parameters = ["S", "T"]
        info = constraint.get_violation_info(code, parameters)
        assert list(info) == [constraint.id]
        record = info[constraint.id]
        assert list(record) == ["name", "code", "parameters", "columns", "message"]
        assert record["name"] == "catcat_distribution_constraint" and record["code"] == code
        assert record["parameters"] is parameters and record["columns"] is constraint.columns
        assert record["message"] == message
    assert constraint.get_violation_info("KVXDD9006E", ["a", "b"])[constraint.id]["message"] == \
        "The a feature value is unexpected."
    assert constraint.get_violation_info("KVXDD9002E", [np.float64(5.0)])[constraint.id]["message"] == \
        "The 5.0 feature value falls outside of the training data distribution."


@pytest.mark.parametrize("code, parameters, error, message", [
    (None, [], TypeError, "Argument 'code' has incorrect type (expected str, got NoneType)"),
    ("KVXDD9001E", ("a", "b"), TypeError, "Argument 'parameters' has incorrect type (expected list, got tuple)"),
    (1, ("a",), TypeError, "Argument 'code' has incorrect type (expected str, got int)"),
    ("KVXDD9003E", ["a"], IndexError, None),
    ("KVXDD9999E", ["a"], ValueError, "Unknown drift explanation message code 'KVXDD9999E'."),
])
def test_violation_info_errors(code, parameters, error, message):
    constraint = DataConstraint(ConstraintName.ULVANE)
    with pytest.raises(error) as caught:
        constraint.get_violation_info(code, parameters)
    if message:
        assert str(caught.value) == message


def test_violation_info_needs_a_name():
    with pytest.raises(AttributeError):
        DataConstraint().get_violation_info("KVXDD9006E", ["a"])


def test_check_violations_prefilters_and_dispatches_to_the_kind():
    payload = pd.DataFrame({"a": [1.0, None, 3.0], "b": ["x", "y", None], "scoring_id": [1, 2, 3]})
    result = pd.DataFrame({"scoring_id": [1, 2, 3], "mark": [0, 0, 0]})
    constraint = Recording(["a", "b"])
    info = constraint.check_violations(payload, result)
    assert list(info) == [constraint.id]
    assert constraint.seen[0]["scoring_id"].tolist() == [1]
    assert len(payload) == 3  # the caller's frame is not changed

    empty = Recording(["b"])
    assert empty.check_violations(payload[payload["b"].isna()], result) == {}
    assert empty.seen == []
    with pytest.raises(KeyError):
        Recording(["missing"]).check_violations(payload, result)


def test_python_subclass_and_pickling_in_a_fresh_interpreter():
    constraint = DataConstraint(ConstraintName.TOLLAN, ConstraintKind.SINGLE_COLUMN)
    constraint.columns = ["x"]
    for protocol in (pickle.DEFAULT_PROTOCOL, 5):
        blob = pickle.dumps(constraint, protocol=protocol)
        code = ("import pickle, sys, json; c = pickle.loads(sys.stdin.buffer.read()); "
                "print(json.dumps([c.id, c.name.value, c.columns, type(c).__module__]))")
        out = subprocess.run([sys.executable, "-c", code], input=blob, capture_output=True, check=True)
        assert json.loads(out.stdout) == [constraint.id, "numeric_distribution_constraint", ["x"],
                                          "service.core.constraints.sebrin"]
