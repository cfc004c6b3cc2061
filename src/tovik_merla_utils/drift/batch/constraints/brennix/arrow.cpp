// The compact pass over Spark's Arrow batches: the columns it reads (plan.hpp),
// one partition's batches counted into one block, blocks merged, through the
// Arrow C data interface (no Python object per row).
#include "compact.hpp"
#include "listing.hpp"

#include <pyext/bridge.hpp>
#include <kernels/arrow_counts.hpp>
#include <kernels/partition_counts.hpp>
#include <rules/map_in_arrow.hpp>

#include <string>
#include <vector>

namespace brennix::compact {

namespace {

// ---- the partition side: Arrow batches in, counts out
//
// The batches' columns are checked and their values numbered here, with the
// GIL (listed categories are Python values); kernels::PartitionCounts counts
// them without, in segments of the partition step's chunk size.

using kernels::ArrowColumn;

class PartitionCounter {
public:
    PartitionCounter(const Plan &plan, int64_t partition)
        : plan_(plan), counter_(plan.shape, checked(partition), CHUNK_ROWS), listing_(plan),
          record_batch_(pyext::import("pyarrow").attr("RecordBatch")) {}

    // One Arrow batch: its columns read (with the GIL), then counted (without).
    void add(py::handle batch) {
        Batch b = read_batch(batch);
        if (b.n == 0) return;
        std::vector<std::vector<int32_t>> code = read_values(b);
        std::vector<kernels::NullableView> buckets;
        for (const Plan::Bucket &bucket : plan_.buckets) buckets.push_back(b.cols[bucket.col].numbers(b.n));
        pyext::released([&] { counter_.add(buckets, code, b.n); });
    }

    std::string finish() { return counter_.finish(); }

private:
    static int64_t checked(int64_t partition) {
        if (partition < 0 || partition >= (int64_t{1} << (62 - kernels::KEY_SHIFT)))
            pyext::raise(PyExc_ValueError, "partition index out of the range of the compact counts");
        return partition;
    }

    // A batch's columns; `source` is the pyarrow batch they are read from,
    // `owner` keeps its exported Arrow structures alive.
    struct Batch {
        py::object source, owner;
        std::vector<ArrowColumn> cols;
        int64_t n = 0;
    };

    // The (schema, array) capsules of an object's __arrow_c_array__, checked for their form.
    static py::object capsules(py::handle batch) {
        py::object pair = batch.attr("__arrow_c_array__")();
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2 ||
            !PyCapsule_IsValid(PyTuple_GET_ITEM(pair.ptr(), 0), "arrow_schema") ||
            !PyCapsule_IsValid(PyTuple_GET_ITEM(pair.ptr(), 1), "arrow_array"))
            pyext::raise(PyExc_TypeError, "__arrow_c_array__ did not return a (schema, array) pair of capsules");
        return pair;
    }

    // The batch itself when it is a pyarrow RecordBatch, whose buffers have
    // known sizes to check every offset and row against; Spark hands over
    // nothing else. The C data interface of any other producer carries no
    // buffer sizes, and pyarrow's own import sizes the buffers from the
    // schema, so a schema wider than its array (int64 over int8) would pass a
    // full validation and still be read past its buffers: such objects are
    // refused, not imported. The type is matched exactly, so that the
    // structures exported are pyarrow's own.
    py::object trusted(py::handle batch) {
        if (Py_TYPE(batch.ptr()) != reinterpret_cast<PyTypeObject *>(record_batch_.ptr()))
            pyext::raise(PyExc_TypeError, std::string("the compact pass counts pyarrow RecordBatches, not '") +
                                              Py_TYPE(batch.ptr())->tp_name + "' objects");
        return py::reinterpret_borrow<py::object>(batch);
    }

    // The sizes of column j's buffers, from the pyarrow batch the column was
    // exported from, each tied to the exported structure by its address.
    static bool buffer_sizes(py::handle source, Py_ssize_t j, ArrowColumn &c) {
        py::list buffers = source.attr("column")(j).attr("buffers")();
        const int64_t n = c.array->n_buffers;
        if (n > 3 || PyList_GET_SIZE(buffers.ptr()) < n) return false;
        for (int64_t k = 0; k < n; ++k) {
            const void *address = c.array->buffers[k];
            if (!address) continue;
            py::handle buffer = PyList_GET_ITEM(buffers.ptr(), k);
            if (buffer.is_none()) return false;
            if (pyext::get(buffer, "address"_id).cast<uintptr_t>() != reinterpret_cast<uintptr_t>(address)) return false;
            c.sizes[k] = pyext::get(buffer, "size"_id).cast<int64_t>();
        }
        return true;
    }

