"""The partition step of the unified constraint learner, called directly."""
import json
import logging
import random

import numpy as np
import pytest

from brennix_reference import canonical, reference_partition
from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner
from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.util.constants import ColumnType

LOGGER = "tovik_merla_utils.drift.batch.constraints.brennix"


def continuous(name):
    return DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)


def learner(columns, bucket_columns=(), buckets=None, cat_columns=(), categories=None, num=(), pairs=()):
    return UnifiedConstraintLearner(
        columns=list(columns),
        bucket_columns=list(bucket_columns),
        buckets=buckets or {},
        categorical_columns=list(cat_columns),
        categorical_categories=categories or {},
        numerical_range_columns=[continuous(n) for n in num],
        catcat_distribution_columns=list(pairs),
    )


# Ten buckets of width 10 for x, five of width 2 for y.
X_BUCKETS = [(float(i * 10), float(i * 10 + 10)) for i in range(10)]
Y_BUCKETS = [(i * 2, i * 2 + 2) for i in range(5)]
MIXED_COLUMNS = ["city", "grade", "score", "flag", "x", "y", "z", "x_buckets", "y_buckets"]


def mixed_learner():
    return learner(
        MIXED_COLUMNS,
        bucket_columns=["x_buckets", "y_buckets"],
        buckets={"x": X_BUCKETS, "y": np.array(Y_BUCKETS, dtype=float)},
        cat_columns=["city", "grade", "score", "flag"],
        categories={"city": ["rome", "oslo", "lima"], "grade": [1, 2, 3.0], "score": [0.5, 1.5], "flag": [True]},
        num=["x", "y", "z"],  # z has no bucket column
        pairs=[("city", "grade"), ("grade", "score"), ("flag", "city"), ("score", "flag")],
    )


