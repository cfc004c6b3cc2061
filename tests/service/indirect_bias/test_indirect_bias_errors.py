"""The error both indirect-bias sides raise for an absent column."""
import pickle

import pandas as pd
import pytest

from service.runtime.utils.errors import MissingColumnError
from service.runtime.indirect_bias.utils import hallex
from tovik_merla_utils.fairness.batch.utils.indirect_bias import fendar


def test_missing_column_error_is_a_key_error_and_a_value_error():
    # one class, bound by the service side's finder, imported by the Spark side's where it raises it (the
    # columns are checked before Spark is reached, so a pandas frame shows it)
    assert hallex.MissingColumnError is MissingColumnError
    with pytest.raises(MissingColumnError, match="^Cannot find the attributes correlated with 'sex': the columns "):
        fendar.CorrelationUtils.find_correlated_attributes(
            pd.DataFrame({"x": [1.0]}), {"feature_columns": ["x"], "categorical_columns": []}, "sex")
    error = MissingColumnError("The column 'x' is absent.")
    assert isinstance(error, KeyError) and isinstance(error, ValueError)
    assert str(error) == "The column 'x' is absent."
    restored = pickle.loads(pickle.dumps(error))
    assert type(restored) is MissingColumnError and str(restored) == str(error)
    with pytest.raises(LookupError):
        raise error
