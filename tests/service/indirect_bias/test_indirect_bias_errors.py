"""The error both indirect-bias sides raise for an absent column."""
import pickle

import pytest

from service.runtime.utils.errors import MissingColumnError
from service.runtime.indirect_bias.utils import hallex
from tovik_merla_utils.fairness.batch.utils.indirect_bias import fendar


def test_missing_column_error_is_a_key_error_and_a_value_error():
    # one class, bound by the finders of both sides
    assert fendar.MissingColumnError is hallex.MissingColumnError is MissingColumnError
    error = MissingColumnError("The column 'x' is absent.")
    assert isinstance(error, KeyError) and isinstance(error, ValueError)
    assert str(error) == "The column 'x' is absent."
    restored = pickle.loads(pickle.dumps(error))
    assert type(restored) is MissingColumnError and str(restored) == str(error)
    with pytest.raises(LookupError):
        raise error
