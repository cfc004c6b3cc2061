"""The rare-pair rule is one rule: the plain-Python batch constraint's
find_rare_combinations names its thresholds itself, so it is pinned here to
the compiled rule that the unified learner and the service constraint share."""
import random

import pytest

from service.core.constraints import lumbra as service_lumbra
from tovik_merla_utils.drift.batch.constraints import lumbra
from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner


def compiled(src, trgt, joint, rows):
    # The learner judges the source values its joint counts list: give it every one.
    record = {"lumbra": {"source_column": "s", "target_column": "t", "src_unique_counts": dict(src),
                         "trgt_unique_counts": dict(trgt), "actual_joint_counts": {s: dict(joint.get(s, {})) for s in src},
                         "row_count": rows}}
    found = UnifiedConstraintLearner([], [], {}, [], {}, [], []).get_lumbras(result=[record])
    return {c["source_value"]: c["target_values"] for r in found for c in r.content["rare_combinations"]}


def python(src, trgt, joint, rows):
    return {c["source_value"]: c["target_values"] for c in lumbra.find_rare_combinations(src, trgt, joint, rows)}


# rows 10,000: int(0.02 * rows) = 200 bounds the expected counts from above.
CASES = {
    # 0.3 * 0.2 * 0.1 * 10,000 = 60 expected
    "seen fewer times than expected": ({"a": 3000, "b": 7000}, {"x": 2000, "y": 8000}, {"a": {"x": 59}}, 10_000),
    "seen as often as expected": ({"a": 3000, "b": 7000}, {"x": 2000, "y": 8000}, {"a": {"x": 60}}, 10_000),
    "never seen": ({"a": 3000, "b": 7000}, {"x": 2000, "y": 8000}, {"b": {"y": 1}}, 10_000),
    # 0.1 * 0.02 * 0.1 * 10,000 = 2, at the lower bound: not judged; 0.15 * ... = 3 is
    "expected at the lower bound": ({"a": 1000, "b": 9000}, {"x": 200, "y": 9800}, {}, 10_000),
    "expected just above the lower bound": ({"a": 1500, "b": 8500}, {"x": 200, "y": 9800}, {}, 10_000),
    # 0.5 * 0.4 * 0.1 * 10,000 = 200: at the upper bound, not judged; 199 is
    "expected at the upper bound": ({"a": 5000, "b": 5000}, {"x": 4000, "y": 6000}, {}, 10_000),
    "expected below the upper bound": ({"a": 4975, "b": 5025}, {"x": 4000, "y": 6000}, {}, 10_000),
    "shares that doubles round": ({1: 3333, 2: 3333, 3: 3334}, {"p": 1111, "q": 8889}, {1: {"p": 5}}, 10_000),
}


@pytest.mark.parametrize("case", list(CASES))
def test_python_rule_matches_the_compiled_one(case):
    assert python(*CASES[case]) == compiled(*CASES[case])


def test_python_rule_matches_the_compiled_one_on_random_counts():
    rng = random.Random(7)
    for _ in range(200):
        rows = rng.randrange(50, 50_000)
        src = {s: rng.randrange(1, rows) for s in range(rng.randrange(1, 6))}
        trgt = {t: rng.randrange(1, rows) for t in "vwxyz"[:rng.randrange(1, 6)]}
        joint = {s: {t: rng.randrange(0, 60) for t in trgt if rng.random() < 0.6} for s in src}
        assert python(src, trgt, joint, rows) == compiled(src, trgt, joint, rows), (src, trgt, joint, rows)


def test_threshold_is_the_compiled_one():
    assert lumbra.CATEGORY_PROPORTION_THRESHOLD == service_lumbra.CATEGORY_PROPORTION_THRESHOLD
