"""The C++ class layer: signatures, argument errors, pickling across processes,
subclassing and reference leaks, exercised through a compiled module."""
import inspect
import pickle
import subprocess
import sys
import textwrap

import pytest
from memory import assert_memory_flat

from tovik_merla_utils.drift.batch.constraints.quenta import Range, merge_ranges


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: Range((1, 2)), "__init__() takes exactly 3 positional arguments (2 given)"),
        (lambda: Range((1, 2), 1, 2), "__init__() takes exactly 3 positional arguments (4 given)"),
        (lambda: Range(count=1), "__init__() takes exactly 3 positional arguments (1 given)"),
        (lambda: Range((1, 2), 1, count=2), "__init__() got multiple values for keyword argument 'count'"),
        (lambda: Range((1, 2), cnt=2), "__init__() got an unexpected keyword argument 'cnt'"),
        (lambda: merge_ranges(), "merge_ranges() takes at least 1 positional argument (0 given)"),
        (lambda: merge_ranges([], 1, 2, 3, 4), "merge_ranges() takes at most 4 positional arguments (5 given)"),
        (lambda: Range((1, 2), 1).has(), "has() takes at least 2 positional arguments (1 given)"),
    ],
)
def test_count_and_keyword_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_signatures_are_introspectable():
    assert str(inspect.signature(merge_ranges)) == "(ranges, buffer=0.1, discard=False, is_integer=False)"
    assert str(inspect.signature(Range.__init__)) == "(self, bounds, count)"
    assert str(inspect.signature(Range((0, 1), 1).is_close_to)) == "(another_range, threshold=1)"


def test_python_subclass_with_super_and_overrides():
    class Weighted(Range):
        def __init__(self, bounds, count, weight):
            super().__init__(bounds=bounds, count=count)
            self.weight = weight

        def to_json(self):
            doc = super().to_json()
            doc["weight"] = self.weight
            return doc

    w = Weighted((1, 2), 3, 0.5)
    assert str(w) == "{'min': 1, 'max': 2, 'count': 3, 'weight': 0.5}"  # __str__ dispatches through the object
    assert isinstance(w, Range) and w.merge(Range((0, 5), 1)) is w


def test_instances_pickle_in_a_fresh_interpreter():
    payload = pickle.dumps([Range((1, 2.5), 3)], protocol=5)
    code = textwrap.dedent(
        """
        import pickle, sys
        [r] = pickle.loads(sys.stdin.buffer.read())
        print(type(r).__module__, r)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], input=payload, capture_output=True, check=True)
    assert out.stdout.decode().strip() == "tovik_merla_utils.drift.batch.constraints.quenta {'min': 1, 'max': 2.5, 'count': 3}"


def test_memory_stays_flat_over_many_calls_including_errors():
    ranges = [Range((i, i + 1), 1) for i in range(0, 40, 3)]

    def work():
        for _ in range(300):
            merge_ranges(ranges, discard=True, is_integer=True)
            str(ranges[0])
            try:
                Range((1,), 1)
            except IndexError:
                pass
            try:
                merge_ranges(ranges, bogus=1)
            except TypeError:
                pass

    assert_memory_flat(work, rounds=2, budget=50_000, warm_up=2)


def test_functions_look_like_python_functions():
    r = Range((1, 2), 3)
    assert Range.to_json.__qualname__ == "Range.to_json" and Range.to_json.__name__ == "to_json"
    assert merge_ranges.__qualname__ == "merge_ranges"
    assert merge_ranges.__module__ == Range.__module__ == "tovik_merla_utils.drift.batch.constraints.quenta"
    assert r.to_json.__self__ is r and r.to_json.__func__ is Range.to_json
    assert Range.__dict__["to_json"](r) == r.to_json()
    assert merge_ranges.__doc__.startswith("Merge ranges")
    merge_ranges.marker = 1  # functions carry a __dict__ like Python functions
    assert merge_ranges.__dict__["marker"] == 1


def test_functions_pickle_by_reference():
    for fn in (merge_ranges, Range.to_json, Range.__init__):
        assert pickle.loads(pickle.dumps(fn)) is fn
    bound = pickle.loads(pickle.dumps(Range((0, 4), 2).to_json))
    assert bound() == {"min": 0, "max": 4, "count": 2}


class _Text(str):
    pass


@pytest.mark.parametrize(
    "value,got",
    [(None, "NoneType"), (1, "int"), (b"x", "bytes"), (_Text("a"), "_Text")],
)
def test_exact_type_checks_name_the_given_type(value, got):
    from tovik_merla_utils.drift.batch.constraints.column import DataColumn
    from tovik_merla_utils.drift.batch.util.constants import ColumnType

    with pytest.raises(TypeError) as info:
        DataColumn(value, ColumnType.CATEGORICAL)
    assert str(info.value) == f"Argument 'name' has incorrect type (expected str, got {got})"


@pytest.mark.parametrize("value,got", [(True, "bool"), (3.0, "float"), (None, "NoneType")])
def test_a_bool_is_not_an_int_and_reals_convert(value, got):
    from tovik_merla_utils.drift.batch.constraints.column import DataColumn
    from tovik_merla_utils.drift.batch.util.constants import ColumnType

    column = DataColumn("a", ColumnType.NUMERIC_CONTINUOUS)
    with pytest.raises(TypeError) as info:
        column.set_numeric_stats(value, 0.01)
    assert str(info.value) == f"Argument 'max_bins_for_range_constraint' has incorrect type (expected int, got {got})"
    with pytest.raises(TypeError, match="must be real number, not str"):
        column.set_numeric_stats(3, "x")


def test_private_names_are_mangled_and_loggers_follow_modules():
    from tovik_merla_utils.drift.batch.constraints import brennix, column, learner

    assert "_DataConstraintLearner__compute_summary_df" in vars(learner.DataConstraintLearner)
    assert "__compute_summary_df" not in vars(learner.DataConstraintLearner)
    for module in (learner, column, brennix):
        assert module.logger.name == module.__name__
