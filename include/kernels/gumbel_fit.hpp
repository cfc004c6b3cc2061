// Maximum-likelihood scale of the Gumbel (right-skewed) family, as SciPy's
// `gumbel_r.fit` finds it: the root of the scale's likelihood equation,
// bracketed from [0.5, 2] by halving and doubling, then Brent's method with
// both tolerances 1e-14 and 100 iterations. The equation is evaluated with
// the same operations in the same order (libm's `exp`, NumPy's pairwise
// sums), so that the root found is the same double. No Python object is
// touched: callers run it with the interpreter released.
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

inline std::optional<double> gumbel_scale(const std::vector<double> &x) {
    try {
        return gumbel_root(x);
    } catch (Raises &) {
        return std::nullopt;
    }
}

}  // namespace kernels
