// Special functions of the fitter: the normal distribution, the regularised
// incomplete gamma and beta functions, and a safeguarded root search for
// quantiles. Built on libm (erfc, lgamma, log1p, expm1); every loop has a cap.
// No Python object is touched.
#pragma once

#include <math.h>

#include <cmath>
#include <limits>
#include <utility>

namespace kernels::fit {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double INF = std::numeric_limits<double>::infinity();
inline constexpr double PI = 3.14159265358979323846;
inline constexpr double SQRT1_2 = 0.70710678118654752440;
inline constexpr double LN_SQRT_2PI = 0.91893853320467274178;  // log(sqrt(2 pi))
inline constexpr double SQRT_2PI = 2.50662827463100050242;

// log |Gamma(x)|, reentrant: std::lgamma stores the sign in a global
// (signgam), which threads fitting at once would write together.
inline double log_gamma(double x) {
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

// A probability and its complement, each to full relative precision.
struct Tails {
    double lower, upper;
};

// sqrt(lo hi) for 0 < lo < hi, without the product's overflow or underflow
// (bisection in the logarithm: brackets from 1e-300 to 1e300 hold).
inline double geometric_mean(double lo, double hi) { return std::sqrt(lo) * std::sqrt(hi); }

// ---------------------------------------------------------------- normal

inline double norm_cdf(double z) { return 0.5 * std::erfc(-z * SQRT1_2); }
inline double norm_sf(double z) { return 0.5 * std::erfc(z * SQRT1_2); }

// Quantile of 0 < p <= 0.5: a rational first guess, then two Halley steps on
// erfc, which is exact in relative terms in the lower tail.
inline double norm_ppf_lower(double p) {
    static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                   1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00};
    static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                   6.680131188771972e+01, -1.328068155288572e+01};
    static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                   -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00};
    static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                   3.754408661907416e+00};
    double x;
    if (p < 0.02425) {
        const double q = std::sqrt(-2.0 * std::log(p));
        x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    } else {
        const double q = p - 0.5, r = q * q;
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    }
    for (int i = 0; i < 2; ++i) {
        const double pdf = std::exp(-0.5 * x * x) / SQRT_2PI;
        if (!(pdf > 0)) break;
        const double u = (norm_cdf(x) - p) / pdf;
        if (!std::isfinite(u)) break;
        x -= u / (1.0 + 0.5 * x * u);
    }
    return x;
}

inline double norm_ppf(double p) {
    if (!(p >= 0.0 && p <= 1.0)) return NaN;
    if (p == 0.0) return -INF;
    if (p == 1.0) return INF;
    return p <= 0.5 ? norm_ppf_lower(p) : -norm_ppf_lower(1.0 - p);  // 1 - p is exact here
}

// ---------------------------------------------------------------- incomplete gamma

// log1p(d) - d, without the cancellation near 0: with u = d / (2 + d),
// log1p(d) = 2 atanh(u), so log1p(d) - d = -d u + 2 (u^3/3 + u^5/5 + ...).
inline double log1pmx(double d) {
    if (std::fabs(d) >= 0.5) return std::log1p(d) - d;
    const double u = d / (2.0 + d), u2 = u * u;
    double power = u, sum = 0.0;
    for (int k = 3; k < 80; k += 2) {
        power *= u2;
        const double term = power / k;
        sum += term;
        if (std::fabs(term) <= 1e-17 * std::fabs(sum)) break;
    }
    return -d * u + 2.0 * sum;
}

// lgamma(a) - ((a - 1/2) log a - a + log sqrt(2 pi)): Stirling's remainder.
inline double stirling_remainder(double a) {
    if (a < 10.0) return log_gamma(a) - ((a - 0.5) * std::log(a) - a + LN_SQRT_2PI);
    const double r = 1.0 / a, r2 = r * r;
    return r * (1.0 / 12 - r2 * (1.0 / 360 - r2 * (1.0 / 1260 - r2 * (1.0 / 1680 - r2 / 1188))));
}

