"""The whole-column outlier test answers exactly as the per-value one, on
generated columns and descriptions."""
import numpy as np
import pandas as pd
from hypothesis import given, strategies as st
from hypothesis.extra import numpy as hnp

from service.core.constraints.util import distribution_outliers, is_distribution_outlier

bound = st.one_of(st.none(), st.floats(-100, 100), st.integers(-100, 100), st.just(2**63 + 1),
                  st.sampled_from([np.inf, -np.inf, np.nan]))
descriptions = st.one_of(st.none(), st.just({}), st.fixed_dictionaries({}, optional={"lower": bound, "upper": bound}),
                         st.fixed_dictionaries({"lower": bound, "upper": bound, "name": st.just("norm")}))

numeric = st.sampled_from(["i1", "i8", "u8", "f4", "f8", ">f8"]).flatmap(
    lambda dtype: hnp.arrays(np.dtype(dtype), st.integers(0, 30), elements=(
        st.one_of(st.floats(-150, 150, width=32), st.sampled_from([np.nan, np.inf, -np.inf]))
        if np.dtype(dtype).kind == "f" else st.integers(-100, 100) if np.dtype(dtype).kind == "i"
        else st.integers(0, 200))))
cells = st.one_of(st.none(), st.floats(-150, 150), st.integers(-150, 150), st.text(max_size=3), st.booleans(),
                  st.just(float("nan")), st.sampled_from(["1.5", "inf", "-7", "x"]))
columns = st.one_of(numeric.map(lambda a: pd.Series(a, copy=False)),
                    st.lists(cells, max_size=30).map(lambda v: pd.Series(v, dtype=object)),
                    numeric.map(lambda a: pd.Series(a).astype("Float64" if a.dtype.kind == "f" else "Int64")))


@given(values=columns, description=descriptions)
def test_whole_column_answers_as_per_value(values, description):
    got = distribution_outliers(values, description)
    expected = [bool(is_distribution_outlier(v, description)) for v in values.astype(object)]
    assert isinstance(got, np.ndarray) and got.dtype == bool and got.tolist() == expected
