// Indirect bias on Spark: correlated attributes and majority/minority mapping.
//
// CorrelationUtils fits a model that predicts a protected attribute from the
// other features and keeps the features whose share of the model's weight
// stands out. MappingUtils describes each majority and minority group of the
// protected attribute by the values (categories, or quantile bins) that its
// correlated attributes take among the group's rows.
//
// A model column the training data lacks raises MissingColumnError
// (service.runtime.utils.errors), a KeyError and a ValueError. The class is
// imported where it is raised, so that the module loads without the service
// side (a user's own `service` module may shadow it).
//
// Spark is optional at load: the Spark names stay unbound when it is missing.
// An operation that works on Spark then raises, before it reaches Spark, the
// ImportError that names the package's spark extra, as the batch learner does
// (rules/spark_extra.hpp). Module-level
// names are read from the module at each use, as Python functions read their
// globals.
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <rules/spark_names.hpp>
#include <rules/spark_extra.hpp>
#include <rules/spark_session.hpp>
#include <rules/spark_types.hpp>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

pyext::Globals G;
pyext::Logger logger;

py::object round_to(py::handle x, int digits) { return G("round"_id)(x, digits); }

// Seconds between a DateUtil reading and now, as true division of milliseconds.
py::object seconds_since(py::handle start) {
    py::object now = G("DateUtil"_id).attr("current_milli_time"_id)();
    return pyext::truediv(pyext::sub(now, start), py::int_(1000));
}

py::object milli_time() { return G("DateUtil"_id).attr("current_milli_time"_id)(); }

bool is_categorical_type(py::handle type_text) {
    return pyext::compare(type_text, "string"_id, Py_EQ) || pyext::compare(type_text, "boolean"_id, Py_EQ);
}

py::object with_suffix(py::handle name, py::handle suffix) { return pyext::add(name, suffix); }

// The columns `names` of `frame`, each name read as written ("ph.ecog" is one
// column); anything but a name goes to Spark as it is, for Spark to refuse.
py::object select_columns(py::handle frame, py::handle names) {
    py::list columns;
    for (py::handle name : names)
        columns.append(PyUnicode_Check(name.ptr()) ? rules::spark_column(name) : pyext::borrow(name.ptr()));
    return frame.attr("select")(columns);
}

// ------------------------------------------------------------ CorrelationUtils

// The distinct names of `features` that are not in `categorical_features`, in
// the order of their first occurrence: the model's numerical features.
py::list numerical_features(py::handle features, py::object categorical_features) {
    py::set categorical(categorical_features);
    py::set seen;
    py::list numerical;
    for (py::handle feature : features) {
        if (categorical.contains(feature) || seen.contains(feature)) continue;
        seen.add(feature);
        numerical.append(feature);
    }
    return numerical;
}

// The model assembles its numerical features into one vector, which takes
// numbers and booleans only: a numerical feature of another type (a text not
// declared categorical, a date...) is refused here, by name, before any Spark
// job, instead of by Spark's assembler half-way through the fit. `types` is
// {name: Spark type name}, as dict(frame.dtypes).
void check_numerical_features(py::handle types, py::handle numerical, py::handle protected_attribute) {
    py::list troubles;
    for (py::handle name : numerical) {
        py::object type = types.attr("get")(name);
        if (!PyUnicode_Check(type.ptr())) continue;  // no such column: Spark's own error
        const std::string t = py::str(type);
        if (rules::numeric_spark_type(t) || t == "boolean" || t == "vector") continue;
        if (t == "string")
            troubles.append(pyext::format("{!r}: text (declare the column in 'categorical_columns')", name));
        else
            troubles.append(pyext::format("{!r}: values of Spark type {} (convert the column to numbers)", name, type));
    }
    if (py::len(troubles))
        pyext::raise(py::handle(PyExc_ValueError),
                     pyext::format("Cannot find the attributes correlated with {!r}: feature columns that are not "
                                   "categorical go to the correlation model as numbers, and these hold no numbers: {}",
                                   protected_attribute, py::str("; ").attr("join")(troubles)));
}

