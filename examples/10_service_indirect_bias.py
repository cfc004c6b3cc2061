"""Service-side indirect bias: find proxies of a protected attribute and count their outcomes.

On a generated frame of loan applications where the protected attribute
"sex" is not used by the model but "occupation" and "hours" stand in for it:
  1. finds the attributes co-related with "sex";
  2. maps the majority and minority groups to the typical values of those
     attributes and stores the records in a fairness configuration;
  3. checks the configuration (the analysis has run, nothing is missing);
  4. counts favourable and unfavourable outcomes per proxy value within the
     minority group.
"""
import json

import numpy as np
import pandas as pd

from service.runtime.indirect_bias.utils.gostin import IndirectBiasUtil
from service.runtime.indirect_bias.utils.hallex import CoRelationsUtil
from service.runtime.indirect_bias.utils.morvel import MappingUtil


def applications(rows=3000, seed=11):
    rng = np.random.default_rng(seed)
    sex = rng.choice(["male", "female"], rows, p=[0.65, 0.35])
    female = sex == "female"
    occupation = np.where(female, rng.choice(["nurse", "teacher", "clerk"], rows, p=[0.5, 0.3, 0.2]),
                          rng.choice(["driver", "engineer", "clerk"], rows, p=[0.5, 0.3, 0.2]))
    hours = np.where(female, rng.normal(30, 4, rows), rng.normal(44, 4, rows)).round().astype(np.int64)
    amount = rng.normal(12000, 3000, rows).round(2)
    approved = np.where(rng.random(rows) < np.where(hours > 38, 0.8, 0.5), "yes", "no")
    return pd.DataFrame({"sex": sex, "occupation": occupation, "hours": hours, "amount": amount,
                         "approved": approved})


def main():
    data = applications()

    correlated = CoRelationsUtil.find_co_related_attributes(data, "sex", "approved")
    print("co-related attributes:", correlated)
    names = CoRelationsUtil.get_co_related_attributes_list(correlated)

    majority, minority = MappingUtil.get_indirect_majority_minority_for_categorical_attr(
        data, "sex", names, ["male"], ["female"])
    entry = {"feature": "sex", "majority": ["male"], "minority": ["female"], "correlated_attributes": correlated,
             "correlated_majority": majority, "correlated_minority": minority}
    print("minority mapping:", json.dumps(minority, indent=1)[:600], "...")

    fairness = {"parameters": {"features": [entry]}}
    subscription = {"entity": {"asset_properties": {"output_data_schema": {"fields": [
        {"name": "sex", "metadata": {"modeling_role": "meta-field"}}]}}}}
    print("analysis still to run:", IndirectBiasUtil.process_indirect_bias(fairness, subscription))
    print("protected attributes:", fairness["parameters"]["protected_attributes"])
    print("skip perturbation of sex:", IndirectBiasUtil.skip_perturbation(fairness, "sex"))

    inputs = {"class_label": "approved", "favourable_class": ["yes"], "unfavourable_class": ["no"]}
    distribution = IndirectBiasUtil.compute_correlated_attr_distribution(data, fairness, inputs, "sex", "female")
    for attribute, records in distribution.items():
        print(f"outcomes of the female group by {attribute}:")
        for r in records:
            value = r["correlated_feature_value"]
            if isinstance(value, list):
                value = IndirectBiasUtil.get_formatted_range(value)
            print(f"  {value!s:>10} {r['label']:>4} {r['count']:5d}  ({r['total_rows_percent']:.0f} % of the group)")


if __name__ == "__main__":
    main()
