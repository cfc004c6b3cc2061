// The fitter's families: cdf, sf, ppf, isf and log-density of each, given
// its parameters in the order the statistics module writes them
// (shapes..., loc, scale). Three families are reflections of another
// (the distribution of -X): gumbel_l of gumbel_r, weibull_max of weibull_min
// and reflected_lognorm of lognorm, the last with the parameters of -X.
#pragma once

#include "special.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>

namespace kernels::fit {

enum class Family { norm, uniform, expon, logistic, gumbel_r, gumbel_l, lognorm, reflected_lognorm, gamma,
                    weibull_min, weibull_max, t };
inline constexpr std::size_t FAMILY_COUNT = 12;

// Each family's name and whether it has a shape parameter (its first), in
// Family order.
struct FamilyName {
    const char *name;
    bool shaped;
};
inline constexpr std::array<FamilyName, FAMILY_COUNT> FAMILY_TABLE = {{
    {"norm", false}, {"uniform", false}, {"expon", false}, {"logistic", false}, {"gumbel_r", false},
    {"gumbel_l", false}, {"lognorm", true}, {"reflected_lognorm", true}, {"gamma", true},
    {"weibull_min", true}, {"weibull_max", true}, {"t", true}}};
inline constexpr std::array<const char *, FAMILY_COUNT> FAMILY_NAMES = [] {
    std::array<const char *, FAMILY_COUNT> names{};
    for (std::size_t i = 0; i < FAMILY_COUNT; ++i) names[i] = FAMILY_TABLE[i].name;
    return names;
}();

inline constexpr bool has_shape(Family f) { return FAMILY_TABLE[static_cast<std::size_t>(f)].shaped; }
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

// The unreflected family underneath.
enum class Base { norm, uniform, expon, logistic, gumbel, lognorm, gamma, weibull, t };

struct Form {
    Base base = Base::norm;
    bool reflected = false;
    double shape = 0.0, loc = 0.0, scale = 1.0, log_shape = 0.0;
    GammaShape gamma{};  // gamma only
    TShape t{};          // t only
};

inline Form form_of(const Fitted &f) {
    Form form;
    form.shape = f.shape;
    form.loc = f.loc;
    form.scale = f.scale;
    form.log_shape = has_shape(f.family) ? std::log(f.shape) : 0.0;
    switch (f.family) {
    case Family::norm: form.base = Base::norm; break;
    case Family::uniform: form.base = Base::uniform; break;
    case Family::expon: form.base = Base::expon; break;
    case Family::logistic: form.base = Base::logistic; break;
    case Family::gumbel_r: form.base = Base::gumbel; break;
    case Family::gumbel_l:
        form.base = Base::gumbel;
        form.reflected = true;
        form.loc = -f.loc;
        break;
    case Family::lognorm: form.base = Base::lognorm; break;
    case Family::reflected_lognorm:
        form.base = Base::lognorm;
        form.reflected = true;
        break;
    case Family::gamma:
        form.base = Base::gamma;
        form.gamma = GammaShape(f.shape);
        break;
    case Family::weibull_min: form.base = Base::weibull; break;
    case Family::weibull_max:
        form.base = Base::weibull;
        form.reflected = true;
        form.loc = -f.loc;
        break;
    case Family::t:
        form.base = Base::t;
        form.t = TShape(f.shape);
        break;
    }
    return form;
}

// The cdf (or with `upper` the sf) of the standardised base family at z,
// and with `logpdf` its log density there (without -log scale), sharing the
// work.
inline double base_tail(const Form &f, double z, bool upper, double *logpdf) {
    double lp = NaN, p = NaN;
    if (z != z) {
        if (logpdf) *logpdf = NaN;
        return NaN;
    }
    switch (f.base) {
    case Base::norm:
        p = upper ? norm_sf(z) : norm_cdf(z);
        lp = -0.5 * z * z - LN_SQRT_2PI;
        break;
    case Base::uniform:
        p = z <= 0 ? 0.0 : z >= 1 ? 1.0 : z;
        if (upper) p = z <= 0 ? 1.0 : z >= 1 ? 0.0 : 1.0 - z;
        lp = z >= 0 && z <= 1 ? 0.0 : -INF;
        break;
    case Base::expon:
        if (z <= 0) p = upper ? 1.0 : 0.0;
        else p = upper ? std::exp(-z) : -std::expm1(-z);
        lp = z >= 0 ? -z : -INF;
        break;
    case Base::logistic: {
        const double a = std::fabs(z), e = std::exp(-a);
        p = (z < 0) != upper ? e / (1.0 + e) : 1.0 / (1.0 + e);
        if (logpdf) lp = -a - 2.0 * std::log1p(e);
        break;
    }
    case Base::gumbel: {
        const double e = std::exp(-z);
        p = upper ? -std::expm1(-e) : std::exp(-e);
        lp = -z - e;
        break;
    }
    case Base::lognorm: {
        if (z <= 0) {
            p = upper ? 1.0 : 0.0;
            lp = -INF;
            break;
        }
        const double lz = std::log(z), w = lz / f.shape;
        p = upper ? norm_sf(w) : norm_cdf(w);
        lp = -0.5 * w * w - LN_SQRT_2PI - f.log_shape - lz;
        break;
    }
    case Base::gamma: {
        if (z <= 0) {
            p = upper ? 1.0 : 0.0;
            lp = -INF;
            break;
        }
        const double lf = log_gamma_front(f.gamma, z);
        const Tails t = gamma_tails(f.gamma, z, lf);
        p = upper ? t.upper : t.lower;
        if (logpdf) lp = lf - std::log(z);
        break;
    }
    case Base::weibull: {
        if (z <= 0) {
            p = upper ? 1.0 : 0.0;
            lp = -INF;
            break;
        }
        const double lz = std::log(z), e = std::exp(f.shape * lz);
        p = upper ? std::exp(-e) : -std::expm1(-e);
        lp = f.log_shape + (f.shape - 1.0) * lz - e;
        break;
    }
    case Base::t: {
        const double tail = t_tail(std::fabs(z), f.t);
        p = (z < 0) != upper ? tail : 1.0 - tail;
        if (logpdf) lp = t_logpdf(z, f.t);
        break;
    }
    }
    if (logpdf) *logpdf = lp;
    return p;
}

// The log density of the standardised base family at z (without -log scale).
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
        return -0.5 * w * w - LN_SQRT_2PI - f.log_shape - lz;
    }
    case Base::gamma: return z > 0 ? log_gamma_front(f.gamma, z) - std::log(z) : -INF;
    case Base::weibull: {
        if (z <= 0) return -INF;
        const double lz = std::log(z);
        return f.log_shape + (f.shape - 1.0) * lz - std::exp(f.shape * lz);
    }
    case Base::t: return t_logpdf(z, f.t);
    }
    return NaN;
}

