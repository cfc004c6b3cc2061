"""DriftTrainer on feature columns the drift model cannot take: refused by name, before anything is scored.

The drift model is a gradient-boosting classifier that computes in float32 and
sees categorical columns as codes of their sorted values. Each case below adds
or changes one column of the Palmer penguins; the rows that miss a feature
value (the data set has some) are left out of training, as the model does.
"""
import decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline

import realdata
from tovik_merla_utils.drift.jembor import DriftTrainer

NUMERIC = ["bill_length_mm", "bill_depth_mm", "flipper_length_mm", "body_mass_g"]
MODEL_FEATURES = ["flipper_length_mm", "body_mass_g"]  # a weak model: it is wrong now and then
SCORE_INVALID = "The score function is invalid. Please send a valid function in input."
REFUSED = "Feature columns that the drift detection model cannot take.Details:"
FLOAT32_INF_FROM = float.fromhex("0x1.ffffffp+127")  # the smallest magnitude float32 rounds to infinity


@pytest.fixture(scope="module")
def penguins():
    return realdata.load("penguins")


@pytest.fixture(scope="module")
def score(penguins):
    model = make_pipeline(SimpleImputer(), LogisticRegression(max_iter=2000))
    model.fit(penguins[MODEL_FEATURES], penguins["species"])

    def score(rows):
        score.calls += 1
        values = rows[MODEL_FEATURES].astype(float)
        return model.predict_proba(values), model.predict(values)

    score.calls = 0
    score.model = model
    return score


def trainer_for(frame, categorical, score=None):
    features = NUMERIC + ["island", "sex", "extra"]
    config = {"problem_type": "multiclass", "label_column": "species", "feature_columns": features,
              "categorical_columns": categorical,
              "model_drift": {"score": score, "optimise": False, "check_for_ddm_quality": False}}
    return DriftTrainer(frame, config)


def timestamps(frame):
    # in nanoseconds, as pandas 2 makes them (pandas 3 keeps the text's own unit)
    return (pd.to_datetime(frame["year"].astype(str) + "-06-01") + pd.to_timedelta(frame.index % 28, unit="D")).astype(
        "datetime64[ns]")


