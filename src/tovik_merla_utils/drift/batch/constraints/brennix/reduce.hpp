// What the reductions read: per kind of constraint, one table of counts, and
// the one reduction that turns it into constraints (reductions.cpp).
//
// Each table is filled by one of two front ends, each decoding its input
// once: the partition step's records (folded in order, counts and values as
// the records hold them, Python objects) or a merged block of counts
// (kernels::CountBlock: its own tables, counts as int64). The orders the
// documents need travel as plain sequence data that each front end fills
// (records: the record's index and the position in it; a block: its chunk
// keys and the ascending order of its values); the reduction applies them.
//
//   kind                     table            reduction
//   numeric range            BucketRows       numeric_ranges
//   categorical-numeric      CatNumCounts     categorical_numeric_ranges
//   categorical-categorical  CatCatCounts     rare_pair_constraints
#pragma once

#include "compact.hpp"

#include <kernels/counts.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace brennix::reduce {

// ---------------------------------------------------------------- numeric ranges

// One continuous column's rows per bound pair: rows[i] the rows counted under
// bound pair i, null where none were. No longer than the column's bound pairs.
using BucketRows = std::vector<py::object>;

// ---------------------------------------------------------------- categorical-numeric ranges

// The bounds the records list for a pair's ranges, by index, as they list
// them (a block's ranges are its target's bound pairs, BoundPairs).
struct RecordBounds {
    std::vector<std::pair<py::object, py::object>> bounds;
    const py::object &lo(Py_ssize_t i) const { return bounds[i].first; }
    const py::object &hi(Py_ssize_t i) const { return bounds[i].second; }
};

// One category's ranges: (index into the pair's bounds, rows), each range
// once; a block's in ascending order of bucket (merged in doubles, they are
// read as sorted by lower bound), the records' in the order first met.
// Counts are int64 from a block, Python objects from the records.
template <class Count>
struct CategoryRanges {
    py::object key;  // the "ranges" key
    // Where its first range showed (the order it was first met in the
    // records, a block's key of its first row): categories are listed by it.
    int64_t first = 0;
    std::vector<std::pair<int32_t, Count>> rows;
};

// One categorical x continuous pair: per category its ranges, merged by the
// range rule with the threshold of integers where `is_integer` is true (a
// block's flag, or the pair's first record's, as it holds it). The ranges of
// the target's buckets that hold only a discarded tail, (lower, upper) in
// `tails`, are left out before the merge, and a category left without ranges
// gets no key.
template <class Count, class Bounds>
struct CatNumCounts {
    py::object source, target;  // the columns
    py::object is_integer;
    Bounds *bounds = nullptr;
    std::vector<CategoryRanges<Count>> categories;
    std::vector<std::pair<py::object, py::object>> tails;
};

// ---------------------------------------------------------------- rare category pairs

// One categorical column's values of a pair, by index: a block's values
// (ValuesByBits, by id) or, beside them, the values the records hold.
struct PairValues {
    const kernels::ValuesByBits *values = nullptr;
    std::vector<py::object> objects;
    std::vector<double> share;  // of all rows, per value

    size_t size() const { return share.size(); }
    py::object at(size_t i) const {
        return values ? compact::value_object(*values, static_cast<int32_t>(i)) : objects[i];
    }
};

// One categorical pair's counts.
struct CatCatCounts {
    py::object source, target;  // the columns
    double rows = 0;
    PairValues sources, targets;
    // The order the rare combinations are listed in: per source value, the
    // latest `last` first (the index of the last record, or the key of the
    // last chunk, holding it), then by `position` (in that record's joint
    // counts, or in ascending order of value). Targets are listed sorted.
    std::vector<int64_t> last, position;
    // The rows holding (source i, target j): a block's grid over the values'
    // ids, or per source the records' mapping of target values to rows.
    const kernels::Grid *grid = nullptr;
    std::vector<py::object> joint;
};

}  // namespace brennix::reduce
