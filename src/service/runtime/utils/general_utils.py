"""General helpers of the service runtime.

``get_numerical_bins`` cuts a numeric column into value ranges with Jenks
natural breaks. Each range is a two-element list ``[lo, hi]`` meant as the
inclusive range ``lo <= v <= hi``; the ranges come in ascending order, do not
overlap, and together hold every non-missing value of the column:

* ``lo`` and ``hi`` are the smallest and the largest value that falls into
  the class, so an integer column gets integer bounds and no value lies
  between two ranges;
* a column with at most ``bins_count`` distinct values gets one range
  ``[v, v]`` per distinct value;
* a column without finite values gets no range (infinities lie in none).

Natural breaks take time quadratic in the number of values, so on a column
longer than ``MAX_BREAK_VALUES`` the breaks are searched on that many evenly
spaced order statistics of it; every value is then classified by those
breaks.
"""
import jenkspy
import numpy as np

#: Number of ranges made when the column has more distinct values than that.
DEFAULT_BINS_COUNT = 5
#: Most values on which the natural breaks are searched.
MAX_BREAK_VALUES = 2000


def get_numerical_bins(df, attribute, bins_count=DEFAULT_BINS_COUNT):
    """Ranges ``[lo, hi]`` of the natural classes of ``df[attribute]``."""
    present = df[attribute].dropna()
    data = present.to_numpy()
    if data.dtype.kind not in "iuf":  # decimals, numbers of a category
        data = present.to_numpy(dtype=np.float64)
    if data.dtype.kind == "f":
        data = data[np.isfinite(data)]
    data = np.sort(data, kind="stable")
    if data.size == 0:
        return []

    distinct = np.unique(data)
    if distinct.size <= bins_count:
        return [[v.item(), v.item()] for v in distinct]

    as_float = data.astype(np.float64)
    sample = as_float
    if sample.size > MAX_BREAK_VALUES:
        positions = np.linspace(0, sample.size - 1, MAX_BREAK_VALUES).round().astype(np.int64)
        sample = sample[positions]
    classes = min(bins_count, np.unique(sample).size)
    breaks = jenkspy.jenks_breaks(sample, n_classes=classes)

    # Class i holds breaks[i] < v <= breaks[i + 1]; the first class holds its
    # lower break as well.
    labels = np.searchsorted(np.asarray(breaks[1:-1], dtype=np.float64), as_float, side="left")
    ranges = []
    for label in range(len(breaks) - 1):
        members = np.flatnonzero(labels == label)
        if members.size:
            ranges.append([data[members[0]].item(), data[members[-1]].item()])
    return ranges
