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
#include "value_ids.hpp"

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

// One column of a batch: its schema and array, with the batch's offset
// applied, and the sizes in bytes of its buffers where the producer tells
// them (-1: not told).
struct ArrowColumn {
    const ArrowSchema *schema = nullptr;
    const ArrowArray *array = nullptr;
    int64_t offset = 0;
    int64_t sizes[3] = {-1, -1, -1};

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

// ---- what crosses the interface, checked before memory is read through it
//
// As an importer checks it: a released structure is refused; the format
// says how many buffers and children the array has; lengths, offsets and
// null counts are not negative (a null count at most the length); a
// validity buffer wherever nulls are counted, and every data buffer, are
// present; a dictionary is on both sides or on neither; a column holds the
// rows its batch reads of it. A text column's offsets are checked as its
// rows are read (decode_values). The interface carries no buffer sizes, so
// an array of another layout with as many buffers as the format says (an
// 8-byte format over a 1-byte array, say) cannot be told from its own: no
// importer can. A reader that knows the sizes from the producer sets them
// in the column and checks them (check_sizes); decode_values then also
// keeps each text within its data buffer.

enum class Layout { ok, bad_type, malformed };

// The buffers of an array of format `f` that the pass reads, -1 for a format
// it does not read.
inline int64_t buffers_of_format(const char *f) {
    switch (value_kind_of_format(f)) {
        case ValueKind::none: return -1;
        case ValueKind::text: return 3;
        default: return 2;  // validity and fixed-width values (bits for booleans)
    }
}

// A batch as a struct of `columns` columns: ok, or malformed.
inline Layout check_batch(const ArrowSchema *schema, const ArrowArray *array, int64_t columns) {
    if (!schema || !array || !schema->release || !array->release || !schema->format) return Layout::malformed;
    if (std::strcmp(schema->format, "+s") != 0 || schema->n_children != columns || array->n_children != columns ||
        (columns && (!schema->children || !array->children)) || schema->dictionary || array->dictionary)
        return Layout::malformed;
    if (array->length < 0 || array->offset < 0 || array->n_buffers != 1 || !array->buffers) return Layout::malformed;
    // Rows of a batch are all present: a struct's own nulls are not rows of its columns.
    if (array->null_count > 0 || array->null_count < -1 || (array->null_count == -1 && array->buffers[0]))
        return Layout::malformed;
    return Layout::ok;
}

// Column `array` of format `schema`, of which its batch reads `rows` rows
// from `from` on: ok, bad_type (a format the pass does not read, or a
// dictionary-encoded column; nothing further checked), or malformed.
inline Layout check_column(const ArrowSchema *schema, const ArrowArray *array, int64_t from, int64_t rows) {
    if (!schema || !array || !schema->release || !array->release || !schema->format) return Layout::malformed;
    if (!schema->dictionary != !array->dictionary) return Layout::malformed;
    int64_t end;
    if (array->length < 0 || array->offset < 0 || array->null_count < -1 || array->null_count > array->length ||
        from < 0 || rows < 0 || __builtin_add_overflow(from, rows, &end) || end > array->length ||
        __builtin_add_overflow(array->offset, array->length, &end))
        return Layout::malformed;
    if (schema->dictionary) return Layout::bad_type;
    const int64_t buffers = buffers_of_format(schema->format);
    if (buffers < 0) return Layout::bad_type;
    if (schema->n_children || array->n_children || array->n_buffers != buffers || !array->buffers)
        return Layout::malformed;
    if (!array->buffers[0] && array->null_count > 0) return Layout::malformed;
    for (int64_t b = 1; b < buffers; ++b)
        if (!array->buffers[b] && array->length) return Layout::malformed;
    return Layout::ok;
}

// Whether the buffers of `c`, a column check_column found ok, hold the
// first `rows` rows from its offset on, by the sizes set in `c` (every
// buffer read must have one; a validity buffer is read only when present).
// A text column's data buffer is checked row by row (decode_values).
inline bool check_sizes(const ArrowColumn &c, int64_t rows) {
    int64_t end;
    if (c.offset < 0 || rows < 0 || __builtin_add_overflow(c.offset, rows, &end)) return false;
    auto holds = [](int64_t size, int64_t need) { return size >= 0 && need >= 0 && size >= need; };
    const int64_t bits = end / 8 + (end % 8 != 0);
    if (c.array->buffers[0] && !holds(c.sizes[0], bits)) return false;
    const char *f = c.schema->format;
    if (value_kind_of_format(f) == ValueKind::text) {
        const int64_t width = f[0] == 'u' ? 4 : 8, entries = end + 1;
        return entries <= INT64_MAX / width && holds(c.sizes[1], entries * width) && c.sizes[2] >= 0;
    }
    if (f[0] == 'b') return holds(c.sizes[1], bits);
    const int64_t width = static_cast<int64_t>(number_format(f).width);
    return width > 0 && end <= INT64_MAX / width && holds(c.sizes[1], end * width);
}

enum class Decoded { ok, bad_type, malformed };

// The ids in `values` of the first `n` rows of `c` (ValueIds::MISSING:
// missing, NaN), numbered by the rules of value_ids.hpp. bad_type when the
// column's type is not one `values` holds.
inline Decoded decode_values(const ArrowColumn &c, ValuesByBits &values, std::vector<int32_t> &out, int64_t n) {
    ValueIds ids{values};
    if (!ids.of_kind(value_kind_of_format(c.schema->format))) return Decoded::bad_type;
    const ValueKind kind = values.kind;
    out.assign(n, ValueIds::MISSING);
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
            if (start < 0 || end < start || (c.sizes[2] >= 0 && end > c.sizes[2])) return Decoded::malformed;
            out[i] = ids.text(chars + start, static_cast<size_t>(end - start));
        }
        return Decoded::ok;
    }
    if (!c.has_buffers(2)) return Decoded::bad_type;
    if (f == 'b') {
        const uint8_t *bits = c.data<uint8_t>();
        for (int64_t i = 0; i < n; ++i) {
            const int64_t j = c.offset + i;
            if (c.valid(i)) out[i] = ids.boolean((bits[j >> 3] >> (j & 7)) & 1);
        }
        return Decoded::ok;
    }
    const NullableView v = c.numbers(n);
    visit(v.values, [&](auto tag) {
        using T = decltype(tag);
        for_each<T>(v.values, [&](int64_t i, T x) {
            if (!v.valid(i)) return;
            if constexpr (std::is_floating_point_v<T>) {
                out[i] = ids.real(x);
            } else {
                out[i] = ids.integer(static_cast<int64_t>(x));
            }
        });
    });
    return Decoded::ok;
}

}  // namespace kernels