def mixed_rows(n, seed):
    """Texts, integers (with gaps), reals and booleans; bucket indices that
    include the bucketizer's NaN bucket (one past the last) and missing ones."""
    rnd = random.Random(seed)
    cities = ["rome", "oslo", "lima", "kyiv", "pune", "nuuk"]
    rows = []
    for _ in range(n):
        x = rnd.choice([None, rnd.uniform(0, 100)])
        xb = None if rnd.random() < 0.05 else float(rnd.choice([*range(10), 10]))
        y = rnd.choice([None, rnd.randint(0, 9), rnd.randint(0, 9)])
        yb = None if y is None else float(y // 2 if rnd.random() < 0.9 else 5)
        rows.append(
            (
                rnd.choice(cities + [None]),
                rnd.choice([1, 2, 3, 4, None]) if rnd.random() < 0.9 else 2,
                rnd.choice([0.5, 1.5, 2.5, float("nan")]),
                rnd.choice([True, False]),
                x,
                y,
                rnd.random(),
                xb,
                yb,
            )
        )
    return rows


def test_records_match_the_pandas_version_across_chunks():
    rows = mixed_rows(23_000, seed=7)
    ucl = mixed_learner()
    got = ucl(iter(rows))
    assert canonical(got) == canonical(reference_partition(ucl, iter(rows)))
    # 3 chunks x (2 bucket columns, 4 categorical x 2 bucketed continuous columns, 4 pairs)
    assert [next(iter(r)) for r in got] == (["orrento"] * 2 + ["nesbrin"] * 8 + ["lumbra"] * 4) * 3


def test_record_value_types_and_key_orders():
    rows = mixed_rows(500, seed=3)
    got = mixed_learner()(rows)
    nesbrin = got[2]["nesbrin"]
    assert list(nesbrin) == ["source_column", "ranges", "target_column", "is_integer"]
    doc = next(iter(nesbrin["ranges"].values()))[0]
    assert list(doc) == ["min", "max", "count"] and type(doc["count"]) is int
    y_doc = next(iter(got[3]["nesbrin"]["ranges"].values()))[0]
    assert type(y_doc["min"]) is float  # NumPy bounds go through Range's document
    lumbra = got[-4]["lumbra"]
    assert list(lumbra) == [
        "source_column", "target_column", "src_unique_counts", "trgt_unique_counts", "actual_joint_counts", "row_count",
    ]
    assert list(lumbra["src_unique_counts"]) == sorted(lumbra["src_unique_counts"])
    assert list(lumbra["actual_joint_counts"]) == list(lumbra["src_unique_counts"])
    assert all(type(n) is int for n in lumbra["trgt_unique_counts"].values())
    for inner in lumbra["actual_joint_counts"].values():
        assert list(inner.values()) == sorted(inner.values(), reverse=True)


def test_joint_count_ties_keep_first_appearance():
    ucl = learner(["s", "t"], pairs=[("s", "t")])
    rows = [("a", t) for t in ["q", "p", "r", "p", "z", "y", "x", "w", "v", "u", "q"]]
    inner = ucl(rows)[0]["lumbra"]["actual_joint_counts"]["a"]
    assert list(inner.items()) == [("q", 2), ("p", 2), ("r", 1), ("z", 1), ("y", 1), ("x", 1), ("w", 1),
                                   ("v", 1), ("u", 1)]


class TestChunks:
    def test_empty_partition(self, caplog):
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        assert mixed_learner()(iter([])) == []
        assert [r.getMessage() for r in caplog.records] == [
            "We are in partition function",
            "Columns: " + str(MIXED_COLUMNS),
        ]

    @pytest.mark.parametrize("n,chunks", [(10_000, 1), (10_001, 2)])
    def test_chunk_size(self, n, chunks, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        ucl = learner(["x_buckets"], bucket_columns=["x_buckets"])
        got = ucl(((float(i % 3),) for i in range(n)))
        assert len(got) == chunks
        assert [r.msg for r in caplog.records if isinstance(r.msg, int)] == [10_000, 1][:chunks]
        last = json.loads(got[-1]["orrento"])
        assert sum(o["counts"] for o in last) == (n - 1) % 10_000 + 1

    def test_phase_lines_per_chunk(self, caplog):
        caplog.set_level(logging.INFO, logger=LOGGER)
        learner(["a"])([(1,), (2,)])
        messages = [r.getMessage() for r in caplog.records]
        assert messages[:2] == ["We are in partition function", "2"]
        phases = ["Numeric Range Constraints", "Categorical-Numeric Range Constraints",
                  "Categorical-Categorical Distribution Constraints"]
        expected = [f"{p}: {s}, " for p in phases for s in ("Start", "Complete")]
        assert [m[: len(e)] for m, e in zip(messages[2:], expected)] == expected
        assert all(m.endswith(".") for m in messages[2:]) and len(messages) == 8


class TestOrrento:
    @pytest.mark.parametrize(
        "values,text",
        [
            ([1.0, 0.0, 1.0, None, float("nan")], '[{"b_buckets":0.0,"counts":1},{"b_buckets":1.0,"counts":2}]'),
            ([2, 0, 2], '[{"b_buckets":0,"counts":1},{"b_buckets":2,"counts":2}]'),  # integers stay integers
            ([2, None], '[{"b_buckets":2.0,"counts":1}]'),  # widened by the gap, as pandas writes it
            ([None, None], "[]"),
            ([float("nan")], "[]"),
            ([1.5, 0.25, 70000.0], '[{"b_buckets":0.25,"counts":1},{"b_buckets":1.5,"counts":1},'
                                   '{"b_buckets":70000.0,"counts":1}]'),
        ],
    )
    def test_text(self, values, text):
        got = learner(["b_buckets"], bucket_columns=["b_buckets"])([(v,) for v in values])
        assert got == [{"orrento": text}]

    def test_name_is_escaped_as_pandas_writes_it(self):
        name = 'a/b "é"_buckets'
        got = learner([name], bucket_columns=[name])([(0.0,)])
        assert got == [{"orrento": '[{"a\\/b \\"\\u00e9\\"_buckets":0.0,"counts":1}]'}]

    def test_nan_bucket_is_left_out_when_the_bucket_list_is_known(self):
        rows = [(0.0,), (2.0,), (3.0,), (-1.0,)]
        known = learner(["x_buckets"], bucket_columns=["x_buckets"], buckets={"x": [(0, 1), (1, 2), (2, 3)]})
        assert known(rows) == [{"orrento": '[{"x_buckets":0.0,"counts":1},{"x_buckets":2.0,"counts":1}]'}]
        unknown = learner(["x_buckets"], bucket_columns=["x_buckets"])
        assert json.loads(unknown(rows)[0]["orrento"])[-1] == {"x_buckets": 3.0, "counts": 1}

    def test_non_numeric_bucket_index_raises(self):
        with pytest.raises(TypeError, match="bucket column 'b' holds 'one'"):
            learner(["b"], bucket_columns=["b"])([("one",)])


class TestNesbrin:
    COLUMNS = ["c", "t", "t_buckets"]
    BUCKETS = {"t": [(0, 10), (10, 20), (20, 30)]}

    def run(self, rows, categories, **kw):
        ucl = learner(self.COLUMNS, ["t_buckets"], self.BUCKETS, ["c"], {"c": categories}, ["t"], **kw)
        return [r["nesbrin"] for r in ucl(rows) if "nesbrin" in r]

    def test_ranges_per_known_category_in_order_of_first_appearance(self):
        rows = [("b", 12, 1.0), ("a", 1, 0.0), ("b", 25, 2.0), ("b", 11, 1.0), ("z", 1, 0.0), (None, 1, 0.0),
                ("a", None, None)]
        [record] = self.run(rows, ["a", "b"])
        assert record == {
            "source_column": "c",
            "ranges": {
                "b": [{"min": 10, "max": 20, "count": 2}, {"min": 20, "max": 30, "count": 1}],
                "a": [{"min": 0, "max": 10, "count": 1}],
            },
            "target_column": "t",
            "is_integer": True,  # integers, whatever the gap in t
        }

    @pytest.mark.parametrize(
        "values,listed,keys",
        [
            ([3, 4, 3], [3.0], ["3"]),  # membership by equality
            ([3.0, 4.0], [3], ["3.0"]),  # the key is the value's own text form
            ([3, None, 4], [3, 4], ["3", "4"]),  # a gap does not turn 3 into 3.0
            ([True, False], [True], ["True"]),
            ([1, "a", 2.5, 1.0], [1, "a"], ["1", "a"]),  # mixed values stay as they are
        ],
    )
    def test_keys(self, values, listed, keys):
        rows = [(v, 5, 0.0) for v in values]
        [record] = self.run(rows, listed)
        assert list(record["ranges"]) == keys

    @pytest.mark.parametrize(
        "t_values,flag",
        [([1, 2], True), ([1, None], True), ([1.0, 2.0], False), ([1, 2.5], False), ([None, None], False),
         ([np.int64(1), 2], True)],
    )
    def test_is_integer_ignores_missing_values(self, t_values, flag):
        rows = [("a", t, 0.0) for t in t_values]
        [record] = self.run(rows, ["a"])
        assert record["is_integer"] is flag

    def test_no_known_category_gives_an_empty_record(self):
        [record] = self.run([("q", 1, 0.0)], ["a"])
        assert record == {"source_column": "c", "ranges": {}, "target_column": "t", "is_integer": True}

    def test_rows_without_a_bounded_bucket_give_no_key(self):
        # 3.0 is the bucketizer's NaN bucket: one past the last bound pair.
        rows = [("a", None, 3.0), ("a", None, None), ("b", None, 3.0), ("b", 5, 0.0)]
        [record] = self.run(rows, ["a", "b"])
        assert record["ranges"] == {"b": [{"min": 0, "max": 10, "count": 1}]}

    def test_skipped_columns_and_their_log_lines(self, caplog):
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        ucl = learner(
            ["c", "d", "e", "t", "u", "t_buckets"], ["t_buckets"], self.BUCKETS, ["c", "d", "e"],
            {"c": ["a"], "d": []}, ["t", "u"],
        )
        rows = [("a", "a", "a", 1, 1, 0.0)] * 3
        got = ucl(rows)
        assert [(r["nesbrin"]["source_column"], r["nesbrin"]["target_column"]) for r in got if "nesbrin" in r] == [
            ("c", "t")
        ]
        assert [r.getMessage() for r in caplog.records if "not found" in r.getMessage()] == [
            "u_buckets not found in ['t_buckets']"
        ]

    def test_missing_bucket_list_raises_only_when_a_known_category_occurs(self):
        ucl = learner(self.COLUMNS, ["t_buckets"], {}, ["c"], {"c": ["a"]}, ["t"])
        assert ucl([("q", 1, 0.0)])[1]["nesbrin"]["ranges"] == {}
        with pytest.raises(KeyError, match="'t'"):
            ucl([("a", 1, 0.0)])


class TestLumbra:
    def test_counts(self):
        rows = [("a", "x"), ("b", "x"), ("a", None), (None, "y"), ("c", None), ("a", "y"), ("a", "x")]
        got = learner(["s", "g"], pairs=[("s", "g")])(rows)
        assert got == [
            {
                "lumbra": {
                    "source_column": "s",
                    "target_column": "g",
                    "src_unique_counts": {"a": 4, "b": 1, "c": 1},
                    "trgt_unique_counts": {"x": 3, "y": 2},
                    "actual_joint_counts": {"a": {"x": 2, "y": 1}, "b": {"x": 1}, "c": {}},
                    "row_count": 7,
                }
            }
        ]

    def test_source_missing_everywhere(self):
        got = learner(["s", "g"], pairs=[("s", "g")])([(None, 1), (None, 2)])
        assert got[0]["lumbra"]["src_unique_counts"] == {} and got[0]["lumbra"]["actual_joint_counts"] == {}
        assert got[0]["lumbra"]["trgt_unique_counts"] == {1: 1, 2: 1} and got[0]["lumbra"]["row_count"] == 2

    def test_values_keep_their_types_and_sort_ascending(self):
        rows = [(10, 2.5), (2, None), (None, 0.5), (10, 0.5), (2, 2.5)]
        lumbra = learner(["s", "g"], pairs=[("s", "g")])(rows)[0]["lumbra"]
        assert list(lumbra["src_unique_counts"].items()) == [(2, 2), (10, 2)]
        assert all(type(k) is int for k in lumbra["src_unique_counts"])  # not 2.0 despite the gap
        assert list(lumbra["trgt_unique_counts"]) == [0.5, 2.5]

    def test_unorderable_values_raise(self):
        with pytest.raises(TypeError):
            learner(["s", "g"], pairs=[("s", "g")])([("a", 1), (1, 1)])


class Asked(dict):
    """A category mapping that counts its lookups and answers each with a
    list of its own."""

    def __init__(self):
        super().__init__(c=None)
        self.calls = 0

    def get(self, key, default=None):
        self.calls += 1
        return [["a"], ["b"]][self.calls % 2]


def test_a_repeated_categorical_column_gives_its_records_from_one_look_at_its_categories():
    categories = Asked()
    ucl = learner(["c", "t", "t_buckets"], ["t_buckets"], {"t": [(0, 10), (10, 20)]}, ["c", "c"], categories,
                  ["t"])
    got = ucl([("a", 1, 0.0), ("b", 12, 1.0), ("b", 13, 1.0)])
    nesbrins = [r["nesbrin"] for r in got if "nesbrin" in r]
    assert len(nesbrins) == 2 and nesbrins[0] == nesbrins[1]
    assert list(nesbrins[0]["ranges"]) in (["a"], ["b"])
    assert categories.calls == 1
    assert ucl._compact_columns() is None


@pytest.mark.parametrize(
    "ucl,rows,error,message",
    [
        (learner(["a", "b"]), [(1, 2), (1,)], ValueError, "2 columns passed, passed data had 1 columns"),
        (learner(["a"], bucket_columns=["nope"]), [(1.0,)], KeyError, "'nope'"),
        (learner(["a"], cat_columns=["nope"], categories={"nope": [1]}), [(1,)], KeyError, "'nope'"),
        (learner(["a", "b"], pairs=[("a", "b", "c")]), [(1, 2)], ValueError, r"too many values to unpack"),
        (learner(["a", "b"], pairs=[("a",)]), [(1, 2)], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ],
)
def test_input_errors(ucl, rows, error, message):
    with pytest.raises(error, match=message):
        ucl(rows)


def test_the_step_changes_nothing_in_the_object():
    ucl = mixed_learner()
    before = {k: repr(v) for k, v in vars(ucl).items()}
    ucl(mixed_rows(100, seed=1))
    assert {k: repr(v) for k, v in vars(ucl).items()} == before


def test_rows_may_be_lists_or_other_sequences():
    ucl = learner(["s", "g"], pairs=[("s", "g")])
    as_tuples = ucl([("a", 1), ("b", 2)])
    assert ucl([["a", 1], ["b", 2]]) == as_tuples
    assert ucl(data=iter([("a", 1), ("b", 2)])) == as_tuples


def test_high_cardinality_pair_matches_the_pandas_version():
    # 2,500 x 2,500 distinct values: the joint counts no longer fit a dense table.
    rnd = random.Random(5)
    rows = [(rnd.randrange(2500), f"t{rnd.randrange(2500)}", float(rnd.randrange(3))) for _ in range(10_000)]
    ucl = learner(["s", "g", "x_buckets"], ["x_buckets"], {"x": [(0, 1), (1, 2), (2, 3)]}, ["s"],
                  {"s": list(range(0, 2500, 7))}, ["x"], [("s", "g"), ("g", "s")])
    ucl.columns.append("x")
    rows = [r + (1.0,) for r in rows]
    assert canonical(ucl(rows)) == canonical(reference_partition(ucl, rows))
