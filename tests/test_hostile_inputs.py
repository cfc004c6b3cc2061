"""Hostile inputs never take the interpreter down.

Each case runs in a process of its own, so that a crash (a signal, or a
sanitizer's abort) fails that case and nothing else: a child forked from an
interpreter that has imported the third-party libraries and none of this
package's modules (see forked.py). A case's snippet ends in
a value or an exception; the parent checks the child exited cleanly and got
the expected exception type, and that no binding-library or C++ text reached
the message. One table per kind of fault:

1. objects kept across calls into Python code (borrowed references);
2. lengths of two inputs assumed equal;
3. results of Python calls trusted to be what they usually are;
4. attribute setters of the layer's function objects;
5. binding-library texts reaching users.
"""
import json
import pickle
import textwrap

import pytest

import forked

# Shared by every snippet: stand-ins that look like pandas objects until
# their memory is read.
PRELUDE = """
import numpy as np
import pandas as pd

class FakeSeries:
    '''A column whose dtype and to_numpy need not agree.'''
    def __init__(self, dtype, values, length=None):
        self.dtype = dtype
        self._values = values
        self._length = len(values) if length is None else length
    def to_numpy(self, *args, **kwargs):
        return self._values
    def astype(self, *args, **kwargs):
        return self
    def isna(self):
        return pd.Series([False] * self._length)
    def __len__(self):
        return self._length
"""

RUNNER = """
import sys
{prelude}
try:
{body}
except BaseException as exc:
    outcome = ("raised", type(exc).__name__, str(exc))
else:
    outcome = ("returned", None, None)
import json
sys.stdout.write("\\nOUTCOME " + json.dumps(outcome) + "\\n")
"""

FOREIGN_TEXTS = ("Unable to cast", "C++", "pybind11", "bad argument to internal function", "invalid axis",
                 "basic_string", "vector::")


SERVER = forked.Server()


@pytest.fixture(scope="module", autouse=True)
def forking_server():
    yield SERVER
    SERVER.close()


def run_in_child(code, timeout=300):
    return SERVER.run(code, timeout)


def run_isolated(body, timeout=300):
    """Runs `body` in a child process; returns (kind, exception type name, message)."""
    code = RUNNER.format(prelude=PRELUDE, body=textwrap.indent(textwrap.dedent(body), "    "))
    proc = run_in_child(code, timeout)
    assert proc.returncode == 0, f"child died with {proc.returncode}:\n{proc.stderr[-4000:]}"
    line = [l for l in proc.stdout.splitlines() if l.startswith("OUTCOME ")][-1]
    return tuple(json.loads(line[len("OUTCOME "):]))


def check(body, expected):
    """`expected`: an exception type name, a tuple of them, or None for a plain return."""
    kind, name, message = run_isolated(body)
    if expected is None:
        assert kind == "returned", f"raised {name}: {message}"
        return
    allowed = expected if isinstance(expected, tuple) else (expected,)
    assert kind == "raised" and name in allowed, f"{kind} {name}: {message}"
    assert name != "SystemError", message
    for text in FOREIGN_TEXTS:
        assert text not in message, message


# ---------------------------------------------------------------- 1. objects kept across calls into Python

# A learner whose compact pass counts "s" (categories `cats`) against the
# buckets of "t", and one batch of its columns.
COMPACT = """
        import pyarrow as pa
        from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner
        from tovik_merla_utils.drift.batch.constraints.column import DataColumn
        from tovik_merla_utils.drift.batch.util.constants import ColumnType
        cats = ["a", "b"]
        ucl = UnifiedConstraintLearner(["t_buckets", "s"], ["t_buckets"], {"t": [(0, 1), (1, 2)]}, ["s"], {"s": cats},
                                       [DataColumn("t", ColumnType.NUMERIC_CONTINUOUS)], [])
        batch = pa.RecordBatch.from_pydict({"t_buckets": [0.0, 1.0] * 500, "s": ["a", "b", "c", "a"] * 250})
        def count(ucl):
            return list(ucl._count_batches(iter([batch])))[0].column(0)[0].as_py()
"""

