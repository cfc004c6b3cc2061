"""The unified learner's compact counts: the batch learner's single pass reads
Arrow batches and reduces them to counts bounded by the model. Built from the
same rows, they must give the constraints that the partition step's records
give through get_orrentos, get_nesbrins and get_lumbras."""
import json
import pickle
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import given, settings, strategies as st

from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner
from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.util.constants import ColumnType

SCHEMA = pa.schema([("s", pa.string()), ("k", pa.int64()), ("f", pa.bool_()), ("g", pa.float32()),
                    ("t", pa.int64()), ("u", pa.float64()), ("t_buckets", pa.float64()),
                    ("u_buckets", pa.float64())])
BUCKETS = {
    # (0, 10) and (13, 25) lie 3 apart: merged under the integer threshold
    # ceil(2.5) = 3, kept apart under the real one, 2.5.
    "t": [(0, 10), (10, 13), (13, 25), (25, 40)],
    "u": [(0.0, 0.5), (0.5, 1.0), (1.0, 1.5)],
}


def make_rows(n=25_000, seed=3):
    """`Early` only in the first chunk, `k` = 3 rare beside `a` and absent
    beside `Early`, bucket indices past the bound pairs (the NaN bucket), and
    missing values everywhere."""
    rng = np.random.default_rng(seed)
    rows = []
    for i in range(n):
        s = str(rng.choice(["a", "b", "c", "z"], p=[0.4, 0.3, 0.2, 0.1]))
        if i < 5_000 and rng.random() < 0.2:
            s = "Early"
        if rng.random() < 0.03:
            s = None
        k = int(rng.choice([1, 2, 3], p=[0.5, 0.3, 0.2]))
        if s == "a" and k == 3 and rng.random() < 0.97 or s == "Early" and k == 3:
            k = 1
        if rng.random() < 0.02:
            k = None
        f = bool(rng.random() < 0.3)
        g = float(np.float32(rng.choice([0.1, 0.7, 2.5])))
        tb = int(rng.choice([0, 2, 4] if s == "a" else [1, 3] if s == "c" else [0, 1, 2, 3, 4]))
        t = None if rng.random() < 0.05 else tb * 3
        ub = None if rng.random() < 0.05 else int(rng.integers(0, 4))
        u = None if ub is None else ub * 0.5
        rows.append((s, k, f, g, t, u, None if t is None else float(tb), None if ub is None else float(ub)))
    return rows


def learner():
    return UnifiedConstraintLearner(
        columns=SCHEMA.names, bucket_columns=["t_buckets", "u_buckets"], buckets=BUCKETS,
        categorical_columns=["s", "k", "f", "g"],
        categorical_categories={"s": ["Early", "a", "b", "c"], "k": [1, 2, 3.0], "f": [True], "g": []},
        numerical_range_columns=[DataColumn("t", ColumnType.NUMERIC_CONTINUOUS),
                                 DataColumn("u", ColumnType.NUMERIC_CONTINUOUS)],
        catcat_distribution_columns=[("s", "k"), ("k", "f"), ("s", "g"), ("f", "g")])


def counts_of(ucl, rows, batch_rows):
    columns = ucl._compact_columns()
    index = [SCHEMA.names.index(c) for c in columns]
    schema = pa.schema([SCHEMA.field(i) for i in index])
    batches = [pa.RecordBatch.from_arrays([pa.array([r[i] for r in rows[lo:lo + batch_rows]], type=schema.field(j).type)
                                           for j, i in enumerate(index)], schema=schema)
               for lo in range(0, len(rows), batch_rows)]
    out = list(ucl._count_batches(iter(batches)))
    assert len(out) == 1 and out[0].schema.names == ["counts"] and out[0].num_rows == 1
    return out[0].column(0)[0].as_py()


def documents(constraints):
    return json.dumps([c.to_json() for c in constraints])