// The constants of a gamma shape a > 0 that its functions use at every x.
struct GammaShape {
    static constexpr int RECIPROCALS = 96;
    double a = 1.0, log_a = 0.0, lgamma_a = 0.0, stirling_part = -LN_SQRT_2PI;
    double reciprocal[RECIPROCALS] = {};  // 1 / (a + k): the series multiplies rather than divides
    GammaShape() = default;
    explicit GammaShape(double shape)
        : a(shape), log_a(std::log(shape)), lgamma_a(log_gamma(shape)),
          stirling_part(0.5 * std::log(shape) - LN_SQRT_2PI - stirling_remainder(shape)) {
        for (int k = 0; k < RECIPROCALS; ++k) reciprocal[k] = 1.0 / (shape + k);
    }
};

// log(x^a e^-x / Gamma(a)) for x > 0, without the cancellation of its terms
// when a is large.
inline double log_gamma_front(const GammaShape &g, double x) {
    const double a = g.a, d = (x - a) / a;
    // (x - a) / a overflows where x is past a times the largest double: far
    // in the upper tail, where the terms do not cancel.
    if (d < -0.5 || d == INF) return a * std::log(x) - x - g.lgamma_a;
    // Below a = 1000 the rounding of log1p(d) - d costs a |d| 1e-16 at most.
    return a * (a < 1000.0 ? std::log1p(d) - d : log1pmx(d)) + g.stirling_part;
}

// Temme's uniform expansion, to its second term: for a >= 1e4 the first
// term left out is below 2e-13 of the probability near the middle, and of
// its own size in the tails. Its coefficients in closed form lose their
// digits near eta = 0, where their series take over.
inline constexpr double GAMMA_LARGE_SHAPE = 1e4;

inline Tails gamma_tails_large(double a, double x) {
    if (x < 0.5 * a) return {0.0, 1.0};
    if (x > 2.0 * a) return {1.0, 0.0};
    const double d = (x - a) / a;  // lambda - 1
    const double eta = std::copysign(std::sqrt(-2.0 * log1pmx(d)), d);
    double c0, c1;
    if (std::fabs(eta) < 0.01) {
        c0 = -1.0 / 3 + eta * (1.0 / 12 + eta * (-2.0 / 135 + eta * (1.0 / 864 + eta * (1.0 / 2835))));
        c1 = -1.0 / 540 + eta * (-1.0 / 288 + eta * (1.0 / 378 + eta * (-9.9022633744855967e-4)));
    } else {
        c0 = 1.0 / d - 1.0 / eta;
        c1 = 1.0 / (eta * eta * eta) - 1.0 / (d * d * d) - 1.0 / (d * d) - 1.0 / (12.0 * d);
    }
    const double r = std::exp(-0.5 * a * eta * eta) / std::sqrt(2 * PI * a) * (c0 + c1 / a);
    const double w = eta * std::sqrt(0.5 * a);
    return {0.5 * std::erfc(-w) - r, 0.5 * std::erfc(w) + r};
}

// P(a, x) and Q(a, x): the series below a + 1, the continued fraction above.
// `log_front` is log_gamma_front(g, x).
inline Tails gamma_tails(const GammaShape &g, double x, double log_front) {
    const double a = g.a;
    if (!(a > 0) || x != x) return {NaN, NaN};
    if (x <= 0) return {0.0, 1.0};
    if (x == INF) return {1.0, 0.0};
    if (a >= GAMMA_LARGE_SHAPE) return gamma_tails_large(a, x);
    constexpr int CAP = 200000;
    if (x < a + 1.0) {
        // a P(a, x) / front = 1 + x / (a + 1) + x^2 / ((a + 1)(a + 2)) + ...;
        // front / a in the logarithm, as neither need be a double where a is tiny
        double term = 1.0, sum = 1.0;
        for (int k = 1; k < CAP; ++k) {
            term *= x * (k < GammaShape::RECIPROCALS ? g.reciprocal[k] : 1.0 / (a + k));
            sum += term;
            if (term <= sum * 1e-17) break;
        }
        const double p = std::min(1.0, std::exp(log_front - g.log_a) * sum);
        return {p, 1.0 - p};
    }
    constexpr double TINY = 1e-300;
    double b = x + 1.0 - a, c = 1.0 / TINY, dd = 1.0 / b, h = dd;
    for (int i = 1; i < CAP; ++i) {
        const double an = -i * (i - a);
        b += 2.0;
        dd = an * dd + b;
        if (std::fabs(dd) < TINY) dd = TINY;
        c = b + an / c;
        if (std::fabs(c) < TINY) c = TINY;
        dd = 1.0 / dd;
        const double step = dd * c;
        h *= step;
        if (std::fabs(step - 1.0) <= 1e-16) break;
    }
    const double q = std::exp(log_front) * h;
    return {1.0 - q, q};
}

