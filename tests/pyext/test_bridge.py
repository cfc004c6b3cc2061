"""A column's distinct values by type and value (include/pyext/bridge.hpp)."""
import numpy as np
import pandas as pd
import pytest

NAN = float("nan")


def shown(values):
    return [(type(v).__name__, str(v)) for v in values]


@pytest.mark.parametrize(
    "values, dtype, codes, uniques",
    [
        # Same type and equal: 1, 1.0 and True are three values, and so are 1 and np.int64(1).
        ([1, 1.0, True, "1", 1, True, np.int64(1)], object, [0, 1, 2, 3, 0, 2, 4],
         [1, 1.0, True, "1", np.int64(1)]),
        # NaNs of one type are one value; 0.0 and -0.0 are two, of either type.
        ([-0.0, 0.0, NAN, float("-nan"), np.float64(NAN), 2.5, -0.0, np.float64(-0.0), np.float64(0.0)], object,
         [0, 1, 2, 2, 3, 4, 0, 5, 6], [-0.0, 0.0, NAN, np.float64(NAN), 2.5, np.float64(-0.0), np.float64(0.0)]),
        # Native buffers: by bits, boxed as Python numbers.
        ([-0.0, 0.0, NAN, -NAN, 2.5, -0.0], "float64", [0, 1, 2, 2, 3, 0], [-0.0, 0.0, NAN, 2.5]),
        ([0.0, -0.0], "float32", [0, 1], [0.0, -0.0]),
        ([3, -1, 3], "int8", [0, 1, 0], [3, -1]),
        ([True, False, True], "bool", [0, 1, 0], [True, False]),
        # An unhashable value is a value of its own.
        ([[1], [1], "a", "a"], object, [0, 1, 2, 2], [[1], [1], "a"]),
    ],
)
def test_distinct_by_type_and_value(probe, values, dtype, codes, uniques):
    got_codes, got_uniques = probe.distinct_by_type_and_value(pd.Series(values, dtype=dtype))
    assert got_codes == codes
    assert shown(got_uniques) == shown(uniques)