BORROWED = {
    # A cell's __hash__ empties and regrows the row it sits in while the
    # partition step reads the chunk.
    "partition step, row resized by a cell's __hash__": ("""
        from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner
        rows = []
        class Cell:
            def __init__(self, n):
                self.n = n
            def __hash__(self):
                for row in rows:
                    row.clear()
                    row.extend(["junk"] * 1000)
                return hash(self.n)
            def __eq__(self, other):
                return isinstance(other, Cell) and other.n == self.n
            def __lt__(self, other):
                return self.n < other.n
        rows.extend([[Cell(i % 3), "x%d" % (i % 2)] for i in range(50)])
        learner = UnifiedConstraintLearner(["a", "b"], [], {}, ["a", "b"], {}, [], [("a", "b")])
        result = learner(iter(rows))
        assert len(result) == 1 and sum(result[0]["lumbra"]["src_unique_counts"].values()) == 50
    """, None),
    # User arithmetic empties the caller's dict while the helper iterates it.
    "service cat-cat support": ("""
        from service.core.constraints.lumbra import CatCatDistributionConstraint
        counts = {}
        class Count:
            def __truediv__(self, other):
                counts.clear()
                return 0.5
        counts.update({object(): Count() for _ in range(8)})
        CatCatDistributionConstraint()._CatCatDistributionConstraint__get_support(counts, 10)
    """, "RuntimeError"),
    "service cat-cat lift": ("""
        from service.core.constraints.lumbra import CatCatDistributionConstraint
        targets = {}
        class Share:
            def __mul__(self, other):
                targets.clear()
                return 0.5
            __rmul__ = __mul__
        targets.update({object(): 0.5 for _ in range(8)})
        CatCatDistributionConstraint()._CatCatDistributionConstraint__get_lift({"a": Share()}, targets)
    """, "RuntimeError"),
    "service cat-cat expected counts": ("""
        from service.core.constraints.lumbra import CatCatDistributionConstraint
        sources = {}
        class Num:
            def __truediv__(self, other): return Num()
            def __mul__(self, other): return Num()
            __rmul__ = __mul__
            def __index__(self):
                sources.clear()
                return 1
            __int__ = __index__
        sources.update({"s%d" % i: Num() for i in range(8)})
        CatCatDistributionConstraint()._CatCatDistributionConstraint__get_expected_joint_counts(
            sources, {"t": Num()}, 100)
    """, "RuntimeError"),
    "Spark distribution rows": ("""
        from tovik_merla_utils.fairness.batch.utils.indirect_bias.kintra import CorrelatedAttrDistributionUtils
        counts = {}
        class Total:
            def __sub__(self, other):
                counts.clear()
                return 1
        counts.update({"attr%d" % i: [{"total_count": Total(), "fav_count": 1, "feature_value": "v",
                                       "row_percent": 1.0}] for i in range(8)})
        CorrelatedAttrDistributionUtils.get_correlated_attr_dist_values("p", "g", counts, "majority")
    """, "RuntimeError"),
    # An object column whose cells' __hash__ replaces the column's cells.
    "distinct values of an object column": ("""
        from service.core.constraints.ulvane import CategoricalDistributionConstraint
        cells = np.empty(64, dtype=object)
        class Cell:
            def __hash__(self):
                cells[:] = None
                return 1
            def __eq__(self, other):
                return False
        for i in range(64):
            cells[i] = Cell()
        c = CategoricalDistributionConstraint()
        c.columns = ["x"]
        c.content = {"frequency_distribution": {"a": 3}}
        c._check_violations({"x": FakeSeries(np.dtype(object), cells), "scoring_id": pd.Series(range(64))},
                            pd.DataFrame({"scoring_id": range(64)}))
    """, None),
    # The compact pass reads the learner's category lists; user code run
    # meanwhile (an __eq__, the batches' iterator) empties, grows or shrinks
    # them. Every size comes from the categories as the plan saw them.
    "compact pass, categories emptied while reducing": (COMPACT + """
        class Evil:
            def __eq__(self, other):
                cats.clear()
                return False
            __hash__ = None
        block = ucl._merge_counts([count(ucl)])
        ranges = ucl._compact_nesbrins(counts=block, integer_columns=[Evil()])[0].content["ranges"]
        assert sorted(ranges) == ["a", "b"], ranges
    """, None),
    "compact pass, categories grown while counting": (COMPACT + """
        def grown():
            cats.extend(["c%d" % i for i in range(5000)])
            yield batch
        out = list(ucl._count_batches(grown()))
        del cats[2:]
        ranges = ucl._compact_nesbrins(counts=out[0].column(0)[0].as_py(), integer_columns=[])[0].content["ranges"]
        assert sorted(ranges) == ["a", "b"], ranges
    """, None),
    "compact pass, categories shrunk while merging": (COMPACT + """
        block = count(ucl)
        def shrunk():
            cats.clear()
            yield block
        assert ucl._merge_counts(shrunk()) == block
    """, None),
    # A module's private state attribute deleted: what its functions keep
    # between calls (the last block read, the headers read) lives on.
    "compact pass, module state deleted": (COMPACT + """
        import gc
        from tovik_merla_utils.drift.batch.constraints import brennix
        block = ucl._merge_counts([count(ucl)])
        first = ucl._compact_nesbrins(counts=block, integer_columns=[])[0].content
        del brennix._state
        gc.collect()
        for _ in range(3):
            assert ucl._compact_nesbrins(counts=block, integer_columns=[])[0].content == first
    """, None),
    "token headers, module state deleted": ("""
        import base64, gc, json
        from tovik_merla_utils.common.security import authenticator
        def token(kid):
            header = base64.urlsafe_b64encode(json.dumps({"alg": "RS256", "kid": kid}).encode()).decode().rstrip("=")
            return header + ".e30.c2ln"
        assert authenticator._parse_kid_from_access_token(token("k0")) == "k0"
        del authenticator._state
        gc.collect()
        for i in range(300):
            assert authenticator._parse_kid_from_access_token(token("k%d" % (i % 3))) == "k%d" % (i % 3)
    """, None),
}



