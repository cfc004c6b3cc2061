"""Merge value ranges and print them."""
from tovik_merla_utils.drift.batch.constraints.quenta import Range, merge_ranges

ranges = [
    Range(bounds=(0, 1), count=5),
    Range(bounds=(1.1, 2), count=5),
    Range(bounds=(9, 10), count=1),
]
print("input :", ranges)
print("merged:", merge_ranges(ranges))
print("integer threshold, discard:", merge_ranges(ranges, is_integer=True, discard=True))
