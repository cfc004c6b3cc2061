// Maximum-likelihood scale of the Gumbel (right-skewed) family, as SciPy's
// `gumbel_r.fit` finds it: the root of the scale's likelihood equation,
// bracketed from [0.5, 2] by halving and doubling, then Brent's method with
// both tolerances 1e-14 and 100 iterations. The equation is evaluated with
// the same operations in the same order (libm's `exp`, NumPy's pairwise
// sums), so that the root found is the same double. The location follows
// from the scale as the fit computes it, -scale * (logsumexp(-x / scale) -
// log(n)), with SciPy 1.17's logsumexp (`gumbel_location`). No Python object
// is touched: callers run it with the interpreter released.
#pragma once

#include <kernels/nelder_mead.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace kernels {

// Where the search gives up: weights summing to 0 (NumPy's weighted average
// raises), or a bracket end of 2**64 or more (the fit doubles the integer 2
// it starts from, which NumPy 1 then holds as an object and NumPy 2 as a
// double: the caller leaves such columns to SciPy's own fit).
struct Raises {};

// The likelihood equation at `scale`: mean(x) - average of x weighted by
// exp(-x / scale), less scale. `work` is scratch space.
inline double gumbel_scale_equation(const std::vector<double> &x, double scale, std::vector<double> &work) {
    const std::size_t n = x.size();
    work.resize(2 * n);
    double *logw = work.data(), *weighted = work.data() + n;
    double top = -std::numeric_limits<double>::infinity();
    bool nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        logw[i] = -x[i] / scale;
        if (logw[i] != logw[i]) nan = true;
        else if (logw[i] > top) top = logw[i];
    }
    if (nan) top = std::numeric_limits<double>::quiet_NaN();  // NumPy's max: a NaN wins
    for (std::size_t i = 0; i < n; ++i) {
        logw[i] = std::exp(logw[i] - top);
        weighted[i] = x[i] * logw[i];
    }
    const double total_weight = pairwise_sum(logw, n);
    if (total_weight == 0.0) throw Raises{};
    const double mean = pairwise_sum(x.data(), n) / static_cast<double>(n);
    const double average = pairwise_sum(weighted, n) / total_weight;
    return mean - average - scale;
}

// NumPy's sign: -1, 0, 1, or NaN for NaN.
inline double numpy_sign(double v) { return v != v ? v : (v > 0) - (v < 0); }

// The scale, or nothing where the search gives up (see Raises) or SciPy's
// fit raises (the equation gives NaN in Brent's steps, or its signs at the
// bracket's ends do not differ).
inline std::optional<double> gumbel_root(const std::vector<double> &x) {
    std::vector<double> work;
    bool failed = false;
    auto f = [&](double scale) {
        const double v = gumbel_scale_equation(x, scale, work);
        if (v != v) failed = true;
        return v;
    };
    auto bracketed = [&](double low, double high) {
        const double a = numpy_sign(f(low));
        if (high >= 18446744073709551616.0) throw Raises{};
        const double b = numpy_sign(f(high));
        return !(a == b);
    };
    double low = 0.5, high = 2.0;
    while (!bracketed(low, high) && (low > 0 || high < std::numeric_limits<double>::infinity())) {
        low /= 2;
        high *= 2;
    }
    // The bracket's own evaluations are not checked for NaN; Brent's are.
    failed = false;
    const double xtol = 1e-14, rtol = 1e-14;
    double xpre = low, xcur = high;
    double xblk = 0., fpre, fcur, fblk = 0., spre = 0., scur = 0., sbis, delta, stry, dpre, dblk;
    fpre = f(xpre);
    if (failed) return std::nullopt;
    fcur = f(xcur);
    if (failed) return std::nullopt;
    if (fpre == 0) return xpre;
    if (fcur == 0) return xcur;
    if (std::signbit(fpre) == std::signbit(fcur)) return std::nullopt;
    for (int i = 0; i < 100; ++i) {
        if (fpre != 0 && fcur != 0 && (std::signbit(fpre) != std::signbit(fcur))) {
            xblk = xpre;
            fblk = fpre;
            spre = scur = xcur - xpre;
        }
        if (std::fabs(fblk) < std::fabs(fcur)) {
            xpre = xcur;
            xcur = xblk;
            xblk = xpre;
            fpre = fcur;
            fcur = fblk;
            fblk = fpre;
        }
        delta = (xtol + rtol * std::fabs(xcur)) / 2;
        sbis = (xblk - xcur) / 2;
        if (fcur == 0 || std::fabs(sbis) < delta) return xcur;
        if (std::fabs(spre) > delta && std::fabs(fcur) < std::fabs(fpre)) {
            if (xpre == xblk) {
                stry = -fcur * (xcur - xpre) / (fcur - fpre);
            } else {
                dpre = (fpre - fcur) / (xpre - xcur);
                dblk = (fblk - fcur) / (xblk - xcur);
                stry = -fcur * (fblk * dblk - fpre * dpre) / (dblk * dpre * (fblk - fpre));
            }
            if (2 * std::fabs(stry) < std::min(std::fabs(spre), 3 * std::fabs(sbis) - delta)) {
                spre = scur;
                scur = stry;
            } else {
                spre = sbis;
                scur = sbis;
            }
        } else {
            spre = sbis;
            scur = sbis;
        }
        xpre = xcur;
        fpre = fcur;
        if (std::fabs(scur) > delta)
            xcur += scur;
        else
            xcur += (sbis > 0 ? delta : -delta);
        fcur = f(xcur);
        if (failed) return std::nullopt;
    }
    return xcur;
}

// SciPy 1.17's logsumexp of a one-dimensional float64 array: the largest
// value's terms (all the values equal to it) counted apart, the others
// exponentiated less it and summed, log1p of their sum over that count plus
// the log of the count plus the largest value; where that is not finite,
// the log of the plain sum of the exponentials.
inline double logsumexp(const std::vector<double> &a) {
    const std::size_t n = a.size();
    if (n == 0) return -std::numeric_limits<double>::infinity();
    double top = a[0];
    for (std::size_t i = 1; i < n && top == top; ++i)
        if (a[i] != a[i] || a[i] > top) top = a[i];  // NumPy's max: a NaN wins
    std::vector<double> terms(n);
    double count = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool at_top = a[i] == top;
        count += at_top ? 1.0 : 0.0;
        terms[i] = std::exp((at_top ? -std::numeric_limits<double>::infinity() : a[i]) - top);
    }
    double s = pairwise_sum(terms.data(), n);
    if (s != 0) s = s / count;
    const double sign = numpy_sign(s + 1) * numpy_sign(count);
    if (s < -1) s = -s - 2;
    double out = std::log1p(s) + std::log(std::fabs(count)) + top;
    if (sign < 0) out = std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(out)) {
        for (std::size_t i = 0; i < n; ++i) terms[i] = std::exp(a[i]);
        out = std::log(pairwise_sum(terms.data(), n));
    }
    return out;
}

// The location `gumbel_r.fit` computes from the scale it found.
inline double gumbel_location(const std::vector<double> &x, double scale) {
    std::vector<double> a(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) a[i] = -x[i] / scale;
    return -scale * (logsumexp(a) - std::log(static_cast<double>(x.size())));
}

inline std::optional<double> gumbel_scale(const std::vector<double> &x) {
    try {
        return gumbel_root(x);
    } catch (Raises &) {
        return std::nullopt;
    }
}

}  // namespace kernels
