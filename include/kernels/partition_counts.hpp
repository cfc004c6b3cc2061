// One partition's rows counted into a block of counts (count_block.hpp), from
// plain arrays: per bucket column a nullable view of bucket indices, per
// categorical column the ids of its rows' values in the block's ValuesByBits
// (-1: missing). Whoever reads the rows (Arrow batches, say) numbers the
// values; this counts them, with no interpreter.
//
//   kernels::PartitionCounts counter(shape, partition, segment_rows);
//   counter.counts().values[v].values                    // where the reader numbers column v's values
//   counter.list_value(s, k);                            // per source, the next value id's listed category (-1: none)
//   counter.add(buckets, codes, rows);                   // the partition's next rows
//   std::string bytes = counter.finish();
//
// The orders a block keeps are of segments of `segment_rows` rows from the
// start of the partition, which the caller chooses (the rows a reader of the
// partition takes at a time): the key of the last segment holding each value,
// the key of the row where a category first shows in the first segment in
// which it has ranges, and whether the first segment holds a bucket index.
// Rows may come in any number of calls; segments run on across them.
#pragma once

#include "column.hpp"
#include "count_block.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kernels {

class PartitionCounts {
public:
    PartitionCounts(const CountShape &shape, int64_t partition, int64_t segment_rows)
        : shape_(shape), counts_(shape), partition_(partition), segment_rows_(segment_rows) {
        if (partition < 0 || partition >= (int64_t{1} << (62 - KEY_SHIFT)))
            throw std::out_of_range("a partition index past the keys of a block");
        if (segment_rows <= 0) throw std::invalid_argument("segments of no rows");
        category_of_.resize(shape.sources.size());
        segment_first_.resize(shape.sources.size());
        segment_of_source_.assign(shape.sources.size(), -1);
        first_segment_flag_.assign(shape.buckets.size(), 0);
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

    // The partition's next `n` rows: per bucket column of the shape its view
    // (of `n` rows at least), per value column the ids of its rows'
    // values (of `n` at least, numbered in counts().values).
    void add(const std::vector<NullableView> &buckets, const std::vector<std::vector<int32_t>> &code, int64_t n) {
        if (n < 0) throw std::invalid_argument("a negative number of rows");
        if (buckets.size() != shape_.buckets.size()) throw std::invalid_argument("views of other bucket columns");
        for (const NullableView &b : buckets)
            if (b.size() < n || b.values.kind == Kind::none) throw std::invalid_argument("a bucket view of fewer rows");
        if (code.size() != shape_.value_cols.size()) throw std::invalid_argument("codes of other value columns");
        for (size_t v = 0; v < code.size(); ++v) {
            if (static_cast<int64_t>(code[v].size()) < n) throw std::invalid_argument("fewer codes than rows");
            const int32_t known = counts_.values[v].values.size();
            for (int64_t i = 0; i < n; ++i)
                if (code[v][i] >= known) throw std::out_of_range("a value id the column does not hold");
            counts_.fit_values(static_cast<int>(v));
        }
        for (size_t s = 0; s < shape_.sources.size(); ++s)
            if (category_of_[s].size() < static_cast<size_t>(counts_.values[shape_.sources[s].value].values.size()))
                throw std::invalid_argument("values of a source not listed");
        if (n == 0) return;
        std::vector<std::vector<int32_t>> bucket_of = count_buckets(buckets, n);
        count_segments(code, bucket_of, n);
        count_joint(code, n);
        counts_.rows += n;
    }

    std::string finish() {
        for (size_t j = 0; j < shape_.buckets.size(); ++j)
            counts_.first_chunk[j] = counts_.rows ? (partition_ << 1) | (first_segment_flag_[j] ? 1 : 0) : NO_FIRST;
        return counts_.write(shape_);
    }

private:
    int64_t key(int64_t local) const { return (partition_ << KEY_SHIFT) | local; }

    // Rows per bucket; each row's bucket index, -1 where the row has none or
    // one without a bound pair.
    std::vector<std::vector<int32_t>> count_buckets(const std::vector<NullableView> &views, int64_t n) {
        const int64_t base = counts_.rows;
        std::vector<std::vector<int32_t>> bucket_of(shape_.buckets.size(), std::vector<int32_t>(n, -1));
        for (size_t j = 0; j < shape_.buckets.size(); ++j) {
            NullableView c = views[j];
            c.values.size = n;
            const int64_t nb = shape_.buckets[j].nb;
            std::vector<int64_t> &per = counts_.bucket[j];
            std::vector<int32_t> &of = bucket_of[j];
            bool present_in_first_segment = false;
            for_each_double(c.values, [&](int64_t i, double v) {
                if (!c.valid(i)) return;
                if (base + i < segment_rows_) present_in_first_segment = true;
                if (names_bound_pair(v, nb)) {
                    of[i] = static_cast<int32_t>(v);
                    ++per[of[i]];
                }
            });
            if (base < segment_rows_) first_segment_flag_[j] = first_segment_flag_[j] || present_in_first_segment;
        }
        return bucket_of;
    }

    // Segment by segment: value rows and last segments, first rows of
    // categories, (category, bucket) rows.
    void count_segments(const std::vector<std::vector<int32_t>> &code,
                        const std::vector<std::vector<int32_t>> &bucket_of, int64_t n) {
        const int64_t base = counts_.rows;
        for (int64_t lo = 0; lo < n;) {
            const int64_t segment = (base + lo) / segment_rows_;
            const int64_t hi = std::min(n, (segment + 1) * segment_rows_ - base);
            const int64_t start = segment * segment_rows_ - base;  // the segment's first row, relative to these rows
            const int64_t segment_key = key(segment);
            for (size_t v = 0; v < code.size(); ++v) {
                std::vector<int64_t> &last = counts_.values[v].last;
                std::vector<int64_t> &count = counts_.values[v].count;
                for (int64_t i = lo; i < hi; ++i)
                    if (int32_t c = code[v][i]; c >= 0) {
                        ++count[c];
                        last[c] = segment_key;
                    }
            }
            for (size_t s = 0; s < shape_.sources.size(); ++s) {
                std::vector<int64_t> &firsts = segment_first_[s];
                if (segment_of_source_[s] != segment) {
                    firsts.assign(static_cast<size_t>(shape_.sources[s].categories), -1);
                    segment_of_source_[s] = segment;
                }
                const std::vector<int32_t> &codes = code[shape_.sources[s].value];
                const std::vector<int32_t> &cat = category_of_[s];
                for (int64_t i = lo; i < hi; ++i)
                    if (int32_t c = codes[i]; c >= 0 && cat[c] >= 0 && firsts[cat[c]] < 0) firsts[cat[c]] = i - start;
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
                const std::vector<int64_t> &firsts = segment_first_[pair.source];
                for (int64_t i = lo; i < hi; ++i) {
                    const int32_t c = codes[i];
                    if (c < 0 || buckets[i] < 0) continue;
                    const int32_t k = cat[c];
                    if (k < 0) continue;
                    ++cells[static_cast<size_t>(k) * nb + buckets[i]];
                    if (first[k] == NO_FIRST) first[k] = key(segment * segment_rows_ + firsts[k]);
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
    int64_t segment_rows_;
    std::vector<char> first_segment_flag_;
    std::vector<std::vector<int32_t>> category_of_;    // per source: value id -> position in its own list
    std::vector<std::vector<int64_t>> segment_first_;  // per source: first row of each category in the segment
    std::vector<int64_t> segment_of_source_;
};

}  // namespace kernels
