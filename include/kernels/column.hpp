// A read-only view of one column of numbers in memory, and the loops over it.
//
//   kernels::ColumnView col{kernels::Kind::f64, data, rows, stride};
//   kernels::NullableView nullable{col, validity_bitmap, bit_offset};  // nullable.valid(row)
//   kernels::visit(col, [&](auto tag) {
//       using T = decltype(tag);
//       kernels::for_each<T>(col, [&](int64_t row, T value) { ... });
//   });
//
// Plain C++ over a buffer: no interpreter, no locks. Whoever builds the view
// keeps the buffer alive and unchanged while a kernel reads it.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kernels {

enum class Kind : uint8_t { none, f32, f64, i8, i16, i32, i64, u8, u16, u32, u64, b8 };

struct ColumnView {
    Kind kind = Kind::none;
    const char *data = nullptr;
    int64_t size = 0;
    int64_t stride = 0;  // bytes from one row to the next

    explicit operator bool() const { return kind != Kind::none; }
    bool is_integer() const { return kind >= Kind::i8 && kind <= Kind::u64; }
    bool is_real() const { return kind == Kind::f32 || kind == Kind::f64; }
};

// A column whose rows may be missing: row i holds a value when bit
// (offset + i) of `validity` is set (bit j is bit j % 8 of byte j / 8, least
// significant first, as Arrow lays bitmaps out). Without a bitmap every row
// holds one. `values` covers the same rows, from row 0.
struct NullableView {
    ColumnView values;
    const uint8_t *validity = nullptr;
    int64_t offset = 0;

    int64_t size() const { return values.size; }
    bool valid(int64_t i) const {
        if (!validity) return true;
        const int64_t j = offset + i;
        return (validity[j >> 3] >> (j & 7)) & 1;
    }
};

// Calls f(row, value) for every row in order. A contiguous, aligned buffer is
// read directly so that the loop vectorises; any other is read value by value.
template <class T, class F>
inline void for_each(const ColumnView &c, F &&f) {
    if (c.stride == static_cast<int64_t>(sizeof(T)) && reinterpret_cast<uintptr_t>(c.data) % alignof(T) == 0) {
        const T *p = reinterpret_cast<const T *>(c.data);
        for (int64_t i = 0; i < c.size; ++i) f(i, p[i]);
    } else {
        for (int64_t i = 0; i < c.size; ++i) {
            T v;
            std::memcpy(&v, c.data + i * c.stride, sizeof v);
            f(i, v);
        }
    }
}

// Calls body(T{}) with T the C++ type of the column's values; nothing for a
// view of kind `none`.
template <class Body>
inline void visit(const ColumnView &c, Body &&body) {
    switch (c.kind) {
        case Kind::f32: body(float{}); break;
        case Kind::f64: body(double{}); break;
        case Kind::i8: body(int8_t{}); break;
        case Kind::i16: body(int16_t{}); break;
        case Kind::i32: body(int32_t{}); break;
        case Kind::i64: body(int64_t{}); break;
        case Kind::u8: body(uint8_t{}); break;
        case Kind::u16: body(uint16_t{}); break;
        case Kind::u32: body(uint32_t{}); break;
        case Kind::u64: body(uint64_t{}); break;
        case Kind::b8: body(bool{}); break;
        case Kind::none: break;
    }
}

// Calls f(row, value) with every value as a double. Exact for every kind but
// 64-bit integers, which are exact only within +-2**53 (see exact_in_double).
template <class F>
inline void for_each_double(const ColumnView &c, F &&f) {
    visit(c, [&](auto tag) {
        using T = decltype(tag);
        for_each<T>(c, [&](int64_t i, T v) { f(i, static_cast<double>(v)); });
    });
}

// Whether a double holds every value of the column exactly.
inline bool exact_in_double(const ColumnView &c) {
    constexpr int64_t exact = int64_t(1) << 53;
    bool ok = true;
    if (c.kind == Kind::i64)
        for_each<int64_t>(c, [&](int64_t, int64_t v) { ok &= v >= -exact && v <= exact; });
    else if (c.kind == Kind::u64)
        for_each<uint64_t>(c, [&](int64_t, uint64_t v) { ok &= v <= static_cast<uint64_t>(exact); });
    return ok;
}

}  // namespace kernels
