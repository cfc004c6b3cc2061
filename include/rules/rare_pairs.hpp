// Rare category pairs of two categorical columns. Under independence a pair
// (s, t) is expected
//
//   int(share(s) * share(t) * CATEGORY_PROPORTION_THRESHOLD * rows)
//
// times; the pair is rare when that expectation lies strictly between
// LOWER_THRESHOLD and int(UPPER_THRESHOLD_SHARE * rows) and the pair occurs
// fewer times than expected.
//
// Written once over the number type, as merge_ranges is: Python numbers
// (py::object, with the interpreter's comparisons) or plain ones. The caller
// says how a pair's counts are found:
//
//   struct Ops {
//       N expected(const S &s, const T &t);   // usually expected_count
//       C actual(const S &s, const T &t);     // rows holding the pair
//   };
//   rules::RareBounds<N> bounds = ...;        // usually rare_bounds(rows)
//   rules::rare_targets(ops, s, targets, bounds, [&](const T &t) { ... });
#pragma once

#include "ranges.hpp"
#include "thresholds.hpp"

#include <cmath>

namespace rules {

// The expected count of a pair whose values hold these shares of `rows`.
inline double expected_count(double source_share, double target_share, double rows) {
    return std::trunc((source_share * target_share) * CATEGORY_PROPORTION_THRESHOLD * rows);
}

// The open interval an expected count must lie in for its pair to be judged.
template <class N>
struct RareBounds {
    N lower, upper;
};
inline RareBounds<double> rare_bounds(double rows) {
    return {static_cast<double>(LOWER_THRESHOLD), std::trunc(UPPER_THRESHOLD_SHARE * rows)};
}

// Calls emit(t) for every target value t of `targets`, in their order, that
// is rare beside source value `s`.
template <class Ops, class S, class Targets, class N, class Emit>
void rare_targets(Ops &ops, const S &s, const Targets &targets, const RareBounds<N> &bounds, Emit &&emit) {
    for (const auto &t : targets) {
        const N expected = ops.expected(s, t);
        if (!(arith::less(bounds.lower, expected) && arith::less(expected, bounds.upper))) continue;
        if (arith::less(ops.actual(s, t), expected)) emit(t);
    }
}

}  // namespace rules
