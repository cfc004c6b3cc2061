"""The driver-side builders of the unified constraint learner."""
import copy
import itertools
import json
import logging

import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner
from tovik_merla_utils.drift.batch.constraints import lumbra as lumbra_module
from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.constraints.lumbra import CatCatDistributionConstraint
from tovik_merla_utils.drift.batch.constraints.nesbrin import CategoricalNumericRangeConstraint
from tovik_merla_utils.drift.batch.constraints.orrento import NumericRangeConstraint
from tovik_merla_utils.drift.batch.constraints.quenta import Range, merge_ranges
from tovik_merla_utils.drift.batch.constraints.ulvane import CategoricalDistributionConstraint
from tovik_merla_utils.drift.batch.util.constants import ColumnType, ConstraintName
from tovik_merla_utils.drift.batch.util.constraint_utils import get_constraint_id

LOGGER = "tovik_merla_utils.drift.batch.constraints.brennix"


@pytest.fixture
def ucl():
    return UnifiedConstraintLearner([], [], {}, [], {}, [], [])


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER]


def assert_learned(c, cls, columns):
    assert type(c) is cls and c.columns == columns and c.constraint_learned is True
    assert c.id == get_constraint_id(constraint_name=c.name, columns=columns)


def phase(lines, name):
    got = lines()
    assert got[0].startswith(name + ": Start, ") and got[-1].startswith(name + ": Complete, ")
    return got[1:-1]


class TestUlvane:
    def column(self, name, counts):
        c = DataColumn(name, ColumnType.CATEGORICAL)
        c.value_counts = pd.Series(counts, dtype="int64").sort_index() if counts else pd.Series([], dtype="int64")
        return c

    def test_frequency_distribution_per_column(self, ucl, lines):
        cols = [self.column("city", {"b": 3, "a": 5}), self.column("size", {10: 1, 2: 4}), self.column("none", {})]
        got = ucl.get_ulvane(categorical_columns=cols)
        for c, name in zip(got, ["city", "size", "none"]):
            assert_learned(c, CategoricalDistributionConstraint, [name])
        assert [list(c.content["frequency_distribution"].items()) for c in got] == [
            [("a", 5), ("b", 3)], [("2", 4), ("10", 1)], [],
        ]
        assert type(got[0].content["frequency_distribution"]["a"]) is int
        assert phase(lines, "Adding categorical distribution constraints") == [
            "Processing constraint for column: city", "Processing constraint for column: size",
            "Processing constraint for column: none",
        ]

    def test_colliding_keys_add_their_counts(self, ucl):
        c = DataColumn("mixed", ColumnType.CATEGORICAL)
        c.value_counts = pd.Series([3, 4], index=pd.Index([1, "1"], dtype=object))
        [got] = ucl.get_ulvane([c])
        assert got.content["frequency_distribution"] == {"1": 7}

    def test_no_columns(self, ucl, lines):
        assert ucl.get_ulvane([]) == []
        assert phase(lines, "Adding categorical distribution constraints") == []


def orrento(name, *pairs):
    return {"orrento": json.dumps([{name: float(i), "counts": n} for i, n in pairs])}


class TestOrrentos:
    BUCKETS = {"x": [(0.0, 10.0), (10.0, 20.0), (20.0, 30.0), (30.0, 40.0)], "y": [(0, 1), (1, 2)]}

    def test_counts_summed_per_bucket_under_the_lower_edge(self, ucl, lines):
        result = [
            orrento("x_buckets", (3, 1), (2, 5)),
            {"nesbrin": {"ranges": {}}},
            {"lumbra": {}},
            {"orrento": "[]"},
            orrento("y_buckets", (1, 4)),
            orrento("x_buckets", (0, 2), (2, 7)),
            orrento("w_buckets", (0, 9)),  # no bucket list: ignored
        ]
        got = ucl.get_orrentos(result=result, buckets=self.BUCKETS)
        assert [c.columns for c in got] == [["x"], ["y"]]  # the order of `buckets`
        assert_learned(got[0], NumericRangeConstraint, ["x"])
        # ascending by edge, whatever order the chunks first listed the buckets in
        assert list(got[0].content["ranges"].items()) == [(0.0, 2), (20.0, 12), (30.0, 1)]
        assert got[1].content == {"ranges": {1: 4}}
        assert phase(lines, "Processing results for numeric range constraints") == [
            "Processing constraint for column: x", "Processing constraint for column: y",
        ]

    def test_nan_bucket_and_uncounted_columns_give_nothing(self, ucl):
        # index 2 of y is the bucketizer's NaN bucket; x has no counted row at all
        got = ucl.get_orrentos([orrento("y_buckets", (2, 3), (0, 1))], self.BUCKETS)
        assert [(c.columns, c.content) for c in got] == [(["y"], {"ranges": {0: 1}})]
        assert ucl.get_orrentos([orrento("y_buckets", (2, 3))], self.BUCKETS) == []

    def test_empty_buckets(self, ucl, lines):
        assert ucl.get_orrentos([orrento("x_buckets", (0, 1))], {}) == []
        assert phase(lines, "Processing results for numeric range constraints") == []

    @pytest.mark.parametrize("text,error", [("{not json", json.JSONDecodeError), ('[{"x_buckets": 1.0}]', KeyError)])
    def test_malformed_records(self, ucl, text, error):
        with pytest.raises(error):
            ucl.get_orrentos([{"orrento": text}], self.BUCKETS)