@pytest.mark.parametrize("case", list(BORROWED))
def test_objects_are_held_across_python_calls(case):
    check(*BORROWED[case])


# ---------------------------------------------------------------- 2. lengths assumed equal

LENGTHS = {
    "batch categorical-numeric check, shorter source": ("""
        from tovik_merla_utils.drift.batch.constraints.nesbrin import CategoricalNumericRangeConstraint
        c = CategoricalNumericRangeConstraint()
        c.columns, c.id = ["s", "t"], "id"
        c.content = {"ranges": {"a": [{"min": 0.0, "max": 1.0, "count": 5}]}}
        payload = {"s": pd.Series(["a"]), "t": pd.Series(np.arange(100000, dtype=np.float64))}
        c._check_violations(payload, pd.DataFrame({"id": [False] * 100000}))
    """, "ValueError"),
    "service categorical-numeric check, longer source": ("""
        from service.core.constraints.pallix import CategoricalNumericDistributionConstraint
        c = CategoricalNumericDistributionConstraint()
        c.source_column, c.target_column, c.columns = "s", "t", ["s", "t"]
        c.content = {"distribution": {"a": {"name": "norm", "parameters": [0.0, 1.0]}}}
        payload = {"s": pd.Series(["a"] * 100000), "t": pd.Series([1.0]), "scoring_id": pd.Series([1])}
        c._check_violations(payload, pd.DataFrame({"scoring_id": [1]}))
    """, "ValueError"),
    "service cat-cat check, longer source": ("""
        from service.core.constraints.lumbra import CatCatDistributionConstraint
        c = CatCatDistributionConstraint()
        c.src_col_name, c.trgt_col_name, c.columns = "s", "t", ["s", "t"]
        c.rare_combinations = [{"source_value": "a", "target_values": ["x"]}]
        payload = {"s": pd.Series(["a"] * 100000), "t": pd.Series(["x"]), "scoring_id": pd.Series([1])}
        c._check_violations(payload, pd.DataFrame({"scoring_id": [1]}))
    """, "ValueError"),
    # `columns` claims one name but lists three: rows of one value must not be
    # read at the third.
    "partition step, columns whose length and names disagree": ("""
        from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner
        class Names(list):
            def __len__(self):
                return 1
        learner = UnifiedConstraintLearner(Names(["a", "b", "c"]), [], {}, ["a", "c"], {}, [], [("a", "c")])
        learner(iter([("x",)] * 10))
    """, "ValueError"),
    # A block of counts that names 20,000 values on each side of a pair but
    # ends before their grid of counts: refused before room for the grid
    # (3.2 GB) is made. The address space left to the call is far smaller.
    "compact counts, truncated before a large grid": ("""
        import resource, struct
        from tovik_merla_utils.drift.batch.constraints.brennix import UnifiedConstraintLearner
        ucl = UnifiedConstraintLearner(["a", "b"], [], {}, [], {}, [], [("a", "b")])
        n = 20000
        side = struct.pack("<Bi", 2, n) + struct.pack("<%dq" % n, *range(n)) + struct.pack("<%dq" % n, *[1] * n) \
            + struct.pack("<%dq" % n, *[0] * n)
        block = struct.pack("<Iq", 0x31434d54, n) + side + side
        with open("/proc/self/status") as f:
            vm = [int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:")][0]
        resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), resource.RLIM_INFINITY))
        ucl._merge_counts([block])
    """, "ValueError"),
}


