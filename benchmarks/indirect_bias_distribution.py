"""Indirect-bias group mapping and group distribution against plain pandas.

Times, on generated data, against straightforward pandas versions of the same
steps measured in the same run:
  * MappingUtil.get_mapping_for_co_related_attributes with given ranges
    (range weights of numeric attributes, category weights of the others);
  * IndirectBiasUtil.compute_correlated_attr_distribution (label counts per
    value of each co-related attribute within one group).
Both results are checked equal before timing.

    python benchmarks/indirect_bias_distribution.py [rows]
"""
import sys
import time

import numpy as np
import pandas as pd

from service.runtime.indirect_bias.utils.gostin import IndirectBiasUtil
from service.runtime.indirect_bias.utils.morvel import MappingUtil


def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


# ---------------------------------------------------------------- plain versions

def plain_mapping(dataset, attributes, bins_map):
    result = []
    for attribute in attributes:
        values = []
        column = dataset[attribute]
        if column.dtype == np.int64 or column.dtype == np.float64:
            for lo, hi in bins_map[attribute]:
                count = int(((column >= lo) & (column <= hi)).sum())
                weight = round(count / len(dataset), 4)
                if weight > 0:
                    bounds = [int(lo), int(hi)] if column.dtype == np.int64 else [round(float(lo), 2), round(float(hi), 2)]
                    values.append({"feature_value": bounds, "relative_weight": weight})
        else:
            weights = (column.value_counts() / len(dataset)).to_dict()
            top = sorted(weights.items(), key=lambda kv: kv[1], reverse=True)[:10]
            rounded = {k: round(float(w), 4) for k, w in top}
            values = [{"feature_value": k, "relative_weight": w} for k, w in rounded.items() if w > 0]
        result.append({"feature": attribute, "values": values})
    return result


def plain_distribution(data, correlations, inputs, attribute_name, group):
    df = data[data[attribute_name] == group]
    label_column = inputs["class_label"]
    result = {}
    for correlation in correlations:
        records = []
        column = correlation["feature"]
        for entry in correlation["values"]:
            value = entry["feature_value"]
            if isinstance(value, list):
                df_attr = df[(df[column] >= value[0]) & (df[column] <= value[1])]
            else:
                df_attr = df[df[column] == value]
            if len(df_attr) == 0:
                continue
            percent = 100 * round(len(df_attr) / len(df), 2)
            for labels, favourable in ((inputs["favourable_class"], True), (inputs["unfavourable_class"], False)):
                for label in labels:
                    if isinstance(label, list):
                        rows = df_attr[(df_attr[label_column] >= label[0]) & (df_attr[label_column] <= label[1])]
                    else:
                        rows = df_attr[df_attr[label_column] == label]
                    if len(rows):
                        records.append({"correlated_feature_value": value, "count": len(rows), "label": label,
                                        "total_rows_percent": percent, "is_favourable": favourable})
        result[column] = records
    return result


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 400_000
    rng = np.random.default_rng(0)
    data = pd.DataFrame({
        "sex": rng.choice(["f", "m"], size=rows, p=[0.7, 0.3]),
        "age": rng.integers(18, 90, size=rows).astype(np.int64),
        "income": rng.gamma(2.0, 20_000, size=rows),
        "hours": rng.normal(40, 8, size=rows).round(1),
        "city": rng.choice([f"city{i}" for i in range(25)], size=rows),
        "score": rng.integers(0, 6, size=rows).astype(np.int64),
    })
    attributes = ["age", "income", "hours", "city"]
    bins_map = {
        "age": [[lo, lo + 4] for lo in range(18, 90, 5)],
        "income": [[float(lo), float(lo + 9_999.99)] for lo in range(0, 200_000, 10_000)],
        "hours": [[lo, lo + 1.95] for lo in np.arange(10, 70, 2.0).tolist()],
    }

    ours = MappingUtil.get_mapping_for_co_related_attributes(data, attributes, bins_map)
    assert ours == plain_mapping(data, attributes, bins_map)
    t_ours = best_of(lambda: MappingUtil.get_mapping_for_co_related_attributes(data, attributes, bins_map))
    t_plain = best_of(lambda: plain_mapping(data, attributes, bins_map))
    ranges = sum(len(v) for v in bins_map.values())
    print(f"group mapping, {rows} rows, {ranges} ranges + 1 categorical attribute:")
    print(f"  MappingUtil {t_ours * 1e3:8.1f} ms   plain pandas {t_plain * 1e3:8.1f} ms   "
          f"ratio {t_plain / t_ours:5.1f}x")

    correlations = [
        {"feature": "age", "values": [{"feature_value": r} for r in bins_map["age"]]},
        {"feature": "hours", "values": [{"feature_value": r} for r in bins_map["hours"]]},
        {"feature": "city", "values": [{"feature_value": f"city{i}"} for i in range(25)]},
    ]
    config = {"parameters": {"features": [{"feature": "sex", "correlated_majority": [
        {"feature_value": "f", "correlations": correlations}]}]}}
    inputs = {"class_label": "score", "favourable_class": [[4, 5], 3], "unfavourable_class": [0, 1, 2]}
    run = lambda: IndirectBiasUtil.compute_correlated_attr_distribution(data, config, inputs, "sex", "f", True)
    assert run() == plain_distribution(data, correlations, inputs, "sex", "f")
    t_ours = best_of(run, repeat=3)
    t_plain = best_of(lambda: plain_distribution(data, correlations, inputs, "sex", "f"), repeat=3)
    values = sum(len(c["values"]) for c in correlations)
    print(f"group distribution, {rows} rows, {values} values x 5 labels:")
    print(f"  IndirectBiasUtil {t_ours * 1e3:8.1f} ms   plain pandas {t_plain * 1e3:8.1f} ms   "
          f"ratio {t_plain / t_ours:5.1f}x")


if __name__ == "__main__":
    main()