@pytest.mark.parametrize("batch_rows", [3_000, 25_000])
def test_compact_counts_give_the_records_constraints(batch_rows):
    ucl, rows = learner(), make_rows()
    assert ucl._compact_columns() == ["t_buckets", "u_buckets", "s", "k", "f", "g"]
    records = ucl(iter(rows))
    counts = ucl._merge_counts([counts_of(ucl, rows, batch_rows)])

    orrentos = ucl._compact_orrentos(counts=counts, buckets=BUCKETS)
    assert documents(orrentos) == documents(ucl.get_orrentos(result=records, buckets=BUCKETS))
    nesbrins = ucl._compact_nesbrins(counts=counts, integer_columns=["t"])
    assert documents(nesbrins) == documents(ucl.get_nesbrins(result=records))
    lumbras = ucl._compact_lumbras(counts=counts)
    assert documents(lumbras) == documents(ucl.get_lumbras(result=records))

    # What the data was built to show: categories in the order their first
    # ranges appear, not in the order of the list; ranges 3 apart merged under
    # the integer threshold; the rare combination of the value last seen in an
    # earlier chunk after the others.
    assert [c.columns for c in nesbrins] == [["s", "t"], ["s", "u"], ["k", "t"], ["k", "u"], ["f", "t"], ["f", "u"]]
    t_ranges = nesbrins[0].content["ranges"]
    assert list(t_ranges) == ["a", "Early", "c", "b"] and list(nesbrins[2].content["ranges"]) == ["2", "1", "3"]
    assert t_ranges["a"] == [{"min": 0, "max": 25, "count": t_ranges["a"][0]["count"]}]
    assert [(r["min"], r["max"]) for r in t_ranges["c"]] == [(10, 13), (25, 40)]
    rare = lumbras[0].content["rare_combinations"]
    assert [c.columns for c in lumbras] == [["s", "k"]]
    assert rare == [{"source_value": "a", "target_values": [3]}, {"source_value": "Early", "target_values": [3]}]


@pytest.mark.parametrize("listed", [
    {"k": [np.int64(1), np.int32(2), np.float64(3.0)]},
    {"f": [np.bool_(True)]},
    {"g": [np.float32(0.1), np.float32(0.7)]},  # the float32 column's values, as doubles
    {"k": [np.float64(1.5), np.uint8(3)], "s": [np.str_("a")]},
])
def test_numpy_scalars_listed_as_categories_are_the_values_they_equal(listed):
    """Categories taken from a pandas column (list(series.unique())) are NumPy
    scalars: both passes match them as a dict matches keys."""
    ucl, rows = learner(), make_rows(12_000)
    ucl.categorical_categories = dict(ucl.categorical_categories, **listed)
    records = ucl(iter(rows))
    counts = ucl._merge_counts([counts_of(ucl, rows, 5_000)])
    nesbrins = ucl._compact_nesbrins(counts=counts, integer_columns=["t"])
    assert documents(nesbrins) == documents(ucl.get_nesbrins(result=records))
    for c in nesbrins:
        if c.columns[0] in listed:
            assert c.content["ranges"], c.columns


def test_merging_blocks_adds_their_rows():
    ucl, rows = learner(), make_rows(n=6_000)
    one = ucl._merge_counts([counts_of(ucl, rows, 1_000)])
    assert ucl._merge_counts([one]) == one
    twice = ucl._merge_counts([one, one])
    ranges = ucl._compact_orrentos(counts=twice, buckets=BUCKETS)[0].content["ranges"]
    assert ranges == {k: 2 * v for k, v in ucl._compact_orrentos(counts=one, buckets=BUCKETS)[0].content["ranges"].items()}
    assert ucl._compact_lumbras(counts=ucl._merge_counts([])) == []


def test_the_task_learner_counts_the_same_block_without_the_column_statistics():
    ucl, rows = learner(), make_rows(n=3_000)
    for column in ucl.num_range_columns:
        column.splits = list(range(5_000))
    task = ucl._task_learner()
    assert type(task) is UnifiedConstraintLearner
    assert [(c.name, c.dtype, c.splits) for c in task.num_range_columns] == [
        (c.name, c.dtype, []) for c in ucl.num_range_columns]
    assert len(pickle.dumps(task)) < len(pickle.dumps(ucl)) // 10
    assert counts_of(task, rows, 1_000) == counts_of(ucl, rows, 1_000)
    assert task._merge_counts([counts_of(task, rows, 700)]) == ucl._merge_counts([counts_of(ucl, rows, 700)])


def test_a_block_is_read_again_when_its_bytes_or_its_plan_change():
    ucl, rows = learner(), make_rows(n=6_000)
    one = ucl._merge_counts([counts_of(ucl, rows, 1_000)])
    twice = ucl._merge_counts([one, one])

    def ranges(counts):
        return ucl._compact_orrentos(counts=counts, buckets=BUCKETS)[0].content["ranges"]

    single = ranges(one)
    assert ranges(one) == single and ucl._compact_lumbras(counts=one)
    buffer = bytearray(one)
    assert ranges(buffer) == single
    buffer[:] = twice
    assert ranges(buffer) == {k: 2 * v for k, v in single.items()}
    other = learner()
    other.categorical_categories = {**other.categorical_categories, "s": ["a", "b"]}
    with pytest.raises(ValueError, match="compact counts of another plan"):
        other._compact_lumbras(counts=one)


