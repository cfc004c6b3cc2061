"""Blocks of counts are read from bytes that cross process boundaries: a
block always reads back as itself, and any other bytes (cut short or
corrupted) are an error, never a crash, and never cost more memory than the
bytes could hold."""
import contextlib
import hashlib
import itertools
import json
import random
import resource

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import given, settings, strategies as st
from memory import peak_memory_growth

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
            assert str(exc) == "malformed compact counts" or "another plan" in str(exc)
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


# ---- blocks written by hand, byte by byte, as the counts' wire format lays them out

def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def count(v):
    return varint((v << 1) ^ (v >> 63) if v < 0 else v << 1)


def counts(values):
    """Counts, a run of zeros as a zero and the run's length less one."""
    out = bytearray()
    for value, run in itertools.groupby(values):  # runs of one value: grids of a million cells are a few runs
        length = len(list(run))
        out += count(value) * length if value else varint(0) + varint(length - 1)
    return bytes(out)


def hand_learner():
    """One bucket column of three bound pairs, one text column with two listed categories."""
    return UnifiedConstraintLearner(
        columns=["t_buckets", "s"], bucket_columns=["t_buckets"], buckets=BUCKETS, categorical_columns=["s"],
        categorical_categories={"s": ["a", "b"]},
        numerical_range_columns=[DataColumn("t", ColumnType.NUMERIC_CONTINUOUS)], catcat_distribution_columns=[])


def hand_body(rows, buckets=(0, 0, 0), texts=(), value_counts=(), cells=(0,) * 6):
    body = count(rows) + counts(list(buckets)) + count(0 if rows else 2**63 - 1)
    body += (b"\x01" if texts else b"\x00") + len(texts).to_bytes(4, "little", signed=True)
    for text in texts:
        body += len(text).to_bytes(4, "little") + text.encode()
    body += counts(list(value_counts)) + counts([0] * len(texts))
    first = [0 if any(cells[k * 3:k * 3 + 3]) else 2**63 - 1 for k in range(2)]
    return body + counts(list(cells)) + counts(first)


def hand_block(ucl, **body):
    """The learner's own header, then the body."""
    empty = ucl._merge_counts([])
    header = empty[:len(empty) - len(hand_body(0))]
    return header + hand_body(**body)


def test_hand_written_blocks_read_as_the_learner_writes_them():
    ucl = hand_learner()
    assert hand_block(ucl, rows=0) == ucl._merge_counts([])
    block = hand_block(ucl, rows=3, buckets=(2, 0, 1), texts=("a", "z"), value_counts=(2, 1), cells=(1, 0, 1, 0, 0, 0))
    assert ucl._merge_counts([block]) == block
    assert ucl._compact_orrentos(counts=block, buckets=BUCKETS)[0].content["ranges"] == {0: 2, 2: 1}
    # Counts near the top of the range are counts like any other.
    top = 2**62
    huge = hand_block(ucl, rows=top, buckets=(top, 0, 0), texts=("a",), value_counts=(top,), cells=(top, 0, 0, 0, 0, 0))
    assert ucl._compact_orrentos(counts=huge, buckets=BUCKETS)[0].content["ranges"] == {0: top}
    assert ucl._compact_nesbrins(counts=huge, integer_columns=[])[0].content["ranges"] == {
        "a": [{"min": 0, "max": 1, "count": top}]}


TOP = 2**63 - 1


