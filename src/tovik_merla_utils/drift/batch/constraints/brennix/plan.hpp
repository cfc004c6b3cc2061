// The plan of one learn: which columns each kind of constraint reads, made
// once from the learner's attributes and read by both passes.
//
// The partition step's records follow it listing by listing (a column listed
// twice gives its records twice); the compact pass reads its text names and
// its shape (kernels::CountShape), the same without names. A learner whose
// attributes the compact pass cannot serve still has a plan: it says why in
// `compact_refusal`, and only the partition step serves it.
#pragma once

#include "brennix.hpp"

#include <kernels/count_block.hpp>

#include <string>
#include <vector>

namespace brennix {

struct Plan {
    py::list names;  // the columns the compact pass reads, in this order
    struct Bucket {
        py::object name;
        int col;           // index into names; -1 for a name that is not a text
        Py_ssize_t nb;     // bound pairs of its continuous column; -1 when `buckets` has none for it
        py::object pairs;  // those bound pairs, as `buckets` holds them (none when nb is -1)
    };
    struct Source {
        py::object name;
        int value;  // index into value_cols; -1 for a name that is not a text
        // The listed categories as they were when the plan was made, one
        // snapshot per column: every size of the counts and every record is
        // taken from it, never from the learner's own list, which user code
        // may change meanwhile.
        py::tuple categories;
    };
    struct Target {
        py::object name;
        int bucket;  // index into buckets
    };
    struct Pair {
        int source, target;
    };
    struct CatCat {
        py::object source, target;
        int s, g;  // indices into value_cols; -1 for a name that is not a text
    };
    // A column of num_range_columns, as the partition step meets them.
    struct RangeColumn {
        py::object name, bucket_name;  // "<name>_buckets"
        int target;                    // index into targets; -1 when bucket_columns does not list bucket_name
    };
    std::vector<Bucket> buckets;  // every listing of bucket_columns
    std::vector<int> value_cols;  // column index of each categorical column read
    std::vector<Source> sources;  // every listing of cat_columns with listed categories
    std::vector<Target> targets;  // the range columns with a bucket column
    std::vector<Pair> pairs;      // sources x targets, in the order of the records
    std::vector<CatCat> catcat;
    std::vector<RangeColumn> range_columns;  // every range column, targets or not
    py::object bucket_lists;    // the learner's `buckets`: bound pairs by continuous column
    py::object bucket_columns;  // the learner's bucket_columns, as given (its log lines show it)
    // What reading catcat_distribution_columns as pairs raised (the pairs
    // before it are in catcat); the partition step raises it when it reaches them.
    py::object catcat_error;
    kernels::CountShape shape;    // what the block counts, and the key of the names (when compact)
    std::string compact_refusal;  // why the compact pass does not serve the learner; empty when it does

    bool compact() const { return compact_refusal.empty(); }

    // The index into `buckets` of continuous column `name`'s bucket column
    // ("<name>_buckets"; the last listed where several are equal), -1 when none.
    int bucket_of(py::handle name) const { return bucket_named(pyext::format("{}_buckets", name)); }
    int bucket_named(py::handle bucket_name) const {
        int found = -1;
        for (size_t j = 0; j < buckets.size(); ++j)
            if (pyext::compare(buckets[j].name, bucket_name, Py_EQ)) found = static_cast<int>(j);
        return found;
    }
};

// Makes the plan of `self`, one kind of constraint at a time (buckets, range
// sources, range targets, categorical pairs), then its shape (unless
// `with_shape` is false: the partition step counts no block). Raises only
// what reading the attributes raises; true when the compact pass serves the
// learner, else `plan.compact_refusal` says why.
bool build_plan(py::handle self, Plan &plan, bool with_shape = true);

// Why the compact pass cannot read the plan's columns from a frame whose
// columns have these Spark types ({name: simpleString type}, as
// dict(frame.dtypes)); empty when it can.
std::string type_refusal(const Plan &plan, py::handle column_types);

// A listed value (a category, a bound) as the compact pass reads it: a text
// (a str or NumPy str) as a str; a number as the Python int, float or bool
// it equals (np.int64(1) as 1, np.float32(0.5) as 0.5); None as None (a
// missing value, which no row's value equals in either pass); null for any
// other value (Decimal, Fraction, complex, a timedelta, a subclass of int or
// str, ...), whose equality with the data's values the pass cannot decide
// as a dict does. The plan keys every listed value so, and refuses the compact
// pass for a value it cannot read.
py::object compact_value(py::handle v);

namespace compact {

using brennix::Plan;
using brennix::compact_value;
using brennix::build_plan;

// The plan of `self`, or ValueError with its compact_refusal when the compact
// pass does not serve it.
Plan compact_plan(py::handle self);

}  // namespace compact
}  // namespace brennix
