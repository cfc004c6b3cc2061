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

#include "brennix.hpp"

#include <kernels/counts.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace brennix::reduce {

// ---------------------------------------------------------------- numeric ranges

// One continuous column's rows per bound pair: rows[i] the rows counted under
// bound pair i, null where none were. No longer than the column's bound pairs.
using BucketRows = std::vector<py::object>;

}  // namespace brennix::reduce
