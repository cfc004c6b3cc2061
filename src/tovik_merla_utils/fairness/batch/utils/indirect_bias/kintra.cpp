// Indirect bias on Spark: how the correlated attributes of one majority or
// minority group spread over favourable and unfavourable outcomes.
//
// For each correlated attribute of a group, the values (categories) or bins
// ([min, max]) stored by the mapping are counted among the group's rows and
// its favourable rows; the counts then become flat distribution rows.
//
// Spark is optional at load: `Bucketizer` and `F` stay unbound when it is
// missing, and only the numerical counts need them. The group counts then
// raise, before they reach Spark, the ImportError that names the package's
// spark extra, as the batch learner does (rules/spark_extra.hpp).
#include <pyext/pyext.hpp>
#include <pyext/bridge.hpp>
#include <pyext/globals.hpp>
#include <rules/spark_names.hpp>
#include <rules/spark_extra.hpp>
#include <rules/spark_session.hpp>

#include <cmath>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

pyext::Globals G;
pyext::Logger logger;

py::object milli_time() { return G("DateUtil"_id).attr("current_milli_time"_id)(); }

// n as a percentage of the group's rows, 2 decimals; the integer 0 when the
// group count is not positive.
py::object row_percent(py::handle n, py::handle group_count) {
    if (!pyext::compare(group_count, py::int_(0), Py_GT)) return py::int_(0);
    py::object share = pyext::truediv(n, group_count);
    return G("round"_id)(pyext::mul(share, py::float_(100.0)), 2);
}

py::object entry_or_zero(py::dict &counts, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(counts.ptr(), key.ptr());
    if (v) return pyext::borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::int_(0);
}

// Appends the record of one feature value (a category, or a bucket's bounds)
// whose rows are counted under `key`; values with no rows in the group are left out.
void append_value_record(py::list &result, py::handle feature_value, py::handle key, py::dict &counts,
                         py::dict &fav_counts, py::handle group_count) {
    py::object total = entry_or_zero(counts, key);
    if (!pyext::compare(total, py::int_(0), Py_GT)) return;
    py::dict record;
    record["feature_value"_id] = feature_value;
    record["fav_count"_id] = entry_or_zero(fav_counts, key);
    record["total_count"_id] = total;
    record["row_percent"_id] = row_percent(total, group_count);
    result.append(record);
}

py::object details_get(py::handle details, py::handle key) { return details.attr("get")(key); }

// The "feature_value" of every stored ValueWeight, in order.
py::list stored_values(py::handle details) {
    py::list values;
    py::object records = details_get(details, "values"_id);
    for (py::handle record : records) values.append(record["feature_value"_id]);
    return values;
}

void check_counts_args(py::handle details, py::handle group_count, py::handle group_fav_count) {
    pyext::check_dict(details, "correlated_attr_details");
    pyext::check_int(group_count, "group_count");
    pyext::check_int(group_fav_count, "group_fav_count");
}

// ------------------------------------------------------------ categorical

// Rows per distinct value of the attribute (null included, as None on a
// column of texts whatever toPandas made of it). The grouped
// result is read by position, so an attribute named "count" cannot clash with
// the count column.
py::dict value_counts(py::handle df, py::handle attribute) {
    py::object column = PyUnicode_Check(attribute.ptr()) ? rules::spark_column(attribute) : pyext::borrow(attribute.ptr());
    py::object grouped = df.attr("groupBy")(column).attr("count")().attr("toPandas")();
    py::object iloc = grouped.attr("iloc");
    py::object all = pyext::steal(PySlice_New(nullptr, nullptr, nullptr));
    py::list values = pyext::values_list(iloc[py::make_tuple(all, 0)]);
    py::list counts = iloc[py::make_tuple(all, 1)].attr("tolist")();
    py::dict result;
    for (size_t i = 0; i < py::len(values); ++i) result[values[py::int_(i)]] = counts[py::int_(i)];
    return result;
}

py::object group_counts_for_cat(py::object cls, py::object details, py::object group_df, py::object group_fav_df,
                                py::object group_count, py::object group_fav_count) {
    check_counts_args(details, group_count, group_fav_count);
    rules::ActiveSparkSession active(group_df);
    py::list result;
    py::object attribute = details_get(details, "feature"_id);
    py::list stored = stored_values(details);

    py::dict counts = value_counts(group_df, attribute);
    py::dict fav_counts;
    if (pyext::compare(group_fav_count, py::int_(0), Py_GT)) fav_counts = value_counts(group_fav_df, attribute);

    for (py::handle value : stored) append_value_record(result, value, value, counts, fav_counts, group_count);
    return result;
}

