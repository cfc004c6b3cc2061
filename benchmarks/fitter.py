"""One best fit (the 12 candidate families on 2,000 values) by the native fitter
against a straightforward scipy version of the same rules and against the
machine's floor.

Times, in one run, per sample (a few real columns and synthetic ones):
  * native: sebrin.fit_families on the one sample, in the caller's thread
    (threads=1), CPU time;
  * scipy: the same rules written plainly with scipy's fits and frozen
    distributions (scipy_fits.py, which benchmarks/service_learner.py runs too), CPU time;
  * floor: sorting the sample and one normal cdf over it (NumPy and scipy.special).
It prints the times and the ratios native/floor and scipy/native.

    python benchmarks/fitter.py [repeats]
"""
import math
import os
import sys
import time

import numpy as np
from scipy import special

from service.core.constraints.sebrin import fit_families

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realdata  # noqa: E402
import scipy_fits  # noqa: E402

T_DEGREES = (1.0, 2.0, 3.0, 5.0, 10.0, 30.0)
MIN_SHAPE_VALUES = 20
SIZE = 2000


# ---------------------------------------------------------------- samples and timing


def samples():
    rng = np.random.default_rng(0)

    def sized(values):
        values = np.asarray(values, dtype=float)
        values = values[np.isfinite(values)]
        return np.sort(rng.choice(values, SIZE, replace=values.size < SIZE) + 0.0)

    fair = realdata.load("fair")
    cancer = realdata.load("breast_cancer")
    weather = realdata.load("seattle_weather")
    airports = realdata.load("airports")
    return {
        "fair.age (ties)": sized(fair["age"]),
        "breast_cancer.mean area": sized(cancer["mean area"]),
        "seattle_weather.temp_max": sized(weather["temp_max"]),
        "airports.longitude": sized(airports["longitude"]),
        "normal": np.sort(rng.normal(3.0, 2.0, SIZE)),
        "gamma(2)": np.sort(rng.gamma(2.0, 3.0, SIZE)),
        "lognormal, left tail": np.sort(-rng.lognormal(1.0, 0.6, SIZE)),
        "t(3) with an outlier": np.sort(np.append(rng.standard_t(3, SIZE - 1), 1e9)),
    }


def cpu_time(fn, repeat):
    best = math.inf
    for _ in range(repeat):
        start = time.process_time()
        fn()
        best = min(best, time.process_time() - start)
    return best


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    rows = []
    print(f"{'sample':28s} {'native ms':>10s} {'scipy ms':>10s} {'floor ms':>9s} {'native/floor':>13s} "
          f"{'scipy/native':>13s}")
    for name, data in samples().items():
        shuffled = np.random.default_rng(1).permutation(data)

        def native():
            for _ in range(10):
                fit_families([data], min_shape_values=MIN_SHAPE_VALUES, t_degrees=T_DEGREES, threads=1)

        def floor():
            for _ in range(10):
                x = np.sort(shuffled)
                special.ndtr((x - 3.0) / 2.0)

        t_native = cpu_time(native, repeat) / 10
        t_floor = cpu_time(floor, repeat) / 10
        t_scipy = cpu_time(lambda: scipy_fits.fit_families([data], min_shape_values=MIN_SHAPE_VALUES,
                                                              t_degrees=T_DEGREES), max(1, repeat // 10))
        rows.append((t_native, t_scipy, t_floor))
        print(f"{name:28s} {t_native * 1e3:10.3f} {t_scipy * 1e3:10.1f} {t_floor * 1e3:9.3f} "
              f"{t_native / t_floor:13.1f} {t_scipy / t_native:13.0f}")
    native, scipy_, floor_ = (np.median([r[i] for r in rows]) for i in range(3))
    print(f"{'median':28s} {native * 1e3:10.3f} {scipy_ * 1e3:10.1f} {floor_ * 1e3:9.3f} "
          f"{native / floor_:13.1f} {scipy_ / native:13.0f}")


if __name__ == "__main__":
    main()