@pytest.mark.parametrize("body", [
    dict(rows=-1),
    dict(rows=3, buckets=(2, -1, 1)),
    dict(rows=3, texts=("a", "z"), value_counts=(4, -1)),
    dict(rows=3, texts=("a",), value_counts=(3,), cells=(2, -1, 1, 0, 0, 0)),
    # more rows in a column's counts than the block holds
    dict(rows=3, buckets=(2, 2, 0)),
    dict(rows=3, texts=("a", "z"), value_counts=(3, 1)),
    dict(rows=TOP, texts=("a",), value_counts=(1,), cells=(TOP, TOP, 0, 0, 0, 0)),
], ids=["rows", "bucket", "value", "cell", "buckets past rows", "values past rows", "cells past rows"])
def test_negative_counts_and_counts_past_the_rows_are_malformed(body):
    ucl = hand_learner()
    block = hand_block(ucl, **body)
    for use in (lambda: ucl._merge_counts([block]), lambda: ucl._compact_nesbrins(counts=block, integer_columns=[]),
                lambda: ucl._compact_orrentos(counts=block, buckets=BUCKETS)):
        with pytest.raises(ValueError, match="malformed compact counts"):
            use()


def test_sums_past_the_counts_range_are_malformed():
    ucl = hand_learner()
    half = 2**62 + 1
    block = hand_block(ucl, rows=half, buckets=(half, 0, 0), texts=("a",), value_counts=(half,),
                       cells=(half, 0, 0, 0, 0, 0))
    assert ucl._merge_counts([block]) == block
    for blocks in ([block, block], [block, hand_block(ucl, rows=half)]):
        with pytest.raises(ValueError, match="malformed compact counts"):
            ucl._merge_counts(blocks)


# ---- merging blocks of different values

PAIR_SCHEMA = pa.schema([("s", pa.string()), ("k", pa.int64())])


def pair_learner(categories=None):
    return UnifiedConstraintLearner(
        columns=PAIR_SCHEMA.names, bucket_columns=[], buckets={}, categorical_columns=["s", "k"],
        categorical_categories=categories if categories is not None else {}, numerical_range_columns=[],
        catcat_distribution_columns=[("s", "k")])


def pair_block(ucl, *batches):
    arrays = [pa.RecordBatch.from_arrays([pa.array(list(c), type=f.type) for c, f in zip(zip(*rows), PAIR_SCHEMA)],
                                         schema=PAIR_SCHEMA) for rows in batches]
    return list(ucl._count_batches(iter(arrays)))[0].column(0)[0].as_py()


def rare(ucl, block):
    found = ucl._compact_lumbras(counts=block)
    return sorted((json.dumps(c.columns), json.dumps(c.content, sort_keys=True, default=str)) for c in found)


def test_a_target_missing_from_the_first_batch():
    # The first batch holds source values only; the grid of the pair grows
    # from no target values at all, in counting and in merging.
    ucl = pair_learner()
    first, second = [("a", None)] * 50, [("b", 1)] * 900 + [("a", 2)] * 2
    block = pair_block(ucl, first, second)
    assert rare(ucl, block) == rare(ucl, pair_block(ucl, first + second))
    alone = pair_block(ucl, first)
    assert ucl._merge_counts([alone, pair_block(ucl, second)]) == ucl._merge_counts([block])


PAIR_ROWS = st.lists(st.tuples(st.one_of(st.none(), st.text("abcé", max_size=2)),
                               st.one_of(st.none(), st.integers(-3, 3), st.integers(-2**63, 2**63 - 1))),
                     min_size=1, max_size=40)


@SETTINGS
@given(PAIR_ROWS, PAIR_ROWS)
def test_merged_blocks_count_as_one_block_of_all_rows(a, b):
    ucl = pair_learner()
    one, two = pair_block(ucl, a), pair_block(ucl, b)
    merged = ucl._merge_counts([one, two])
    assert ucl._merge_counts([merged]) == merged
    assert rare(ucl, merged) == rare(ucl, ucl._merge_counts([two, one])) == rare(ucl, pair_block(ucl, a + b))