py::object get_aggregate_coefficients(py::object cls, py::object matrix) {
    py::object first = matrix[py::int_(0)];
    Py_ssize_t n = py::len(first);
    py::list totals(n);
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(totals.ptr(), i, py::int_(0).release().ptr());
    for (py::handle row : matrix) {
        Py_ssize_t i = 0;
        for (py::handle value : row) {
            if (i >= n) pyext::raise(PyExc_IndexError, "list index out of range");
            py::object magnitude = pyext::steal(PyNumber_Absolute(value.ptr()));
            py::object sum = pyext::add(py::handle(PyList_GET_ITEM(totals.ptr(), i)), magnitude);
            PyList_SetItem(totals.ptr(), i, sum.release().ptr());
            ++i;
        }
    }
    return totals;
}

py::object build_correlation_identification_model(py::object cls, py::object data, py::object features,
                                                   py::object categorical_features, py::object label_column) {
    pyext::check_list(features, "features");
    pyext::check_list(categorical_features, "categorical_features");
    pyext::check_str(label_column, "label_column");
    rules::require_spark("CorrelationUtils.build_correlation_identification_model");
    rules::ActiveSparkSession active(data);

    py::object start = milli_time();
    logger.info("Started building correlation identification model for the protected attribute {}", label_column);

    py::dict result;
    // The stages read their columns by name as Spark parses text, so a column
    // whose name is not plain ("ph.ecog") goes in through a plain-named copy
    // and the stages are made once the frame's columns are known. The Spark
    // names are still reached in the order of the stages.
    py::object indexer_cls;
    if (py::len(categorical_features)) indexer_cls = G("StringIndexer"_id);

    py::dict column_types(data.attr("dtypes"));
    py::object label_type = column_types.attr("get")(label_column);
    py::object constants = G("constants"_id);
    const bool classification = is_categorical_type(label_type);
    py::object model_type =
        constants.attr(classification ? "CLASSIFICATION_MODEL_TYPE" : "REGRESSION_MODEL_TYPE");
    if (classification && !indexer_cls) indexer_cls = G("StringIndexer"_id);
    result["model_type"_id] = model_type;

    py::list numerical = numerical_features(features, categorical_features);
    check_numerical_features(column_types, numerical, label_column);

    // The model's columns (categorical features, label, numerical features)
    // and the names the stages read them under.
    py::list columns;
    for (py::handle feature : categorical_features) columns.append(feature);
    columns.append(label_column);
    for (py::handle feature : numerical) columns.append(feature);
    rules::TransformerInputs inputs = rules::transformer_inputs(data, columns, "__correlation_input_");
    const Py_ssize_t n_categorical = py::len(categorical_features);
    py::object label_input = inputs.names[py::int_(n_categorical)];

    // The string indexer takes string and numeric columns only: boolean ones
    // are indexed by their text ("false", "true") in the derived frame.
    py::object indexed = inputs.frame;
    py::dict as_text;
    for (Py_ssize_t i = 0; i < n_categorical + (classification ? 1 : 0); ++i) {
        py::object input = inputs.names[py::int_(i)];
        if (pyext::compare(column_types.attr("get")(columns[py::int_(i)]), "boolean"_id, Py_EQ))
            as_text[input] = rules::spark_column(input).attr("cast")("string");
    }
    if (py::len(as_text)) indexed = indexed.attr("withColumns")(as_text);

    // One indexer for every categorical column and a categorical label: each
    // column is indexed as a single-column indexer would (by frequency, ties
    // by text), and the plan stays as deep whatever the number of columns
    // (a stage per column would fit each on the output of all before it, and
    // a Connect session refuses a plan past its nesting limit).
    py::list stages;
    py::list indexer_inputs, indexer_outputs, assembler_inputs;
    for (Py_ssize_t i = 0; i < n_categorical; ++i) {
        py::object input = inputs.names[py::int_(i)];
        py::object index = with_suffix(input, "Index"_id);
        indexer_inputs.append(input);
        indexer_outputs.append(index);
        assembler_inputs.append(index);
    }
    py::object model_label = label_input;
    if (classification) {
        model_label = py::str("encoded_label");
        indexer_inputs.append(label_input);
        indexer_outputs.append(model_label);
    }
    if (py::len(indexer_inputs))
        stages.append(indexer_cls("inputCols"_a = indexer_inputs, "outputCols"_a = indexer_outputs));
    for (Py_ssize_t i = n_categorical + 1; i < static_cast<Py_ssize_t>(py::len(columns)); ++i)
        assembler_inputs.append(inputs.names[py::int_(i)]);
    stages.append(G("VectorAssembler"_id)("inputCols"_a = assembler_inputs, "outputCol"_a = "vectorized_features"));
    stages.append(G("StandardScaler"_id)("inputCol"_a = "vectorized_features", "outputCol"_a = "features"));

    py::object pipeline = G("Pipeline"_id)("stages"_a = stages);
    py::object transformed = pipeline.attr("fit")(indexed).attr("transform")(indexed);

    py::object coefficients;
    if (pyext::compare(constants.attr("CLASSIFICATION_MODEL_TYPE"), model_type, Py_EQ)) {
        logger.info("Building logistic regression model to identify correlated attributes for {}", label_column);
        py::object estimator =
            G("LogisticRegression"_id)("featuresCol"_a = "features", "labelCol"_a = model_label, "regParam"_a = 0.01);
        py::list selected;
        selected.append(py::str("features"));
        selected.append(model_label);
        for (py::handle c : data.attr("columns")) selected.append(rules::spark_column(c));
        py::object splits = transformed.attr("select")(selected).attr("randomSplit")(py::make_tuple(0.8, 0.2));
        py::object train = splits[py::int_(0)], test = splits[py::int_(1)];
        py::object model = estimator.attr("fit")(train);
        result["accuracy"_id] = model.attr("evaluate")(test).attr("accuracy");
        py::object matrix = model.attr("coefficientMatrix").attr("toArray")();
        coefficients = cls.attr("get_aggregate_coefficients")(matrix);
    } else {
        logger.info("Building linear regression model to identify correlated attributes for {}", label_column);
        py::object estimator = G("LinearRegression"_id)("featuresCol"_a = "features", "labelCol"_a = model_label,
                                                         "regParam"_a = 0.3, "elasticNetParam"_a = 0.8);
        py::object splits =
            transformed.attr("select")("features", model_label).attr("randomSplit")(py::make_tuple(0.8, 0.2));
        py::object train = splits[py::int_(0)], test = splits[py::int_(1)];
        py::object model = estimator.attr("fit")(train);
        py::object rmse = model.attr("evaluate")(test).attr("rootMeanSquaredError");
        py::object stddev = test.attr("select")(G("F"_id).attr("stddev")(model_label)).attr("first")()[py::int_(0)];
        if (pyext::compare(stddev, py::int_(0), Py_NE))
            result["normalized_rmse"_id] = pyext::truediv(rmse, stddev);
        else
            result["normalized_rmse"_id] = py::int_(0);
        coefficients = model.attr("coefficients");
    }

    py::list training_features;
    for (py::handle feature : categorical_features) training_features.append(feature);
    for (py::handle feature : numerical) training_features.append(feature);
    result["training_features"_id] = training_features;
    result["feature_coefficients"_id] = coefficients;

    logger.info("Time taken to build correlation identification model for the protected attribute {} is {} seconds.",
                label_column, seconds_since(start));
    return result;
}