@pytest.mark.parametrize("block", [b"", b"TMC1", b"TMC2", b"\x00" * 64])
def test_malformed_counts_raise(block):
    ucl, rows = learner(), make_rows(n=500)
    good = ucl._merge_counts([counts_of(ucl, rows, 500)])
    for bad in (block, good[:-3], good + b"\x00"):
        with pytest.raises(ValueError, match="malformed compact counts"):
            ucl._merge_counts([bad])
        with pytest.raises(ValueError, match="malformed compact counts"):
            ucl._compact_nesbrins(counts=bad, integer_columns=[])


def test_batches_of_other_columns_raise():
    ucl = learner()
    wrong = pa.RecordBatch.from_pydict({"t_buckets": [1.0]})
    with pytest.raises(ValueError, match="columns of the compact pass"):
        list(ucl._count_batches(iter([wrong])))
    typed = pa.RecordBatch.from_pydict({"t_buckets": ["x"], "u_buckets": [1.0], "s": ["a"], "k": [1], "f": [True],
                                        "g": [0.5]})
    with pytest.raises(TypeError, match="Arrow type"):
        list(ucl._count_batches(iter([typed])))
    # Dictionary-encoded columns would be counted by their codes.
    for column in ("s", "t_buckets"):
        values = {"t_buckets": [1.0, 0.0], "u_buckets": [1.0, 1.0], "s": ["q", "y"], "k": [1, 1], "f": [True, True],
                  "g": [0.5, 0.5]}
        arrays = {name: pa.array(v) for name, v in values.items()}
        arrays[column] = arrays[column].dictionary_encode()
        encoded = pa.RecordBatch.from_pydict(arrays)
        with pytest.raises(TypeError, match=f"column '{column}' has the Arrow type 'dictionary-encoded"):
            list(ucl._count_batches(iter([encoded])))


TYPES = {"t_buckets": "double", "u_buckets": "int", "s": "string", "k": "bigint", "f": "boolean", "g": "float"}


@pytest.mark.parametrize(
    "change,served",
    [
        ({}, True),
        ({"t_buckets": "tinyint", "k": "smallint", "g": "double"}, True),
        ({"t_buckets": "decimal(10,2)"}, False),  # bucket indices are read as binary numbers
        ({"t_buckets": "string"}, False),
        ({"k": "decimal(10,2)"}, False),
        ({"s": "struct<a:int>"}, False),
        ({"s": "array<string>"}, False),
        ({"f": "date"}, False),
        ({"s": None}, False),  # not a column of the frame
    ],
)
def test_column_types_the_pass_reads(change, served):
    types = {**TYPES, **change}
    types = {name: t for name, t in types.items() if t is not None}
    expected = ["t_buckets", "u_buckets", "s", "k", "f", "g"] if served else None
    assert learner()._compact_columns(types) == expected
    assert learner()._compact_columns(column_types=types) == expected


def test_column_types_do_not_serve_a_refused_learner():
    ucl = UnifiedConstraintLearner(["x"], ["x_buckets"], {}, [], {}, [], [])
    assert ucl._compact_columns({"x": "double", "x_buckets": "double"}) is None


def test_columns_of_other_shapes_leave_the_records():
    assert UnifiedConstraintLearner(["x"], ["x_bins"], {"x": [(0, 1)]}, [], {}, [], [])._compact_columns() is None
    assert UnifiedConstraintLearner(["x"], ["x_buckets"], {}, [], {}, [], [])._compact_columns() is None
    assert UnifiedConstraintLearner([], [], {}, [], {}, [], [("a", "b", "c")])._compact_columns() is None
    assert UnifiedConstraintLearner([], [], {}, [], {}, [], [])._compact_columns() == []


# ---- listed categories: the compact pass matches them as the partition step does, or leaves them to it

class Text(str):
    pass


class Whole(int):
    pass


@pytest.mark.parametrize("category", [
    Decimal("1"), Fraction(3, 2), complex(1, 0), np.complex64(1), np.timedelta64(1, "s"), np.timedelta64(1, "D"),
    np.datetime64("2024-01-01"), Text("a"), Whole(1), (1,), b"a",
], ids=repr)
def test_categories_the_compact_pass_cannot_match_leave_the_records(category):
    ucl = learner()
    ucl.categorical_categories = dict(ucl.categorical_categories, k=[2, category])
    assert ucl._compact_columns() is None
    with pytest.raises(ValueError, match="is not a text or a number the compact pass reads"):
        ucl._merge_counts([])


