// Counting over pairs of codes (dense ids such as HashIndex hands out).
//
//   kernels::PairCounter pairs(na, nb, true);   // fixed ranges, first-seen order kept
//   pairs.add(a, b); pairs.get(a, b); pairs.first_seen(a);
//
//   kernels::count_pairs(pairs, a_codes, b_codes);   // every row's (a, b)
//
//   kernels::Grid grid;                         // ranges that grow, dense or sparse
//   grid.fit(rows, cols); grid.add(a, b, 1);
#pragma once

#include "hash_index.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kernels {

// Counts of (a, b) pairs with a < na and b < nb: a dense table when small,
// a hash table otherwise. `first_seen(a)` lists the b values of a in the
// order in which they first occurred.
class PairCounter {
public:
    PairCounter(int32_t na, int32_t nb, bool track_order)
        : na_(na), nb_(nb), dense_(static_cast<int64_t>(na) * nb <= (int64_t{1} << 22)), track_(track_order) {
        if (dense_) cells_.assign(static_cast<size_t>(na) * nb, 0);
        if (track_) order_.resize(na);
    }
    void add(int32_t a, int32_t b) {
        if (dense_) {
            int64_t &c = cells_[static_cast<size_t>(a) * nb_ + b];
            if (c++ == 0 && track_) order_[a].push_back(b);
            return;
        }
        bool inserted;
        int32_t id = index_.insert(static_cast<uint64_t>(a) * nb_ + b, inserted);
        if (inserted) {
            counts_.push_back(0);
            if (track_) order_[a].push_back(b);
        }
        ++counts_[id];
    }
    int64_t get(int32_t a, int32_t b) const {
        if (dense_) return cells_[static_cast<size_t>(a) * nb_ + b];
        int32_t id = index_.find(static_cast<uint64_t>(a) * nb_ + b);
        return id < 0 ? 0 : counts_[id];
    }
    std::vector<int32_t> &first_seen(int32_t a) { return order_[a]; }

private:
    int32_t na_, nb_;
    bool dense_, track_;
    std::vector<int64_t> cells_;
    HashIndex index_;
    std::vector<int64_t> counts_;
    std::vector<std::vector<int32_t>> order_;
};

// Adds the (a[i], b[i]) pair of every row to `counts`, skipping rows where a
// code is negative (a missing value). With `remap`, a row counts as
// (remap[a[i]], b[i]) and a code remapped to -1 is skipped too.
inline void count_pairs(PairCounter &counts, const std::vector<int32_t> &a, const std::vector<int32_t> &b,
                        const std::vector<int32_t> *remap = nullptr) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int32_t x = a[i];
        const int32_t y = b[i];
        if (x < 0 || y < 0) continue;
        if (remap && (x = (*remap)[static_cast<size_t>(x)]) < 0) continue;
        counts.add(x, y);
    }
}

// Counts of (a, b) code pairs whose code ranges grow as values appear:
// fit(rows, cols) before add(a, b, n) with a < rows and b < cols.
//
// Dense (a table of rows x cols, with room to grow) while that table holds
// at most the cells fit() allows, DENSE_CELLS unless told fewer; sparse past
// it: a hash of the cells that hold a count, about 48 bytes each (keys and
// ids of the hash at half load, then the key and count of each cell). A dense
// grid thus never takes more than DENSE_CELLS * 8 bytes (8 MB); a sparse one
// grows with the cells counted, never with rows x cols.
class Grid {
public:
    static constexpr int64_t DENSE_CELLS = int64_t{1} << 20;

    int32_t rows = 0, cols = 0;

    // Ranges of at least r x c. The grid stays (or becomes) dense only while
    // its table holds at most `max_dense` cells; once sparse it stays sparse.
    void fit(int32_t r, int32_t c, int64_t max_dense = DENSE_CELLS) {
        r = std::max(r, rows);
        c = std::max(c, cols);
        if (!sparse_ && (r > cap_r_ || c > cap_c_)) {
            // Room to grow by doubling where the table may; exactly r x c otherwise.
            int64_t nr = r > cap_r_ ? std::max<int64_t>(r, int64_t{cap_r_} * 2) : cap_r_;
            int64_t nc = c > cap_c_ ? std::max<int64_t>(c, int64_t{cap_c_} * 2) : cap_c_;
            if (nr * nc > max_dense) nr = r, nc = c;
            if (nr * nc <= max_dense)
                regrow(static_cast<int32_t>(nr), static_cast<int32_t>(nc));
            else
                make_sparse();
        }
        rows = r;
        cols = c;
    }
    bool dense() const { return !sparse_; }