// The rows of `data` with a value in every column (neither null nor, in a
// floating-point column, NaN). Rows missing one are counted in one Spark job
// and logged; a frame where every row misses one is an error. The test is one
// flat expression, whatever the number of columns: whether the array of the
// columns' tests (never null) holds a true one.
py::object complete_rows(py::handle data, py::handle protected_attribute) {
    py::object F = G("F"_id);
    py::list tests;
    for (py::handle entry : data.attr("dtypes")) {
        py::object column = rules::spark_column(entry[py::int_(0)]);
        py::object test = column.attr("isNull")();
        py::object type = entry[py::int_(1)];
        if (pyext::compare(type, "double"_id, Py_EQ) || pyext::compare(type, py::str("float"), Py_EQ))
            test = pyext::steal(PyNumber_Or(test.ptr(), F.attr("isnan")(column).ptr()));
        tests.append(test);
    }
    if (!py::len(tests)) return pyext::borrow(data.ptr());
    py::object missing = F.attr("array_contains")(F.attr("array")(tests), true);
    py::object counts =
        data.attr("agg")(F.attr("count")(F.attr("lit")(1)),
                         F.attr("sum")(F.attr("when")(missing, 1).attr("otherwise")(0)))
            .attr("first")();
    py::object rows = counts[py::int_(0)], dropped = counts[py::int_(1)];
    if (dropped.is_none() || pyext::compare(dropped, py::int_(0), Py_EQ)) return pyext::borrow(data.ptr());
    if (pyext::compare(dropped, rows, Py_EQ))
        pyext::raise(py::handle(PyExc_ValueError),
                     pyext::format("Cannot find the attributes correlated with {!r}: each of the {} rows misses a "
                                   "value in one of the columns {!r}.",
                                   protected_attribute, rows, data.attr("columns")));
    logger.info("Left out {} of {} rows missing a value in the columns of the correlation model of {!r}.", dropped,
                rows, protected_attribute);
    return data.attr("filter")(pyext::steal(PyNumber_Invert(missing.ptr())));
}

