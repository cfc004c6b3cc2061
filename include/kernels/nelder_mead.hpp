// Maximum-likelihood fit of a Weibull family with its location fixed, by
// the Nelder-Mead simplex search over (shape, scale); and the start of
// `weibull_min`'s fit, the shape whose skewness is the sample's, by SciPy's
// bisection.
//
// The search is the one SciPy's `fmin` makes when a distribution's generic
// `fit` calls it, step for step: the same initial simplex (5 % along each
// axis), the same reflection, expansion, contraction and shrink
// coefficients, the same stable ordering of the vertices, the same stopping
// rule (both spreads within 1e-4) and evaluation budget (200 per variable).
// The objective is the penalised negative log-likelihood the generic fit
// minimises, evaluated with the same operations in the same order (libm's
// `log` and `pow`, NumPy's pairwise summation), so that the vertices it
// compares, and with them the parameters found, are the same. No Python
// object is touched: callers run it with the interpreter released.
#pragma once

#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace kernels {

// NumPy's pairwise sum of a contiguous float64 array (blocks of 128 with
// eight accumulators, halves rounded to a multiple of 8 above that).
inline double pairwise_sum(const double *a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// x ** c as NumPy computes an array to a scalar power (its shortcuts for
// the exponents 0, 0.5, 1 and 2, libm's pow otherwise).
inline double array_power(double x, double c) {
    if (c == 1.0) return x;
    if (c == 2.0) return x * x;
    if (c == 0.5) return std::sqrt(x);
    if (c == 0.0) return 1.0;
    return std::pow(x, c);
}

// Penalised negative log-likelihood of `data` under the Weibull family
// (`upper`: bounded above, the family of -X) with shape `c`, location `loc`
// and scale `scale`; values outside the support and non-finite terms cost
// 100 * log(DBL_MAX) each. `terms` is scratch space.
inline double weibull_penalised_nnlf(const std::vector<double> &data, double loc, double c, double scale,
                                     bool upper, std::vector<double> &terms) {
    if (!(c > 0.0) || scale <= 0.0) return std::numeric_limits<double>::infinity();
    const double log_c = std::log(c), c_minus_1 = c - 1.0;
    // NumPy's shortcut exponents decided once; the finite terms written in place.
    const bool shortcut = c == 1.0 || c == 2.0 || c == 0.5 || c == 0.0;
    if (terms.size() < data.size()) terms.resize(data.size());
    double *kept = terms.data();
    std::size_t count = 0, bad = 0;
    for (double value : data) {
        double x = (value - loc) / scale;
        const bool supported = upper ? (-std::numeric_limits<double>::infinity() <= x && x <= 0.0)
                                     : (0.0 <= x && x <= std::numeric_limits<double>::infinity());
        if (!supported) {
            ++bad;
            continue;
        }
        if (upper) x = -x;
        const double xlogy = (c_minus_1 == 0.0 && !std::isnan(x)) ? 0.0 : c_minus_1 * std::log(x);
        const double term = (log_c + xlogy) - (shortcut ? array_power(x, c) : std::pow(x, c));
        if (std::isfinite(term))
            kept[count++] = term;
        else
            ++bad;
    }
    const double total = 0.0 + pairwise_sum(kept, count);
    const double penalty = static_cast<double>(bad) * std::log(DBL_MAX) * 100.0;
    return (-total + penalty) + static_cast<double>(data.size()) * std::log(scale);
}

// Nelder-Mead over two variables from `x0`, as SciPy's `fmin` with its
// defaults; `f` maps a point to its objective value.
template <class F>
std::array<double, 2> nelder_mead_2d(F &&f, std::array<double, 2> x0) {
    using Point = std::array<double, 2>;
    constexpr int N = 2;
    constexpr double rho = 1.0, chi = 2.0, psi = 0.5, sigma = 0.5;
    constexpr double nonzdelt = 0.05, zdelt = 0.00025, xatol = 1e-4, fatol = 1e-4;
    constexpr int maxiter = N * 200, maxfun = N * 200;
    struct OutOfCalls {};

    int calls = 0;
    auto evaluate = [&](const Point &x) -> double {
        if (calls >= maxfun) throw OutOfCalls{};
        ++calls;
        return f(x);
    };
    // NumPy's argsort of three values: insertion sort, NaN last, stable.
    auto less = [](double a, double b) { return a < b || (b != b && a == a); };
    Point sim[N + 1];
    double fsim[N + 1];
    auto order = [&] {
        int ind[N + 1] = {0, 1, 2};
        for (int i = 1; i <= N; ++i) {
            const int vi = ind[i];
            int j = i;
            while (j > 0 && less(fsim[vi], fsim[ind[j - 1]])) {
                ind[j] = ind[j - 1];
                --j;
            }
            ind[j] = vi;
        }
        Point s[N + 1];
        double fs[N + 1];
        for (int i = 0; i <= N; ++i) {
            s[i] = sim[ind[i]];
            fs[i] = fsim[ind[i]];
        }
        for (int i = 0; i <= N; ++i) {
            sim[i] = s[i];
            fsim[i] = fs[i];
        }
    };

    sim[0] = x0;
    for (int k = 0; k < N; ++k) {
        Point y = x0;
        y[k] = y[k] != 0.0 ? (1.0 + nonzdelt) * y[k] : zdelt;
        sim[k + 1] = y;
    }
    for (double &v : fsim) v = std::numeric_limits<double>::infinity();
    try {
        for (int k = 0; k <= N; ++k) fsim[k] = evaluate(sim[k]);
    } catch (OutOfCalls &) {
    }
    order();
    order();

    // NumPy's max: a NaN wins.
    auto nan_max = [](double a, double b) { return (a >= b || a != a) ? a : b; };
    auto combine = [](double a, const Point &p, double b, const Point &q, bool plus) {
        Point r;
        for (int i = 0; i < N; ++i) r[i] = plus ? a * p[i] + b * q[i] : a * p[i] - b * q[i];
        return r;
    };
    int iterations = 1;
    while (calls < maxfun && iterations < maxiter) {
        try {
            double xspread = std::fabs(sim[1][0] - sim[0][0]);
            for (int j = 1; j <= N; ++j)
                for (int i = 0; i < N; ++i)
                    if (j != 1 || i != 0) xspread = nan_max(xspread, std::fabs(sim[j][i] - sim[0][i]));
            double fspread = std::fabs(fsim[0] - fsim[1]);
            for (int j = 2; j <= N; ++j) fspread = nan_max(fspread, std::fabs(fsim[0] - fsim[j]));
            if (xspread <= xatol && fspread <= fatol) break;

            Point xbar;
            for (int i = 0; i < N; ++i) xbar[i] = (sim[0][i] + sim[1][i]) / N;
            const Point xr = combine(1 + rho, xbar, rho, sim[N], false);
            const double fxr = evaluate(xr);
            bool doshrink = false;
            if (fxr < fsim[0]) {
                const Point xe = combine(1 + rho * chi, xbar, rho * chi, sim[N], false);
                const double fxe = evaluate(xe);
                if (fxe < fxr) {
                    sim[N] = xe;
                    fsim[N] = fxe;
                } else {
                    sim[N] = xr;
                    fsim[N] = fxr;
                }
            } else if (fxr < fsim[N - 1]) {
                sim[N] = xr;
                fsim[N] = fxr;
            } else {
                if (fxr < fsim[N]) {
                    const Point xc = combine(1 + psi * rho, xbar, psi * rho, sim[N], false);
                    const double fxc = evaluate(xc);
                    if (fxc <= fxr) {
                        sim[N] = xc;
                        fsim[N] = fxc;
                    } else {
                        doshrink = true;
                    }
                } else {
                    const Point xcc = combine(1 - psi, xbar, psi, sim[N], true);
                    const double fxcc = evaluate(xcc);
                    if (fxcc < fsim[N]) {
                        sim[N] = xcc;
                        fsim[N] = fxcc;
                    } else {
                        doshrink = true;
                    }
                }
                if (doshrink) {
                    for (int j = 1; j <= N; ++j) {
                        for (int i = 0; i < N; ++i) sim[j][i] = sim[0][i] + sigma * (sim[j][i] - sim[0][i]);
                        fsim[j] = evaluate(sim[j]);
                    }
                }
            }
            ++iterations;
        } catch (OutOfCalls &) {
        }
        order();
    }
    return sim[0];
}

// Skewness of the Weibull family of shape `c` as `weibull_min.fit` computes
// it, with `gamma` the gamma function it calls (scipy.special's), NumPy's
// scalar powers being libm's pow.
template <class Gamma>
double weibull_skewness(double c, const Gamma &gamma) {
    const double gamma1 = gamma(1.0 + 1.0 / c), gamma2 = gamma(1.0 + 2.0 / c), gamma3 = gamma(1.0 + 3.0 / c);
    const double num = 2.0 * std::pow(gamma1, 3.0) - 3.0 * gamma1 * gamma2 + gamma3;
    const double den = std::pow(gamma2 - std::pow(gamma1, 2.0), 1.5);
    return num / den;
}

// The root of `f` in [xa, xb] as SciPy's `bisect` finds it: halve the step
// from `xa`, keep the midpoint as the new `xa` where it has the sign of
// f(xa), stop at a zero or once the step is under xtol + rtol * |midpoint|.
// None where SciPy's would raise (no change of sign, a NaN) or give up
// after `iterations` steps: the caller then leaves the search to SciPy.
template <class F>
std::optional<double> bisect(const F &f, double xa, double xb, double xtol, double rtol, int iterations) {
    const double fa = f(xa), fb = f(xb);
    if (std::isnan(fa) || std::isnan(fb) || fa * fb > 0) return std::nullopt;
    if (fa == 0) return xa;
    if (fb == 0) return xb;
    double dm = xb - xa;
    for (int i = 0; i < iterations; ++i) {
        dm *= 0.5;
        const double xm = xa + dm;
        const double fm = f(xm);
        if (std::isnan(fm)) return std::nullopt;
        if (fm * fa >= 0) xa = xm;
        if (fm == 0 || std::fabs(dm) < xtol + rtol * std::fabs(xm)) return xm;
    }
    return std::nullopt;
}

// The shape `weibull_min.fit` starts from for a sample of skewness `skew`:
// the root of weibull_skewness(c) - skew over [0.02, 1e4] (SciPy's
// tolerances: 2e-12, 4 machine epsilons, 100 steps).
template <class Gamma>
std::optional<double> weibull_start_shape(double skew, const Gamma &gamma) {
    return bisect([&](double c) { return weibull_skewness(c, gamma) - skew; }, 0.02, 1e4, 2e-12, 4 * DBL_EPSILON, 100);
}

}  // namespace kernels
