// Two-sided Kolmogorov-Smirnov statistic of a sorted sample against the
// values of a distribution's cdf at its points, computed as the statistics
// module's NumPy expression computes it:
//
//     ranks = arange(1, n + 1) / n
//     max(max(ranks - cdf), max(cdf - (ranks - 1 / n)))
//
// each rank i / n rounded once, the lower rank i / n - 1 / n rounded from
// it, NumPy's max letting a NaN win, and Python's max of the two keeping the
// first unless the second is greater. No Python object is touched.
#pragma once

#include <cstddef>
#include <limits>

namespace kernels {

inline double ks_statistic(const double *cdf, std::size_t n) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    const double size = static_cast<double>(n), step = 1.0 / size;
    double above = -std::numeric_limits<double>::infinity(), below = above;
    bool nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double rank = static_cast<double>(i + 1) / size;
        const double d_plus = rank - cdf[i], d_minus = cdf[i] - (rank - step);
        if (d_plus != d_plus || d_minus != d_minus) {
            nan = true;
            break;
        }
        if (d_plus > above) above = d_plus;
        if (d_minus > below) below = d_minus;
    }
    if (nan) return std::numeric_limits<double>::quiet_NaN();
    return below > above ? below : above;
}

}  // namespace kernels