// Whether the correlation model fails its quality gate (accuracy of a
// classifier, normalised error of a regressor).
bool model_is_poor(py::handle model) {
    py::object constants = G("constants"_id);
    py::object model_type = model.attr("get")("model_type"_id);
    if (pyext::compare(model_type, constants.attr("CLASSIFICATION_MODEL_TYPE"), Py_EQ))
        return pyext::compare(model.attr("get")("accuracy"_id), G("MODEL_ACCURACY_THRESHOLD"_id), Py_LT);
    if (pyext::compare(model_type, constants.attr("REGRESSION_MODEL_TYPE"), Py_EQ))
        return pyext::compare(model.attr("get")("normalized_rmse"_id), py::int_(1), Py_GT);
    return false;
}

// Each coefficient's share of the summed absolute coefficients, rounded to 4
// decimals; empty when every coefficient is zero (nothing is related).
py::list coefficient_shares(py::handle model) {
    py::list magnitudes;
    for (py::handle c : model.attr("get")("feature_coefficients"_id))
        magnitudes.append(pyext::steal(PyNumber_Absolute(c.ptr())));
    py::object total = G("sum"_id)(magnitudes);
    py::list shares;
    if (pyext::compare(total, py::int_(0), Py_EQ)) return shares;
    for (py::handle a : magnitudes) shares.append(round_to(pyext::truediv(py::float_(pyext::to_double(a)), total), 4));
    return shares;
}

// The (feature, share) pairs whose share stands out (above mean - stdev, or
// mean + stdev when that is not positive), largest first, at most five.
py::list standing_out(py::handle training_features, py::list shares) {
    py::object statistics = G("statistics"_id);
    py::object coef_mean = statistics.attr("mean")(shares);
    py::object coef_stddev = statistics.attr("stdev")(shares);
    py::object tau = pyext::compare(coef_mean, coef_stddev, Py_GT) ? pyext::sub(coef_mean, coef_stddev)
                                                                    : pyext::add(coef_mean, coef_stddev);
    py::dict candidates;
    Py_ssize_t i = 0;
    for (py::handle feature : training_features) {
        py::object share = shares[py::int_(i++)];
        if (pyext::compare(share, tau, Py_GT)) candidates[feature] = share;
    }
    py::list ordered = pyext::steal(PySequence_List(candidates.attr("items")().ptr()));
    ordered.attr("sort")("key"_a = G("itemgetter"_id)(1), "reverse"_a = true);
    py::list top;
    for (size_t k = 0; k < py::len(ordered) && k < 5; ++k) {
        py::handle entry = PyList_GET_ITEM(ordered.ptr(), k);
        top.append(py::make_tuple(entry[py::int_(0)], round_to(py::float_(pyext::to_double(entry[py::int_(1)])), 4)));
    }
    return top;
}