@pytest.mark.parametrize("case", list(LENGTHS))
def test_lengths_are_checked(case):
    check(*LENGTHS[case])


# ---------------------------------------------------------------- 3. results of Python calls

class_3_probabilities = """
    from service.core.entity.calvane import DriftDetectionModel
    model = DriftDetectionModel("label", ["f"])
    model.training_labels = np.array([0, 1])
    class Odd(np.ndarray):
        def astype(self, *args, **kwargs):
            return {converted}
    probabilities = np.full((4, 2), 0.5).view(Odd)
    model._validate_score_probabilities(probabilities, 4)
"""

RESULTS = {
    "score probabilities whose astype returns a list":
        (class_3_probabilities.format(converted="[[0.5, 0.5]] * 4"), "Exception"),
    "score probabilities whose astype returns a 1-D array":
        (class_3_probabilities.format(converted="np.zeros(1)"), "Exception"),
    "score probabilities whose astype returns integers":
        (class_3_probabilities.format(converted="np.zeros((4, 2), dtype=np.int8)"), "Exception"),
    "numeric range check, ranges with fewer values than keys": ("""
        from tovik_merla_utils.drift.batch.constraints.orrento import NumericRangeConstraint
        class Ranges(dict):
            def values(self):
                return [5]
        c = NumericRangeConstraint()
        c.columns, c.id = ["x"], "id"
        c.content = {"ranges": Ranges({float(i): 5 for i in range(1000)})}
        c._check_violations(pd.DataFrame({"x": [1.0]}), pd.DataFrame({"id": [False]}))
    """, "ValueError"),
    # dtype promises 8-byte values, to_numpy hands over 1-byte ones.
    "numeric range check, float64 column backed by int8": ("""
        from tovik_merla_utils.drift.batch.constraints.orrento import NumericRangeConstraint
        c = NumericRangeConstraint()
        c.columns, c.id = ["x"], "id"
        c.content = {"ranges": {0.0: 5, 1.0: 5}}
        column = FakeSeries(np.dtype(np.float64), np.zeros(3, dtype=np.int8))
        column.index = pd.RangeIndex(3)
        column.between = lambda lo, hi: pd.Series([True] * 3)
        c._check_violations({"x": column}, pd.DataFrame({"id": [False] * 3}))
    """, None),
    "distinct values, int64 column backed by int8": ("""
        from service.core.constraints.ulvane import CategoricalDistributionConstraint
        c = CategoricalDistributionConstraint()
        c.columns = ["x"]
        c.content = {"frequency_distribution": {0: 3}}
        c._check_violations({"x": FakeSeries(np.dtype(np.int64), np.zeros(3, dtype=np.int8)),
                             "scoring_id": pd.Series([1, 2, 3])}, pd.DataFrame({"scoring_id": [1, 2, 3]}))
    """, None),
    "distinct values, object column backed by integers": ("""
        from service.core.constraints.ulvane import CategoricalDistributionConstraint
        c = CategoricalDistributionConstraint()
        c.columns = ["x"]
        c.content = {"frequency_distribution": {0: 3}}
        c._check_violations({"x": FakeSeries(np.dtype(object), np.arange(3, dtype=np.int64)),
                             "scoring_id": pd.Series([1, 2, 3])}, pd.DataFrame({"scoring_id": [1, 2, 3]}))
    """, None),
    "mapping ranges, int64 column backed by int8": ("""
        from service.runtime.indirect_bias.utils.morvel import MappingUtil
        column = FakeSeries(np.dtype(np.int64), np.zeros(3, dtype=np.int8))
        column.__class__.__ge__ = lambda self, other: pd.Series([True] * 3)
        column.__class__.__le__ = lambda self, other: pd.Series([True] * 3)
        MappingUtil.get_bins_mapping({"x": column}, "x", bins=[[0, 1]], bins_count=1)
    """, None),
    "categorical-numeric check, a NumPy dtype that is not one": ("""
        from service.core.constraints.pallix import CategoricalNumericDistributionConstraint
        class Dtype:
            numpy_dtype = "float32"
        c = CategoricalNumericDistributionConstraint()
        c.source_column, c.target_column, c.columns = "s", "t", ["s", "t"]
        c.content = {"distribution": {1.5: {"name": "norm", "parameters": [0.0, 1.0]}}}
        source = FakeSeries(Dtype(), np.array([2.5], dtype=object))
        c._check_violations({"s": source, "t": pd.Series([1.0])}, pd.DataFrame({"scoring_id": [1]}))
    """, None),
    # A dtype that points at itself: the column-kind rule unwrapped it until
    # the stack ran out. Refused with a TypeError naming the dtype.
    "column kind, a sparse dtype subclass whose subtype is itself": ("""
        from service.core.constraints.sebrin import value_kind
        class Loop(pd.SparseDtype):
            looping = False  # pandas' own constructor reads the subtype
            @property
            def subtype(self):
                return self if self.looping else super().subtype
        dtype = Loop(np.float64)
        dtype.looping = True
        for categories in (False, True):
            try:
                value_kind(dtype, categories=categories)
            except TypeError as e:
                assert "dtype Loop wraps itself" in str(e), str(e)
        value_kind(dtype)
    """, "TypeError"),
    "column kind, a sparse dtype whose _dtype is itself": ("""
        from service.core.constraints.sebrin import value_kind
        dtype = pd.SparseDtype(np.float64)
        dtype._dtype = dtype
        value_kind(dtype)
    """, "TypeError"),
    "column kind, a sparse dtype whose subtype is a new sparse dtype each time": ("""
        import copy
        from service.core.constraints.sebrin import value_kind
        class Nest(pd.SparseDtype):
            nesting = False
            @property
            def subtype(self):
                return copy.copy(self) if self.nesting else super().subtype
        dtype = Nest(np.float64)
        dtype.nesting = True
        value_kind(dtype)
    """, "TypeError"),
    "categorical-numeric check, a category dtype whose categories' dtype is itself": ("""
        from service.core.constraints.pallix import CategoricalNumericDistributionConstraint
        import types
        dtype = types.SimpleNamespace()
        dtype.categories = types.SimpleNamespace(dtype=dtype)
        c = CategoricalNumericDistributionConstraint()
        c.source_column, c.target_column, c.columns = "s", "t", ["s", "t"]
        c.content = {"distribution": {1.5: {"name": "norm", "parameters": [0.0, 1.0]}}}
        source = FakeSeries(dtype, np.array([2.5], dtype=object))
        try:
            c._check_violations({"s": source, "t": pd.Series([1.0])}, pd.DataFrame({"scoring_id": [1]}))
        except TypeError as e:
            assert "wraps itself" in str(e), str(e)
            raise
    """, "TypeError"),
    "mapping, a column whose sparse dtype is its own subtype": ("""
        from service.runtime.indirect_bias.utils.morvel import MappingUtil
        dtype = pd.SparseDtype(np.float64)
        dtype._dtype = dtype
        column = FakeSeries(dtype, np.zeros(3))
        MappingUtil.get_bins_mapping({"x": column}, "x", bins=[[0, 1]], bins_count=1)
    """, "TypeError"),
    "group rows, a row test without rows": ("""
        from service.runtime.indirect_bias.utils.gostin import IndirectBiasUtil
        class Test:
            def to_numpy(self, *args, **kwargs):
                return np.bool_(True)
        labels = FakeSeries("category", [], length=3)
        labels.__class__.__eq__ = lambda self, other: Test()
        IndirectBiasUtil.get_attr_value_disribution({"y": labels}, "v", "yes", "y", True, 10)
    """, "ValueError"),
}


