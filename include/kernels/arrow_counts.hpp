// Arrow columns read for the batch learner's single pass, over the Arrow C
// data interface (arrow_c_abi.h), with no interpreter: a column of numbers as
// a nullable view, a categorical column as ids of its values.
//
//   kernels::ArrowColumn col{schema_child, array_child, offset};
//   kernels::NullableView v = col.numbers(rows);         // fixed-width numbers, validity applied by valid(i)
//   kernels::decode_values(col, values, codes, rows);    // ids in order of first appearance
//
// What they read is counted by kernels::PartitionCounts (partition_counts.hpp),
// which knows nothing of Arrow.
#pragma once

#include "arrow_c_abi.h"
#include "column.hpp"
#include "count_block.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kernels {

// A fixed-width number format of Arrow that the pass reads: its kind and
// width in bytes (kind none for any other format).
struct NumberFormat {
    Kind kind = Kind::none;
    size_t width = 0;
};
inline NumberFormat number_format(const char *f) {
    if (!f || !f[0] || f[1]) return {};
    switch (f[0]) {
        case 'g': return {Kind::f64, 8};
        case 'f': return {Kind::f32, 4};
        case 'l': return {Kind::i64, 8};
        case 'i': return {Kind::i32, 4};
        case 's': return {Kind::i16, 2};
        case 'c': return {Kind::i8, 1};
        default: return {};
    }
}

// One column of a batch: its schema and array, with the batch's offset applied.
struct ArrowColumn {
    const ArrowSchema *schema = nullptr;
    const ArrowArray *array = nullptr;
    int64_t offset = 0;

    template <class T>
    const T *data(int buffer = 1) const {
        return static_cast<const T *>(array->buffers[buffer]);
    }
    const uint8_t *validity() const { return static_cast<const uint8_t *>(array->buffers[0]); }
    bool valid(int64_t i) const { return NullableView{{}, validity(), offset}.valid(i); }
    // Whether the array has exactly `n` buffers, the data ones present.
    bool has_buffers(int64_t n) const {
        if (array->n_buffers != n || !array->buffers) return false;
        for (int64_t b = 1; b < n; ++b)
            if (!array->buffers[b] && array->length) return false;
        return true;
    }
    // The column as fixed-width numbers over `rows` rows (kind none for other types).
    NullableView numbers(int64_t rows) const {
        NullableView v{{}, validity(), offset};
        const auto [kind, width] = number_format(schema->format);
        if (kind == Kind::none) return v;
        v.values = {kind, data<char>() + offset * static_cast<int64_t>(width), rows, static_cast<int64_t>(width)};
        return v;
    }
};

// The kind of distinct values a column of this Arrow format holds.
inline ValueKind value_kind_of_format(const char *f) {
    if (!f || !f[0] || f[1]) return ValueKind::none;
    switch (f[0]) {
        case 'u': case 'U': return ValueKind::text;
        case 'b': return ValueKind::boolean;
    }
    const Kind k = number_format(f).kind;
    if (k == Kind::none) return ValueKind::none;
    return k == Kind::f64 || k == Kind::f32 ? ValueKind::real : ValueKind::integer;
}

enum class Decoded { ok, bad_type, malformed };

// The ids in `values` of the first `n` rows of `c` (-1: missing, NaN).
// bad_type when the column's type is not one `values` holds.
inline Decoded decode_values(const ArrowColumn &c, ValuesByBits &values, std::vector<int32_t> &out, int64_t n) {
    const ValueKind kind = value_kind_of_format(c.schema->format);
    if (kind == ValueKind::none) return Decoded::bad_type;
    if (values.kind == ValueKind::none) values.kind = kind;
    if (values.kind != kind) return Decoded::bad_type;
    out.assign(n, -1);
    const char f = c.schema->format[0];
    if (kind == ValueKind::text) {
        if (!c.has_buffers(3)) return Decoded::bad_type;
        const char *chars = c.data<char>(2);
        for (int64_t i = 0; i < n; ++i) {
            if (!c.valid(i)) continue;
            int64_t start, end;
            if (f == 'u') {
                start = c.data<int32_t>()[c.offset + i];
                end = c.data<int32_t>()[c.offset + i + 1];
            } else {
                start = c.data<int64_t>()[c.offset + i];
                end = c.data<int64_t>()[c.offset + i + 1];
            }
            if (start < 0 || end < start) return Decoded::malformed;
            out[i] = values.text(chars + start, static_cast<size_t>(end - start));
        }
        return Decoded::ok;
    }
    if (!c.has_buffers(2)) return Decoded::bad_type;
    if (f == 'b') {
        const uint8_t *bits = c.data<uint8_t>();
        for (int64_t i = 0; i < n; ++i) {
            const int64_t j = c.offset + i;
            if (c.valid(i)) out[i] = values.integer((bits[j >> 3] >> (j & 7)) & 1);
        }
        return Decoded::ok;
    }
    const NullableView v = c.numbers(n);
    visit(v.values, [&](auto tag) {
        using T = decltype(tag);
        for_each<T>(v.values, [&](int64_t i, T x) {
            if (!v.valid(i)) return;
            if constexpr (std::is_floating_point_v<T>) {
                if (!std::isnan(x)) out[i] = values.real(static_cast<double>(x));
            } else {
                out[i] = values.integer(static_cast<int64_t>(x));
            }
        });
    });
    return Decoded::ok;
}

}  // namespace kernels