// ------------------------------------------------------------ numerical

// Rows per bucket, keyed by the bucket's lower edge (the split object itself).
// The bucketizer reads its input as Spark parses text: an attribute whose name
// is not plain is read through a plain-named copy.
py::dict bucket_counts(py::handle bucketizer, py::handle df, py::handle attribute, py::handle bucket_column,
                       py::list &splits) {
    py::list attributes;
    attributes.append(attribute);
    rules::TransformerInputs inputs = rules::transformer_inputs(df, attributes, "__counts_input_");
    py::object input = inputs.names[py::int_(0)];
    bucketizer.attr("setInputCol")(input);
    py::object F = G("F"_id);
    py::list rows = bucketizer.attr("transform")(inputs.frame)
                        .attr("groupBy")(rules::spark_column(bucket_column))
                        .attr("agg")(F.attr("count")(input).attr("alias")("count"))
                        .attr("collect")();
    py::dict counts;
    const Py_ssize_t n_edges = py::len(splits) - 1;  // one bucket per pair of neighbouring splits
    for (py::handle row : rows) {
        double index = pyext::to_double(row[py::int_(0)]);
        if (!(index >= 0 && index < static_cast<double>(n_edges)) || index != std::floor(index))
            pyext::raise(PyExc_RuntimeError, "unexpected bucket index from Bucketizer");
        counts[splits[py::int_(static_cast<Py_ssize_t>(index))]] = row[py::int_(1)];
    }
    return counts;
}

py::object group_counts_for_num(py::object cls, py::object details, py::object group_df, py::object group_fav_df,
                                py::object group_count, py::object group_fav_count) {
    check_counts_args(details, group_count, group_fav_count);
    rules::ActiveSparkSession active(group_df);
    py::list result;
    py::object attribute = details_get(details, "feature"_id);
    py::list pairs = stored_values(details);
    if (py::len(pairs) == 0) return result;

    py::list lower_bounds;
    py::list upper_bounds;
    for (py::handle pair : pairs) {
        lower_bounds.append(pair[py::int_(0)]);
        upper_bounds.append(pair[py::int_(1)]);
    }
    py::list sorted_lower = G("sorted"_id)(lower_bounds);
    py::object top_lower = sorted_lower[py::int_(py::len(sorted_lower) - 1)];
    // The splits end just above the largest stored maximum, so that the top
    // bin counts the rows on its own maximum too (buckets exclude their upper
    // split). A top bin holding a single value ends 0.1 above it.
    py::object max_upper = G("max"_id)(upper_bounds);
    py::object range_end;
    if (pyext::compare(max_upper, top_lower, Py_LE))
        range_end = pyext::add(top_lower, py::float_(0.1));
    else
        range_end = py::float_(std::nextafter(pyext::to_double(max_upper), INFINITY));

    py::object inf = py::float_(INFINITY);
    py::list splits;
    splits.append(pyext::steal(PyNumber_Negative(inf.ptr())));
    for (py::handle bound : sorted_lower) splits.append(bound);
    splits.append(range_end);
    splits.append(inf);

    py::object bucket_column = py::str("{}_buckets").format(attribute);
    py::object bucketizer = G("Bucketizer"_id)("splits"_a = splits, "inputCol"_a = attribute,
                                                "outputCol"_a = bucket_column, "handleInvalid"_a = "skip");

    py::dict counts = bucket_counts(bucketizer, group_df, attribute, bucket_column, splits);
    py::dict fav_counts;
    if (pyext::compare(group_fav_count, py::int_(0), Py_GT))
        fav_counts = bucket_counts(bucketizer, group_fav_df, attribute, bucket_column, splits);

    for (py::handle pair : pairs) append_value_record(result, pair, pair[py::int_(0)], counts, fav_counts, group_count);
    return result;
}

// ------------------------------------------------------------ group entry points