# An object whose __arrow_c_array__ hands over the capsules `pair()` makes
# from batches of the compact pass's columns, "t_buckets" and "s".
ARROW_PAIR = COMPACT + """
        def column(kind, n=1000):
            return {"text": pa.array(["v%d" % (i % 7) for i in range(n)]),
                    "large text": pa.array(["v%d" % (i % 7) for i in range(n)], type=pa.large_string()),
                    "int64": pa.array(range(n), type=pa.int64()),
                    "dictionary": pa.array(["v%d" % (i % 7) for i in range(n)]).dictionary_encode()}[kind]
        def batch_of(kind, n=1000, extra=False):
            columns = {"t_buckets": pa.array([0.0, 1.0] * (n // 2)), "s": column(kind, n)}
            if extra:
                columns["x"] = pa.array([1] * n)
            return pa.RecordBatch.from_pydict(columns)
        class Paired:
            def __init__(self, capsules):
                self.capsules = capsules
            def __arrow_c_array__(self, requested_schema=None):
                return self.capsules
        def counted(capsules):
            return list(ucl._count_batches(iter([Paired(capsules)])))
"""

ARROW_PAIRS = {
    # One batch's schema with another batch's array.
    "text schema, int64 array": "counted((batch_of('text').__arrow_c_array__()[0], "
                                "batch_of('int64').__arrow_c_array__()[1]))",
    "int64 schema, text array": "counted((batch_of('int64').__arrow_c_array__()[0], "
                                "batch_of('text').__arrow_c_array__()[1]))",
    "text schema, dictionary array": "counted((batch_of('text').__arrow_c_array__()[0], "
                                     "batch_of('dictionary').__arrow_c_array__()[1]))",
    "dictionary schema, text array": "counted((batch_of('dictionary').__arrow_c_array__()[0], "
                                     "batch_of('text').__arrow_c_array__()[1]))",
    "text schema, large text array": "counted((batch_of('text').__arrow_c_array__()[0], "
                                     "batch_of('large text').__arrow_c_array__()[1]))",
    # Offsets wider than the array's: past the first rows every offset read is past its buffer.
    "large text schema, text array": "counted((batch_of('large text').__arrow_c_array__()[0], "
                                     "batch_of('text').__arrow_c_array__()[1]))",
    # A pyarrow batch as a cheap check leaves it: a text's offsets past the end of its data.
    "record batch with offsets past its data": """
        offsets = pa.py_buffer(np.array([0, 100000000, 100000001, 3], dtype=np.int32).tobytes())
        text = pa.Array.from_buffers(pa.string(), 3, [None, offsets, pa.py_buffer(b"abc")])
        list(ucl._count_batches(iter([pa.RecordBatch.from_arrays([pa.array([0.0, 1.0, 0.0]), text],
                                                                 names=["t_buckets", "s"])])))""",
    "the same batch, through another producer": """
        offsets = pa.py_buffer(np.array([0, 100000000, 100000001, 3], dtype=np.int32).tobytes())
        text = pa.Array.from_buffers(pa.string(), 3, [None, offsets, pa.py_buffer(b"abc")])
        counted(pa.RecordBatch.from_arrays([pa.array([0.0, 1.0, 0.0]), text],
                                           names=["t_buckets", "s"]).__arrow_c_array__())""",
    # A schema wider than its array with as many buffers: an import sizes the
    # buffers from the schema, so only refusing other producers keeps this in bounds.
    "int64 schema, int8 array": "counted((pa.RecordBatch.from_pydict({'t_buckets': pa.array([0.0, 1.0] * 500), "
                                "'s': pa.array(range(1000), type=pa.int64())}).__arrow_c_array__()[0], "
                                "pa.RecordBatch.from_pydict({'t_buckets': pa.array([0.0, 1.0] * 500), "
                                "'s': pa.array([1] * 1000, type=pa.int8())}).__arrow_c_array__()[1]))",
    "two columns' schema, three columns' array": "counted((batch_of('text').__arrow_c_array__()[0], "
                                                 "batch_of('text', extra=True).__arrow_c_array__()[1]))",
    # Structures another importer has consumed (released), their buffers freed.
    "capsules already imported": """
        capsules = batch_of('text').__arrow_c_array__()
        pa.RecordBatch._import_from_c_capsule(*capsules)
        counted(capsules)""",
    "not a pair of capsules": "counted((batch_of('text').__arrow_c_array__()[0],))",
}