@pytest.mark.parametrize("pairs", [
    [(0, 10), (10, 13), (Decimal(13), 25), (25, 40)],
    [(0, 10), (10, 13), (13, 25), 25],
    [(0, 10), (10, 13), (13, 25), (25,)],
    [(0, 10), (10, 13), (13, 25), "25"],
], ids=["Decimal bound", "not a pair", "one bound", "a text"])
def test_bounds_the_plan_cannot_key_leave_the_records(pairs):
    ucl = learner()
    ucl.buckets = dict(BUCKETS, t=pairs)
    assert ucl._compact_columns() is None


def test_a_listed_text_with_a_lone_surrogate_matches_no_row_in_either_pass():
    ucl, rows = learner(), make_rows(3_000)
    ucl.categorical_categories = dict(ucl.categorical_categories, s=["\ud800", "a", "\udc00b"])
    records = ucl(iter(rows))
    counts = ucl._merge_counts([counts_of(ucl, rows, 1_000)])
    nesbrins = ucl._compact_nesbrins(counts=counts, integer_columns=["t"])
    assert documents(nesbrins) == documents(ucl.get_nesbrins(result=records))
    assert list(nesbrins[0].content["ranges"]) == ["a"]


# Categories of every kind a caller may list, beside the values of one
# column of each Arrow kind the pass reads.
CATEGORY = st.one_of(
    st.integers(-2, 3), st.sampled_from([0.0, -0.0, 1.0, 1.5, 2.0, float("nan")]), st.booleans(),
    st.sampled_from(["a", "b", "1", "é", "\ud800", "a\udc00"]),
    st.integers(-2, 3).map(np.int64), st.integers(0, 3).map(np.uint8), st.sampled_from([1.5, 2.0, -0.0]).map(np.float32),
    st.booleans().map(np.bool_), st.just(np.float64("nan")), st.none(),
    st.sampled_from([Decimal("1"), Decimal("1.5"), Fraction(3, 2), Fraction(2), complex(1, 0), complex(0, 2),
                     np.complex64(1), np.timedelta64(1, "s"), np.timedelta64(2, "D")]),
)
READABLE = (str, int, float, bool, np.integer, np.floating, np.bool_, type(None))
COLUMN_KINDS = {
    "integers": (pa.int64(), st.one_of(st.none(), st.integers(-2, 3))),
    # (-0.0 among the rows is keyed "-0.0" by the records where it shows
    # first in a chunk, "0.0" by the block: that is the rows', not the list's.)
    "reals": (pa.float64(), st.one_of(st.none(), st.sampled_from([0.0, 1.0, 1.5, 2.0, float("nan")]))),
    "booleans": (pa.bool_(), st.one_of(st.none(), st.booleans())),
    "texts": (pa.string(), st.one_of(st.none(), st.sampled_from(["a", "b", "1", "é"]))),
}
PASS_BUCKETS = {"t": [(0, 1), (1, 2), (2, 4)]}


@settings(max_examples=150, deadline=None)
@given(st.sampled_from(list(COLUMN_KINDS)), st.lists(CATEGORY, min_size=1, max_size=6), st.data())
def test_both_passes_agree_over_categories_of_mixed_types(kind, categories, data):
    arrow_type, values = COLUMN_KINDS[kind]
    column = data.draw(st.lists(values, min_size=1, max_size=40))
    buckets = data.draw(st.lists(st.sampled_from([None, 0, 1, 2]), min_size=len(column), max_size=len(column)))
    ucl = UnifiedConstraintLearner(
        columns=["t", "t_buckets", "c"], bucket_columns=["t_buckets"], buckets=PASS_BUCKETS, categorical_columns=["c"],
        categorical_categories={"c": categories},
        numerical_range_columns=[DataColumn("t", ColumnType.NUMERIC_CONTINUOUS)], catcat_distribution_columns=[])
    # The compact pass serves every list of values it can match, and no other.
    readable = all(isinstance(c, READABLE) and not isinstance(c, np.timedelta64) for c in categories)
    columns = ucl._compact_columns()
    assert (columns is not None) == readable, categories
    if columns is None:
        return  # the learner takes the records
    rows = [(b, None if b is None else float(b), v) for b, v in zip(buckets, column)]
    batch = pa.RecordBatch.from_arrays([pa.array([None if b is None else float(b) for b in buckets], type=pa.float64()),
                                        pa.array(column, type=arrow_type)], names=columns)
    counts = ucl._merge_counts([list(ucl._count_batches(iter([batch])))[0].column(0)[0].as_py()])
    records = ucl(iter(rows))
    assert documents(ucl._compact_nesbrins(counts=counts, integer_columns=["t"])) == documents(
        ucl.get_nesbrins(result=records))