def test_merging_blocks_of_disjoint_values_is_bounded_by_the_blocks():
    # One block of 6,000 source values beside one target value, one the other
    # way round: what they hold is 12,000 cells, not 6,000 x 6,000.
    ucl = pair_learner()
    many_sources = pair_block(ucl, [(f"s{i}", 0) for i in range(6000)])
    many_targets = pair_block(ucl, [("x", i + 1) for i in range(6000)])
    with address_space(64 << 20):
        merged = ucl._merge_counts([many_sources, many_targets])
        assert len(merged) < 2 * (len(many_sources) + len(many_targets))
        assert ucl._merge_counts([merged]) == merged
    assert rare(ucl, merged) == rare(ucl, pair_block(ucl, [(f"s{i}", 0) for i in range(6000)] +
                                                    [("x", i + 1) for i in range(6000)]))


def test_each_grid_read_takes_memory_by_its_own_cells():
    # 99 pairs of 1,024 x 1,024 values holding a diagonal each, then one pair
    # holding all its cells: 1.5 MB of block. Each grid is dense by what it
    # holds itself, not by the bytes of the grids after it (99 dense tables
    # of 8 MB).
    n, sparse_pairs = 1024, 99
    ucl = UnifiedConstraintLearner([], [], {}, [], {}, [], [("a", "b")] * sparse_pairs + [("c", "d")])

    def values(rows_each):
        return (b"\x02" + n.to_bytes(4, "little") + b"".join(i.to_bytes(8, "little") for i in range(n))
                + counts([rows_each] * n) + counts([0] * n))

    diagonal = counts(([1] + [0] * n) * (n - 1) + [1])  # a one in cells 0, n + 1, 2 (n + 1), ...
    block = (ucl._merge_counts([])[:12] + count(n * n) + values(1) + values(1) + values(n) + values(n)
             + diagonal * sparse_pairs + counts([1] * (n * n)))
    assert ucl._merge_counts([block]) == block
    for use in (lambda: ucl._merge_counts([block]), lambda: ucl._compact_lumbras(counts=block)):
        assert peak_memory_growth(use) < 40 * len(block)


# ---- blocks belong to the plan they were counted for

PLANS = {
    "base": dict(categorical_categories={"s": ["a", "b"]}),
    "categories reordered": dict(categorical_categories={"s": ["b", "a"]}),
    "other category": dict(categorical_categories={"s": ["a", "c"]}),
    "categories typed": dict(categorical_categories={"s": ["a", 1]}),
    "more categories": dict(categorical_categories={"s": ["a", "b", "c"]}),
    "no categories": dict(categorical_categories={}),
    "other bounds": dict(buckets={"t": [(0, 1), (1, 2), (2, 5)]}),
    "more bounds": dict(buckets={"t": [(0, 1), (1, 2), (2, 4), (4, 8)]}),
    "other names": dict(columns=["t_buckets", "q"], categorical_columns=["q"], categorical_categories={"q": ["a", "b"]}),
    # NumPy values are keyed by their values, as Python values are.
    "NumPy categories": dict(categorical_categories={"s": [np.int64(1), np.int64(2)]}),
    "NumPy categories reordered": dict(categorical_categories={"s": [np.int64(2), np.int64(1)]}),
    "NumPy reals": dict(categorical_categories={"s": [np.float32(0.5), np.bool_(True)]}),
    "other NumPy reals": dict(categorical_categories={"s": [np.float32(1.5), np.bool_(True)]}),
    "NumPy bounds": dict(buckets={"t": np.array([(0.0, 1.0), (1.0, 2.0), (2.0, 4.5)])}),
    "other NumPy bounds": dict(buckets={"t": np.array([(0.0, 1.5), (1.5, 2.0), (2.0, 4.5)])}),
}


def plan_learner(name):
    args = dict(columns=["t_buckets", "s"], bucket_columns=["t_buckets"], buckets=BUCKETS, categorical_columns=["s"],
                categorical_categories={}, numerical_range_columns=[DataColumn("t", ColumnType.NUMERIC_CONTINUOUS)],
                catcat_distribution_columns=[])
    args.update(PLANS[name])
    return UnifiedConstraintLearner(**args)