@pytest.mark.parametrize("case", list(ARROW_PAIRS))
def test_what_crosses_the_arrow_interface_is_checked(case):
    check(ARROW_PAIR + textwrap.indent(textwrap.dedent(ARROW_PAIRS[case]).strip(), " " * 8),
          ("ValueError", "TypeError"))


# The cases that build a drift detection model run where its version gate
# accepts the installed scikit-learn (the drift-model extra's).
DRIFT_MODEL_CASES = {
    "score probabilities whose astype returns a list",
    "score probabilities whose astype returns a 1-D array",
    "score probabilities whose astype returns integers",
    "balancing targets given as a two-column frame",
    "balancing targets given as an empty frame",
}


def with_drift_model_marks(table):
    return [pytest.param(case, marks=pytest.mark.drift_model if case in DRIFT_MODEL_CASES else ()) for case in table]


@pytest.mark.parametrize("case", with_drift_model_marks(RESULTS))
def test_results_of_python_calls_are_checked(case):
    check(*RESULTS[case])


# ---------------------------------------------------------------- 4. function attributes

# Each operation on a function object, with its outcome on a Python function.
ATTRIBUTE_OPERATIONS = [
    "del f.__qualname__", "f.__qualname__ = 5", "f.__qualname__ = 'renamed'",
    "del f.__name__", "f.__name__ = b'x'", "f.__name__ = 'renamed'",
    "f.__module__ = 5", "del f.__module__", "f.__doc__ = 5", "del f.__doc__",
]