    // The batch's columns, checked against the plan, bucket columns' types
    // included, and every structure the C data interface hands over checked
    // before memory is read through it (kernels::check_batch, check_column,
    // and the buffers' sizes: check_sizes).
    Batch read_batch(py::handle batch) {
        Batch b;
        b.source = trusted(batch);
        b.owner = capsules(b.source);
        auto *schema = static_cast<ArrowSchema *>(PyCapsule_GetPointer(PyTuple_GET_ITEM(b.owner.ptr(), 0), "arrow_schema"));
        auto *array = static_cast<ArrowArray *>(PyCapsule_GetPointer(PyTuple_GET_ITEM(b.owner.ptr(), 1), "arrow_array"));
        if (!schema || !array) throw py::error_already_set();
        const Py_ssize_t ncols = PyList_GET_SIZE(plan_.names.ptr());
        if (kernels::check_batch(schema, array, ncols) != kernels::Layout::ok)
            pyext::raise(PyExc_ValueError, "the batch does not hold the columns of the compact pass");
        b.cols.resize(ncols);
        for (Py_ssize_t j = 0; j < ncols; ++j) {
            const ArrowSchema *cs = schema->children[j];
            const ArrowArray *ca = array->children[j];
            py::handle name = PyList_GET_ITEM(plan_.names.ptr(), j);
            switch (kernels::check_column(cs, ca, array->offset, array->length)) {
                case kernels::Layout::ok: break;
                // Dictionary-encoded columns would be counted by their codes.
                case kernels::Layout::bad_type: bad_type(name, (cs->dictionary ? "dictionary-encoded " : "") + std::string(cs->format));
                case kernels::Layout::malformed:
                    pyext::raise(py::handle(PyExc_ValueError),
                                 pyext::format("column {!r} of the batch does not have the layout of an Arrow array "
                                               "of its type {!r}",
                                               name, py::str(cs && cs->format ? cs->format : "")));
            }
            b.cols[j] = {cs, ca, ca->offset + array->offset};
            if (!buffer_sizes(b.source, j, b.cols[j]) || !kernels::check_sizes(b.cols[j], array->length))
                pyext::raise(py::handle(PyExc_ValueError),
                             pyext::format("column {!r} of the batch has buffers too small for its rows", name));
        }
        b.n = array->length;
        if (b.n == 0) return b;
        for (const Plan::Bucket &bucket : plan_.buckets) {
            const ArrowColumn &c = b.cols[bucket.col];
            if (kernels::number_format(c.schema->format).kind == kernels::Kind::none) bad_type(bucket.name, c.schema->format);
        }
        return b;
    }

    // Categorical values: ids in order of first appearance in the partition.
    std::vector<std::vector<int32_t>> read_values(const Batch &b) {
        std::vector<std::vector<int32_t>> code(plan_.value_cols.size());
        kernels::CountBlock &counts = counter_.counts();
        for (size_t v = 0; v < plan_.value_cols.size(); ++v) {
            const int col = plan_.value_cols[v];
            py::handle name = PyList_GET_ITEM(plan_.names.ptr(), col);
            switch (kernels::decode_values(b.cols[col], counts.values[v].values, code[v], b.n)) {
                case kernels::Decoded::bad_type: bad_type(name, b.cols[col].schema->format);
                case kernels::Decoded::malformed: malformed();
                case kernels::Decoded::ok: break;
            }
            counts.fit_values(static_cast<int>(v));
            listing_.list_new_values(counter_, v);
        }
        return code;
    }

    [[noreturn]] static void bad_type(py::handle name, const std::string &format) {
        pyext::raise(py::handle(PyExc_TypeError),
                     pyext::format("column {!r} has the Arrow type {!r}, which the compact pass does not read", name,
                                   py::str(format)));
    }
    [[noreturn]] static void bad_type(py::handle name, const char *format) {
        bad_type(name, std::string(format ? format : ""));
    }
    const Plan &plan_;
    kernels::PartitionCounts counter_;
    CategoryListing listing_;
    py::object record_batch_;  // pyarrow.RecordBatch
};

}  // namespace