py::object get_correlated_attr_group_counts(py::object cls, py::object group_val, py::object group_correlations,
                                            py::object group_df, py::object group_fav_df, py::object group_count,
                                            py::object group_fav_count) {
    pyext::check_list(group_correlations, "group_correlations");
    pyext::check_int(group_count, "group_count");
    pyext::check_int(group_fav_count, "group_fav_count");
    rules::require_spark("CorrelatedAttrDistributionUtils.get_correlated_attr_group_counts");
    rules::ActiveSparkSession active(group_df);

    logger.info("Calculating correlated attributes group counts for the protected attribute group {}", group_val);
    py::object start = milli_time();

    py::dict group_counts;
    py::dict column_types(group_df.attr("dtypes"));
    py::object categorical = cls.attr("_get_group_counts_for_cat_correlated_attr");
    py::object numerical = cls.attr("_get_group_counts_for_num_correlated_attr");
    for (py::handle entry : group_correlations) {
        py::object attribute = entry.attr("get")("feature"_id);
        py::object type_text = column_types.attr("get")(attribute);
        bool is_categorical =
            pyext::compare(type_text, "string"_id, Py_EQ) || pyext::compare(type_text, "boolean"_id, Py_EQ);
        py::object counter = is_categorical ? categorical : numerical;
        group_counts[attribute] = counter(entry, group_df, group_fav_df, group_count, group_fav_count);
    }

    py::object now = milli_time();
    py::object seconds = pyext::truediv(pyext::sub(now, start), py::int_(1000));
    logger.info("Time taken to calculate correlated attributes group counts for the protected attribute group {} is "
                "{} seconds.",
                group_val, seconds);
    return group_counts;
}

py::object get_correlated_attr_dist_values(py::object cls, py::object protected_attr, py::object protected_attr_group,
                                           py::object correlated_attr_counts, py::object protected_attr_group_type) {
    pyext::check_str(protected_attr, "protected_attr");
    pyext::check_dict(correlated_attr_counts, "correlated_attr_counts");
    pyext::check_str(protected_attr_group_type, "protected_attr_group_type");

    py::list rows;
    pyext::for_each_item(correlated_attr_counts, [&](py::handle attribute, py::handle records) {
        for (py::handle record : records) {
            py::object get = record.attr("get");
            py::object total = get("total_count"_id);
            py::object fav = get("fav_count"_id);
            py::object unfav = pyext::sub(total, fav);
            py::object value = get("feature_value"_id);
            py::object percent = get("row_percent"_id);
            py::list row(8);
            py::handle elements[8] = {protected_attr, protected_attr_group, attribute, value,
                                      fav,            unfav,                percent,   protected_attr_group_type};
            for (int i = 0; i < 8; ++i) PyList_SET_ITEM(row.ptr(), i, Py_NewRef(elements[i].ptr()));
            rows.append(row);
        }
    });
    return rows;
}

}  // namespace

PYBIND11_MODULE(kintra, m) {
    G.init(m);

    pyext::optional_imports([&] {
        pyext::from_import(m, "pyspark.ml.feature", "Bucketizer");
        pyext::import_as(m, "pyspark.sql.functions", "F");
    });

    pyext::import_as(m, "logging", "logging");
    pyext::from_import(m, "tovik_merla_utils.fairness.batch.utils.date_util", "DateUtil");
    pyext::from_import(m, "tovik_merla_utils.fairness.batch.utils.python_util", "get");

    logger.init(m);

    pyext::ClassDef(m, "CorrelatedAttrDistributionUtils", py::tuple(),
                    "\n    Class for correlation attributes distribution utilities\n    ")
        .def_classmethod("get_correlated_attr_group_counts",
                         {P("group_val"), P("group_correlations").annotated("list"), P("group_df"), P("group_fav_df"),
                          P("group_count").annotated("int"), P("group_fav_count").annotated("int")},
                         get_correlated_attr_group_counts,
                         "Counts, per correlated attribute of one group, the group's and its favourable rows on\n"
                         "each stored value or bin; returns {attribute: [count records]}.")
        .def_classmethod("_get_group_counts_for_cat_correlated_attr",
                         {P("correlated_attr_details").annotated("dict"), P("group_df"), P("group_fav_df"),
                          P("group_count").annotated("int"), P("group_fav_count").annotated("int")},
                         group_counts_for_cat, "Count records of a categorical attribute's stored values.")
        .def_classmethod("_get_group_counts_for_num_correlated_attr",
                         {P("correlated_attr_details").annotated("dict"), P("group_df"), P("group_fav_df"),
                          P("group_count").annotated("int"), P("group_fav_count").annotated("int")},
                         group_counts_for_num, "Count records of a numerical attribute's stored [min, max] bins.")
        .def_classmethod("get_correlated_attr_dist_values",
                         {P("protected_attr").annotated("str"), P("protected_attr_group"),
                          P("correlated_attr_counts").annotated("dict"), P("protected_attr_group_type").annotated("str")},
                         get_correlated_attr_dist_values,
                         "Flat rows [protected attribute, group, attribute, value, favourable, unfavourable,\n"
                         "row percent, group type], one per count record.")
        .finish();
}