ATTRIBUTE_PROBE = """
    import pickle, json
    from tovik_merla_utils.drift.batch.constraints.quenta import Range, merge_ranges
    from service.core.constraints.sebrin import DataConstraint
    from tovik_merla_utils.common.security.rasmor import TaskCredentialsClient
    kinds = {{"function": merge_ranges, "method": Range.__dict__["to_json"],
             "abstract method": DataConstraint.__dict__["learn_constraints"],
             "coroutine function": TaskCredentialsClient.__dict__["get_apikey_async"]}}
    f = kinds[{kind!r}]
    results = []
    for operation in {operations!r}:
        try:
            exec(operation, {{"f": f}})
            results.append(None)
        except Exception as exc:
            results.append(type(exc).__name__)
        # Reading back, printing and pickling must keep working whatever happened.
        repr(f); str(f.__qualname__); str(f.__name__); f.__module__; f.__doc__
        try:
            pickle.dumps(f)
        except (pickle.PicklingError, TypeError, AttributeError):
            pass
    print("RESULTS " + json.dumps(results))
"""


def python_outcomes():
    outcomes = []
    for operation in ATTRIBUTE_OPERATIONS:
        def f():
            pass
        try:
            exec(operation, {"f": f})
            outcomes.append(None)
        except Exception as exc:
            outcomes.append(type(exc).__name__)
    return outcomes


@pytest.mark.parametrize("kind", ["function", "method", "abstract method", "coroutine function"])
def test_function_attributes_validate_as_python_functions_do(kind):
    code = PRELUDE + textwrap.dedent(ATTRIBUTE_PROBE.format(kind=kind, operations=ATTRIBUTE_OPERATIONS))
    proc = run_in_child(code)
    assert proc.returncode == 0, f"child died with {proc.returncode}:\n{proc.stderr[-4000:]}"
    line = [l for l in proc.stdout.splitlines() if l.startswith("RESULTS ")][-1]
    assert json.loads(line[len("RESULTS "):]) == python_outcomes()


def test_renamed_function_prints_and_pickles_by_its_new_name():
    from tovik_merla_utils.drift.batch.constraints import quenta

    assert repr(quenta.merge_ranges).startswith("<function merge_ranges at ")
    quenta.alias = quenta.merge_ranges
    try:
        quenta.merge_ranges.__qualname__ = "alias"
        assert repr(quenta.merge_ranges).startswith("<function alias at ")
        assert pickle.loads(pickle.dumps(quenta.merge_ranges)) is quenta.merge_ranges
    finally:
        quenta.merge_ranges.__qualname__ = "merge_ranges"
        del quenta.alias


# ---------------------------------------------------------------- 5. binding texts

BINDING_TEXTS = {
    "balancing targets given as a two-column frame": ("""
        from service.core.entity.calvane import DriftDetectionModel
        model = DriftDetectionModel("label", ["f"])
        model._balance_data(pd.DataFrame({"f": [1, 2]}), pd.DataFrame({"a": [0, 1], "b": [1, 0]}))
    """, "TypeError"),
    "balancing targets given as an empty frame": ("""
        from service.core.entity.calvane import DriftDetectionModel
        model = DriftDetectionModel("label", ["f"])
        model._balance_data(pd.DataFrame(), pd.DataFrame())
    """, "TypeError"),
    "stored ranges whose items are not pairs": ("""
        from tovik_merla_utils.drift.batch.constraints.nesbrin import CategoricalNumericRangeConstraint
        class Ranges(dict):
            def items(self):
                return [["a", [], "extra"]]
        c = CategoricalNumericRangeConstraint()
        c.columns, c.id = ["s", "t"], "id"
        c.content = {"ranges": Ranges(a=[])}
        c._check_violations(pd.DataFrame({"s": ["a"], "t": [1.0]}), pd.DataFrame({"id": [False]}))
    """, "ValueError"),
    "constraint set whose constraints yield no pairs": ("""
        from tovik_merla_utils.drift.batch.constraints.entity import DataConstraintSet
        s = DataConstraintSet()
        class Odd(dict):
            def items(self):
                return [1, 2]
        s.constraints = Odd(x=1)
        s.get_constraints_for_column("x")
    """, "TypeError"),
}


@pytest.mark.parametrize("case", with_drift_model_marks(BINDING_TEXTS))
def test_no_binding_text_reaches_users(case):
    check(*BINDING_TEXTS[case])


