"""Pandas indirect bias on the dtypes users hold: categories from read_stata,
small integer codes, nullable and Arrow columns. Each is taken as its values,
so a frame gives the same co-related attributes, mappings and distributions
as its twin in int64 / float64 / object columns; a column of another dtype is
left out of the model with a warning naming it, and refused by name as the
protected attribute."""
import logging

import numpy as np
import pandas as pd
import pytest

import realdata
import stata_frames
from service.runtime.indirect_bias.utils import hallex
from service.runtime.indirect_bias.utils.gostin import IndirectBiasUtil
from service.runtime.indirect_bias.utils.hallex import CoRelationsUtil
from service.runtime.indirect_bias.utils.morvel import MappingUtil


def penguins():
    frame = realdata.load("penguins").sample(frac=1.0, random_state=0)  # the finder splits by row order
    return frame.assign(code=(frame["sex"] == "male").astype("int64").where(frame["sex"].notna()))


def anes():
    return stata_frames.anes96().sample(frac=1.0, random_state=0)


def as_objects(frame):
    """The twin in int64 / float64 / object columns."""
    out = frame.copy()
    for name in frame.columns:
        dtype = frame[name].dtype
        if isinstance(dtype, pd.SparseDtype):  # NumPy cannot make Sparse[float64, <NA>] dense: by its values
            values = np.asarray(frame[name].array, dtype=object)
            out[name] = np.array([np.nan if pd.isna(v) else v for v in values], dtype="float64")
        elif isinstance(dtype, pd.CategoricalDtype) or pd.api.types.is_string_dtype(dtype) or \
                pd.api.types.is_bool_dtype(dtype):
            out[name] = frame[name].astype(object).where(frame[name].notna(), None)
        elif pd.api.types.is_integer_dtype(dtype) and not frame[name].hasnans:
            out[name] = frame[name].astype("int64")
        elif pd.api.types.is_numeric_dtype(dtype):
            out[name] = frame[name].to_numpy(dtype="float64", na_value=np.nan)
    return out


#: case -> (frame as users hold it, protected attribute, target, majority, minority)
CASES = {
    "read_stata category, text groups": (anes, "vote", "income", ["Clinton"], ["Dole"]),
    "read_stata category as a feature, int8 protected": (anes, "selfLR", "income", [[1, 3]], [[5, 7]]),
    "int8 codes": (lambda: anes().astype({"TVnews": "int64"}).assign(
        vote=lambda f: f["vote"].cat.codes.astype("int8")), "vote", "income", [[0, 0]], [[1, 1]]),
    "string after convert_dtypes": (lambda: penguins().drop(columns="code").convert_dtypes(), "sex", "species",
                                    ["male"], ["female"]),
    "nullable Int64 codes with missing values": (lambda: penguins().drop(columns="sex").convert_dtypes(), "code",
                                                 "species", [[1, 1]], [[0, 0]]),
    "pyarrow backend": (lambda: penguins().drop(columns="code").convert_dtypes(dtype_backend="pyarrow"), "sex",
                        "species", ["male"], ["female"]),
    # pandas keeps a sparse Int64 column as Sparse[float64, <NA>], which NumPy cannot make dense
    "sparse numbers, a missing fill value": (lambda: penguins().assign(flipper_length_mm=lambda f: pd.Series(
        pd.arrays.SparseArray(f["flipper_length_mm"].convert_dtypes()), index=f.index)), "flipper_length_mm",
        "species", [[170, 200]], [[201, 240]]),
    "float32 from read_stata": (lambda: anes().astype({"popul": "float32", "income": "float32"}), "income", "vote",
                                [[1, 12]], [[13, 24]]),
}


