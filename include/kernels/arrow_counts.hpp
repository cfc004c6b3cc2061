// Arrow columns counted into a block of counts (count_block.hpp): the
// partition side of the batch learner's single pass, over the Arrow C data
// interface (arrow_c_abi.h), with no interpreter.
//
//   kernels::ArrowColumn col{schema_child, array_child, offset};
//   kernels::NullableView v = col.numbers();             // fixed-width numbers, validity applied by valid(i)
//   kernels::decode_values(col, values, codes, rows);    // ids in order of first appearance
//
//   kernels::ArrowCounter counter(shape, partition);     // one partition's block
//   counter.list_value(s, k);                            // per source, the next value id's listed category (-1: none)
//   counter.add(columns, codes, rows);                   // one batch
//   std::string bytes = counter.finish();
//
// Rows are counted chunk by chunk of CHUNK_ROWS from the start of the
// partition, as the partition step reads them, so that the orders the step's
// records carry (which chunk a category first shows in, which chunk last
// holds a value) survive as keys.
#pragma once

#include "arrow_c_abi.h"
#include "column.hpp"
#include "count_block.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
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

// One partition's batches counted into one block of `shape`.
class ArrowCounter {
public:
    ArrowCounter(const CountShape &shape, int64_t partition) : shape_(shape), counts_(shape), partition_(partition) {
        category_of_.resize(shape.sources.size());
        chunk_first_.resize(shape.sources.size());
        chunk_of_source_.assign(shape.sources.size(), -1);
        first_chunk_flag_.assign(shape.buckets.size(), 0);
    }

    CountBlock &counts() { return counts_; }

    // Source `s` lists the next value id of its column as category `k` of its
    // own categories (-1: not listed). Every source has its own map, of its
    // own list: the caller lists each value id of the source's column, in
    // order, before add.
    void list_value(size_t s, int32_t k) {
        if (k < -1 || k >= shape_.sources[s].categories)
            throw std::out_of_range("a category outside the source's list");
        category_of_[s].push_back(k);
    }
    size_t listed(size_t s) const { return category_of_[s].size(); }

    // One batch of `n` rows: its columns (as the shape numbers them) and the
    // ids of its value columns' rows (decode_values into counts().values).
    void add(const std::vector<ArrowColumn> &cols, const std::vector<std::vector<int32_t>> &code, int64_t n) {
        if (code.size() != shape_.value_cols.size()) throw std::invalid_argument("codes of other value columns");
        for (const std::vector<int32_t> &c : code)
            if (static_cast<int64_t>(c.size()) < n) throw std::invalid_argument("fewer codes than rows");
        for (size_t s = 0; s < shape_.sources.size(); ++s)
            if (category_of_[s].size() < static_cast<size_t>(counts_.values[shape_.sources[s].value].values.size()))
                throw std::invalid_argument("values of a source not listed");
        std::vector<std::vector<int32_t>> bucket_of = count_buckets(cols, n);
        count_chunks(code, bucket_of, n);
        count_joint(code, n);
        counts_.rows += n;
    }

    std::string finish() {
        for (size_t j = 0; j < shape_.buckets.size(); ++j)
            counts_.first_chunk[j] = counts_.rows ? (partition_ << 1) | (first_chunk_flag_[j] ? 1 : 0) : NO_FIRST;
        return counts_.write(shape_);
    }

private:
    int64_t key(int64_t local) const { return (partition_ << KEY_SHIFT) | local; }

    // Rows per bucket; each row's bucket index, -1 where the row has none or
    // one without a bound pair.
    std::vector<std::vector<int32_t>> count_buckets(const std::vector<ArrowColumn> &cols, int64_t n) {
        const int64_t base = counts_.rows;
        std::vector<std::vector<int32_t>> bucket_of(shape_.buckets.size(), std::vector<int32_t>(n, -1));
        for (size_t j = 0; j < shape_.buckets.size(); ++j) {
            const NullableView c = cols[shape_.buckets[j].col].numbers(n);
            const int64_t nb = shape_.buckets[j].nb;
            std::vector<int64_t> &per = counts_.bucket[j];
            std::vector<int32_t> &of = bucket_of[j];
            bool present_in_first_chunk = false;
            for_each_double(c.values, [&](int64_t i, double v) {
                if (!c.valid(i)) return;
                if (base + i < CHUNK_ROWS) present_in_first_chunk = true;
                if (names_bound_pair(v, nb)) {
                    of[i] = static_cast<int32_t>(v);
                    ++per[of[i]];
                }
            });
            if (base < CHUNK_ROWS) first_chunk_flag_[j] = first_chunk_flag_[j] || present_in_first_chunk;
        }
        return bucket_of;
    }