// The pairs of `top` that reach the single-attribute threshold; without one,
// the largest ones until their running total reaches the cumulative
// threshold (none when all of them together stay below it).
py::list select_correlated(py::list top) {
    py::list selected;
    py::object single = G("CORRELATION_COEFFICIENT_THRESHOLD"_id);
    for (py::handle entry : top)
        if (pyext::compare(entry[py::int_(1)], single, Py_GE)) selected.append(entry);
    if (py::len(selected) > 0) return selected;
    py::object cumulative = G("CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD"_id);
    py::list shares;
    for (py::handle entry : top) shares.append(entry[py::int_(1)]);
    if (!pyext::compare(G("sum"_id)(shares), cumulative, Py_GE)) return selected;
    py::object total = py::int_(0);
    for (py::handle entry : top) {
        total = pyext::add(total, entry[py::int_(1)]);
        selected.append(entry);
        if (pyext::compare(total, cumulative, Py_GE)) break;
    }
    return selected;
}

py::object find_correlated_attributes(py::object cls, py::object training_data, py::object model_details,
                                      py::object protected_attribute) {
    pyext::check_dict(model_details, "model_details");
    pyext::check_str(protected_attribute, "protected_attribute");
    rules::require_spark("CorrelationUtils.find_correlated_attributes");
    rules::ActiveSparkSession active(training_data);

    logger.info("Identifying correlated attributes for {}", protected_attribute);
    py::object start = milli_time();
    py::list correlated_attributes;

    py::dict details = py::reinterpret_borrow<py::dict>(model_details);
    py::object features = details.attr("get")("feature_columns"_id);
    py::object categorical_features = details.attr("get")("categorical_columns"_id);

    py::list label;
    label.append(protected_attribute);
    py::object model_columns = pyext::add(features, label);
    py::list absent;
    py::object present = training_data.attr("columns");
    for (py::handle name : model_columns)
        if (!pyext::contains(present, name)) absent.append(name);
    if (py::len(absent) > 0)
        pyext::raise(pyext::get(pyext::import("service.runtime.utils.errors"), "MissingColumnError"_id),
                     pyext::format("Cannot find the attributes correlated with {!r}: the columns {!r} are not in the "
                                   "training data.",
                                   protected_attribute, absent));
    py::object narrowed = select_columns(training_data, model_columns);
    if (PyList_CheckExact(features.ptr()) && PyList_CheckExact(categorical_features.ptr()))
        check_numerical_features(py::dict(narrowed.attr("dtypes")), numerical_features(features, categorical_features),
                                 protected_attribute);
    narrowed = complete_rows(narrowed, protected_attribute);

    py::object model = cls.attr("build_correlation_identification_model")(narrowed, features, categorical_features,
                                                                          protected_attribute);
    if (model_is_poor(model)) {
        logger.info(
            "The quality of the generated correlation identification model is below threshold. Hence returning empty "
            "correlations for the protected attribute {}",
            protected_attribute);
        return correlated_attributes;
    }

    py::list shares = coefficient_shares(model);
    py::list selected;
    if (py::len(shares) > 0) selected = select_correlated(standing_out(model.attr("get")("training_features"_id), shares));
    for (py::handle entry : selected) {
        py::dict record;
        record["feature"_id] = entry[py::int_(0)];
        record["correlation_value"_id] = entry[py::int_(1)];
        correlated_attributes.append(record);
    }
    if (py::len(selected) == 0)
        logger.info("There are no correlated attributes for protected attribute '{}'", protected_attribute);

    logger.info("Time taken to find correlated attributes for the protected attribute {} is {} seconds.",
                protected_attribute, seconds_since(start));
    return correlated_attributes;
}

// ------------------------------------------------------------ MappingUtils

py::object get_formatted_correlation_values(py::object cls, py::object correlation_info) {
    pyext::check_dict(correlation_info, "correlation_info");
    py::list values;
    for (auto item : py::reinterpret_borrow<py::dict>(correlation_info)) {
        py::dict record;
        record["feature_value"_id] = item.first;
        record["relative_weight"_id] = item.second;
        values.append(record);
    }
    return values;
}