@pytest.mark.parametrize("case", CASES)
def test_user_dtypes_give_what_their_numpy_twins_give(case):
    make, protected, target, majority, minority = CASES[case]
    held = make()
    twin = as_objects(held)
    found = CoRelationsUtil.find_co_related_attributes(held, protected, target)
    assert found == CoRelationsUtil.find_co_related_attributes(twin, protected, target)
    names = CoRelationsUtil.get_co_related_attributes_list(found)
    assert names, "the data sets hold co-related attributes"

    ranges = isinstance(majority[0], list)
    mapper = (MappingUtil.get_indirect_majority_minority_for_numerical_attr if ranges
              else MappingUtil.get_indirect_majority_minority_for_categorical_attr)
    mapped = mapper(held, protected, names, majority, minority)
    assert mapped == mapper(twin, protected, names, majority, minority)
    for record in mapped[0] + mapped[1]:
        for correlation in record["correlations"]:
            assert correlation["values"]
            for value in correlation["values"]:  # plain values that a configuration stores as JSON
                assert type(value["feature_value"]) in (str, int, float, bool, list), value

    config = {"parameters": {"features": [{"feature": protected, "correlated_majority": mapped[0],
                                           "correlated_minority": mapped[1]}]}}
    labels = twin[target].dropna()
    numeric_target = pd.api.types.is_numeric_dtype(labels.dtype)
    cut = labels.median() if numeric_target else labels.unique()[0]
    inputs = {"class_label": target,
              "favourable_class": [[labels.min(), cut]] if numeric_target else [cut],
              "unfavourable_class": [[cut, labels.max()]] if numeric_target else list(labels.unique()[1:])}
    for group in majority:
        got = IndirectBiasUtil.compute_correlated_attr_distribution(held, config, inputs, protected, group, True)
        assert got and got == IndirectBiasUtil.compute_correlated_attr_distribution(twin, config, inputs, protected,
                                                                                    group, True)


def test_model_frame_of_mixed_dtypes_and_repeated_labels():
    """Integers (missing values aside) first, then reals, then coded columns, each in the frame's order."""
    frame = pd.DataFrame({
        "when": pd.date_range("2020-01-01", periods=4),
        "gaps": pd.array([1, None, 3, 4], dtype="Int64"),
        "ints": pd.array([1, 2, 3, 4], dtype="Int64"),
        "word": pd.array(["p", None, "q", "p"], dtype="string[pyarrow]"),
        "arrow gaps": pd.array([None, 2, 3, 4], dtype="int64[pyarrow]"),
        "share": np.array([0.5, 0.25, 0.0, -0.0], dtype="float32"),
        "grade": pd.Categorical(["b", "a", "b", None]),
        "target": [0, 1, 0, 1],
    })
    frame.insert(0, "ints", np.array([7, 8, 9, 7], dtype="int8"), allow_duplicates=True)
    final, headers, coded = CoRelationsUtil.pre_processing_df(frame, "grade", "target")
    assert list(final.columns) == ["ints", "ints", "target", "gaps", "arrow gaps", "share", "word", "grade"]
    assert [str(d) for d in final.dtypes] == ["int8", "int64", "int64", "float64", "float64", "float32", "int8", "int8"]
    assert headers == ["ints", "when", "gaps", "ints", "word", "arrow gaps", "share", "grade"]
    assert coded == ["word", "grade"]
    assert final.iloc[:, 3].isna().tolist() == [False, True, False, False]
    assert final["word"].tolist() == [0, -1, 1, 0] and final["grade"].tolist() == [1, 0, 1, -1]
    assert final.index.equals(frame.index)


def test_columns_the_model_cannot_take_are_named(caplog):
    frame = anes().assign(
        interviewed=pd.Timestamp("1996-09-01") + pd.to_timedelta(np.arange(944) % 60, unit="D"),
        waited=pd.to_timedelta(np.arange(944) % 7, unit="h"))
    with caplog.at_level(logging.WARNING, logger=hallex.__name__):
        found = CoRelationsUtil.find_co_related_attributes(frame, "vote", "income")
    assert found == CoRelationsUtil.find_co_related_attributes(anes(), "vote", "income")
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "Left out of the co-relation model the columns ['interviewed', 'waited'] of dtypes "
        f"['{frame['interviewed'].dtype}', '{frame['waited'].dtype}']: it takes numbers, texts, booleans and "
        "categories."]
    for protected in ("interviewed", "waited"):
        with pytest.raises(ValueError, match=f"protected attribute '{protected}' is of a dtype the co-relation "
                                             "model cannot take"):
            CoRelationsUtil.find_co_related_attributes(frame, protected, "income")
