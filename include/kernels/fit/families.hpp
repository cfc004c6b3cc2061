// The fitter's families: cdf, sf, ppf, isf and log-density of each, given
// its parameters in the order the statistics module writes them
// (shapes..., loc, scale). Three families are reflections of another
// (the distribution of -X): gumbel_l of gumbel_r, weibull_max of weibull_min
// and reflected_lognorm of lognorm, the last with the parameters of -X.
#pragma once

#include "special.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace kernels::fit {

enum class Family { norm, uniform, expon, logistic, gumbel_r, gumbel_l, lognorm, reflected_lognorm, gamma,
                    weibull_min, weibull_max, t };
inline constexpr std::size_t FAMILY_COUNT = 12;
inline constexpr std::array<const char *, FAMILY_COUNT> FAMILY_NAMES = {
    "norm", "uniform", "expon", "logistic", "gumbel_r", "gumbel_l", "lognorm",
    "reflected_lognorm", "gamma", "weibull_min", "weibull_max", "t"};

// Whether a family has a shape parameter (its first).
inline constexpr bool has_shape(Family f) { return static_cast<int>(f) >= static_cast<int>(Family::lognorm); }
inline constexpr int parameter_count(Family f) { return has_shape(f) ? 3 : 2; }

inline bool family_named(std::string_view name, Family &out) {
    for (std::size_t i = 0; i < FAMILY_COUNT; ++i)
        if (name == FAMILY_NAMES[i]) {
            out = static_cast<Family>(i);
            return true;
        }
    return false;
}

// A family with its parameters. shape is unused by the two-parameter ones.
struct Fitted {
    Family family = Family::norm;
    double shape = 0.0, loc = 0.0, scale = 1.0;

    // Whether the parameters describe a distribution.
    bool valid() const {
        if (!std::isfinite(loc) || !std::isfinite(scale) || !(scale > 0)) return false;
        return !has_shape(family) || (std::isfinite(shape) && shape > 0);
    }
};

