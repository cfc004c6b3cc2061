"""Payload checks of the two batch range constraints on a 1,000,000-row payload.

Times NumericRangeConstraint._check_violations and
CategoricalNumericRangeConstraint._check_violations against a straightforward
pandas version of the same loop (one aligned OR per merged range, one text
conversion per category), checks that both mark the same rows, and prints the
ratio; and against the floor, the least any check must do: read each payload
value the check looks at once and write one flag per row into the result
frame (one NumPy comparison
into a boolean array; for a categorical-numeric check, a missing-value pass over
the source column too). The numeric cases take their buckets from the smallest gap between
stored edges, and one from the column the buckets were made for.

    python benchmarks/range_checks.py [rows]
"""
import pathlib
import sys
import time

import numpy as np
import pandas as pd

from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.constraints.nesbrin import CategoricalNumericRangeConstraint
from tovik_merla_utils.drift.batch.constraints.orrento import NumericRangeConstraint
from tovik_merla_utils.drift.batch.util.constants import ColumnType

# The straightforward versions are the ones the tests compare the constraints with.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "drift" / "batch"))
from range_reference import categorical_numeric_range_check, numeric_range_check  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEAT = 5


def best_of(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


# ---------------------------------------------------------------- numeric range

def numeric_case(rng, gaps):
    """60 buckets of width 10; each gap of 7 buckets or more keeps two merged ranges apart."""
    c = NumericRangeConstraint()
    c.columns = ["x"]
    c.generate_id()
    occupied = [b for b in range(60) if not any(lo <= b < hi for lo, hi in gaps)]
    c.content["ranges"] = {b * 10: int(rng.integers(50, 500)) for b in occupied}
    c.constraint_learned = True
    payload = pd.DataFrame({"x": rng.uniform(-50, 650, ROWS)})
    payload.loc[::97, "x"] = np.nan
    return c, payload


def stretched_case(rng):
    """The buckets of a column whose tails were cut: 40 inner buckets of width 10
    from the lower cut 0, the stretched [-400, 0) below and [400, 5000] above,
    read from the column as the constraint set holds it."""
    c, _ = numeric_case(rng, [(12, 20), (28, 36)])
    c.content["ranges"] = {-400.0: 30, **{float(e): n for e, n in c.content["ranges"].items() if e < 400}, 400.0: 40}
    column = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    column.from_json({"count": 1, "sparse": False, "skip_learning": False, "min": -400.0, "max": 5000.0,
                      "bin_width": 10.0, "is_tails_discarded": True, "tail_thresholds": {"1%": 0.0, "99%": 400.0}})
    c._column = column
    payload = pd.DataFrame({"x": rng.uniform(-600, 6000, ROWS)})
    payload.loc[::97, "x"] = np.nan
    return c, payload


# ---------------------------------------------------------------- categorical-numeric range

def catnum_case(rng, categories=20):
    c = CategoricalNumericRangeConstraint()
    c.source_column, c.target_column = "city", "x"
    c.columns = ["city", "x"]
    c.generate_id()
    ranges = {}
    for k in range(categories):
        lo = k * 10
        ranges[f"city-{k}"] = [{"min": lo, "max": lo + 40, "count": 100}, {"min": lo + 60, "max": lo + 80, "count": 10}]
    c.content = {"source_column": "city", "target_column": "x", "ranges": ranges}
    c.constraint_learned = True
    names = np.array([f"city-{k}" for k in range(categories + 5)], dtype=object)
    payload = pd.DataFrame({"city": names[rng.integers(0, categories + 5, ROWS)], "x": rng.uniform(-20, 300, ROWS)})
    return c, payload


def floor(c, payload, result):
    """One pass over what the check reads, one flag per row written into the
    result frame's column."""
    flags = np.empty(len(payload), dtype=bool)
    target = getattr(c, "target_column", None) or c.columns[0]
    np.greater_equal(payload[target].to_numpy(dtype=np.float64), 0.0, out=flags)
    if getattr(c, "source_column", None):
        flags |= pd.isna(payload[c.source_column]).to_numpy()
    result[c.id] = flags


def run(title, c, payload, straightforward):
    def fresh():
        result = pd.DataFrame(index=payload.index)
        result[c.id] = False
        return result

    got, want = fresh(), fresh()
    c._check_violations(payload, got)
    straightforward(c, payload, want)
    assert got[c.id].equals(want[c.id]), "the two versions disagree"
    fast = best_of(lambda: c._check_violations(payload, fresh()))
    slow = best_of(lambda: straightforward(c, payload, fresh()))
    least = best_of(lambda: floor(c, payload, fresh()))
    print(f"{title:<48} {fast * 1e3:9.1f} ms  straightforward {slow * 1e3:9.1f} ms  "
          f"ratio {slow / fast:5.1f}x  floor {least * 1e3:7.1f} ms  check / floor {fast / least:5.1f}  "
          f"({int(got[c.id].sum())} of {ROWS} rows marked)")


def main():
    rng = np.random.default_rng(11)
    print(f"payload rows: {ROWS}, best of {REPEAT}")
    c, payload = numeric_case(rng, [])
    run("numeric range, float64, 1 merged range", c, payload, numeric_range_check)
    c, payload = numeric_case(rng, [(8, 16), (24, 32), (40, 48)])
    run("numeric range, float64, 4 merged ranges", c, payload, numeric_range_check)
    payload = pd.DataFrame({"x": rng.integers(-50, 650, ROWS)})
    run("numeric range, int64, 4 merged ranges", c, payload, numeric_range_check)
    c, payload = numeric_case(rng, [(4, 11), (15, 22), (26, 33), (37, 44), (48, 55)])
    run("numeric range, float64, 6 merged ranges", c, payload, numeric_range_check)
    c, payload = stretched_case(rng)
    run("numeric range, float64, stretched outer buckets", c, payload, numeric_range_check)
    c, payload = catnum_case(rng)
    run("categorical-numeric, text source, 20 categories", c, payload, categorical_numeric_range_check)
    payload["city"] = payload["city"].str.slice(5).astype("int64")
    c.content["ranges"] = {key[5:]: value for key, value in c.content["ranges"].items()}
    run("categorical-numeric, int source, 20 categories", c, payload, categorical_numeric_range_check)


if __name__ == "__main__":
    main()