def test_blocks_of_another_plan_are_refused():
    data = {"t_buckets": [0.0, 1.0, None], "s": ["a", "b", "a"], "q": ["a", "b", "a"]}
    blocks = {}
    for name in PLANS:
        ucl = plan_learner(name)
        batch = pa.RecordBatch.from_pydict({c: data[c] for c in ucl._compact_columns()})
        blocks[name] = (ucl._merge_counts([]), list(ucl._count_batches(iter([batch])))[0][0][0].as_py())
    for reader in PLANS:
        ucl = plan_learner(reader)
        for name, (empty, block) in blocks.items():
            if name == reader:
                assert ucl._merge_counts([empty, block]) == ucl._merge_counts([block])
                continue
            for foreign in (empty, block):
                with pytest.raises(ValueError, match="another plan"):
                    ucl._merge_counts([foreign])
                with pytest.raises(ValueError, match="another plan"):
                    ucl._compact_orrentos(counts=foreign, buckets=BUCKETS)


# ---- the plan: repeated names and category lists that change as they are read

class Lying(dict):
    """A category mapping that answers each lookup with the next of its lists."""

    def __init__(self, answers):
        super().__init__()
        self.answers = answers
        self.calls = 0

    def get(self, key, default=None):
        self.calls += 1
        return self.answers[self.calls % len(self.answers)]


def test_a_repeated_categorical_column_is_refused():
    ucl = UnifiedConstraintLearner(
        columns=["t_buckets", "s"], bucket_columns=["t_buckets"], buckets=BUCKETS, categorical_columns=["s", "s"],
        categorical_categories={"s": ["a"]}, numerical_range_columns=[DataColumn("t", ColumnType.NUMERIC_CONTINUOUS)],
        catcat_distribution_columns=[])
    # The single pass leaves such a learner to the partition step's records.
    assert ucl._compact_columns() is None
    batch = pa.RecordBatch.from_arrays([pa.array([0.0]), pa.array(["a"])], names=["t_buckets", "s"])
    for use in (lambda: list(ucl._count_batches(iter([batch]))), lambda: ucl._merge_counts([]),
                lambda: ucl._compact_nesbrins(counts=b"", integer_columns=[])):
        with pytest.raises(ValueError, match="'s' is listed twice in cat_columns"):
            use()


@SETTINGS
@given(st.lists(st.sampled_from(["s", "k"]), min_size=1, max_size=4),
       st.lists(st.lists(st.sampled_from(["a", "b", "é", 0, 1, 2, 2.0, True, None]), max_size=6), min_size=1,
                max_size=4),
       ROWS)
def test_plans_of_repeated_names_and_lying_categories(cat_columns, answers, rows):
    ucl = UnifiedConstraintLearner(
        columns=SCHEMA.names, bucket_columns=["t_buckets"], buckets=BUCKETS, categorical_columns=cat_columns,
        categorical_categories=Lying(answers), numerical_range_columns=[DataColumn("t", ColumnType.NUMERIC_CONTINUOUS)],
        catcat_distribution_columns=[("s", "k")])
    columns = ucl._compact_columns()
    if columns is None:
        with pytest.raises(ValueError, match="listed twice"):
            block_of(ucl, rows)
        return
    index = [SCHEMA.names.index(c) for c in columns]
    batch = pa.RecordBatch.from_arrays([pa.array([r[i] for r in rows], type=SCHEMA.field(i).type) for i in index],
                                       names=columns)
    block = list(ucl._count_batches(iter([batch])))[0].column(0)[0].as_py()
    # Read back by plans that took other answers, the block is refused or reads as itself.
    for use in (lambda: ucl._merge_counts([block]) == block,
                lambda: ucl._compact_nesbrins(counts=block, integer_columns=[]) is not None):
        try:
            assert use()
        except ValueError as exc:
            assert "another plan" in str(exc)


# ---- orders kept across batches: the same bytes however a partition is cut

ORDER_SCHEMA = pa.schema([("t_buckets", pa.float64()), ("u_buckets", pa.int32()), ("s", pa.string()),
                          ("k", pa.int64())])


