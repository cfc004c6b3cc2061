// A map from 64-bit keys to dense ids 0, 1, 2, ... in order of first
// insertion (open addressing, linear probing), and the distinct values of a
// column by bits with it.
//
//   kernels::HashIndex index(expected);
//   bool inserted;
//   int32_t id = index.insert(key, inserted);   // index.find(key): id or -1
//
// Keys are bit patterns: values that must be one key (every NaN; 0.0 and
// -0.0 unless the sign counts) are made one by value_key() or
// signed_value_key() first.
#pragma once

#include "column.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace kernels {

class HashIndex {
public:
    explicit HashIndex(size_t expected = 16) {
        size_t cap = 16;
        while (cap < expected * 2) cap <<= 1;
        keys_.assign(cap, 0);
        ids_.assign(cap, -1);
        mask_ = cap - 1;
    }
    // Id of `key`, or -1 when absent.
    int32_t find(uint64_t key) const {
        for (size_t i = mix(key) & mask_;; i = (i + 1) & mask_) {
            if (ids_[i] < 0) return -1;
            if (keys_[i] == key) return ids_[i];
        }
    }
    // Id of `key`, inserting it when absent (`inserted` tells which).
    int32_t insert(uint64_t key, bool &inserted) {
        for (size_t i = mix(key) & mask_;; i = (i + 1) & mask_) {
            if (ids_[i] < 0) {
                if (static_cast<size_t>(size_ + 1) * 2 > keys_.size()) {
                    grow();
                    return insert(key, inserted);
                }
                keys_[i] = key;
                ids_[i] = size_;
                inserted = true;
                return size_++;
            }
            if (keys_[i] == key) {
                inserted = false;
                return ids_[i];
            }
        }
    }
    int32_t size() const { return size_; }

private:
    static size_t mix(uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return static_cast<size_t>(x);
    }
    void grow() {
        std::vector<uint64_t> keys = std::move(keys_);
        std::vector<int32_t> ids = std::move(ids_);
        const size_t cap = keys.size() * 2;
        keys_.assign(cap, 0);
        ids_.assign(cap, -1);
        mask_ = cap - 1;
        for (size_t j = 0; j < keys.size(); ++j) {
            if (ids[j] < 0) continue;
            size_t i = mix(keys[j]) & mask_;
            while (ids_[i] >= 0) i = (i + 1) & mask_;
            keys_[i] = keys[j];
            ids_[i] = ids[j];
        }
    }
    std::vector<uint64_t> keys_;
    std::vector<int32_t> ids_;
    size_t mask_ = 0;
    int32_t size_ = 0;
};

// The key of a value: its bits, with every floating NaN one key and 0.0 and
// -0.0 one key. Floats are keyed as doubles.
template <class T>
inline uint64_t value_key(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        double d = static_cast<double>(v);
        if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
        if (d == 0.0) d = 0.0;
        uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        return b;
    } else {
        return static_cast<uint64_t>(v);
    }
}

// The key of a value that keeps the sign of a zero: value_key's, except that
// 0.0 and -0.0 are two keys.
template <class T>
inline uint64_t signed_value_key(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        double d = static_cast<double>(v);
        if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
        uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        return b;
    } else {
        return static_cast<uint64_t>(v);
    }
}

// Distinct values of a column of one native type: codes[row] indexes keys,
// the key of each distinct value in order of first occurrence.
struct DistinctBits {
    std::vector<int32_t> codes;
    std::vector<uint64_t> keys;
};

namespace detail {
template <class T, class Key>
inline DistinctBits distinct_keyed(const ColumnView &c, Key key_of) {
    DistinctBits out;
    out.codes.resize(static_cast<size_t>(c.size));
    HashIndex index(std::min<size_t>(static_cast<size_t>(c.size), size_t(1) << 20));
    for_each<T>(c, [&](int64_t i, T v) {
        const uint64_t key = key_of(v);
        bool inserted;
        out.codes[static_cast<size_t>(i)] = index.insert(key, inserted);
        if (inserted) out.keys.push_back(key);
    });
    return out;
}
}  // namespace detail

// Equality by bits: two values are one when their value_keys are equal (the
// same bits of one native type, every NaN one value, 0.0 and -0.0 one value).
template <class T>
inline DistinctBits distinct_by_bits(const ColumnView &c) {
    return detail::distinct_keyed<T>(c, [](T v) { return value_key<T>(v); });
}

// Equality by signed bits: two values are one when their signed_value_keys
// are equal (the same bits of one native type, every NaN one value, 0.0 and
// -0.0 two values).
template <class T>
inline DistinctBits distinct_by_signed_bits(const ColumnView &c) {
    return detail::distinct_keyed<T>(c, [](T v) { return signed_value_key<T>(v); });
}

}  // namespace kernels
