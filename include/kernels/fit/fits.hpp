// The fits of one sorted sample: every family of FAMILY_NAMES, each by its
// rule (detail::RULES, one function per family, fit_spread a loop over
// them), with its log-likelihood and Kolmogorov-Smirnov statistic (measure).
//
// The sample is standardised first (z = (x - centre) / span, centre its
// middle value) wherever a family's estimates are equivariant, so that values
// from 1e-300 to 1e300 and subnormal spans fit alike, and mapped back. Searches
// are bracketed and capped:
//   - weibull_min / weibull_max: the shape is the root of the profile score
//     (Newton on log c inside a bracket), the scale then in closed form;
//   - gumbel_r / gumbel_l: the scale is the root of its profile score (the
//     same search), the location then in closed form, sums in log-sum-exp form;
//   - logistic: Newton on the concave log-likelihood in (1/scale, loc/scale)
//     with the analytic Hessian, from the moment estimates, the step halved
//     until the likelihood rises.
// No Python object is touched.
#pragma once

#include "families.hpp"
#include "ks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace kernels::fit {

struct FitResult {
    bool ok = false;
    Fitted fitted;
    double loglik = NaN, ks = NaN;
};
using SampleFits = std::array<FitResult, FAMILY_COUNT>;

// Statistics closer than this are equal, and the rule that chooses among
// them takes the first: far above the rounding by which two builds or CPUs
// (or a sample and its mirror image) may differ, far below what tells fits apart.
inline constexpr double TIE = 1e-12;

// A gamma shape past this, from the moments, comes of a skewness of the
// rounding's size: no gamma is fitted.
inline constexpr double MAX_MOMENTS_SHAPE = 1e15;

struct Rules {
    std::size_t min_shape_values = 20;
    std::vector<double> t_degrees;
};

// Scratch space reused across the samples a thread fits.
struct Workspace {
    std::vector<double> z, a, b, half;
    void reserve(std::size_t n) {
        z.resize(n);
        a.resize(n);
        b.resize(n);
    }
};

namespace detail {

// NumPy's "linear" percentile of sorted data (q in [0, 100]).
inline double percentile(const double *x, std::size_t n, double q) {
    const double h = (static_cast<double>(n) - 1.0) * (q / 100.0);
    const double lo = std::floor(h);
    const std::size_t i = static_cast<std::size_t>(lo);
    if (i + 1 >= n) return x[n - 1];
    const double t = h - lo, a = x[i], b = x[i + 1], diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// A root of an increasing function h of u = log(v), v > 0: Newton's method
// in u, kept in a bracket, bisected geometrically where a step leaves it.
// step(v) returns {h(v), dh/du}.
template <class F>
inline double increasing_root(F &&step, double start) {
    double lo = 0.0, hi = INF, v = start;
    for (int i = 0; i < 200; ++i) {
        const auto [h, slope] = step(v);
        if (h != h) return NaN;
        if (h == 0) return v;
        (h < 0 ? lo : hi) = v;
        double next = NaN;
        if (slope > 0) {
            const double du = -h / slope;
            if (std::fabs(du) < 50.0) next = v * std::exp(du);
        }
        if (!(next > lo && next < hi)) {
            if (hi == INF) next = v * 16.0;
            else if (lo == 0.0) next = v / 16.0;
            else next = hi > 2.0 * lo ? geometric_mean(lo, hi) : 0.5 * (lo + hi);
        }
        if (!(next > 0) || next == INF) return NaN;
        // Newton's error after a step of du is about du^2 where its slope is
        // exact; the slopes here come from sums that lose digits, so it goes
        // on to steps of the rounding's order.
        if (std::fabs(next - v) <= 1e-13 * v || (hi < INF && hi - lo <= 4e-16 * hi)) return next;
        v = next;
    }
    return v;
}

// The sums of e^{t x_i} a profile search reads at its last step: from them
// log sum e^{t' x_i} at a t' close by follows to its second order, which
// is exact to rounding once Newton's method has converged (|t' - t| below
// 1e-8 t), and saves a pass over the sample.
struct ExpSums {
    double t = NaN, log_s0 = NaN, mean = NaN, var = NaN;

    // Sums e^{t x_i}; returns {mean, variance} of x under those weights.
    std::pair<double, double> measure(const double *x, std::size_t n, double at) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double e = std::exp(at * x[i]);
            s0 += e;
            s1 += e * x[i];
            s2 += e * x[i] * x[i];
        }
        t = at;
        log_s0 = std::log(s0);
        mean = s1 / s0;
        var = std::max(0.0, s2 / s0 - mean * mean);
        return {mean, var};
    }
    // log sum e^{at x_i}
    double log_sum(const double *x, std::size_t n, double at) const {
        const double d = at - t;
        if (std::fabs(d) <= 1e-6 * std::fabs(at)) return log_s0 + d * mean + 0.5 * d * d * var;
        double s0 = 0.0;
        for (std::size_t i = 0; i < n; ++i) s0 += std::exp(at * x[i]);
        return std::log(s0);
    }
};