// ---------------------------------------------------------------- incomplete beta

// The continued fraction of I_x(a, b) (modified Lentz).
inline double beta_fraction(double a, double b, double x) {
    constexpr double TINY = 1e-300;
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0, d = 1.0 - qab * x / qap;
    if (std::fabs(d) < TINY) d = TINY;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m < 100000; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < TINY) d = TINY;
        c = 1.0 + aa / c;
        if (std::fabs(c) < TINY) c = TINY;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < TINY) d = TINY;
        c = 1.0 + aa / c;
        if (std::fabs(c) < TINY) c = TINY;
        d = 1.0 / d;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1.0) <= 1e-16) break;
    }
    return h;
}

// ---------------------------------------------------------------- Student's t

// lgamma(a + 1/2) - lgamma(a), without the cancellation of the two when a
// is large (from Stirling's series of each).
inline double log_gamma_half_step(double a) {
    if (a < 10.0) return log_gamma(a + 0.5) - log_gamma(a);
    return 0.5 * std::log(a) + a * std::log1p(0.5 / a) - 0.5 + stirling_remainder(a + 0.5) - stirling_remainder(a);
}

// The constants of t degrees of freedom df > 0.
struct TShape {
    double df = 1.0, log_norming = 0.0, log_beta = 0.0, sqrt_df = 1.0;
    int whole = 0;  // df when it is a whole number up to 64 (a finite sum), else 0
    int terms = 0;
    double coef[32] = {};  // the finite sum's coefficients, of cos^2 theta's powers
    TShape() = default;
    explicit TShape(double d)
        : df(d),
          log_norming(log_gamma_half_step(0.5 * d) - 0.5 * std::log(d * PI)),
          log_beta(log_gamma_half_step(0.5 * d) - log_gamma(0.5)), sqrt_df(std::sqrt(d)),
          whole(d >= 1.0 && d <= 64.0 && d == std::floor(d) ? static_cast<int>(d) : 0) {
        if (!whole) return;
        // even: 1 + 1/2 c^2 + 1.3/(2.4) c^4 + ...; odd: c (1 + 2/3 c^2 + 2.4/(3.5) c^4 + ...)
        terms = whole % 2 == 0 ? whole / 2 : (whole - 1) / 2;
        double term = 1.0;
        for (int k = 0; k < terms; ++k) {
            coef[k] = term;
            term *= whole % 2 == 0 ? (2.0 * k + 1.0) / (2.0 * k + 2.0) : (2.0 * k + 2.0) / (2.0 * k + 3.0);
        }
    }
};

// P(|T| < r) = 2 F(r) - 1 for a whole number of degrees of freedom, as a
// finite sum in theta = atan(r / sqrt(df)).
inline double t_central(double r, const TShape &t) {
    const double h = r < 1e150 ? std::sqrt(t.df + r * r) : r, c = t.sqrt_df / h, s = r / h, c2 = c * c;
    double sum = 0.0;
    for (int k = t.terms - 1; k >= 0; --k) sum = sum * c2 + t.coef[k];
    if (t.whole % 2 == 0) return s * sum;
    return 2.0 / PI * (std::atan(r / t.sqrt_df) + s * c * sum);
}

