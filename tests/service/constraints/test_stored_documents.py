"""Documents stored by an earlier build keep their answers.

Each file of ``stored/`` holds a constraint-set document learned from a public
data set, a payload (held-out rows, and rows pushed to and past the training
range) and the rows each constraint flagged when the document was written.
Reading the document back and checking the payload must flag the same rows.
"""
import json
import pathlib

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.manager import DataConstraintSet

STORED = pathlib.Path(__file__).with_name("stored")


def flagged(constraints, payload):
    payload = payload.reset_index(drop=True).assign(scoring_id=lambda f: np.arange(len(f)))
    result = pd.DataFrame({"scoring_id": payload["scoring_id"], **{c.id: 0 for c in constraints}})
    constraints.check_violations(payload, result)
    return [result.index[result[c.id] == 1].tolist() for c in constraints]


@pytest.mark.parametrize("path", sorted(STORED.glob("*.json")), ids=lambda p: p.stem)
def test_stored_documents_give_the_same_answers(path):
    stored = json.loads(path.read_text())
    constraints = DataConstraintSet().from_json(stored["document"])
    assert len(constraints) == len(stored["flagged"])
    payload = pd.DataFrame(stored["payload"]["rows"], columns=stored["payload"]["columns"])
    assert flagged(constraints, payload) == stored["flagged"]
    assert any(stored["flagged"])  # the payload reaches past some bound
