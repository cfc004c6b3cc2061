"""Service-side distribution constraints: learn on training data, check a drifted payload.

Learns the four kinds of service constraint on a small generated frame of
loan applications, then checks a payload that drifted (larger amounts, a new
region, an unusual region and product pairing) and prints the coded violation
records and the marked result frame.
"""
import json

import numpy as np
import pandas as pd

from service.core.constraints.column import DataColumn
from service.core.constraints.lumbra import CatCatDistributionConstraint
from service.core.constraints.manager import DataConstraintMgr
from service.core.constraints.pallix import CategoricalNumericDistributionConstraint
from service.core.constraints.tollan import NumericDistributionConstraint
from service.core.constraints.ulvane import CategoricalDistributionConstraint


def training_frame(rows=2000, seed=42):
    rng = np.random.default_rng(seed)
    region = rng.choice(["north", "south", "east", "west"], rows, p=[0.35, 0.3, 0.2, 0.15])
    # Western applicants never take the premium product in the training data.
    product = np.where(region == "west", rng.choice(["basic", "plus"], rows),
                       rng.choice(["basic", "plus", "premium"], rows, p=[0.5, 0.3, 0.2]))
    amount = np.where(product == "premium", rng.normal(20000, 2500, rows), rng.normal(6000, 900, rows))
    return pd.DataFrame({"amount": amount.round(2), "region": region, "product": product})


def main():
    training = training_frame()
    columns = {name: DataColumn(name, training[name]) for name in training.columns}

    amount = NumericDistributionConstraint()
    amount.learn_constraints(columns["amount"], training)
    region = CategoricalDistributionConstraint()
    region.learn_constraints(columns["region"], training)
    amount_by_product = CategoricalNumericDistributionConstraint()
    amount_by_product.learn_constraints(columns["product"], columns["amount"], training)
    region_product = CatCatDistributionConstraint()
    region_product.learn_constraints(columns["region"], columns["product"], training)
    constraints = [amount, region, amount_by_product, region_product]

    # Documents survive a trip through JSON text.
    stored = [json.loads(json.dumps(c.to_json())) for c in constraints]
    loaded = []
    for cls, document in zip([type(c) for c in constraints], stored):
        constraint = cls()
        constraint.from_json(document)
        loaded.append(constraint)
    print("Learned rare combinations:", region_product.content["rare_combinations"])

    payload = pd.DataFrame({
        "scoring_id": ["s1", "s2", "s3", "s4", "s5"],
        "amount": [6100.0, 95000.0, 21000.0, 19500.0, 5800.0],
        "region": ["north", "south", "mars", "west", "east"],
        "product": ["basic", "plus", "premium", "premium", "basic"],
    })
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    for constraint in loaded:
        result[constraint.id] = 0
    print("\nViolation records:")
    for constraint in loaded:
        for constraint_id, record in constraint.check_violations(payload, result).items():
            print(f"  {record['code']} {record['name']}: {record['message']}")
    names = {c.id: c.name.value for c in loaded}
    print("\nMarked result frame:")
    print(result.rename(columns=names).to_string(index=False))

    # The manager learns the same kinds for every column and pair at once.
    learned = DataConstraintMgr().learn_constraints(training, list(training.columns), ["region", "product"], False)
    print(f"\nManager: {len(learned)} constraints, "
          f"{len(json.dumps(learned.to_json()))} characters of JSON, "
          f"{len(learned.check_violations(payload, pd.DataFrame({'scoring_id': payload['scoring_id']})))} violated")


if __name__ == "__main__":
    main()
