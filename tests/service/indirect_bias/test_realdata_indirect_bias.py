"""Service indirect bias on public data sets: co-related attributes, then the group mapping."""
import logging

import numpy as np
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


def optimum(x, y, c=1.0):
    """The coefficient rows at the optimum of LogisticRegression()'s objective (L2 penalty of strength `c`, an
    unpenalised intercept; binomial for two classes, multinomial for more), found by scipy on the features centred
    and scaled to unit deviation with the penalty kept on the raw coefficients, to a gradient of 1e-10."""
    from scipy.optimize import minimize
    from scipy.special import logsumexp

    x = np.asarray(x, dtype=float)
    classes, codes = np.unique(y, return_inverse=True)
    mean, scale = x.mean(axis=0), x.std(axis=0)
    scale[scale == 0] = 1.0
    z, (n, p) = (x - mean) / scale, x.shape
    rows = 1 if len(classes) == 2 else len(classes)
    onehot = np.eye(len(classes))[codes]
    targets = onehot[:, 1:] if rows == 1 else onehot

    def objective(theta):
        v, b = theta[: rows * p].reshape(rows, p), theta[rows * p:]
        scores = z @ v.T + b
        full = np.hstack([np.zeros((n, 1)), scores]) if rows == 1 else scores
        total = logsumexp(full, axis=1, keepdims=True)
        residuals = np.exp(scores - total) - targets
        w = v / scale
        value = (total.sum() - (targets * scores).sum()) / n + (w * w).sum() / (2 * c * n)
        gradient = np.concatenate([(residuals.T @ z / n + w / scale / (c * n)).ravel(), residuals.sum(axis=0) / n])
        return value, gradient

    found = minimize(objective, np.zeros(rows * (p + 1)), jac=True, method="L-BFGS-B",
                     options={"maxiter": 100_000, "maxcor": 50, "gtol": 1e-10, "ftol": 1e-16})
    assert np.abs(objective(found.x)[1]).max() < 1e-7
    return found.x[: rows * p].reshape(rows, p) / scale


#: (data set, model columns, protected attribute, target): features in the thousands (birth weights in grams,
#: body masses, car weights in pounds) beside small ones, where scikit-learn 1.3.2's default lbfgs stops far from
#: the optimum (birth weight and mother's age: after 22 iterations, without a ConvergenceWarning)
LARGE_FEATURES = {
    "births, two features": ("births", ["bweight", "mage"], "mmarried", "lbweight"),
    "births": ("births", ["bweight", "mage", "medu", "fage", "fedu", "nprenatal"], "mmarried", "lbweight"),
    "penguins": ("penguins", ["bill_length_mm", "bill_depth_mm", "flipper_length_mm", "body_mass_g", "year"],
                 "sex", "species"),
    "cars, three origins": ("cars", ["Cylinders", "Displacement", "Horsepower", "Weight_in_lbs", "Acceleration"],
                            "Origin", "Miles_per_Gallon"),
}


@pytest.mark.parametrize("case", LARGE_FEATURES)
def test_logistic_model_is_read_at_its_optimum(case):
    name, features, protected, target = LARGE_FEATURES[case]
    frame = realdata.load(name)[features + [protected, target]].dropna()
    frame = frame.sample(frac=1.0, random_state=0).reset_index(drop=True)
    # the same rows with every feature in units 10,000 times smaller: a model of the same answer
    scaled = frame.assign(**{f: frame[f] * 10_000 for f in features})
    answers = []
    for data in (frame, scaled):
        prepared = CoRelationsUtil.pre_processing_df(data, protected, target)[0]
        coefficients, accuracy = CoRelationsUtil.find_correlation_coefficient(prepared, protected, target,
                                                                             "categorical")
        training = prepared.iloc[: len(prepared) - int(np.ceil(0.2 * len(prepared)))]
        order = [c for c in prepared.columns if c not in (protected, target)]  # integers, then reals
        reference = optimum(training[order], training[protected])
        assert coefficients == pytest.approx(np.abs(reference[0]), rel=0.01)
        answers.append(CoRelationsUtil.find_co_related_attributes(data, protected, target))
    unscaled, rescaled = answers
    assert [r["feature"] for r in rescaled] == [r["feature"] for r in unscaled]
    assert [r["correlation_value"] for r in rescaled] == pytest.approx(
        [r["correlation_value"] for r in unscaled], abs=0.002)
