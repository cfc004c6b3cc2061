"""The distribution constraints and their statistics module: the whole-column
outlier test is an optimisation the module may offer, never a requirement;
a caller who rebinds the per-value test gets it called; whatever the
whole-column test answers, its failures reach the caller as they are."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import pallix, tollan, util
from service.core.constraints.lumbra import CatCatDistributionConstraint

DESCRIPTION = {"lower": 0.0, "upper": 10.0}


def numeric(description=DESCRIPTION):
    c = tollan.NumericDistributionConstraint()
    c.columns = ["x"]
    c.content = {"distribution": description}
    return c


def cat_num(descriptions):
    c = pallix.CategoricalNumericDistributionConstraint()
    c.source_column, c.target_column, c.columns = "s", "t", ["s", "t"]
    c.content = {"distribution": descriptions}
    return c


def marks(c, payload):
    result = pd.DataFrame({"scoring_id": payload["scoring_id"], c.id: 0})
    record = c._check_violations(payload, result)
    return result[c.id].tolist(), record


NUMERIC_PAYLOAD = pd.DataFrame({"x": [1.0, 11.0, 5.0, -3.0, 11.0, 1.0], "scoring_id": range(6)})
CAT_NUM_PAYLOAD = pd.DataFrame({"s": ["a", "b", "a", "c", "b", "a"], "t": [1.0, 1.0, 12.0, 50.0, -1.0, 1.0],
                                "scoring_id": range(6)})
CAT_NUM_STORED = {"a": DESCRIPTION, "b": {"lower": 0.0, "upper": 2.0}}


def test_modules_load_and_check_with_only_the_specified_statistics():
    """A statistics module with only the four specified functions: both
    modules load, bind no whole-column test, and check through the per-value one."""
    code = textwrap.dedent("""
        import sys, types
        import pandas as pd
        import service.core.constraints as package
        from service.core.constraints import util
        only = types.ModuleType(util.__name__)
        for name in ("get_best_distribution", "remove_outliers", "is_distribution_outlier", "is_categorical_outlier"):
            setattr(only, name, getattr(util, name))
        sys.modules[util.__name__] = package.util = only
        from service.core.constraints import pallix, tollan
        assert not hasattr(tollan, "distribution_outliers") and not hasattr(pallix, "distribution_outliers")
        c = tollan.NumericDistributionConstraint()
        c.learn_constraints(type("Column", (), {"name": "x", "percentiles": None})(),
                            pd.DataFrame({"x": [float(i % 50) for i in range(500)]}))
        payload = pd.DataFrame({"x": [1.0, 1e6, 5.0], "scoring_id": [0, 1, 2]})
        result = pd.DataFrame({"scoring_id": [0, 1, 2], c.id: 0})
        assert c._check_violations(payload, result)[c.id]["code"] == "KVXDD9002E"
        assert result[c.id].tolist() == [0, 1, 0]
        p = pallix.CategoricalNumericDistributionConstraint()
        p.source_column, p.target_column, p.columns = "s", "t", ["s", "t"]
        p.content = {"distribution": {"a": {"lower": 0.0, "upper": 2.0}}}
        payload = pd.DataFrame({"s": ["a", "a", "b"], "t": [1.0, 9.0, 9.0], "scoring_id": [0, 1, 2]})
        result = pd.DataFrame({"scoring_id": [0, 1, 2], p.id: 0})
        assert p._check_violations(payload, result)[p.id]["code"] == "KVXDD9004E"
        assert result[p.id].tolist() == [0, 1, 0]
        print("CHECKED")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env=os.environ.copy())
    assert proc.returncode == 0 and "CHECKED" in proc.stdout, proc.stderr[-4000:]


@pytest.mark.parametrize("module, constraint, payload, expected", [
    (tollan, numeric(), NUMERIC_PAYLOAD, [0, 1, 0, 1, 1, 0]),
    (pallix, cat_num(CAT_NUM_STORED), CAT_NUM_PAYLOAD, [0, 0, 1, 0, 1, 0]),
], ids=["numeric", "categorical-numeric"])
def test_a_rebound_per_value_test_is_called_once_per_distinct_value(monkeypatch, module, constraint, payload,
                                                                     expected):
    assert marks(constraint, payload)[0] == expected
    calls = []

    def flag_ones(value, description):
        calls.append((value, id(description)))
        return value == 1.0

    monkeypatch.setattr(module, "is_distribution_outlier", flag_ones)
    got, record = marks(constraint, payload)
    assert got == [int(v == 1.0) for v in payload[constraint.columns[-1]]] and record
    assert len(calls) == len(set(calls))  # once per distinct value (per category)
    monkeypatch.undo()
    assert marks(constraint, payload)[0] == expected  # the whole-column test again


class Unreadable:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


@pytest.mark.parametrize("answer, error, text", [
    (np.array(["yes", "no", "yes", "no", "no", "no"]), ValueError, "returned texts, not truth values"),
    (np.array([Unreadable()] * 6, dtype=object), ZeroDivisionError, "no truth here"),
    (np.zeros(6, dtype=[("a", "i4"), ("b", "f8")]), TypeError, "ast"),
    (pd.array([True, None, False, False, False, False], dtype="boolean"), TypeError, "NA"),
    (np.zeros(5, dtype=bool), ValueError, "The outlier test returned 5 answers for 6 values."),
    (np.zeros((6, 1), dtype=bool), ValueError, "The outlier test returned 6 answers for 6 values."),
], ids=["text", "raising __bool__", "structured", "NA booleans", "short", "2-D"])
def test_whole_column_answers_that_are_no_mask_fail_with_their_own_error(monkeypatch, answer, error, text):
    monkeypatch.setattr(tollan, "distribution_outliers", lambda values, description: answer)
    with pytest.raises(error, match=text) as caught:
        numeric()._check_violations(NUMERIC_PAYLOAD, pd.DataFrame({"scoring_id": range(6)}))
    assert "pybind11" not in str(caught.value) and "nullptr" not in str(caught.value)


def test_keys_swapped_at_constant_size_end_the_iteration_as_python_does():
    class Count(int):
        def __truediv__(self, other):
            if "new" not in counts:  # one key out, one in: the size stays
                del counts["c0"]
                counts["new"] = Count(0)
            return 0.5

    counts = {f"c{i}": Count(i) for i in range(30)}
    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        CatCatDistributionConstraint()._CatCatDistributionConstraint__get_support(counts, 10)