    // Chunk by chunk (CHUNK_ROWS rows from the start of the partition): value
    // rows and last chunks, first rows of categories, (category, bucket) rows.
    void count_chunks(const std::vector<std::vector<int32_t>> &code, const std::vector<std::vector<int32_t>> &bucket_of,
                      int64_t n) {
        const int64_t base = counts_.rows;
        for (int64_t lo = 0; lo < n;) {
            const int64_t chunk = (base + lo) / CHUNK_ROWS;
            const int64_t hi = std::min(n, (chunk + 1) * CHUNK_ROWS - base);
            const int64_t start = chunk * CHUNK_ROWS - base;  // chunk's first row, relative to the batch
            const int64_t chunk_key = key(chunk);
            for (size_t v = 0; v < code.size(); ++v) {
                std::vector<int64_t> &last = counts_.values[v].last;
                std::vector<int64_t> &count = counts_.values[v].count;
                for (int64_t i = lo; i < hi; ++i)
                    if (int32_t c = code[v][i]; c >= 0) {
                        ++count[c];
                        last[c] = chunk_key;
                    }
            }
            for (size_t s = 0; s < shape_.sources.size(); ++s) {
                std::vector<int32_t> &firsts = chunk_first_[s];
                if (chunk_of_source_[s] != chunk) {
                    firsts.assign(static_cast<size_t>(shape_.sources[s].categories), -1);
                    chunk_of_source_[s] = chunk;
                }
                const std::vector<int32_t> &codes = code[shape_.sources[s].value];
                const std::vector<int32_t> &cat = category_of_[s];
                for (int64_t i = lo; i < hi; ++i)
                    if (int32_t c = codes[i]; c >= 0 && cat[c] >= 0 && firsts[cat[c]] < 0)
                        firsts[cat[c]] = static_cast<int32_t>(i - start);
            }
            for (size_t p = 0; p < shape_.pairs.size(); ++p) {
                const CountShape::Pair &pair = shape_.pairs[p];
                const std::vector<int32_t> &codes = code[shape_.sources[pair.source].value];
                const std::vector<int32_t> &cat = category_of_[pair.source];
                const int bucket = shape_.targets[pair.target].bucket;
                const std::vector<int32_t> &buckets = bucket_of[bucket];
                const int64_t nb = shape_.buckets[bucket].nb;
                std::vector<int64_t> &cells = counts_.cells[p];
                std::vector<int64_t> &first = counts_.first[p];
                const std::vector<int32_t> &firsts = chunk_first_[pair.source];
                for (int64_t i = lo; i < hi; ++i) {
                    const int32_t c = codes[i];
                    if (c < 0 || buckets[i] < 0) continue;
                    const int32_t k = cat[c];
                    if (k < 0) continue;
                    ++cells[static_cast<size_t>(k) * nb + buckets[i]];
                    if (first[k] == NO_FIRST) first[k] = key(chunk * CHUNK_ROWS + firsts[k]);
                }
            }
            lo = hi;
        }
    }

    // Rows per (source value, target value) of every categorical pair.
    void count_joint(const std::vector<std::vector<int32_t>> &code, int64_t n) {
        for (size_t q = 0; q < shape_.catcat.size(); ++q) {
            const CountShape::CatCat &c = shape_.catcat[q];
            Grid &g = counts_.joint[q];
            g.fit(counts_.values[c.s].values.size(), counts_.values[c.g].values.size());
            const std::vector<int32_t> &a = code[c.s], &b = code[c.g];
            if (g.dense()) {
                int64_t *cells = g.cells();
                const size_t stride = static_cast<size_t>(g.stride());
                for (int64_t i = 0; i < n; ++i)
                    if (a[i] >= 0 && b[i] >= 0) ++cells[static_cast<size_t>(a[i]) * stride + b[i]];
            } else {
                for (int64_t i = 0; i < n; ++i)
                    if (a[i] >= 0 && b[i] >= 0) (void)g.add(a[i], b[i], 1);
            }
        }
    }

    const CountShape &shape_;
    CountBlock counts_;
    int64_t partition_;
    std::vector<char> first_chunk_flag_;
    std::vector<std::vector<int32_t>> category_of_;  // per source: value id -> position in its own list
    std::vector<std::vector<int32_t>> chunk_first_;  // per source: first row of each category in the chunk
    std::vector<int64_t> chunk_of_source_;
};

}  // namespace kernels
