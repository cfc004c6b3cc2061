import copy
import pickle

import numpy as np
import pytest

from tovik_merla_utils.drift.batch.constraints import quenta
from tovik_merla_utils.drift.batch.constraints.quenta import Range, merge_ranges


def bounds(ranges):
    return [(r.min, r.max, r.count) for r in ranges]


def R(lo, hi, count=1):
    return Range(bounds=(lo, hi), count=count)


class TestRange:
    def test_construction_and_document(self):
        r = Range([np.float64(1.5), np.int64(4), "ignored"], np.int64(7))
        assert (r.min, r.max, r.count) == (1.5, 4, 7)
        assert type(r.min) is np.float64  # stored unchanged
        doc = r.to_json()
        assert list(doc) == ["min", "max", "count"]
        assert type(doc["min"]) is float and type(doc["max"]) is int
        assert type(doc["count"]) is np.int64  # count is not converted
        assert str(r) == repr(r) == "{'min': 1.5, 'max': 4, 'count': 7}"

    def test_short_bounds_raise_index_error(self):
        with pytest.raises(IndexError):
            Range(bounds=(1,), count=1)

    @pytest.mark.parametrize(
        "value,threshold,expected",
        [(6, 1, True), (6, 0, False), (1, 1, True), (0.5, 0, False), (2, 0, True)],
    )
    def test_has(self, value, threshold, expected):
        assert R(2, 5).has(value, threshold) is expected

    def test_has_default_threshold_is_one(self):
        assert R(2, 5).has(6) is True and R(2, 5).has(7) is False

    @pytest.mark.parametrize(
        "a,b,threshold,close",
        [
            ((0, 1), (1.1, 2), 0.2, True),
            ((0, 1), (1.3, 2), 0.2, False),
            ((0, 1), (1.5, 2), 0.5, True),  # gap equal to the threshold
            ((0, 3), (1, 2), 0, True),  # overlap is close at threshold 0
            ((0, 1), (3, 4), 1, False),
        ],
    )
    def test_is_close_to_is_symmetric(self, a, b, threshold, close):
        assert R(*a).is_close_to(R(*b), threshold) is close
        assert R(*b).is_close_to(R(*a), threshold) is close

    def test_merge_keeps_own_bound_objects_on_ties(self):
        r = R(1.0, 4.0, 2)
        other = R(1, 5, 3)
        assert r.merge(other) is r
        assert (r.min, r.max, r.count) == (1.0, 5, 5)
        assert type(r.min) is float and type(r.max) is int
        assert (other.min, other.max, other.count) == (1, 5, 3)

    def test_pickle_and_deepcopy(self):
        r = R(np.float64(0.5), 3, np.int64(9))
        for clone in (pickle.loads(pickle.dumps(r)), pickle.loads(pickle.dumps(r, protocol=5)), copy.deepcopy(r)):
            assert type(clone) is Range and clone is not r
            assert clone.__dict__ == r.__dict__
        assert Range.__module__ == "tovik_merla_utils.drift.batch.constraints.quenta"
        assert Range.__qualname__ == "Range"
        assert Range.__bases__ == (object,)


class TestMergeRanges:
    @pytest.mark.parametrize("kwargs", [{}, {"discard": True}, {"is_integer": True, "buffer": 5}])
    def test_empty_input_is_returned_itself(self, kwargs):
        empty = []
        assert merge_ranges(empty, **kwargs) is empty

    def test_small_gap_merges_large_gap_does_not(self):
        assert bounds(merge_ranges([R(0, 1, 5), R(1.1, 2, 5)])) == [(0, 2, 10)]
        assert bounds(merge_ranges([R(0, 1, 5), R(1.3, 2, 5)])) == [(0, 1, 5), (1.3, 2, 5)]

    def test_gap_equal_to_threshold_merges(self):
        # span 10, threshold 1.0, gap exactly 1
        assert bounds(merge_ranges([R(0, 4), R(5, 10)])) == [(0, 10, 2)]

    def test_identical_points_merge_into_one(self):
        assert bounds(merge_ranges([R(3, 3, 2), R(3, 3, 4), R(3, 3, 1)])) == [(3, 3, 7)]

    def test_chain_merges_against_growing_range(self):
        # span 100 -> threshold 10; each range is within 10 of what was merged so far
        ranges = [R(0, 1), R(10, 11), R(20, 21), R(90, 100)]
        assert bounds(merge_ranges(ranges)) == [(0, 21, 3), (90, 100, 1)]

    def test_integer_threshold_rounds_up(self):
        # span 25, buffer 0.1 -> ceil(2.5) = 3: a gap of 3 merges, a gap of 4 does not
        assert bounds(merge_ranges([R(0, 10), R(13, 25)], is_integer=True)) == [(0, 25, 2)]
        assert bounds(merge_ranges([R(0, 10), R(14, 25)], is_integer=True)) == [(0, 10, 1), (14, 25, 1)]
        assert bounds(merge_ranges([R(0, 10), R(13, 25)], is_integer=False)) == [(0, 10, 1), (13, 25, 1)]

    def test_discard_is_strictly_above_half_a_percent(self):
        far = [R(0, 1, 989), R(100, 101, 5), R(200, 201, 6)]  # 1000 observations
        assert bounds(merge_ranges(far, buffer=0.001, discard=True)) == [(0, 1, 989), (200, 201, 6)]

    @pytest.mark.parametrize("count,kept", [(3, 1), (0, 0), (-2, 0)])
    def test_discard_single_range(self, count, kept):
        assert len(merge_ranges([R(1, 2, count)], discard=True)) == kept

    def test_head_of_group_is_first_in_input_among_equal_mins(self):
        first, second = R(1, 2, 1), R(1.0, 5.0, 2)
        [merged] = merge_ranges([first, second])
        assert merged is not first and merged is not second
        assert type(merged.min) is int and (merged.min, merged.max, merged.count) == (1, 5.0, 3)
        assert (first.min, first.max, first.count) == (1, 2, 1)
        assert (second.min, second.max, second.count) == (1.0, 5.0, 2)

    def test_order_of_input_does_not_matter_and_input_is_untouched(self):
        ranges = [R(0, 1, 5), R(1.1, 2, 5), R(20, 21, 1), R(50, 60, 2)]
        before = bounds(ranges)
        forward = merge_ranges(ranges, discard=True)
        backward = merge_ranges(list(reversed(ranges)), discard=True)
        assert bounds(forward) == bounds(backward) == [(0, 2, 10), (20, 21, 1), (50, 60, 2)]
        assert bounds(ranges) == before
        assert all(m is not r for m in forward for r in ranges)

    def test_arguments_by_keyword_and_errors(self):
        assert bounds(merge_ranges(ranges=[R(0, 1)], buffer=0.5, discard=False, is_integer=False)) == [(0, 1, 1)]
        with pytest.raises(TypeError):
            merge_ranges(5)
        with pytest.raises(TypeError):
            merge_ranges([R(None, 1), R(0, 1)])
        with pytest.raises(AttributeError):
            merge_ranges([object()])
        ranges = [R(0, 1), R(0, float("inf"))]
        with pytest.raises(OverflowError):
            merge_ranges(ranges, is_integer=True)
        assert bounds(ranges) == [(0, 1, 1), (0, float("inf"), 1)]

    def test_module_has_no_logger(self):
        assert not hasattr(quenta, "logger")