def nesbrin(source, target, ranges, is_integer=False):
    return {"nesbrin": {"source_column": source, "ranges": ranges, "target_column": target, "is_integer": is_integer}}


def doc(lo, hi, count):
    return {"min": lo, "max": hi, "count": count}


class TestNesbrins:
    def color_records(self, first_flag, second_flag):
        return [
            nesbrin("color", "price", {"red": [doc(0, 10, 3)], "blue": [doc(10, 20, 2)]}, first_flag),
            {"orrento": "[]"},
            nesbrin("color", "price", {"blue": [doc(10, 20, 4), doc(20, 30, 1)], "green": [doc(0, 10, 5)]},
                    second_flag),
        ]

    def test_two_chunks_of_one_pair(self, ucl, lines):
        [c] = ucl.get_nesbrins(result=self.color_records(False, True))
        assert_learned(c, CategoricalNumericRangeConstraint, ["color", "price"])
        assert (c.source_column, c.target_column) == ("color", "price")
        assert list(c.content) == ["source_column", "target_column", "ranges"]
        assert c.content["ranges"] == {
            "red": [doc(0, 10, 3)], "blue": [doc(10, 30, 7)], "green": [doc(0, 10, 5)],
        }
        assert list(c.content["ranges"]) == ["red", "blue", "green"]
        assert phase(lines, "Processing results for categorical-numeric range constraints") == [
            "Processing constraint for columns: color, price"
        ]

    @pytest.mark.parametrize("flag,merged", [(True, [doc(0, 25, 2)]), (False, [doc(0, 10, 1), doc(13, 25, 1)])])
    def test_the_first_records_flag_rounds_the_threshold_up(self, ucl, flag, merged):
        # span 25: the threshold is 2.5, or 3 for integers; the gap is 3
        result = [nesbrin("c", "t", {"k": [doc(0, 10, 1)]}, flag), nesbrin("c", "t", {"k": [doc(13, 25, 1)]}, not flag)]
        assert ucl.get_nesbrins(result)[0].content["ranges"]["k"] == merged

    @pytest.mark.parametrize(
        "docs,merged",
        [
            ([doc(12, 20, 5), doc(0, 10, 5)], [doc(0, 20, 10)]),  # gap 2, threshold 2.0
            ([doc(0, 10, 5), doc(12.5, 20, 5)], [doc(0, 10, 5), doc(12.5, 20, 5)]),
            ([doc(0, 10, 994), doc(100, 110, 6)], [doc(0, 10, 994), doc(100, 110, 6)]),
            ([doc(0, 10, 995), doc(100, 110, 5)], [doc(0, 10, 995)]),  # exactly 0.5 % is dropped
            ([doc(0, 10, 4)], [doc(0, 10, 4)]),
            ([doc(0, 10, 4), doc(0, 10.0, 3), doc(5, 8, 1)], [doc(0, 10, 8)]),  # equal text forms only
            ([doc(0, 30, 1), doc(0, 40, 1)], [doc(0, 40, 2)]),
        ],
    )
    def test_merge(self, ucl, docs, merged):
        [c] = ucl.get_nesbrins([nesbrin("c", "t", {"k": docs})])
        assert c.content["ranges"]["k"] == merged

    def test_merged_documents_are_new_objects(self, ucl):
        d = doc(0, 10, 4)
        [c] = ucl.get_nesbrins([nesbrin("c", "t", {"k": [d]})])
        assert c.content["ranges"]["k"][0] is not d

    def test_pairs_stay_apart_and_keep_their_order(self, ucl):
        result = [
            nesbrin("ab", "c", {"k": [doc(0, 1, 1)]}),
            nesbrin("x", "y", {"k": [doc(0, 1, 1)]}),
            nesbrin("a", "bc", {"k": [doc(5, 6, 1)]}),
            {"nesbrin": {}},
        ]
        got = ucl.get_nesbrins(result)
        assert [c.columns for c in got] == [["ab", "c"], ["x", "y"], ["a", "bc"]]
        assert got[2].content["ranges"] == {"k": [doc(5, 6, 1)]}

    def test_no_records(self, ucl, lines):
        assert ucl.get_nesbrins([{"orrento": "[]"}, {"lumbra": None}]) == []
        assert phase(lines, "Processing results for categorical-numeric range constraints") == []

    @pytest.mark.parametrize(
        "record,error",
        [
            ({"nesbrin": {"source_column": "a", "target_column": "b", "ranges": {}}}, KeyError),  # no is_integer
            (nesbrin("a", "b", {"k": [{"min": 0, "max": 1}]}), KeyError),
            (nesbrin("a", "b", {"k": [doc(0, None, 1), doc(2, 3, 1)]}), TypeError),
        ],
    )
    def test_errors(self, ucl, record, error):
        with pytest.raises(error):
            ucl.get_nesbrins([record])