# ---------------------------------------------------------------- 6. module names and interpreters

NAMES = {
    # The namespace replaces a cached name through a str subclass key of
    # another text that the dict finds equal: the module must drop its cached
    # value at once (the namespace held the only other reference), call the
    # new one, and survive that value's __del__ touching the namespace.
    "a cached name replaced through a str subclass key": ("""
        from operator import attrgetter
        from tovik_merla_utils.drift.batch.constraints import quenta
        class Key(str):
            def __new__(cls, text):
                return super().__new__(cls, "another text")
            def __hash__(self):
                return hash("attrgetter")
            def __eq__(self, other):
                return other == "attrgetter"
        calls, freed = [], []
        class Getter:
            def __call__(self, name):
                calls.append(name)
                return attrgetter(name)
            def __del__(self):
                freed.append(1)
                quenta.__dict__["scratch"] = 0
        ranges = [quenta.Range(bounds=(5, 6), count=1), quenta.Range(bounds=(0, 1), count=1)]
        quenta.attrgetter = Getter()
        quenta.merge_ranges(ranges)
        assert calls == ["min"]
        quenta.__dict__[Key("attrgetter")] = attrgetter
        assert freed == [1], "the replaced value outlived the namespace's reference"
        assert [r.min for r in quenta.merge_ranges(ranges)] == [0, 5] and calls == ["min"]
        quenta.scratch, quenta.other = 1, 2
        del quenta.__dict__[Key("attrgetter")]
        try:
            quenta.merge_ranges(ranges)
        except NameError as exc:
            assert exc.name == "attrgetter"
        else:
            raise AssertionError("a deleted name was still used")
    """, None),
    # A key that is no str at all but equals the name.
    "a cached name replaced through a key that equals it": ("""
        from operator import attrgetter
        from tovik_merla_utils.drift.batch.constraints import quenta
        class Alias:
            def __hash__(self):
                return hash("attrgetter")
            def __eq__(self, other):
                return other == "attrgetter"
        used = []
        quenta.attrgetter = lambda name: used.append(name) or attrgetter(name)
        ranges = [quenta.Range(bounds=(5, 6), count=1), quenta.Range(bounds=(0, 1), count=1)]
        quenta.merge_ranges(ranges)
        quenta.__dict__[Alias()] = attrgetter
        quenta.merge_ranges(ranges)
        assert used == ["min"], used
    """, None),
}


@pytest.mark.parametrize("case", list(NAMES))
def test_module_names_follow_the_namespace(case):
    check(*NAMES[case])


SUBINTERPRETER = """
    import importlib, json, pathlib, tempfile, _testcapi
    import service, tovik_merla_utils
    from tovik_merla_utils.drift.batch.constraints import quenta
    root = pathlib.Path(tovik_merla_utils.__file__).parents[1]
    names = sorted(".".join(p.relative_to(root).with_suffix("").with_suffix("").parts)
                   for package in (service, tovik_merla_utils)
                   for p in pathlib.Path(package.__file__).parent.glob("**/*.so"))
    assert len(names) == 22, names
    for name in names:
        importlib.import_module(name)
    out = pathlib.Path(tempfile.mkdtemp()) / "outcomes"
    for name in names:
        code = (
            "import json\\n"
            "try:\\n"
            "    import %s\\n"
            "    outcome = None\\n"
            "except BaseException as exc:\\n"
            "    outcome = [type(exc).__name__, str(exc)]\\n"
            "with open(%r, 'a') as f:\\n"
            "    f.write(json.dumps([%r, outcome]) + '\\\\n')\\n" % (name, str(out), name))
        assert _testcapi.run_in_subinterp(code) == 0
    outcomes = dict(json.loads(line) for line in out.read_text().splitlines())
    out.unlink()
    out.parent.rmdir()
    for name, outcome in outcomes.items():
        if name.endswith(".varnok"):  # constants only: it works in any interpreter
            assert outcome is None, outcome
        else:
            assert outcome and outcome[0] == "ImportError" and "main interpreter" in outcome[1], (name, outcome)
    merged = quenta.merge_ranges([quenta.Range(bounds=(0, 1), count=1), quenta.Range(bounds=(1, 2), count=1)])
    assert [(r.min, r.max, r.count) for r in merged] == [(0, 2, 2)]
"""


def test_subinterpreters_refuse_the_modules_and_leave_the_main_ones_working():
    check(SUBINTERPRETER, None)