def order_rows(n=25_003):
    """Rows over three chunks of the partition step (10,000 rows each): "é" and
    the listed 4 first show after the first chunk, the u buckets only from
    row 10,000 on, the value 99 last in the first chunk."""
    rnd = random.Random(5)
    rows = []
    for i in range(n):
        t = rnd.choice([None, 0.0, 1.0, 2.0, 3.0, -0.5, float("nan")])
        u = None if i < 10_000 else rnd.choice([None, 0, 1, 2, 5])
        s = rnd.choice([None, "a", "b", "c"] + (["é"] if i > 12_345 else []))
        k = 99 if i in (3, 9_999) else rnd.choice([None, 0, 1, 2, 3] + ([4] if i > 21_000 else []))
        rows.append((t, u, s, k))
    return rows


@pytest.fixture(scope="module")
def ordered_rows():
    return order_rows()


def order_learner():
    return UnifiedConstraintLearner(
        columns=ORDER_SCHEMA.names, bucket_columns=["t_buckets", "u_buckets"],
        buckets={"t": [(0, 1), (1, 2), (2, 4)], "u": [(0, 1), (1, 3)]}, categorical_columns=["s", "k"],
        categorical_categories={"s": ["é", "a", "b"], "k": [4, 1, 99]},
        numerical_range_columns=[DataColumn("t", ColumnType.NUMERIC_CONTINUOUS),
                                 DataColumn("u", ColumnType.NUMERIC_CONTINUOUS)],
        catcat_distribution_columns=[("s", "k"), ("k", "s")])


# The block of order_rows() as the counting has always written it.
ORDER_BLOCK_SHA256 = "65b9cc13482638fc8d09975dcb607bf29b2ff5e983d5f3d831f4c412448d0f00"


@pytest.mark.parametrize("cut", [[25_003], [1, 25_002], [3_333] * 8, [10_000, 10_000, 5_003],
                                 [9_999, 2, 9_999, 0, 5_003], [7_001] * 4])
def test_a_partition_cut_into_any_batches_gives_the_same_block(ordered_rows, cut):
    rows, ucl = ordered_rows, order_learner()
    assert sum(cut) >= len(rows)
    batches, at = [], 0
    for n in cut:
        part = rows[at:at + n]
        at += n
        batches.append(pa.RecordBatch.from_arrays(
            [pa.array([r[j] for r in part], type=f.type) for j, f in enumerate(ORDER_SCHEMA)], schema=ORDER_SCHEMA))
    block = list(ucl._count_batches(iter(batches)))[0].column(0)[0].as_py()
    assert hashlib.sha256(block).hexdigest() == ORDER_BLOCK_SHA256


MIXED_ROWS = st.lists(
    st.tuples(st.sampled_from([None, 0.0, -0.0, 1.0, 2.0, 5.0, float("nan")]),
              st.sampled_from([None, "a", "b", "é", ""]), st.one_of(st.none(), st.integers(-3, 3))),
    min_size=1, max_size=60)


@SETTINGS
@given(MIXED_ROWS, st.lists(st.integers(0, 60), max_size=5))
def test_any_cut_of_a_partition_counts_as_one_batch(rows, cuts):
    """Where the batches of a partition begin (empty and all-null batches
    among them, -0.0 and NaN bucket values) changes nothing in its block."""
    ucl = learner()

    def batch(part):
        columns = list(zip(*part)) if part else [[]] * len(SCHEMA)
        return pa.RecordBatch.from_arrays([pa.array(list(c), type=f.type) for c, f in zip(columns, SCHEMA)],
                                          schema=SCHEMA)

    edges = [0] + sorted(min(c, len(rows)) for c in cuts) + [len(rows)]
    batches = [batch(rows[lo:hi]) for lo, hi in zip(edges, edges[1:])]
    cut = list(ucl._count_batches(iter(batches)))[0].column(0)[0].as_py()
    assert cut == block_of(ucl, rows)