def lumbra(source, target, src, trgt, joint, rows):
    return {"lumbra": {"source_column": source, "target_column": target, "src_unique_counts": src,
                       "trgt_unique_counts": trgt, "actual_joint_counts": joint, "row_count": rows}}


# N = 1000: expected(A, p) = 6, (B, q) = 3, (C, r) = 20 = upper threshold, (D, q) = (D, u) = 2.
SRC = {"A": 200, "B": 150, "C": 400, "D": 100}
TRGT = {"p": 300, "q": 200, "r": 500, "u": 250}


def joint(**overrides):
    table = {s: {t: 100 for t in TRGT} for s in SRC}
    for key, value in overrides.items():
        s, t = key.split("_")
        if value is None:
            del table[s][t]
        else:
            table[s][t] = value
    return table


class TestLumbras:
    @pytest.mark.parametrize(
        "overrides,rare",
        [
            ({"A_p": 5}, [("A", ["p"])]),
            ({"A_p": 6}, []),
            ({"A_p": None}, [("A", ["p"])]),  # never seen together: 0 rows
            ({"B_q": 2}, [("B", ["q"])]),
            ({"B_q": 3}, []),
            ({"C_r": 0, "D_q": 0, "D_u": 0}, []),  # 20 is not below the upper threshold, 2 not above 2
            ({"B_r": 0, "B_p": 0, "A_p": 0}, [("A", ["p"]), ("B", ["p", "r"])]),
        ],
    )
    def test_rare_combinations(self, ucl, overrides, rare):
        got = ucl.get_lumbras(result=[lumbra("s", "t", SRC, TRGT, joint(**overrides), 1000)])
        assert [(e["source_value"], e["target_values"]) for c in got for e in c.content["rare_combinations"]] == rare

    def test_constraint(self, ucl, lines):
        [c] = ucl.get_lumbras([lumbra("s", "t", SRC, TRGT, joint(A_p=1), 1000)])
        assert_learned(c, CatCatDistributionConstraint, ["s", "t"])
        assert c.name is ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT
        assert (c.source_column, c.target_column) == ("s", "t")
        assert c.content == {"source_column": "s", "target_column": "t",
                             "rare_combinations": [{"source_value": "A", "target_values": ["p"]}]}
        assert list(c.content["rare_combinations"][0]) == ["source_value", "target_values"]
        assert phase(lines, "Processing results for categorical-categorical distribution constraints") == [
            "Processing constraint for columns: s, t"
        ]

    def test_source_without_target_values(self, ucl):
        j = joint()
        j["A"] = {}
        [c] = ucl.get_lumbras([lumbra("s", "t", SRC, TRGT, j, 1000)])
        # every target with 2 < expected < 20 is rare for A, sorted
        assert c.content["rare_combinations"] == [{"source_value": "A", "target_values": ["p", "q", "r", "u"]}]

    @pytest.mark.parametrize("rows,constraints", [(199, 0), (200, 1)])
    def test_small_pairs(self, ucl, rows, constraints):
        # expected(a, x) is 3 in both; the upper threshold is int(0.02 * rows): 3, then 4
        record = lumbra("s", "t", {"a": 100}, {"x": 60}, {"a": {}}, rows)
        assert len(ucl.get_lumbras([record])) == constraints

    def test_chunks_of_a_pair_are_summed(self, ucl):
        # Halves of SRC and TRGT in 500 rows each: only their sums give expected(A, p) = 6.
        half_src, half_trgt = {k: v // 2 for k, v in SRC.items()}, {k: v // 2 for k, v in TRGT.items()}
        for later_p, rare in [(3, [("A", ["p"])]), (4, [])]:
            first = lumbra("s", "t", half_src, half_trgt, joint(A_p=2), 500)
            second = lumbra("s", "t", half_src, half_trgt, {"A": {"p": later_p}}, 500)
            got = ucl.get_lumbras([first, second])
            assert [(e["source_value"], e["target_values"]) for c in got for e in c.content["rare_combinations"]] == rare

    def test_merged_sources_follow_the_newer_record_then_the_older(self, ucl):
        src, trgt = {"A": 200, "B": 150, "C": 400}, {"p": 300, "q": 200}
        older = lumbra("s", "t", src, trgt, {"A": {}, "C": {}}, 500)
        newer = lumbra("s", "t", {}, {}, {"B": {}}, 500)
        [c] = ucl.get_lumbras([older, newer])
        assert [e["source_value"] for e in c.content["rare_combinations"]] == ["B", "A", "C"]

    def test_pairs_stay_apart_in_order_of_first_appearance(self, ucl):
        result = [
            lumbra("ab", "c", SRC, TRGT, joint(A_p=0), 1000),
            {"orrento": "[]"},
            {"lumbra": None},
            {"lumbra": {}},
            lumbra("a", "bc", SRC, TRGT, joint(B_q=0), 1000),
        ]
        got = ucl.get_lumbras(result)
        assert [(c.columns, c.content["rare_combinations"][0]["source_value"]) for c in got] == [
            (["ab", "c"], "A"), (["a", "bc"], "B"),
        ]

    def test_no_records(self, ucl, lines):
        assert ucl.get_lumbras([]) == []
        assert phase(lines, "Processing results for categorical-categorical distribution constraints") == []

    @pytest.mark.parametrize(
        "record,error,message",
        [
            (lumbra("s", "t", [], TRGT, {}, 10), TypeError, "Expected dict, got list"),
            (lumbra("s", "t", SRC, TRGT, {}, True), TypeError, "Expected int, got bool"),
            (lumbra("s", "t", SRC, TRGT, {"Z": {}}, 1000), KeyError, "'Z'"),
            ({"lumbra": {"source_column": "s"}}, KeyError, "'target_column'"),
        ],
    )
    def test_errors(self, ucl, record, error, message):
        with pytest.raises(error, match=message):
            ucl.get_lumbras([record])

    @pytest.mark.parametrize("inner", [[("p", 2)], 5])
    def test_joint_counts_that_are_no_mapping_beside_a_pairs_counts(self, ucl, inner):
        older = lumbra("s", "t", SRC, TRGT, {"A": {"p": 1}}, 1000)
        with pytest.raises(TypeError):
            ucl.get_lumbras([older, lumbra("s", "t", SRC, TRGT, {"A": inner}, 1000)])

    def test_records_without_get(self, ucl):
        with pytest.raises(AttributeError):
            ucl.get_lumbras([("lumbra",)])


# ---------------------------------------------------------------- records of several chunks, folded

# Category values as records hold them: 1, 1.0 and True are one key, so are
# 0, -0.0 and False; texts beside numbers in one column.
KEYS = st.sampled_from(["a", "b", 1, 1.0, True, 0, -0.0, 2])
TARGETS = st.sampled_from([0, -0.0, False, 1, 1.0, True, 2, 3.5])
PAIRS = st.sampled_from([("s", "t"), ("u", "t")])
BOUNDS = [(0, 10), (10, 20), (20.0, 30.0), (35, 50), (50, 51)]


@st.composite
def lumbra_records(draw):
    records = []
    for _ in range(draw(st.integers(1, 4))):
        src = draw(st.dictionaries(KEYS, st.integers(1, 2000), max_size=4))
        trgt = draw(st.dictionaries(TARGETS, st.integers(1, 2000), min_size=1, max_size=4))
        joint = {s: draw(st.dictionaries(st.sampled_from(list(trgt)), st.integers(0, 40), max_size=3))
                 for s in src if draw(st.booleans())}
        records.append(lumbra(*draw(PAIRS), src, trgt, joint, draw(st.integers(100, 5000))))
    return records


@st.composite
def nesbrin_records(draw):
    records = []
    for _ in range(draw(st.integers(1, 4))):
        ranges = {k: [doc(*BOUNDS[i], n) for i, n in draw(st.lists(st.tuples(st.integers(0, 4), st.integers(1, 500)),
                                                                        max_size=4))]
                  for k in draw(st.lists(KEYS, max_size=3))}
        records.append(nesbrin(*draw(PAIRS), ranges, draw(st.booleans())))
    return records


def folded_lumbras(records):
    """Per pair, in order of first records: counts summed over its records;
    source values listed latest record first, then in that record's order."""
    pairs = {}
    for i, record in enumerate(records):
        v = record["lumbra"]
        p = pairs.setdefault((v["source_column"], v["target_column"]),
                             {"src": {}, "trgt": {}, "joint": {}, "rows": 0, "seen": {}})
        for name in ("src", "trgt"):
            for k, n in v[f"{name}_unique_counts"].items():
                p[name][k] = p[name].get(k, 0) + n
        p["rows"] += v["row_count"]
        for pos, (s, inner) in enumerate(v["actual_joint_counts"].items()):
            cell = p["joint"].setdefault(s, {})
            for t, n in inner.items():
                cell[t] = cell.get(t, 0) + n
            p["seen"][s] = (-i, pos)
    out = []
    for (source, target), p in pairs.items():
        rare = [c for s in sorted(p["seen"], key=p["seen"].get)
                for c in lumbra_module.find_rare_combinations({s: p["src"][s]}, p["trgt"], {s: p["joint"][s]}, p["rows"])]
        if rare:
            out.append([source, target, rare])
    return out


def folded_nesbrins(records):
    """Per pair, in order of first records, with the first record's flag:
    per category, in order first met, its ranges summed by bounds, merged."""
    pairs = {}
    for record in records:
        v = record["nesbrin"]
        p = pairs.setdefault((v["source_column"], v["target_column"]), {"flag": v["is_integer"], "categories": {}})
        for k, docs in v["ranges"].items():
            category = p["categories"].setdefault(k, {})
            for d in docs:
                category[d["min"], d["max"]] = category.get((d["min"], d["max"]), 0) + d["count"]
    return [[source, target, {k: [r.to_json() for r in merge_ranges([Range(bounds=b, count=n) for b, n in c.items()],
                                                                     discard=True, is_integer=p["flag"])]
                              for k, c in p["categories"].items()}]
            for (source, target), p in pairs.items()]


@settings(max_examples=150, deadline=None)
@given(lumbras=lumbra_records(), nesbrins=nesbrin_records())
def test_records_of_several_chunks_fold_into_one_constraint_per_pair(lumbras, nesbrins):
    ucl = UnifiedConstraintLearner([], [], {}, [], {}, [], [])
    result = [r for pair in itertools.zip_longest(lumbras, nesbrins, fillvalue={}) for r in pair]
    before = copy.deepcopy(result)
    got = ucl.get_lumbras(result)
    assert [[c.source_column, c.target_column, c.content["rare_combinations"]] for c in got] == folded_lumbras(lumbras)
    ranges = ucl.get_nesbrins(result)
    assert json.dumps([[c.source_column, c.target_column, c.content["ranges"]] for c in ranges]) == json.dumps(
        folded_nesbrins(nesbrins))
    # The records are left as they were: reduced again, they give the same.
    assert result == before
    assert [c.to_json() for c in ucl.get_lumbras(result)] == [c.to_json() for c in got]
    assert [c.to_json() for c in ucl.get_nesbrins(result)] == [c.to_json() for c in ranges]
