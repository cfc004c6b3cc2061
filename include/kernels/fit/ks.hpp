// The Kolmogorov-Smirnov statistic of a sorted sample against a cdf that
// costs a good deal at each point, with the cdf evaluated only where the
// largest gap can be.
//
// With the cdf known at two points lo < hi, it lies between F(lo) and F(hi)
// at every point between them (it does not decrease), so no gap inside can
// exceed (hi + 1) / n - F(lo) above the cdf or F(hi) - (lo + 1) / n + 1 / n
// below it. A range whose bound cannot beat the largest gap found is left
// unevaluated; the others are halved. The answer is the statistic of every
// point (max over i of F(x_i) - i / n and (i + 1) / n - F(x_i)), to the ulp by which a computed cdf may
// fail to be monotone.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace kernels::fit {

namespace detail {

template <class F>
struct KsSearch {
    F &cdf;
    std::size_t n;
    double size, step, best, stop_at;
    bool nan = false;

    double gap(std::size_t i, double f) const {
        const double rank = static_cast<double>(i + 1) / size;
        const double d_plus = rank - f, d_minus = f - (rank - step);
        return d_plus > d_minus ? d_plus : d_minus;
    }
    void note(std::size_t i, double f) {
        if (f != f) nan = true;
        const double g = gap(i, f);
        if (g > best) best = g;
    }
    // Points strictly between lo and hi, with f_lo = F(lo), f_hi = F(hi).
    void refine(std::size_t lo, double f_lo, std::size_t hi, double f_hi) {
        if (hi - lo < 2 || nan || best >= stop_at) return;
        const double above = static_cast<double>(hi + 1) / size - f_lo;
        const double below = f_hi - (static_cast<double>(lo + 1) / size - step);
        if ((above > below ? above : below) + 1e-15 <= best) return;
        const std::size_t mid = lo + (hi - lo) / 2;
        const double f_mid = cdf(mid);
        note(mid, f_mid);
        refine(lo, f_lo, mid, f_mid);
        refine(mid, f_mid, hi, f_hi);
    }
};

}  // namespace detail

// cdf(i) is the cdf at the i-th smallest of n points. Once the statistic is
// known to reach `stop_at`, a value at least that large is returned early.
// NaN when a cdf value evaluated is NaN.
template <class F>
inline double ks_statistic_pruned(F &&cdf, std::size_t n,
                                  double stop_at = std::numeric_limits<double>::infinity()) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    detail::KsSearch<F> s{cdf, n, static_cast<double>(n), 1.0 / static_cast<double>(n),
                          -std::numeric_limits<double>::infinity(), stop_at};
    const double f_first = cdf(0);
    s.note(0, f_first);
    if (n > 1) {
        const double f_last = cdf(n - 1);
        s.note(n - 1, f_last);
        s.refine(0, f_first, n - 1, f_last);
    }
    return s.nan ? std::numeric_limits<double>::quiet_NaN() : s.best;
}

}  // namespace kernels::fit
