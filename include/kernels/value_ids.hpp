// A categorical column's values numbered into a block's ValuesByBits
// (count_block.hpp) as the batch learner's records see them, whatever reader
// hands the values in (Arrow batches: arrow_counts.hpp):
//
//   kernels::ValueIds ids{counter.counts().values[v].values};
//   if (!ids.of_kind(ValueKind::real)) ...               // one kind per column, fixed by its first batch
//   out[i] = ids.real(x);                                // NaN: MISSING, as a missing value
//   out[i] = ids.boolean(b);                             // booleans: 0 and 1 of a kind of their own
//
// The listed categories are matched against these ids by the one-value rule
// of brennix's compact.hpp (numeric_equality_key), which relies on the same
// three rules: a NaN is never a value, so no listed NaN has rows; a boolean
// column holds 0 and 1 of kind boolean; a column holds values of one kind.
#pragma once

#include "count_block.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kernels {

struct ValueIds {
    // The id of a missing value: the counter counts no row of it.
    static constexpr int32_t MISSING = -1;

    ValuesByBits &values;

    // One kind per column: the first batch read fixes the column's kind, and
    // a batch of another kind (or of no kind the learner counts) is refused.
    bool of_kind(ValueKind kind) {
        if (kind == ValueKind::none) return false;
        if (values.kind == ValueKind::none) values.kind = kind;
        return values.kind == kind;
    }

    int32_t text(const char *p, size_t len) { return values.text(p, len); }
    int32_t integer(int64_t v) { return values.integer(v); }
    // A boolean column's values are 0 and 1 of its own kind, which no
    // integer or real column shares.
    int32_t boolean(bool b) { return values.integer(b ? 1 : 0); }
    // NaN is missing, as the records drop it; 0.0 and -0.0 are one value.
    template <class T>
    int32_t real(T x) {
        return std::isnan(x) ? MISSING : values.real(static_cast<double>(x));
    }
};

}  // namespace kernels