# Each case: the column "extra" as the frame holds it, whether it is declared
# categorical, and what the refusal says of it.
REFUSALS = {
    "text": (lambda f: f["island"].str.upper(), False, "text such as 'TORGERSEN'"),
    "pandas text": (lambda f: f["island"].astype("string"), False, "text such as 'Torgersen'"),
    "text categories": (lambda f: f["island"].astype("category"), False, "text such as 'Torgersen'"),
    "naive timestamps": (timestamps, False, "dates or timestamps of dtype datetime64[ns]"),
    "zoned timestamps": (lambda f: timestamps(f).dt.tz_localize("Europe/Berlin"), False,
                         "dates or timestamps of dtype datetime64[ns, Europe/Berlin]"),
    "Arrow timestamps": (lambda f: timestamps(f).astype("timestamp[ms][pyarrow]"), False,
                         "dates or timestamps of dtype timestamp[ms][pyarrow]"),
    "durations": (lambda f: pd.to_timedelta(f["body_mass_g"], unit="s"), False, "durations of dtype timedelta64"),
    "periods": (lambda f: timestamps(f).dt.to_period("M"), False, "values of type Period such as Period('2007-06'"),
    "a mass in 1e300 units": (lambda f: f["body_mass_g"] * 1e296, False,
                              "6.3e+299, beyond the float32 range the model computes in"),
    "just beyond float32": (lambda f: f["body_mass_g"].where(f.index != 5, FLOAT32_INF_FROM), False,
                            "3.4028235677973366e+38, beyond the float32 range"),
    "Arrow doubles beyond float32": (lambda f: (f["body_mass_g"] * 1e296).astype("double[pyarrow]"), False,
                                     "6.3e+299, beyond the float32 range"),
    "a decimal beyond float32": (lambda f: f["year"].map(decimal.Decimal).where(f.index != 5, decimal.Decimal("1e39")),
                                 False, "Decimal('1E+39'), beyond the float32 range"),
    "infinity": (lambda f: f["body_mass_g"].where(f.index != 7, -np.inf), False, "infinite values"),
    "complex numbers": (lambda f: f["body_mass_g"] + 1j, False, "complex numbers"),
    "categories that do not sort": (lambda f: f["island"].where(f.index % 2 == 0, f["year"]), True,
                                    "values of types that do not sort together (int, str)"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refused_by_name_before_scoring(penguins, score, case):
    make, declared, reason = REFUSALS[case]
    frame = penguins.assign(extra=make(penguins))
    trainer = trainer_for(frame, ["island", "sex"] + (["extra"] if declared else []), score)
    calls = score.calls
    with pytest.raises(Exception) as caught:
        trainer.run(progress_bar=False)
    assert type(caught.value) is Exception  # the trainer's own validation error
    message = str(caught.value)
    assert message.startswith(REFUSED + "'extra': ") and reason in message
    assert score.calls == calls and trainer.calvane is None and trainer.constraints is None


def test_every_refused_column_is_named(penguins):
    frame = penguins.assign(extra=timestamps(penguins), body_mass_g=penguins["body_mass_g"] * 1e296)
    with pytest.raises(Exception) as caught:
        trainer_for(frame, ["sex"]).generate_calvane(None)
    assert str(caught.value) == (
        REFUSED + "'body_mass_g': 6.3e+299, beyond the float32 range the model computes in (magnitudes up to "
        "3.4028235e+38); 'island': text such as 'Torgersen' (declare the column in 'categorical_columns'); "
        "'extra': dates or timestamps of dtype datetime64[ns] (declare the column in 'categorical_columns' or "
        "convert it to numbers)")


# What the model takes: validation lets it through, and the model then stops at
# the missing scoring function, before any training.
ACCEPTED = {
    "largest below float32 infinity": (lambda f: f["body_mass_g"].where(f.index != 5, np.nextafter(FLOAT32_INF_FROM, 0)),
                                       False),
    "1e300 only in rows left out for a missing value": (lambda f: f["body_mass_g"].where(f["sex"].notna(), 1e300),
                                                        False),
    "nullable integers with gaps": (lambda f: f["year"].astype("Int64").mask(f.index % 5 == 0), False),
    "nullable floats": (lambda f: f["body_mass_g"].astype("Float64"), False),
    "nullable booleans": (lambda f: (f["body_mass_g"] > 4000).astype("boolean"), False),
    "number categories": (lambda f: f["year"].astype("category"), False),
    "Arrow decimals": (lambda f: f["year"].map(decimal.Decimal).astype(pd.ArrowDtype(pa.decimal128(6, 1))), False),
    "numbers held as objects": (lambda f: f["body_mass_g"].astype(object), False),
    "declared zoned timestamps": (lambda f: timestamps(f).dt.tz_localize("UTC"), True),
    "declared durations": (lambda f: pd.to_timedelta(f["year"], unit="D"), True),
    "declared infinity": (lambda f: f["body_mass_g"].where(f.index != 7, np.inf), True),
}


@pytest.mark.parametrize("case", ACCEPTED)
@pytest.mark.drift_model
def test_accepted(penguins, case):
    make, declared = ACCEPTED[case]
    trainer = trainer_for(penguins.assign(extra=make(penguins)), ["island", "sex"] + (["extra"] if declared else []))
    with pytest.raises(Exception, match=SCORE_INVALID):
        trainer.generate_calvane(None)


@pytest.mark.drift_model
def test_pandas_2_dtypes_train_and_predict(penguins, score):
    """convert_dtypes() and Arrow columns, text and timestamps declared categorical, train a model that predicts."""
    frame = penguins.convert_dtypes()  # string, Int64 and Float64 columns with <NA>
    frame["extra"] = timestamps(penguins).astype("timestamp[s][pyarrow]")
    frame["bill_depth_mm"] = penguins["bill_depth_mm"].astype("float16")
    trainer = trainer_for(frame, ["island", "sex", "extra", "bill_depth_mm"], score)
    np.random.seed(7)
    trainer.generate_calvane(score, optimise=False, progress_bar=False, check_for_ddm_quality=False)
    model = trainer.calvane
    assert list(model.categorical_map["extra"]) == sorted(set(timestamps(penguins).dt.as_unit("s")))
    rows = frame.dropna().head(40).copy()
    rows["probabilities"] = list(score.model.predict_proba(rows[MODEL_FEATURES].astype(float)))
    predicted = model._predict(rows, "probabilities")
    assert len(predicted) == 40 and set(predicted["prediction"]) <= {0, 1}