    // Dense grids: the cells, row a starting at a * stride().
    int64_t *cells() { return cells_.data(); }
    int32_t stride() const { return cap_c_; }

    int64_t get(int32_t a, int32_t b) const {
        if (a < 0 || b < 0 || a >= rows || b >= cols) return 0;
        if (!sparse_) return cells_[static_cast<size_t>(a) * cap_c_ + b];
        const int32_t id = index_.find(key(a, b));
        return id < 0 ? 0 : counts_[id];
    }
    // Adds n to the count of (a, b), within the ranges fitted; false when
    // the sum leaves the range of int64 (the count is then unchanged).
    [[nodiscard]] bool add(int32_t a, int32_t b, int64_t n) {
        if (!n) return true;
        int64_t *c;
        if (!sparse_) {
            c = &cells_[static_cast<size_t>(a) * cap_c_ + b];
        } else {
            bool inserted;
            const int32_t id = index_.insert(key(a, b), inserted);
            if (inserted) {
                keys_.push_back(key(a, b));
                counts_.push_back(0);
            }
            c = &counts_[id];
        }
        int64_t sum;
        if (__builtin_add_overflow(*c, n, &sum)) return false;
        *c = sum;
        return true;
    }

    // f(a, b, count) for every cell holding a count, in row-major order.
    template <class F>
    void for_each(F &&f) const {
        if (!sparse_) {
            for (int32_t a = 0; a < rows; ++a) {
                const int64_t *row = cells_.data() + static_cast<size_t>(a) * cap_c_;
                for (int32_t b = 0; b < cols; ++b)
                    if (row[b]) f(a, b, row[b]);
            }
            return;
        }
        std::vector<int32_t> ids(keys_.size());
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(i);
        std::sort(ids.begin(), ids.end(), [&](int32_t x, int32_t y) { return keys_[x] < keys_[y]; });
        for (int32_t id : ids)
            if (counts_[id]) f(static_cast<int32_t>(keys_[id] >> 32), static_cast<int32_t>(keys_[id] & 0xffffffffu), counts_[id]);
    }
    // Cells holding a count.
    int64_t nonzero() const {
        if (sparse_) return static_cast<int64_t>(keys_.size());
        int64_t n = 0;
        for_each([&](int32_t, int32_t, int64_t) { ++n; });
        return n;
    }

private:
    static uint64_t key(int32_t a, int32_t b) { return (static_cast<uint64_t>(a) << 32) | static_cast<uint32_t>(b); }

    void regrow(int32_t nr, int32_t nc) {
        std::vector<int64_t> cells(static_cast<size_t>(nr) * static_cast<size_t>(nc), 0);
        if (cols > 0)
            for (int32_t a = 0; a < rows; ++a)
                std::memcpy(cells.data() + static_cast<size_t>(a) * nc, cells_.data() + static_cast<size_t>(a) * cap_c_,
                            sizeof(int64_t) * static_cast<size_t>(cols));
        cells_.swap(cells);
        cap_r_ = nr;
        cap_c_ = nc;
    }
    void make_sparse() {
        std::vector<int64_t> cells;
        cells.swap(cells_);
        const int32_t stride = cap_c_;
        sparse_ = true;
        cap_r_ = cap_c_ = 0;
        for (int32_t a = 0; a < rows; ++a)
            for (int32_t b = 0; b < cols; ++b)
                if (const int64_t n = cells[static_cast<size_t>(a) * stride + b]) (void)add(a, b, n);
    }

    bool sparse_ = false;
    int32_t cap_r_ = 0, cap_c_ = 0;
    std::vector<int64_t> cells_;  // dense
    HashIndex index_;             // sparse: key(a, b) -> id
    std::vector<uint64_t> keys_;  // sparse: per id
    std::vector<int64_t> counts_;
};

}  // namespace kernels