inline double mean_and_variance(const double *x, std::size_t n, double &var) {
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean += x[i];
    mean /= static_cast<double>(n);
    var = 0.0;
    for (std::size_t i = 0; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
    var /= static_cast<double>(n);
    return mean;
}

// Weibull shape and scale (of y > 0, in y's units) by maximum likelihood,
// from w = log y - max log y (<= 0) in `w`: the shape solves
//     sum e^{c w} w / sum e^{c w} - 1/c - mean(w) = 0,
// which increases in c from -inf to -mean(w) > 0.
inline bool weibull_profile(const double *w, std::size_t n, double log_max, double &shape, double &scale) {
    double var;
    const double mean = mean_and_variance(w, n, var);
    if (!(var > 0)) return false;
    ExpSums sums;
    const double c = increasing_root(
        [&](double k) {
            const auto [m1, v] = sums.measure(w, n, k);
            return std::pair<double, double>{m1 - 1.0 / k - mean, k * v + 1.0 / k};
        },
        PI / std::sqrt(6.0 * var));
    if (!(c > 0) || !std::isfinite(c)) return false;
    shape = c;
    scale = std::exp(log_max + (sums.log_sum(w, n, c) - std::log(static_cast<double>(n))) / c);
    return true;
}

// Gumbel (maximum-value) scale b and location shift of v >= 0 (min 0) by
// maximum likelihood, in v's units: b solves
//     b - mean(v) + sum v e^{-v/b} / sum e^{-v/b} = 0,
// increasing in b; the location is -b log(mean e^{-v/b}).
inline bool gumbel_profile(const double *v, std::size_t n, double &scale, double &shift) {
    double var;
    const double mean = mean_and_variance(v, n, var);
    if (!(var > 0)) return false;
    ExpSums sums;
    const double b = increasing_root(
        [&](double s) {
            const auto [m1, var_w] = sums.measure(v, n, -1.0 / s);
            return std::pair<double, double>{s - mean + m1, s + var_w / s};
        },
        std::sqrt(6.0 * var) / PI);
    if (!(b > 0) || !std::isfinite(b)) return false;
    scale = b;
    shift = -b * (sums.log_sum(v, n, -1.0 / b) - std::log(static_cast<double>(n)));
    return true;
}

// Logistic location and scale of u (standardised) by maximum likelihood:
// Newton's method on the log-likelihood in (A, B) = (1/scale, loc/scale),
// where it is concave, the step halved until the likelihood does not fall.
struct LogisticPoint {
    double loglik = -INF, ga = 0, gb = 0, haa = 0, hab = 0, hbb = 0;
};

// The gradient and Hessian at (A, B), and with `loglik` the log-likelihood
// (NaN without).
inline LogisticPoint logistic_point(const double *u, std::size_t n, double A, double B, bool loglik = true) {
    LogisticPoint p;
    const double nn = static_cast<double>(n);
    double sum = 0.0, product = 1.0, ga = nn / A, gb = 0.0, haa = -nn / (A * A), hab = 0.0, hbb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double z = A * u[i] - B, az = std::fabs(z), e = std::exp(-az);
        if (loglik) {
            sum += az;
            product *= 1.0 + e;  // log1p summed as the log of products of at most 64 factors in [1, 2]
            if ((i & 63) == 63) {
                sum += 2.0 * std::log(product);
                product = 1.0;
            }
        }
        const double th = std::copysign((1.0 - e) / (1.0 + e), z);  // tanh(z / 2)
        const double d2 = -0.5 * (1.0 - th * th);
        ga -= th * u[i];
        gb += th;
        haa += d2 * u[i] * u[i];
        hab -= d2 * u[i];
        hbb += d2;
    }
    sum += 2.0 * std::log(product);
    p.loglik = loglik ? nn * std::log(A) - sum : NaN;
    p.ga = ga;
    p.gb = gb;
    p.haa = haa;
    p.hab = hab;
    p.hbb = hbb;
    return p;
}

