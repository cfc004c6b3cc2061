"""Constants shared by the fairness batch jobs."""

# Kinds of correlation identification model ("model_type").
CLASSIFICATION_MODEL_TYPE = "classification"
REGRESSION_MODEL_TYPE = "regression"

# Group types of a protected attribute in distribution rows.
REFERENCE_GROUP_TYPE = "reference"
MONITORED_GROUP_TYPE = "monitored"
