"""Blocks of counts are read from bytes that cross process boundaries: a
block always reads back as itself, and any other bytes (cut short or
corrupted) are an error, never a crash, and never cost more memory than the
bytes could hold."""
import contextlib
import resource

import pyarrow as pa
import pytest
from hypothesis import given, settings, strategies as st

from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner
from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.util.constants import ColumnType

SETTINGS = settings(max_examples=40)  # the project profile, fewer examples: each reads every prefix
BUCKETS = {"t": [(0, 1), (1, 2), (2, 4)]}
SCHEMA = pa.schema([("t_buckets", pa.float64()), ("s", pa.string()), ("k", pa.int64())])

ROWS = st.lists(st.tuples(st.sampled_from([None, 0.0, 1.0, 2.0, 5.0]), st.sampled_from([None, "a", "b", "é", ""]),
                          st.one_of(st.none(), st.integers(-3, 3), st.integers(-2**63, 2**63 - 1))),
                min_size=1, max_size=60)


def learner():
    return UnifiedConstraintLearner(
        columns=SCHEMA.names, bucket_columns=["t_buckets"], buckets=BUCKETS, categorical_columns=["s", "k"],
        categorical_categories={"s": ["a", "é"], "k": [0, 1, 2]},
        numerical_range_columns=[DataColumn("t", ColumnType.NUMERIC_CONTINUOUS)], catcat_distribution_columns=[("s", "k")])


def block_of(ucl, rows):
    batch = pa.RecordBatch.from_arrays([pa.array(list(c), type=f.type) for c, f in zip(zip(*rows), SCHEMA)],
                                       schema=SCHEMA)
    return list(ucl._count_batches(iter([batch])))[0].column(0)[0].as_py()


@contextlib.contextmanager
def address_space(extra):
    """At most `extra` more bytes of address space in the block (not under the
    sanitizer, which reserves its own)."""
    with open("/proc/self/maps") as f:
        sanitized = "libasan" in f.read()
    with open("/proc/self/status") as f:
        size = [int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:")][0]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if not sanitized:
        resource.setrlimit(resource.RLIMIT_AS, (size + extra, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


@SETTINGS
@given(ROWS)
def test_a_block_reads_back_as_itself(rows):
    ucl = learner()
    block = block_of(ucl, rows)
    assert ucl._merge_counts([block]) == block
    assert ucl._merge_counts([block, ucl._merge_counts([])]) == block


@SETTINGS
@given(ROWS)
def test_every_truncation_is_refused(rows):
    ucl = learner()
    block = block_of(ucl, rows)
    for n in range(len(block)):
        with pytest.raises(ValueError, match="malformed compact counts"):
            ucl._merge_counts([block[:n]])


@SETTINGS
@given(ROWS, st.lists(st.tuples(st.integers(0, 2**16), st.integers(0, 255)), min_size=1, max_size=4))
def test_corrupted_blocks_are_errors_or_blocks(rows, changes):
    ucl = learner()
    corrupted = bytearray(block_of(ucl, rows))
    for at, byte in changes:
        corrupted[at % len(corrupted)] = byte
    with address_space(256 << 20):
        try:
            merged = ucl._merge_counts([bytes(corrupted)])
        except ValueError as exc:
            assert str(exc) == "malformed compact counts"
            return
        # Bytes that still read as a block reduce to constraints or to an error of their values.
        assert ucl._merge_counts([merged]) == merged
        for reduce in (lambda: ucl._compact_orrentos(counts=merged, buckets=BUCKETS),
                       lambda: ucl._compact_nesbrins(counts=merged, integer_columns=[]),
                       lambda: ucl._compact_lumbras(counts=merged)):
            try:
                reduce()
            except (ValueError, UnicodeDecodeError, ZeroDivisionError, OverflowError):
                pass