inline bool logistic_mle(const double *u, std::size_t n, double mean, double var, double &loc, double &scale) {
    if (!(var > 0)) return false;
    double A = PI / std::sqrt(3.0 * var), B = mean * A;  // the moment estimates
    LogisticPoint cur = logistic_point(u, n, A, B);
    double size = std::fabs(cur.loglik);  // of the last likelihood worked out
    for (int iter = 0; iter < 100; ++iter) {
        const double det = cur.haa * cur.hbb - cur.hab * cur.hab;
        if (!(det > 0)) break;
        const double da = -(cur.hbb * cur.ga - cur.hab * cur.gb) / det;
        const double db = -(cur.haa * cur.gb - cur.hab * cur.ga) / det;
        if (!std::isfinite(da) || !std::isfinite(db)) break;
        // Close to the maximum the rise a step promises (half the gradient
        // along it) is below the rounding of the likelihood: the step is taken
        // as Newton's method gives it, where it converges, and the likelihood
        // is not worked out. A step this small leaves an error of about its
        // square: the last.
        const bool close = 0.5 * (cur.ga * da + cur.gb * db) <= 1e-11 * (1.0 + size);
        if (close && std::fabs(da) <= 1e-10 * A && std::fabs(db) <= 1e-10 * (A + std::fabs(B))) {
            A += da;
            B += db;
            break;
        }
        if (!close && cur.loglik != cur.loglik) cur = logistic_point(u, n, A, B);
        double t = 1.0;
        LogisticPoint next;
        bool moved = false;
        for (int k = 0; k < 60 && !moved; ++k, t *= 0.5) {
            if (!(A + t * da > 0)) continue;
            next = logistic_point(u, n, A + t * da, B + t * db, !close);
            moved = close || next.loglik >= cur.loglik;
            if (moved) break;
        }
        if (!moved) break;
        A += t * da;
        B += t * db;
        cur = next;
        if (cur.loglik == cur.loglik) size = std::fabs(cur.loglik);
    }
    loc = B / A;
    scale = 1.0 / A;
    return std::isfinite(loc) && scale > 0;
}

}  // namespace detail

// A family's fit measured on x[0..n): its KS statistic and log-likelihood;
// not ok where the parameters describe no distribution or either is not a number.
inline FitResult measure(const Fitted &fitted, const double *x, std::size_t n) {
    FitResult r;
    r.fitted = fitted;
    if (!fitted.valid()) return r;
    const Distribution d(fitted);
    double loglik = 0.0;
    for (std::size_t i = 0; i < n; ++i) loglik += d.logpdf(x[i]);
    const double ks = ks_statistic_pruned([&](std::size_t i) { return d.cdf(x[i]); }, n);
    if (!std::isfinite(ks) || loglik != loglik) return r;
    r.ok = true;
    r.loglik = loglik;
    r.ks = ks;
    return r;
}

