// A read-only view of a two-dimensional array of numbers, and the row loops
// over it.
//
//   kernels::MatrixView m{kernels::Kind::f64, data, rows, cols, row_stride, col_stride};
//   bool ok = kernels::all_within(m, 0.0, 1.0);          // every value in [0, 1]
//   kernels::top_two_gap(m, out);                        // out[i] = largest - second largest
//   int64_t j = kernels::unique_max_column(m, i);        // column of row i's single largest value
//
// Strides are in bytes and may be anything NumPy gives (transposed, sliced,
// negative, unaligned): values are read with memcpy. The loops read float64
// views only; whoever builds the view checks the kind and keeps the buffer
// alive and unchanged while a kernel reads it. No interpreter, no locks.
#pragma once

#include "column.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kernels {

struct MatrixView {
    Kind kind = Kind::none;
    const char *data = nullptr;
    int64_t rows = 0, cols = 0;
    int64_t row_stride = 0, col_stride = 0;  // bytes from one row / column to the next

    explicit operator bool() const { return kind != Kind::none; }

    // Row i as a column view of its values.
    ColumnView row(int64_t i) const { return {kind, data + i * row_stride, cols, col_stride}; }

    template <class T>
    T at(int64_t i, int64_t j) const {
        T v;
        std::memcpy(&v, data + i * row_stride + j * col_stride, sizeof v);
        return v;
    }
};

// Whether every value lies in [lo, hi]; a NaN lies nowhere. Stops at the
// first value outside.
inline bool all_within(const MatrixView &m, double lo, double hi) {
    for (int64_t i = 0; i < m.rows; ++i)
        for (int64_t j = 0; j < m.cols; ++j) {
            const double v = m.at<double>(i, j);
            if (!(v >= lo && v <= hi)) return false;
        }
    return true;
}

// out[i] = the largest value of row i minus the second largest, as sorting the
// row ascending and subtracting the last two entries gives: a value that
// occurs twice at the top gives 0, a NaN anywhere in the row gives NaN. With
// one column the gap is +inf, with none NaN.
inline void top_two_gap(const MatrixView &m, double *out) {
    constexpr double lowest = -std::numeric_limits<double>::infinity();
    for (int64_t i = 0; i < m.rows; ++i) {
        double first = lowest, second = lowest;
        bool nan = false;
        for (int64_t j = 0; j < m.cols; ++j) {
            const double v = m.at<double>(i, j);
            if (std::isnan(v)) {
                nan = true;
                break;
            }
            if (v >= first) {
                second = first;
                first = v;
            } else if (v > second) {
                second = v;
            }
        }
        out[i] = nan ? std::numeric_limits<double>::quiet_NaN() : first - second;
    }
}

// The column of row i's largest value, or -1 when that value occurs more than
// once, the row holds a NaN, or no value of the row lies above -inf.
inline int64_t unique_max_column(const MatrixView &m, int64_t i) {
    double best = -std::numeric_limits<double>::infinity();
    int64_t at = -1, count = 0;
    for (int64_t j = 0; j < m.cols; ++j) {
        const double v = m.at<double>(i, j);
        if (std::isnan(v)) return -1;
        if (v > best) {
            best = v;
            at = j;
            count = 1;
        } else if (v == best) {
            ++count;
        }
    }
    return count == 1 ? at : -1;
}

}  // namespace kernels