// The standardised base family's quantile of lower-tail probability p
// (lower) or upper-tail probability p (!lower), p in [0, 1].
inline double base_quantile(const Form &f, double p, bool lower) {
    if (!(p >= 0.0 && p <= 1.0)) return NaN;
    switch (f.base) {
    case Base::norm: return lower ? norm_ppf(p) : -norm_ppf(p);
    case Base::uniform: return lower ? p : 1.0 - p;
    case Base::expon: return lower ? -std::log1p(-p) : -std::log(p);
    case Base::logistic: {
        const double v = std::log(p) - std::log1p(-p);
        return lower ? v : -v;
    }
    case Base::gumbel: return lower ? -std::log(-std::log(p)) : -std::log(-std::log1p(-p));
    case Base::lognorm: return std::exp(f.shape * (lower ? norm_ppf(p) : -norm_ppf(p)));
    case Base::weibull: return std::exp(std::log(lower ? -std::log1p(-p) : -std::log(p)) / f.shape);
    case Base::gamma: {
        if (p == 0.0) return lower ? 0.0 : INF;
        if (p == 1.0) return lower ? INF : 0.0;
        const GammaShape &gs = f.gamma;
        // Solved in the tail whose probability is at most 1/2.
        const bool in_lower = lower ? p <= 0.5 : p > 0.5;
        const double target = lower == in_lower ? p : 1.0 - p;
        return solve_tail(
            [&gs, in_lower](double x) {
                const double log_front = log_gamma_front(gs, x);
                const Tails t = gamma_tails(gs, x, log_front);
                return std::pair<double, double>{in_lower ? t.lower : t.upper, std::exp(log_front) / x};
            },
            target, in_lower, gs.a);
    }
    case Base::t: {
        // P(T < -r) = tail: the answer is -r in the lower half, r in the upper.
        const bool negative = lower ? p < 0.5 : p > 0.5;
        const double tail = lower == negative ? p : 1.0 - p;
        if (tail == 0.5) return 0.0;
        if (tail == 0.0) return negative ? -INF : INF;
        const TShape &ts = f.t;
        double r;
        if (ts.df == 1.0) {
            r = 1.0 / std::tan(PI * tail);
        } else if (ts.df == 2.0) {
            r = (1.0 - 2.0 * tail) / std::sqrt(2.0 * tail * (1.0 - tail));
        } else {
            r = solve_tail(
                [&ts](double x) { return std::pair<double, double>{t_tail(x, ts), std::exp(t_logpdf(x, ts))}; },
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
    explicit Distribution(const Fitted &f) : form_(detail::form_of(f)), log_scale_(std::log(f.scale)) {}

    // The cdf (with `upper`, the sf) at x; with `logpdf`, the log density there too.
    double tail(double x, bool upper, double *logpdf = nullptr) const {
        if (upper && form_.base == detail::Base::uniform) return uniform_sf(x, logpdf);
        const double y = form_.reflected ? -x : x;
        const double p = detail::base_tail(form_, (y - form_.loc) / form_.scale, upper != form_.reflected, logpdf);
        if (logpdf) *logpdf -= log_scale_;
        return p;
    }
    double cdf(double x, double *logpdf = nullptr) const { return tail(x, false, logpdf); }
    double logpdf(double x) const {
        const double y = form_.reflected ? -x : x;
        return detail::base_logpdf(form_, (y - form_.loc) / form_.scale) - log_scale_;
    }
    double sf(double x) const { return tail(x, true); }
    double ppf(double p) const { return quantile(p, true); }
    double isf(double p) const { return quantile(p, false); }

private:
    // (loc + scale - x) / scale, the numerator to the rounding of its own
    // size (not of 1 - z's): loc - x exactly as a sum of two doubles.
    double uniform_sf(double x, double *logpdf) const {
        const double lo = form_.loc, w = form_.scale, z = (x - lo) / w;
        if (logpdf) *logpdf = (z >= 0 && z <= 1 ? 0.0 : -INF) - log_scale_;
        if (x != x) return NaN;
        if (x <= lo) return 1.0;
        const double d = lo - x, part = d - lo, error = (lo - (d - part)) + (-x - part);  // d + error = lo - x
        if (!std::isfinite(d)) return 0.0;
        // not from z, which rounds to 1 a few units in the last place below the top
        return std::clamp(((d + w) + error) / w, 0.0, 1.0);
    }

    double quantile(double p, bool lower) const {
        // The reflection's lower tail is the base family's upper tail.
        const double z = detail::base_quantile(form_, p, form_.reflected ? !lower : lower);
        const double x = form_.loc + form_.scale * z;
        return form_.reflected ? -x : x;
    }

    detail::Form form_;
    double log_scale_;
};

}  // namespace kernels::fit