namespace detail {

// The unreflected family underneath, and its location.
enum class Base { norm, uniform, expon, logistic, gumbel, lognorm, gamma, weibull, t };

struct Form {
    Base base;
    bool reflected;
    double shape, loc, scale;
    double log_norming = 0.0;  // t only
};

inline Form form_of(const Fitted &f) {
    switch (f.family) {
    case Family::norm: return {Base::norm, false, 0, f.loc, f.scale};
    case Family::uniform: return {Base::uniform, false, 0, f.loc, f.scale};
    case Family::expon: return {Base::expon, false, 0, f.loc, f.scale};
    case Family::logistic: return {Base::logistic, false, 0, f.loc, f.scale};
    case Family::gumbel_r: return {Base::gumbel, false, 0, f.loc, f.scale};
    case Family::gumbel_l: return {Base::gumbel, true, 0, -f.loc, f.scale};
    case Family::lognorm: return {Base::lognorm, false, f.shape, f.loc, f.scale};
    case Family::reflected_lognorm: return {Base::lognorm, true, f.shape, f.loc, f.scale};
    case Family::gamma: return {Base::gamma, false, f.shape, f.loc, f.scale};
    case Family::weibull_min: return {Base::weibull, false, f.shape, f.loc, f.scale};
    case Family::weibull_max: return {Base::weibull, true, f.shape, -f.loc, f.scale};
    case Family::t: return {Base::t, false, f.shape, f.loc, f.scale, t_log_norming(f.shape)};
    }
    return {Base::norm, false, 0, f.loc, f.scale};
}

// cdf and sf of the standardised base family at z.
inline Tails base_tails(const Form &f, double z) {
    if (z != z) return {NaN, NaN};
    switch (f.base) {
    case Base::norm: return {norm_cdf(z), norm_sf(z)};
    case Base::uniform:
        if (z <= 0) return {0.0, 1.0};
        if (z >= 1) return {1.0, 0.0};
        return {z, 1.0 - z};
    case Base::expon:
        if (z <= 0) return {0.0, 1.0};
        return {-std::expm1(-z), std::exp(-z)};
    case Base::logistic: {
        const double e = std::exp(-std::fabs(z)), small = e / (1.0 + e), large = 1.0 / (1.0 + e);
        return z < 0 ? Tails{small, large} : Tails{large, small};
    }
    case Base::gumbel: {
        const double e = std::exp(-z);
        return {std::exp(-e), -std::expm1(-e)};
    }
    case Base::lognorm: {
        if (z <= 0) return {0.0, 1.0};
        const double w = std::log(z) / f.shape;
        return {norm_cdf(w), norm_sf(w)};
    }
    case Base::gamma: return gamma_tails(f.shape, z);
    case Base::weibull: {
        if (z <= 0) return {0.0, 1.0};
        const double p = std::exp(f.shape * std::log(z));
        return {-std::expm1(-p), std::exp(-p)};
    }
    case Base::t: return t_tails(z, f.shape);
    }
    return {NaN, NaN};
}

// log density of the standardised base family at z (without -log scale).
inline double base_logpdf(const Form &f, double z) {
    if (z != z) return NaN;
    switch (f.base) {
    case Base::norm: return -0.5 * z * z - LN_SQRT_2PI;
    case Base::uniform: return z >= 0 && z <= 1 ? 0.0 : -INF;
    case Base::expon: return z >= 0 ? -z : -INF;
    case Base::logistic: {
        const double a = std::fabs(z);
        return -a - 2.0 * std::log1p(std::exp(-a));
    }
    case Base::gumbel: return -z - std::exp(-z);
    case Base::lognorm: {
        if (z <= 0) return -INF;
        const double lz = std::log(z), w = lz / f.shape;
        return -0.5 * w * w - LN_SQRT_2PI - std::log(f.shape) - lz;
    }
    case Base::gamma:
        if (z <= 0) return -INF;
        return log_gamma_front(f.shape, z) - std::log(z);
    case Base::weibull: {
        if (z <= 0) return -INF;
        const double lz = std::log(z);
        return std::log(f.shape) + (f.shape - 1.0) * lz - std::exp(f.shape * lz);
    }
    case Base::t: return t_logpdf(z, f.shape, f.log_norming);
    }
    return NaN;
}

// The standardised base family's quantile of lower-tail probability p
// (lower) or upper-tail probability p (!lower), p in [0, 1].
inline double base_quantile(const Form &f, double p, bool lower) {
    if (!(p >= 0.0 && p <= 1.0)) return NaN;
    const double q = lower ? p : 1.0 - p;  // lower-tail probability, where exact enough
    switch (f.base) {
    case Base::norm: return lower ? norm_ppf(p) : -norm_ppf(p);
    case Base::uniform: return q;
    case Base::expon: return lower ? -std::log1p(-p) : -std::log(p);
    case Base::logistic: {
        const double v = std::log(p) - std::log1p(-p);
        return lower ? v : -v;
    }
    case Base::gumbel: return lower ? -std::log(-std::log(p)) : -std::log(-std::log1p(-p));
    case Base::lognorm: return std::exp(f.shape * (lower ? norm_ppf(p) : -norm_ppf(p)));
    case Base::weibull: return std::pow(lower ? -std::log1p(-p) : -std::log(p), 1.0 / f.shape);
    case Base::gamma: {
        if (p == 0.0) return lower ? 0.0 : INF;
        if (p == 1.0) return lower ? INF : 0.0;
        const double a = f.shape;
        auto g = [a](double x, bool want_lower) {
            const Tails t = gamma_tails(a, x);
            const double pdf = std::exp(log_gamma_front(a, x)) / x;
            return std::pair<double, double>{want_lower ? t.lower : t.upper, pdf};
        };
        // Solve in the tail where the probability is at most 1/2.
        const bool in_lower = lower ? p <= 0.5 : p > 0.5;
        const double target = lower == in_lower ? p : 1.0 - p;
        return solve_tail([&](double x) { return g(x, in_lower); }, target, in_lower, a);
    }
    case Base::t: {
        // P(T < -r) = tail: the answer is -r in the lower half, r in the upper.
        const bool negative = lower ? p < 0.5 : p > 0.5;
        const double tail = lower == negative ? p : 1.0 - p;
        if (tail == 0.5) return 0.0;
        if (tail == 0.0) return negative ? -INF : INF;
        const double df = f.shape;
        double r;
        if (df == 1.0) {
            r = 1.0 / std::tan(PI * tail);
        } else if (df == 2.0) {
            r = (1.0 - 2.0 * tail) / std::sqrt(2.0 * tail * (1.0 - tail));
        } else {
            const double ln = f.log_norming;
            r = solve_tail(
                [df, ln](double x) {
                    return std::pair<double, double>{t_tail(x, df), std::exp(t_logpdf(x, df, ln))};
                },
                tail, false, std::fabs(norm_ppf(tail)));
        }
        return negative ? -r : r;
    }
    }
    return NaN;
}

}  // namespace detail

// A family's values at x, as the statistics module defines them.
class Distribution {
public:
    explicit Distribution(const Fitted &f) : form_(detail::form_of(f)) {}

    Tails tails(double x) const {
        if (form_.reflected) {
            const Tails t = detail::base_tails(form_, (-x - form_.loc) / form_.scale);
            return {t.upper, t.lower};
        }
        return detail::base_tails(form_, (x - form_.loc) / form_.scale);
    }
    double cdf(double x) const { return tails(x).lower; }
    double sf(double x) const { return tails(x).upper; }
    double logpdf(double x) const {
        const double y = form_.reflected ? -x : x;
        return detail::base_logpdf(form_, (y - form_.loc) / form_.scale) - std::log(form_.scale);
    }
    double ppf(double p) const { return quantile(p, true); }
    double isf(double p) const { return quantile(p, false); }

private:
    double quantile(double p, bool lower) const {
        // The reflection's lower tail is the base family's upper tail.
        const double z = detail::base_quantile(form_, p, form_.reflected ? !lower : lower);
        const double x = form_.loc + form_.scale * z;
        return form_.reflected ? -x : x;
    }

    detail::Form form_;
};

}  // namespace kernels::fit
