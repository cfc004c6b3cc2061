"""Service indirect bias on public data sets: co-related attributes, then the group mapping."""
import logging

import pytest

import realdata
from service.core.constraints.sebrin import value_kind
from service.runtime.indirect_bias.utils import hallex
from service.runtime.indirect_bias.utils.hallex import CoRelationsUtil
from service.runtime.indirect_bias.utils.morvel import MappingUtil

#: data set -> (protected attribute, target, the strongest co-related attribute or None when none is found)
CASES = {
    "penguins": ("sex", "species", "bill_depth_mm"),
    "cars": ("Origin", "Miles_per_Gallon", None),
    "fair": ("age", "affairs", "yrs_married"),
    "randhie": ("idp", "mdvis", "lncoins"),
    "breast_cancer": ("mean radius", "target", None),
}


def model_rows_missing(frame, protected, target):
    """Rows missing a value in a column the co-relation model uses."""
    used = frame.select_dtypes(exclude=["datetime", "datetimetz", "timedelta"]).drop(columns=[target])
    return int(used.isna().any(axis=1).sum())


@pytest.mark.parametrize("name", CASES)
def test_public_data_sets(name, caplog):
    protected, target, strongest = CASES[name]
    frame = realdata.load(name).sample(frac=1.0, random_state=0)  # the finder splits by row order
    with caplog.at_level(logging.INFO, logger=hallex.__name__):
        found = CoRelationsUtil.find_co_related_attributes(frame, protected, target)
    missing = model_rows_missing(frame, protected, target)
    dates = [c for c in frame.select_dtypes(include=["datetime", "datetimetz", "timedelta"]).columns if c != target]
    assert [r.getMessage() for r in caplog.records] == (
        [f"Left out of the co-relation model the columns {dates!r} of dtypes "
         f"{[str(frame[c].dtype) for c in dates]!r}: it takes numbers, texts, booleans and categories."]
        if dates else []) + (
        [f"Left out {missing} of {len(frame)} rows missing a value in the columns of the co-relation model of "
         f"{protected!r}."] if missing else [])

    names = CoRelationsUtil.get_co_related_attributes_list(found)
    assert (names[0] if names else None) == strongest
    assert len(names) <= 5 and set(names) <= set(frame.columns) - {protected, target}
    shares = [r["correlation_value"] for r in found]
    assert shares == sorted(shares, reverse=True) and all(0 < s <= 1 for s in shares)

    if value_kind(frame[protected].dtype) == "text":
        counts = frame[protected].value_counts()
        majority, minority = [counts.index[0]], list(counts.index[1:3])
        mapped = MappingUtil.get_indirect_majority_minority_for_categorical_attr(
            frame, protected, names, majority, minority)
    else:
        low, middle, high = frame[protected].quantile([0, 0.5, 1]).tolist()
        majority, minority = [[low, middle]], [[middle, high]]
        mapped = MappingUtil.get_indirect_majority_minority_for_numerical_attr(
            frame, protected, names, majority, minority)
    for groups, records in zip((majority, minority), mapped):
        assert [r["feature_value"] for r in records] == groups
        for record in records:
            assert [c["feature"] for c in record["correlations"]] == names
            for correlation in record["correlations"]:
                weights = [v["relative_weight"] for v in correlation["values"]]
                assert weights and all(0 < w <= 1 for w in weights) and sum(weights) <= 1.001


def test_a_data_set_without_model_columns_says_so():
    frame = realdata.load("stocks")  # symbol, date, price: the date is no model column
    with pytest.raises(ValueError, match="co-related with 'symbol': no other column than the target 'price' holds "
                                         "numbers, texts, booleans or categories"):
        CoRelationsUtil.find_co_related_attributes(frame, "symbol", "price")