// A block of counts handed in as bytes, bytearray or any contiguous buffer.
void read_counts(const Plan &plan, py::handle blob, Counts &out) {
    Py_buffer view;
    if (PyObject_GetBuffer(blob.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    try {
        out.read(plan.shape, std::string_view(static_cast<const char *>(view.buf), static_cast<size_t>(view.len)));
    } catch (const kernels::ForeignBlock &) {
        PyBuffer_Release(&view);
        foreign();
    } catch (const kernels::MalformedBlock &) {
        PyBuffer_Release(&view);
        malformed();
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
}

std::shared_ptr<const Counts> reduction_counts(const Plan &plan, py::handle blob) {
    const uint64_t fingerprint = plan.shape.fingerprint();
    if (S->block && S->block_bytes.ptr() == blob.ptr() && S->block_fingerprint == fingerprint) return S->block;
    auto counts = std::make_shared<Counts>(plan.shape);
    read_counts(plan, blob, *counts);
    if (PyBytes_CheckExact(blob.ptr())) {
        S->block_bytes = pyext::borrow(blob.ptr());
        S->block_fingerprint = fingerprint;
        S->block = counts;
    }
    return counts;
}

namespace {

std::string merged_blob(const Plan &plan, py::handle blobs) {
    Counts merged(plan.shape);
    for (py::handle blob : blobs) {
        Counts part(plan.shape);
        read_counts(plan, blob, part);
        try {
            merged.merge(plan.shape, part);
        } catch (const kernels::MalformedBlock &) {
            malformed();
        }
    }
    return merged.write(plan.shape);
}

// An iterator over one Arrow batch with the column "counts" holding `blob`.
py::object counts_batches(const std::string &blob) {
    py::list values;
    values.append(py::bytes(blob));
    return rules::binary_batches("counts", values);
}

// The columns the compact pass reads, in order, or None when the object's
// attributes do not have the form that the batch learner gives them, or when
// `column_types` ({name: Spark type name}) gives one of them a type the pass
// does not read.
py::object compact_columns(py::object self, py::object column_types) {
    Plan plan;
    if (!build_plan(self, plan)) return py::none();
    if (!column_types.is_none() && !type_refusal(plan, column_types).empty()) return py::none();
    return plan.names;
}

// mapInArrow function: the batches of one partition (the columns of
// _compact_columns) reduced to one block of counts.
py::object count_batches(py::object self, py::object batches) {
    Plan plan = compact_plan(self);
    int64_t partition = 0;
    py::object context = pyext::import("pyspark").attr("TaskContext").attr("get")();
    if (!context.is_none()) partition = context.attr("partitionId")().cast<int64_t>();
    PartitionCounter counter(plan, partition);
    for (py::handle batch : batches) counter.add(batch);
    return counts_batches(counter.finish());
}

// mapInArrow function: the blocks of a group of partitions merged into one.
py::object merge_batches(py::object self, py::object batches) {
    Plan plan = compact_plan(self);
    py::list blobs;
    for (py::handle batch : batches)
        for (py::handle blob : batch.attr("column")(0).attr("to_pylist")()) blobs.append(blob);
    return counts_batches(merged_blob(plan, blobs));
}

py::bytes merge_counts(py::object self, py::object counts) {
    Plan plan = compact_plan(self);
    return py::bytes(merged_blob(plan, counts));
}

}  // namespace
}  // namespace brennix::compact

namespace brennix {

void init_arrow(pyext::ClassDef &cls) {
    using pyext::P;
    cls.def("_compact_columns", {P("column_types", nullptr)}, compact::compact_columns,
            "The columns the batch learner's compact pass reads, or None when this object's\n"
            "attributes do not have the form the learner gives them, or when column_types\n"
            "({name: Spark type name}, as dict(frame.dtypes)) gives one of them a type the pass\n"
            "does not read.")
        .def("_count_batches", {P("batches")}, compact::count_batches,
             "mapInArrow function of the compact pass: one partition's Arrow batches (the columns\n"
             "of _compact_columns) reduced to one batch holding a block of counts.")
        .def("_merge_batches", {P("batches")}, compact::merge_batches,
             "mapInArrow function: the blocks of counts of a group of partitions merged into one.")
        .def("_merge_counts", {P("counts")}, compact::merge_counts, "Blocks of counts (bytes) merged into one block.");
}

}  // namespace brennix
