// The sum of a contiguous array of doubles as NumPy's add.reduce gives it:
// from 0.0, plus the pairwise sum of the values (fewer than 8 added in
// order; up to 128 in eight running sums, combined as
// ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)), the rest added after;
// more split in two halves, the first a multiple of 8). No Python object is
// touched.
#pragma once

#include <cstddef>

namespace kernels {

inline double pairwise_part(const double *a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_part(a, n2) + pairwise_part(a + n2, n - n2);
}

inline double numpy_sum(const double *a, std::size_t n) { return 0.0 + pairwise_part(a, n); }

}  // namespace kernels
