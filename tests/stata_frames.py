"""A public survey as a Stata user holds it: statsmodels' anes96 written to a
Stata file with value labels and read back with ``pandas.read_stata``, so the
labelled codes come back as (ordered) category columns and the small codes as
int8 / int16 columns."""
import os
import tempfile

import numpy as np
import pandas as pd

PARTY = ["Strong Democrat", "Weak Democrat", "Independent-Democrat", "Independent", "Independent-Republican",
         "Weak Republican", "Strong Republican"]
EDUCATION = ["Grades 1-8", "Some high school", "High school", "Some college", "Community college", "BA degree",
             "Postgraduate"]
VOTE = ["Clinton", "Dole"]


def anes96():
    """The survey frame with the labelled columns ``party``, ``education`` and ``vote`` as categories
    (read_stata's own), ``TVnews`` and ``selfLR`` as int8 codes, ``age`` as int16."""
    from statsmodels.datasets import anes96 as source

    raw = source.load_pandas().data
    frame = pd.DataFrame({
        "party": pd.Categorical.from_codes(raw["PID"].astype(int), PARTY),
        "education": pd.Categorical.from_codes(raw["educ"].astype(int) - 1, EDUCATION),
        "vote": pd.Categorical.from_codes(raw["vote"].astype(int), VOTE),
        "TVnews": raw["TVnews"].astype(np.int8),
        "selfLR": raw["selfLR"].astype(np.int8),
        "age": raw["age"].astype(np.int16),
        "income": raw["income"],
        "popul": raw["popul"],
    })
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "anes96.dta")
        frame.to_stata(path, write_index=False)
        return pd.read_stata(path)