namespace detail {

// What the families' rules read of one sample x[0..n) (sorted, finite, of a
// positive range that is a double): z = (x - centre) / s with s the range,
// z's mean and central moments m2, m3, and scratch arrays a, b of n values.
struct Standardised {
    const double *x;
    std::size_t n;
    double nn, low, high, span, centre, s, m, m2, m3, mean, sd, below, above;
    const double *z;
    double *a, *b;
    const Rules &rules;
};

// Each family's rule: true with the parameters it fits to the sample, false
// where it fits none. A reflected family's rule is its base's on -x.

inline bool fit_norm(const Standardised &d, Family family, Fitted &p) {
    p = Fitted{family, 0, d.mean, d.sd};
    return true;
}

inline bool fit_uniform(const Standardised &d, Family family, Fitted &p) {
    p = Fitted{family, 0, d.low, d.span};
    return true;
}

inline bool fit_expon(const Standardised &d, Family family, Fitted &p) {
    double sum = 0.0;
    for (std::size_t i = 0; i < d.n; ++i) sum += (d.x[i] - d.low) / d.s;
    p = Fitted{family, 0, d.low, d.s * (sum / d.nn)};
    return true;
}

inline bool fit_logistic(const Standardised &d, Family family, Fitted &p) {
    double loc, scale;
    if (!logistic_mle(d.z, d.n, d.m, d.m2, loc, scale)) return false;
    p = Fitted{family, 0, d.centre + d.s * loc, d.s * scale};
    return true;
}

// gumbel_r from the sample's low end, gumbel_l (its reflection) from the high end
inline bool fit_gumbel(const Standardised &d, Family family, Fitted &p) {
    const bool left = family == Family::gumbel_l;
    for (std::size_t i = 0; i < d.n; ++i) d.a[i] = (left ? d.high - d.x[i] : d.x[i] - d.low) / d.s;
    double scale, shift;
    if (!gumbel_profile(d.a, d.n, scale, shift)) return false;
    p = Fitted{family, 0, left ? d.high - d.s * shift : d.low + d.s * shift, d.s * scale};
    return true;
}

// lognorm: the threshold from the 5th, 50th and 95th percentiles, then the
// closed form with it fixed; reflected_lognorm the same of -x.
inline bool fit_lognorm(const Standardised &d, Family family, Fitted &p) {
    const bool reflected = family == Family::reflected_lognorm;
    double q[3];
    const double at[3] = {5.0, 50.0, 95.0};
    for (int k = 0; k < 3; ++k) {
        // the percentiles of -x are the negated percentiles of x at 100 - q
        const double v = percentile(d.z, d.n, reflected ? 100.0 - at[k] : at[k]);
        q[k] = reflected ? -v : v;
    }
    const double bend = q[0] + q[2] - 2.0 * q[1];
    if (!(bend > TIE * (q[2] - q[0]))) return false;  // no skew beyond the rounding's
    const double threshold = (q[0] * q[2] - q[1] * q[1]) / bend;  // in z units, of x or -x
    const double edge = reflected ? -d.above : d.below;
    const double loc = std::min(reflected ? -d.centre + d.s * threshold : d.centre + d.s * threshold, edge);
    double sum = 0.0;
    for (std::size_t i = 0; i < d.n; ++i) {
        const double y = reflected ? (-d.x[i] - loc) / d.s : (d.x[i] - loc) / d.s;
        d.b[i] = std::log(y);
        sum += d.b[i];
    }
    const double mu = sum / d.nn;
    double ss = 0.0;
    for (std::size_t i = 0; i < d.n; ++i) ss += (d.b[i] - mu) * (d.b[i] - mu);
    p = Fitted{family, std::sqrt(ss / d.nn), loc, d.s * std::exp(mu)};
    return true;
}

// gamma by moments: skewness 2 / sqrt(a)
inline bool fit_gamma(const Standardised &d, Family family, Fitted &p) {
    const double skew = d.m3 / std::pow(d.m2, 1.5);
    if (!(skew > 0)) return false;
    const double shape = 4.0 / (skew * skew), scale = d.sd / std::sqrt(shape);
    if (!(shape <= MAX_MOMENTS_SHAPE)) return false;
    p = Fitted{family, shape, std::min(d.mean - shape * scale, d.below), scale};
    return true;
}

// weibull_min below the data, weibull_max above it
inline bool fit_weibull(const Standardised &d, Family family, Fitted &p) {
    const bool upper = family == Family::weibull_max;
    const double loc = upper ? d.above : d.below;
    double top = -INF;
    for (std::size_t i = 0; i < d.n; ++i) {
        d.b[i] = std::log(upper ? (loc - d.x[i]) / d.s : (d.x[i] - loc) / d.s);
        top = std::max(top, d.b[i]);
    }
    for (std::size_t i = 0; i < d.n; ++i) d.b[i] -= top;
    double shape, scale;
    if (!weibull_profile(d.b, d.n, top, shape, scale)) return false;
    p = Fitted{family, shape, loc, d.s * scale};
    return true;
}

// t: location the median, scale from the quartiles, the degrees of freedom
// the first whose KS statistic no later one beats by more than TIE
inline bool fit_t(const Standardised &d, Family family, Fitted &p) {
    const double *x = d.x;
    const std::size_t n = d.n;
    const double q1 = percentile(x, n, 25.0), median = percentile(x, n, 50.0), q3 = percentile(x, n, 75.0);
    if (!(q3 > q1)) return false;
    double best_ks = INF, best_df = NaN, best_scale = NaN;
    for (const double df : d.rules.t_degrees) {
        const Fitted f{family, df, median, (q3 - q1) / (2.0 * Distribution(Fitted{family, df, 0.0, 1.0}).ppf(0.75))};
        if (!f.valid()) continue;
        const TShape shape(df);
        // A statistic that cannot beat the best by more than TIE is not worked out to the end.
        const double ks = ks_statistic_pruned(
            [&](std::size_t i) {
                const double r = (x[i] - median) / f.scale, tail = t_tail(std::fabs(r), shape, true);
                return r < 0 ? tail : 1.0 - tail;
            },
            n, best_ks - TIE);
        if (ks < best_ks - TIE) {
            best_ks = ks;
            best_df = df;
            best_scale = f.scale;
        }
    }
    if (!(best_ks < INF)) return false;
    p = Fitted{family, best_df, median, best_scale};
    return true;
}

// Every family's rule, in FAMILY_NAMES order; a family with a shape is
// fitted only to samples of `Rules::min_shape_values` values or more.
using Rule = bool (*)(const Standardised &, Family, Fitted &);
inline constexpr std::array<Rule, FAMILY_COUNT> RULES = {
    fit_norm, fit_uniform, fit_expon, fit_logistic, fit_gumbel, fit_gumbel, fit_lognorm, fit_lognorm,
    fit_gamma, fit_weibull, fit_weibull, fit_t};

// Fits every family to the sorted, finite sample x[0..n), whose range is a
// double.
inline void fit_spread(const double *x, std::size_t n, const Rules &rules, Workspace &ws, SampleFits &out) {
    const double low = x[0], high = x[n - 1], span = high - low;
    if (!(span > 0) || !std::isfinite(span)) return;  // a constant sample: no family fits
    ws.reserve(n);
    const double nn = static_cast<double>(n), centre = x[n / 2], s = span;
    double *z = ws.z.data();
    for (std::size_t i = 0; i < n; ++i) z[i] = (x[i] - centre) / s;
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) m += z[i];
    m /= nn;
    double m1 = 0.0, m2 = 0.0, m3 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = z[i] - m;
        m1 += d;
        m2 += d * d;
        m3 += d * d * d;
    }
    m += m1 / nn;
    m2 = m2 / nn - (m1 / nn) * (m1 / nn);
    m3 /= nn;
    const Standardised d{x, n, nn, low, high, span, centre, s, m, m2, m3, centre + s * m, s * std::sqrt(m2),
                         low - 1e-3 * span, high + 1e-3 * span, z, ws.a.data(), ws.b.data(), rules};
    const bool shapes = n >= rules.min_shape_values;
    for (std::size_t k = 0; k < FAMILY_COUNT; ++k) {
        const Family family = static_cast<Family>(k);
        Fitted p;
        if ((shapes || !has_shape(family)) && RULES[k](d, family, p)) out[k] = measure(p, x, n);
    }
}

}  // namespace detail

// Fits every family to the sorted, finite sample x[0..n), n >= 2. A sample
// whose range passes half the largest double (up to twice it, which is no
// double) is fitted halved, exactly the same sample in other units: the
// parameters are doubled and measured on x.
inline void fit_sample(const double *x, std::size_t n, const Rules &rules, Workspace &ws, SampleFits &out) {
    for (auto &r : out) r = FitResult{};
    if (n < 2) return;
    if (x[n - 1] - x[0] <= std::numeric_limits<double>::max() / 2) return detail::fit_spread(x, n, rules, ws, out);
    ws.half.resize(n);
    for (std::size_t i = 0; i < n; ++i) ws.half[i] = 0.5 * x[i];
    detail::fit_spread(ws.half.data(), n, rules, ws, out);
    for (auto &r : out)
        if (r.ok) r = measure(Fitted{r.fitted.family, r.fitted.shape, 2.0 * r.fitted.loc, 2.0 * r.fitted.scale}, x, n);
}

}  // namespace kernels::fit