// P(T < -r) for r >= 0: the finite sum where the tail is not small (so that
// 1 - P(|T| < r) keeps its digits), else the incomplete beta function. With
// `absolute`, the finite sum everywhere: exact to about 1e-16 absolute, as a
// KS statistic needs it.
inline double t_tail(double r, const TShape &t, bool absolute = false) {
    if (r != r) return NaN;
    if (r == 0) return 0.5;  // exactly, whatever the rounding of the forms below (sqrt(2)^2 is not 2)
    if (t.df == 1.0) return std::atan2(1.0, r) / PI;
    if (t.df == 2.0) {
        // sqrt(2 + r^2), with r^2 kept finite (beyond 1e150 the 2 is lost anyway)
        const double h = r > 1e150 ? r : std::sqrt(2.0 + r * r);
        return 1.0 / (h * (h + r));
    }
    if (t.whole) {
        const double central = t_central(r, t);
        if (central < 0.98 || absolute) return 0.5 * (1.0 - central);
    }
    const double s = r / t.sqrt_df, s2 = s * s;
    if (s == INF) return 0.0;
    // Past s^2's overflow x = 1 / (1 + s^2) is below the smallest double, its
    // logarithm -2 log s: a tail of small degrees of freedom (r^-df) is not.
    const double x = s2 == INF ? 0.0 : 1.0 / (1.0 + s2), y = s2 == INF ? 1.0 : s2 / (1.0 + s2);
    const double a = 0.5 * t.df, b = 0.5;
    const double log_x = s2 == INF ? -2.0 * std::log(s) : -std::log1p(s2);  // to full precision, as a large a multiplies it
    const double front = std::exp(t.log_beta + a * log_x + b * (2.0 * std::log(s) + log_x));
    if (x < (a + 1.0) / (a + b + 2.0)) return 0.5 * front * beta_fraction(a, b, x) / a;
    return 0.5 * (1.0 - front * beta_fraction(b, a, y) / b);
}

inline Tails t_tails(double z, const TShape &t) {
    const double tail = t_tail(std::fabs(z), t);
    return z < 0 ? Tails{tail, 1.0 - tail} : Tails{1.0 - tail, tail};
}

inline double t_logpdf(double z, const TShape &t) { return t.log_norming - 0.5 * (t.df + 1.0) * std::log1p(z * z / t.df); }

// ---------------------------------------------------------------- quantiles

// The x > 0 where a monotone tail function G (G(x) in (0, 1); increasing
// when `increasing`) equals `target` in (0, 0.5]: Newton's method on log G
// over log x, kept inside a bracket that each step narrows, with a geometric
// bisection where a step leaves it. f(x) returns {G(x), |G'(x)|}.
template <class F>
inline double solve_tail(F &&f, double target, bool increasing, double start) {
    double lo = 0.0, hi = INF, x = start > 0 && std::isfinite(start) ? start : 1.0;
    const double log_target = std::log(target);
    for (int i = 0; i < 600; ++i) {
        const auto [g, slope] = f(x);
        if (g != g) return NaN;
        if (g == target) return x;
        const bool root_above = increasing ? g < target : g > target;
        (root_above ? lo : hi) = x;
        double next = NaN;
        if (g > 0 && slope > 0) {
            const double du = (log_target - std::log(g)) / (x * slope / g) * (increasing ? 1.0 : -1.0);
            if (std::isfinite(du) && std::fabs(du) < 700.0) next = x * std::exp(du);
        }
        if (!(next > lo && next < hi)) {
            if (hi == INF) next = x * 16.0;
            else if (lo == 0.0) next = x / 16.0;
            else next = hi > 2.0 * lo ? geometric_mean(lo, hi) : 0.5 * (lo + hi);
        }
        if (next == INF || next == 0.0) return next;
        if (std::fabs(next - x) <= 4e-16 * x || (hi < INF && hi - lo <= 4e-16 * hi)) return next;
        x = next;
    }
    return x;
}

}  // namespace kernels::fit
