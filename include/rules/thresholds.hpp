// The shares and counts the constraints learn and check by. Plain numbers,
// used by the batch learners, the batch constraints and the service
// constraints alike.
#pragma once

namespace rules {

// Ranges: gaps of at most this share of the overall span are merged ...
inline constexpr double RANGE_GAP_SHARE = 0.1;
// ... and merged ranges holding at most this share of the observations dropped.
inline constexpr double MIN_RANGE_SHARE = 0.005;

// Share of a column's rows a category needs to be learned.
inline constexpr double MIN_CATEGORY_SHARE = 0.02;

// Rare category pairs: the count expected under independence is
// int(share(s) * share(t) * CATEGORY_PROPORTION_THRESHOLD * rows), and a pair
// is rare when that lies strictly between LOWER_THRESHOLD and
// int(UPPER_THRESHOLD_SHARE * rows) and above the actual count.
inline constexpr double CATEGORY_PROPORTION_THRESHOLD = 0.1;
inline constexpr long long LOWER_THRESHOLD = 2;
inline constexpr double UPPER_THRESHOLD_SHARE = 0.02;

}  // namespace rules