py::object get_mapping_for_categorical_corr_attr(py::object cls, py::object spark_df, py::object attribute) {
    pyext::check_str(attribute, "correlated_attribute");
    rules::require_spark("MappingUtils.get_mapping_for_categorical_corr_attr");
    rules::ActiveSparkSession active(spark_df);

    // One row per distinct value (null included) with its count, read by
    // position so that an attribute named "count" cannot clash.
    py::list rows = spark_df.attr("groupBy")(rules::spark_column(attribute)).attr("count")().attr("collect")();
    py::object total = py::int_(0);
    for (py::handle row : rows) total = pyext::add(total, row[py::int_(1)]);
    if (pyext::compare(total, py::int_(0), Py_EQ)) return py::list();

    py::dict weights;
    for (py::handle row : rows)
        weights[row[py::int_(0)]] = round_to(pyext::truediv(row[py::int_(1)], total), 4);

    py::list ordered = pyext::steal(PySequence_List(weights.attr("items")().ptr()));
    ordered.attr("sort")("key"_a = G("itemgetter"_id)(1), "reverse"_a = true);

    py::dict kept;
    py::object zero = py::int_(0);
    for (size_t k = 0; k < py::len(ordered) && k < 10; ++k) {
        py::handle entry = PyList_GET_ITEM(ordered.ptr(), k);
        py::object weight = entry[py::int_(1)];
        if (pyext::compare(weight, zero, Py_GT)) kept[entry[py::int_(0)]] = weight;
    }
    return cls.attr("get_formatted_correlation_values")(kept);
}

// True when the attribute holds no valid (non-null, non-NaN) value in the frame.
bool has_no_valid_value(py::handle spark_df, py::handle attribute) {
    py::list subset;
    subset.append(attribute);
    py::object valid = spark_df.attr("select")(attribute).attr("dropna")("subset"_a = subset);
    return pyext::compare(valid.attr("limit")(1).attr("count")(), py::int_(0), Py_EQ);
}

py::object get_mapping_for_numerical_corr_attr(py::object cls, py::object spark_df, py::object attribute) {
    pyext::check_str(attribute, "correlated_attribute");
    rules::require_spark("MappingUtils.get_mapping_for_numerical_corr_attr");
    rules::ActiveSparkSession active(spark_df);

    py::object bucket_column = py::str("{}_buckets").format(attribute);
    py::object discretizer_cls = G("QuantileDiscretizer"_id);
    // The discretiser reads its input as Spark parses text: an attribute whose
    // name is not plain is read through a plain-named copy.
    py::list attributes;
    attributes.append(attribute);
    rules::TransformerInputs inputs = rules::transformer_inputs(spark_df, attributes, "__mapping_input_");
    py::object frame = inputs.frame;
    py::object input = inputs.names[py::int_(0)];
    py::object discretizer =
        discretizer_cls("numBuckets"_a = G("BINS_COUNT"_id), "inputCol"_a = input, "outputCol"_a = bucket_column,
                        "relativeError"_a = 0.01, "handleInvalid"_a = "skip");
    py::object fitted;
    try {
        fitted = discretizer.attr("fit")(frame);
    } catch (py::error_already_set &e) {
        // Spark cannot fit quantiles without a single valid value (a group
        // without rows, or whose values are all missing); such a group has no
        // bins. Every other failure is Spark's to report.
        bool empty = false;
        try {
            empty = has_no_valid_value(frame, input);
        } catch (py::error_already_set &) {
        }
        if (!empty) throw;
        return py::list();
    }
    py::object transformed = fitted.attr("transform")(frame);

    py::object F = G("F"_id);
    py::list rows = transformed.attr("groupBy")(rules::spark_column(bucket_column))
                        .attr("agg")(F.attr("count")(input).attr("alias")("count"),
                                     F.attr("min")(input).attr("alias")("min"),
                                     F.attr("max")(input).attr("alias")("max"))
                        .attr("collect")();
    py::list buckets;
    for (py::handle row : rows) buckets.append(row.attr("asDict")());
    buckets.attr("sort")("key"_a = G("itemgetter"_id)("count"), "reverse"_a = true);

    py::list bins, counts;
    py::object total = py::int_(0);
    for (py::handle bucket : buckets) {
        py::list bin;
        bin.append(bucket["min"_id]);
        bin.append(bucket["max"_id]);
        bins.append(bin);
        py::object count = bucket["count"_id];
        counts.append(count);
        total = pyext::add(total, count);
    }

    py::list values;
    if (pyext::compare(total, py::int_(0), Py_EQ)) return values;
    py::object zero = py::int_(0);
    for (size_t i = 0; i < py::len(bins); ++i) {
        py::object share = pyext::truediv(counts[py::int_(i)], total);
        if (!pyext::compare(share, zero, Py_GT)) continue;
        py::dict record;
        record["feature_value"_id] = bins[py::int_(i)];
        record["relative_weight"_id] = round_to(share, 4);
        values.append(record);
    }
    return values;
}

