// Counting over pairs of codes (dense ids such as HashIndex hands out).
//
//   kernels::PairCounter pairs(na, nb, true);   // fixed ranges, first-seen order kept
//   pairs.add(a, b); pairs.get(a, b); pairs.first_seen(a);
//
//   kernels::count_pairs(pairs, a_codes, b_codes);   // every row's (a, b)
//
//   kernels::Grid grid;                         // ranges that grow
//   grid.fit(rows, cols); ++grid.at(a, b);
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
// fit(rows, cols) before at(a, b) with a < rows and b < cols.
struct Grid {
    int32_t rows = 0, cols = 0;
    void fit(int32_t r, int32_t c) {
        if (r > cap_r_ || c > cap_c_) {
            const int32_t nr = std::max(r, cap_r_ * 2), nc = std::max(c, cap_c_ * 2);
            std::vector<int64_t> cells(static_cast<size_t>(nr) * nc, 0);
            for (int32_t a = 0; a < rows; ++a)
                std::memcpy(&cells[static_cast<size_t>(a) * nc], &cells_[static_cast<size_t>(a) * cap_c_],
                            sizeof(int64_t) * cols);
            cells_.swap(cells);
            cap_r_ = nr;
            cap_c_ = nc;
        }
        rows = std::max(rows, r);
        cols = std::max(cols, c);
    }
    int64_t &at(int32_t a, int32_t b) { return cells_[static_cast<size_t>(a) * cap_c_ + b]; }
    int64_t get(int32_t a, int32_t b) const { return cells_[static_cast<size_t>(a) * cap_c_ + b]; }

private:
    int32_t cap_r_ = 0, cap_c_ = 0;
    std::vector<int64_t> cells_;
};

}  // namespace kernels