py::object find_maj_min_mapping(py::object cls, py::object data, py::object protected_attribute, py::object maj_min,
                                py::object correlated_attributes, py::object categorical_columns) {
    pyext::check_str(protected_attribute, "protected_attribute");
    pyext::check_list(maj_min, "maj_min");
    pyext::check_list(correlated_attributes, "correlated_attributes");
    pyext::check_list(categorical_columns, "categorical_columns");
    rules::require_spark("MappingUtils.find_maj_min_mapping");
    rules::ActiveSparkSession active(data);

    py::list mappings;
    bool categorical_protected = categorical_columns.contains(protected_attribute);
    for (py::handle group : maj_min) {
        py::list correlations;
        py::list groups;
        groups.append(group);
        py::object sql = G("SQLUtils"_id);
        py::object condition = categorical_protected
                                   ? sql.attr("get_cat_filter_query")(protected_attribute, "==", groups)
                                   : sql.attr("get_num_filter_query")(protected_attribute, groups);
        py::object group_df = data.attr("filter")(condition);

        for (py::handle name : correlated_attributes) {
            py::object values = categorical_columns.contains(name)
                                    ? cls.attr("get_mapping_for_categorical_corr_attr")(group_df, name)
                                    : cls.attr("get_mapping_for_numerical_corr_attr")(group_df, name);
            py::dict entry;
            entry["feature"_id] = name;
            entry["values"_id] = values;
            correlations.append(entry);
        }
        py::dict mapping;
        mapping["feature_value"_id] = group;
        mapping["correlations"_id] = correlations;
        mappings.append(mapping);
    }
    return mappings;
}

py::object find_correlated_maj_min(py::object cls, py::object training_data, py::object details,
                                   py::object correlated_attributes) {
    pyext::check_dict(details, "protected_attribute_details");
    pyext::check_list(correlated_attributes, "correlated_attributes");
    rules::require_spark("MappingUtils.find_correlated_maj_min");
    rules::ActiveSparkSession active(training_data);

    py::object start = milli_time();
    py::object protected_attribute = details.attr("get")("feature"_id);
    py::object majority = details.attr("get")("majority"_id);
    py::object minority = details.attr("get")("minority"_id);

    G("logging"_id).attr("getLogger")().attr("info")(
        py::str("Started finding correlated majority/minority for the protected attribute {}")
            .format(protected_attribute));

    py::list columns;
    columns.append(protected_attribute);
    for (py::handle name : correlated_attributes) columns.append(name);
    py::object working = select_columns(training_data, columns);

    py::dict column_types(working.attr("dtypes"));
    py::list categorical_columns;
    for (auto item : column_types)
        if (is_categorical_type(item.second)) categorical_columns.append(item.first);

    py::object find = cls.attr("find_maj_min_mapping");
    py::object majority_mapping = find(working, protected_attribute, majority, correlated_attributes, categorical_columns);
    py::object minority_mapping = find(working, protected_attribute, minority, correlated_attributes, categorical_columns);

    logger.info("Time taken to find correlated majority/minority for the protected attribute {} is {} seconds.",
                protected_attribute, seconds_since(start));
    return py::make_tuple(majority_mapping, minority_mapping);
}

}  // namespace

PYBIND11_MODULE(fendar, m) {
    G.init(m);

    pyext::optional_imports([&] {
        pyext::from_import(m, "pyspark.ml.classification", "LogisticRegression");
        for (const char *name : {"OneHotEncoder", "StringIndexer", "IndexToString", "VectorAssembler",
                                 "StandardScaler", "QuantileDiscretizer"})
            pyext::from_import(m, "pyspark.ml.feature", name);
        pyext::from_import(m, "pyspark.ml.regression", "LinearRegression");
        pyext::from_import(m, "pyspark.ml", "Pipeline");
        pyext::import_as(m, "pyspark.sql.functions", "F");
    });

    pyext::import_as(m, "logging", "logging");
    pyext::import_as(m, "numpy", "np");
    pyext::import_as(m, "statistics", "statistics");
    pyext::from_import(m, "operator", "itemgetter");
    pyext::import_as(m, "tovik_merla_utils.fairness.batch.utils.constants", "constants");
    pyext::from_import(m, "tovik_merla_utils.fairness.batch.utils.date_util", "DateUtil");
    pyext::from_import(m, "tovik_merla_utils.fairness.batch.utils.python_util", "get");
    pyext::from_import(m, "tovik_merla_utils.fairness.batch.utils.sql_utils", "SQLUtils");

    logger.init(m);

    m.attr("MODEL_ACCURACY_THRESHOLD") = 0.75;
    m.attr("CORRELATION_COEFFICIENT_THRESHOLD") = 0.15;
    m.attr("CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD") = 0.6;
    m.attr("BINS_COUNT") = 10;

    pyext::ClassDef(m, "CorrelationUtils", py::tuple(), "Class for correlation identification utilities")
        .def_classmethod("find_correlated_attributes", {P("training_data"), P("model_details").annotated("dict"),
                          P("protected_attribute").annotated("str")},
                         find_correlated_attributes,
                         "Finds correlated attributes for given protected attribute\n"
                         "\n"
                         "Arguments:\n"
                         "    training_data: Spark DataFrame of the model's training data, holding the feature\n"
                         "        columns and the protected attribute's column; it is not changed.\n"
                         "    model_details: dict with \"feature_columns\" (the model's feature columns) and\n"
                         "        \"categorical_columns\" (the categorical ones among them).\n"
                         "    protected_attribute: name of the protected attribute's column.\n"
                         "\n"
                         "Returns a list of {\"feature\", \"correlation_value\"} records, at most five, largest\n"
                         "share first; empty when the correlation model is poor or nothing stands out.")
        .def_classmethod("build_correlation_identification_model",
                         {P("data"), P("features").annotated("list"), P("categorical_features").annotated("list"),
                          P("label_column").annotated("str")},
                         build_correlation_identification_model,
                         "Fits a model predicting `label_column` from the features on Spark and returns its\n"
                         "type, test quality (\"accuracy\" or \"normalized_rmse\"), training features and one\n"
                         "coefficient per training feature.")
        .def_classmethod("get_aggregate_coefficients", {P("coefficient_matrix")}, get_aggregate_coefficients,
                         "Per column, the sum over all rows of the absolute coefficients.")
        .finish();

    pyext::ClassDef(m, "MappingUtils", py::tuple(),
                    "Class for utility methods related to computing indirect majority/minority of correlated "
                    "attributes\nfrom majority/minority of protected attribute")
        .def_classmethod("find_correlated_maj_min",
                         {P("training_data"), P("protected_attribute_details").annotated("dict"),
                          P("correlated_attributes").annotated("list")},
                         find_correlated_maj_min,
                         "Maps every majority and minority group of the protected attribute to the values of\n"
                         "its correlated attributes; returns (majority mappings, minority mappings).")
        .def_classmethod("find_maj_min_mapping",
                         {P("data"), P("protected_attribute").annotated("str"), P("maj_min").annotated("list"),
                          P("correlated_attributes").annotated("list"), P("categorical_columns").annotated("list")},
                         find_maj_min_mapping, "One {\"feature_value\", \"correlations\"} record per group of `maj_min`.")
        .def_classmethod("get_mapping_for_categorical_corr_attr",
                         {P("spark_df"), P("correlated_attribute").annotated("str")},
                         get_mapping_for_categorical_corr_attr,
                         "The ten heaviest values of a categorical attribute among the frame's rows, with weights.")
        .def_classmethod("get_mapping_for_numerical_corr_attr",
                         {P("spark_df"), P("correlated_attribute").annotated("str")},
                         get_mapping_for_numerical_corr_attr,
                         "Up to BINS_COUNT quantile bins [min, max] of a numerical attribute, most populated first.")
        .def_classmethod("get_formatted_correlation_values", {P("correlation_info").annotated("dict")},
                         get_formatted_correlation_values,
                         "{value: weight} as a list of {\"feature_value\", \"relative_weight\"} records.")
        .finish();
}
