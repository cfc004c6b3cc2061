// Co-related attribute finder.
//
// CoRelationsUtil fits a plain regression model that predicts a protected
// attribute from the other columns of a training frame (a logistic model for
// a protected column of texts, booleans or categories, a linear one for
// numbers), turns the absolute
// coefficients into shares and selects at most five attributes:
//   candidates    shares above mean - stdev (mean + stdev when that is not
//                 positive), strongest first, the first five rounded;
//   on their own  candidates whose rounded share reaches
//                 varnok.CO_RELATED_ATTR_COEFF_THRESHOLD;
//   fallback      otherwise the strongest candidates until their running total
//                 reaches varnok.CUMULATIVE_CO_RELATION_COEFF_THRESHOLD.
// A model of poor quality (test accuracy below varnok.MODEL_ACCURACY_THRESHOLD,
// normalised test error above 1) selects nothing. The thresholds are read from
// the varnok module each time they are compared with.
//
// The model takes numbers of any dtype (NumPy, nullable, Arrow; integers
// first, then reals, each in the dataset's order) as they are, and texts,
// booleans and categories as category codes. Columns of other dtypes (dates,
// durations, complex numbers...) are left out, with one logged warning naming
// them; a protected attribute of such a dtype raises ValueError.
//
// Rows missing a value in a column the model uses (the features and the
// protected attribute: NaN or pandas' NA in a number column, code -1 in a
// coded column) are left out of the fit, and their count is logged; a dataset
// with no complete row is an error. A target or protected attribute that is
// not a column raises MissingColumnError (service.runtime.utils.errors), a
// KeyError and a ValueError.
#include <pyext/pyext.hpp>
#include <pyext/globals.hpp>
#include <pyext/logging.hpp>
#include <pyext/bridge.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

PyObject *CoRelationsUtil_t;
pyext::Globals G;
pyext::Logger logger;
PyObject *builtin_round;

using pyext::call;
using pyext::item;

py::object threshold(py::handle name) { return pyext::get(G("varnok"_id), name); }

// The dataset's column labels without the protected attribute and the target.
py::list feature_labels(py::handle dataset, py::handle protected_attribute, py::handle target) {
    py::list features = pyext::steal(PySequence_List(pyext::get(dataset, "columns"_id).ptr()));
    for (py::handle label : {protected_attribute, target}) {
        int present = PySequence_Contains(features.ptr(), label.ptr());
        if (present < 0) throw py::error_already_set();
        if (present) features.attr("remove")(label);
    }
    return features;
}

// The rows of `dataset` with a value in each of `columns`; NaN is missing in
// every column, and -1 (the code of a missing text) in those of `coded`.
py::object complete_rows(py::handle dataset, py::list columns, py::handle coded, py::handle protected_attribute) {
    py::object used = item(dataset, columns);
    py::object missing = used.attr("isna")();
    for (py::handle label : columns)
        if (pyext::contains(coded, label))
            pyext::set_item(missing, label, pyext::richcompare(item(used, label), py::int_(-1), Py_EQ));
    py::object incomplete = missing.attr("any")("axis"_a = 1);
    const Py_ssize_t dropped = incomplete.attr("sum")().cast<Py_ssize_t>();
    if (dropped == 0) return pyext::borrow(dataset.ptr());
    const Py_ssize_t rows = py::len(dataset);
    if (dropped == rows)
        pyext::raise(py::handle(PyExc_ValueError),
                     pyext::format("Cannot find the attributes co-related with {!r}: each of the {} rows misses a "
                                   "value in one of the columns {!r}.",
                                   protected_attribute, rows, columns));
    logger.info("Left out {} of {} rows missing a value in the columns of the co-relation model of {!r}.", dropped,
                rows, protected_attribute);
    return dataset.attr("loc")[pyext::steal(PyNumber_Invert(incomplete.ptr()))];
}

// The columns a model for `protected_attribute` uses: its features, then the
// protected attribute itself.
py::list model_columns(py::handle dataset, py::handle protected_attribute, py::handle target) {
    py::list columns = feature_labels(dataset, protected_attribute, target);
    columns.append(protected_attribute);
    return columns;
}

// How the model takes a column: numbers as they are (integers before reals),
// texts, booleans and categories as codes; other columns (dates, durations,
// complex numbers...) not at all.
enum class Part { integers, reals, coded, none };

Part part_of(py::handle dtype) {
    switch (pyext::value_kind(dtype)) {
        case pyext::ValueKind::integer: return Part::integers;
        case pyext::ValueKind::real: return Part::reals;
        case pyext::ValueKind::boolean:
        case pyext::ValueKind::text:
        case pyext::ValueKind::category: return Part::coded;
        default: return Part::none;
    }
}

// ------------------------------------------------------------ the logistic model at its optimum
//
// LogisticRegression's own solver stops where its tolerance, counted in the
// units of the raw features, says it may: on features in the thousands lbfgs
// stops far from the optimum, often without a ConvergenceWarning, and where it
// stops changes with the scikit-learn release. The model fitted here is the
// one LogisticRegression() specifies (its penalty and C, an unpenalised
// intercept, a binomial model for two classes and a multinomial one for more);
// its optimum is found on the features centred and scaled to unit deviation,
// with the penalty still on the raw coefficients, so that the objective is the
// same one (strength 1 / C):
//   minimise  mean loss(Z V' + c) + |V / s|^2 / (2 C n),    z = (x - mu) / s,
//   then      W = V / s,  b = c - W mu.
// The optimum is then LogisticRegression's warm start: its own fit starts
// there and takes no step, and the fitted model predicts as usual.
//
// Each feature is first measured in a unit of its own, the power of two at or
// below its largest magnitude: x = u x', with x' under 2 in magnitude. Its
// mean and deviation are those of x' times u, exactly (a power of two changes
// no digit), so nothing changes for ordinary features; but near the largest
// double, where the mean or the deviation of x itself overflows, x' keeps
// them finite. The objective reads only x' and the penalty's V / s as V / s'
// / u; the library's fit starts on x' as well, and the model then takes the
// raw coefficients W = V / s' / u.
//
// A feature whose penalty factor p = 1 / (C n (s' u)^2) passes 2^32 (a
// deviation under about 1e-5 / sqrt(n): features near 1e-300, subnormal
// ones, but already those near 1e-12, where the search above loses its way
// among curvatures 1e20 apart, and past 1e-154 p overflows) is searched as
// y = V sqrt(p) instead: its column is z / sqrt(p) = (x' - mu') u sqrt(C n),
// its penalty y^2 / 2, and its raw coefficient W = y sqrt(C n). The objective
// is the same one, for any p, with no factor that overflows; the other
// features are searched as before.

// The objective above, its gradient and its Hessian's products, at `theta`
// (V row by row, then c), for `rows` coefficient rows: 1 for two classes
// (scores against a class scored 0), one per class otherwise.
struct LogisticObjective {
    py::object np, z, targets, scale, unit;
    Py_ssize_t rows, features;
    double n, inv_cn;

    py::object part(py::handle theta, bool coefficients) const {
        py::object cut = py::int_(rows * features);
        if (coefficients)
            return item(theta, pyext::steal(PySlice_New(nullptr, cut.ptr(), nullptr))).attr("reshape")(rows, features);
        return item(theta, pyext::steal(PySlice_New(cut.ptr(), nullptr, nullptr)));
    }
    py::object scores(py::handle coef, py::handle intercept) const {
        return np.attr("matmul")(z, coef.attr("T")) + intercept;
    }
    // log of each row's summed exponentials, the class scored 0 included for two classes
    py::object log_total(py::handle scores) const {
        if (rows == 1) return np.attr("logaddexp")(0.0, scores);
        py::object top = scores.attr("max")("axis"_a = 1, "keepdims"_a = true);
        return top + np.attr("log")(np.attr("exp")(scores - top).attr("sum")("axis"_a = 1, "keepdims"_a = true));
    }
    // the gradient of V and c for per-row, per-class derivatives `d` of the mean loss
    py::object gradient(py::handle d, py::handle coef_penalty) const {
        py::object coef_part = np.attr("matmul")(d.attr("T"), z) / py::float_(n) + coef_penalty;
        py::object intercept_part = d.attr("sum")("axis"_a = 0) / py::float_(n);
        return np.attr("concatenate")(py::make_tuple(coef_part.attr("ravel")(), intercept_part));
    }

    py::tuple value_and_gradient(py::array_t<double> theta) const {
        py::object coef = part(theta, true), m = scores(coef, part(theta, false)), total = log_total(m);
        const double loss =
            (pyext::to_double(total.attr("sum")()) - pyext::to_double((targets * m).attr("sum")())) / n;
        py::object weights = coef / scale / unit;
        const double penalty = 0.5 * inv_cn * pyext::to_double((weights * weights).attr("sum")());
        py::object residuals = np.attr("exp")(m - total) - targets;
        return py::make_tuple(loss + penalty, gradient(residuals, weights / scale / unit * py::float_(inv_cn)));
    }

    py::object hessian_product(py::array_t<double> theta, py::array_t<double> direction) const {
        py::object m = scores(part(theta, true), part(theta, false));
        py::object probabilities = np.attr("exp")(m - log_total(m));
        py::object step = part(direction, true);
        py::object dm = scores(step, part(direction, false));
        py::object mixed = (probabilities * dm).attr("sum")("axis"_a = 1, "keepdims"_a = true);
        py::object dp = probabilities * (dm - mixed);
        return gradient(dp, step / scale / unit / scale / unit * py::float_(inv_cn));
    }
};

// The strength of `model`'s penalty when its parameters give the objective
// above (an L2 penalty, an unpenalised intercept, no class weights), else a
// negative number. Releases before 1.10 name it by C (1 / C), later ones by
// alpha; both mean the same objective, of strength 1 by default.
double l2_strength(py::handle model) {
    py::object params = model.attr("get_params")();
    auto param = [&](const char *name) { return params.attr("get")(name); };
    py::object penalty = param("penalty"), l1_ratio = param("l1_ratio"), c = param("C");
    const bool by_ratio = !pyext::contains(params, py::str("penalty")) ||
                          pyext::compare(penalty, py::str("deprecated"), Py_EQ);
    const bool l2 = pyext::compare(penalty, py::str("l2"), Py_EQ) ||
                    (by_ratio && (l1_ratio.is_none() || pyext::compare(l1_ratio, py::int_(0), Py_EQ)));
    const bool solver = pyext::compare(param("solver"), py::str("lbfgs"), Py_EQ) ||
                        pyext::compare(param("solver"), py::str("auto"), Py_EQ);
    if (!l2 || !solver || !pyext::truth(param("fit_intercept")) || !param("class_weight").is_none()) return -1.0;
    if (PyNumber_Check(c.ptr()) && !PyBool_Check(c.ptr())) {
        const double inverse = pyext::to_double(c);
        return inverse > 0.0 ? 1.0 / inverse : -1.0;
    }
    py::object alpha = param("alpha");
    if (pyext::compare(c, py::str("deprecated"), Py_EQ) && PyNumber_Check(alpha.ptr()) && !PyBool_Check(alpha.ptr())) {
        const double strength = pyext::to_double(alpha);
        return strength >= 0.0 ? strength : -1.0;
    }
    return -1.0;
}

// LogisticRegression() fitted on (x_train, y_train) at its optimum.
py::object fit_logistic(py::handle x_train, py::handle y_train) {
    py::object model = G("LogisticRegression"_id)();
    py::object np = G("np"_id);
    py::object x = np.attr("asarray")(x_train, "dtype"_a = "float64");
    const double strength = l2_strength(model);
    if (!(strength > 0.0 && std::isfinite(strength)) || !pyext::truth(np.attr("isfinite")(x).attr("all")())) {
        // A model of other parameters, or values its own checks refuse.
        model.attr("fit")(x_train, y_train);
        return model;
    }
    py::object found = np.attr("unique")(np.attr("asarray")(y_train), "return_inverse"_a = true);
    py::object classes = item(found, py::int_(0));
    py::object codes = item(found, py::int_(1)).attr("ravel")();
    const Py_ssize_t n_classes = py::len(classes);
    const Py_ssize_t rows = n_classes == 2 ? 1 : n_classes;
    py::object targets;
    if (rows == 1)
        targets = codes.attr("astype")("float64").attr("reshape")(-1, 1);
    else
        targets = item(np.attr("eye")(n_classes), codes);

    // Each feature in its unit (above): 2 ** floor(log2(largest magnitude)), 1 for a column of zeros.
    py::object largest = np.attr("abs")(x).attr("max")("axis"_a = 0);
    py::object exponent = item(np.attr("frexp")(largest), py::int_(1));
    py::object above_zero = np.attr("greater")(largest, 0.0);
    py::object unit = np.attr("ldexp")(1.0, np.attr("where")(above_zero, exponent - py::int_(1), 0));
    py::object units = x / unit;
    py::object mean = units.attr("mean")("axis"_a = 0);
    py::object deviation = units.attr("std")("axis"_a = 0);
    py::object scale = np.attr("where")(np.attr("greater")(deviation, 0.0), deviation, 1.0);
    const double n = static_cast<double>(py::len(x));
    // The features searched as y (above), and the deviation and unit the objective divides them by: sqrt(1 / (C n))
    // and 1, so that its weights are W = y sqrt(C n) and its penalty's curvature 1.
    const double root = std::sqrt(strength / n);
    py::object as_y = np.attr("less")(scale * unit, py::float_(root * 0x1p-16));
    const bool any_y = pyext::truth(as_y.attr("any")());
    py::object z = (units - mean) / scale;
    py::object search_scale = scale, search_unit = unit;
    if (any_y) {
        z = np.attr("where")(as_y, (units - mean) * (np.attr("where")(as_y, unit, 0.0) / py::float_(root)), z);
        search_scale = np.attr("where")(as_y, root, scale);
        search_unit = np.attr("where")(as_y, 1.0, unit);
    }
    const Py_ssize_t features = py::len(mean);
    LogisticObjective objective{np, z, targets, search_scale, search_unit, rows, features, n, strength / n};

    // Newton steps (trust region, conjugate gradients over Hessian products):
    // on centred and scaled features a handful reach the optimum.
    py::dict options;
    options["gtol"] = 1e-10;
    options["maxiter"] = 1000;
    py::object minimize = pyext::import("scipy.optimize").attr("minimize");
    py::object result = minimize(
        py::cpp_function([objective](py::array_t<double> t) { return objective.value_and_gradient(t); }),
        np.attr("zeros")(rows * (features + 1)), "jac"_a = true,
        "hessp"_a = py::cpp_function([objective](py::array_t<double> t, py::array_t<double> d) {
            return objective.hessian_product(t, d);
        }),
        "method"_a = "trust-ncg", "options"_a = options);
    py::object theta = pyext::get(result, "x"_id);
    py::object gradient = item(objective.value_and_gradient(theta), py::int_(1));
    const double steepest = pyext::to_double(np.attr("abs")(gradient).attr("max")());
    if (!(steepest <= 1e-7))
        logger.warning("The logistic co-relation model stopped {} from its optimum (largest gradient, per standard "
                       "deviation of a feature).",
                       py::float_(steepest));

    py::object scaled = objective.part(theta, true), shifted = objective.part(theta, false);
    // The search stops once the whole gradient is small, before a y far
    // smaller than that is found. A column of y is under 2^-16 of a z, so what
    // y adds to the scores moves the other coefficients' gradients by 2^-32 of
    // y's own at most: y is, to that share of itself, where its own gradient
    // from y = 0 vanishes along its own curvature, y = -g / (1 + h), g and h
    // the loss's gradient and curvature in y.
    if (any_y) {
        scaled = np.attr("where")(as_y, 0.0, scaled);
        py::object m = objective.scores(scaled, shifted);
        py::object chances = np.attr("exp")(m - objective.log_total(m));
        py::object g = np.attr("matmul")((chances - targets).attr("T"), z) / py::float_(n);
        py::object h = np.attr("matmul")((chances * (py::float_(1.0) - chances)).attr("T"), z * z) / py::float_(n);
        scaled = np.attr("where")(as_y, g / (h + py::float_(1.0)) * py::float_(-1.0), scaled);
    }
    py::object per_unit = scaled / search_scale, coefficients;
    if (any_y) {
        // W = y sqrt(C n) for those searched as y, W u per unit
        coefficients = np.attr("where")(as_y, per_unit, per_unit / unit);
        per_unit = np.attr("where")(as_y, per_unit * np.attr("where")(as_y, unit, 0.0), per_unit);
    } else {
        coefficients = per_unit / unit;
    }
    py::object intercepts = shifted - np.attr("matmul")(per_unit, mean);
    // The library's fit starts there, on the features in their units, and,
    // told that any gradient is small enough, takes no step: the optimum stays
    // as found (its own test could otherwise try a step that rounding
    // defeats, and warn of it), and the fitted model holds it, with the
    // coefficients of the raw features.
    model.attr("set_params")("warm_start"_a = true, "tol"_a = std::numeric_limits<double>::max());
    pyext::set(model, "coef_"_id, per_unit);
    pyext::set(model, "intercept_"_id, intercepts);
    model.attr("fit")(x_train / unit, y_train);
    pyext::set(model, "coef_"_id, coefficients);
    pyext::set(model, "intercept_"_id, intercepts);
    return model;
}

py::object pre_processing_df(py::object cls, py::object dataset, py::object protected_attribute, py::object target) {
    py::object labels = pyext::get(dataset, "columns"_id);
    py::list headers = pyext::steal(PySequence_List(labels.ptr()));
    if (!pyext::contains(headers, target))
        pyext::raise(G("MissingColumnError"_id), pyext::format("The target {!r} is not a column of the dataset.", target));
    headers.attr("remove")(target);

    // The columns of each part by position (labels may repeat), in the
    // dataset's order; int64, float64 and object columns as they are.
    py::object iloc = pyext::get(dataset, "iloc"_id);
    py::object slice_all = pyext::steal(PySlice_New(nullptr, nullptr, nullptr));
    std::vector<Py_ssize_t> positions[3];
    py::list left_out, left_out_dtypes;
    const Py_ssize_t width = py::len(labels);
    for (Py_ssize_t i = 0; i < width; ++i) {
        py::object dtype = pyext::get(item(iloc, py::make_tuple(slice_all, py::int_(i))), "dtype"_id);
        const Part part = part_of(dtype);
        if (part != Part::none) {
            positions[static_cast<int>(part)].push_back(i);
            continue;
        }
        py::object label = item(labels, py::int_(i));
        const int is_target = PyObject_RichCompareBool(label.ptr(), target.ptr(), Py_EQ);
        if (is_target < 0) throw py::error_already_set();
        if (is_target) continue;
        left_out.append(label);
        left_out_dtypes.append(pyext::str(dtype));
    }
    if (py::len(left_out))
        logger.warning("Left out of the co-relation model the columns {!r} of dtypes {!r}: it takes numbers, texts, "
                       "booleans and categories.",
                       left_out, left_out_dtypes);

    // Nullable and Arrow integers with missing values are reals, as NumPy
    // holds them (missing values as NaN).
    auto &integers = positions[static_cast<int>(Part::integers)];
    for (size_t j = 0; j < integers.size();) {
        py::object column = item(iloc, py::make_tuple(slice_all, py::int_(integers[j])));
        if (!py::isinstance<py::dtype>(pyext::get(column, "dtype"_id)) && pyext::truth(pyext::get(column, "hasnans"_id))) {
            auto &reals = positions[static_cast<int>(Part::reals)];
            reals.insert(std::lower_bound(reals.begin(), reals.end(), integers[j]), integers[j]);
            integers.erase(integers.begin() + static_cast<std::ptrdiff_t>(j));
        } else {
            ++j;
        }
    }
    py::object parts[3];
    py::object object_type = pyext::borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    for (int p = 0; p < 3; ++p) {
        py::list chosen;
        for (Py_ssize_t i : positions[p]) chosen.append(py::int_(i));
        // A copy of our own: pandas takes a frame that only the call itself
        // references for a temporary and warns of chained assignment.
        parts[p] = item(iloc, py::make_tuple(slice_all, chosen)).attr("copy")();
        for (size_t j = 0; j < positions[p].size(); ++j) {
            py::object column = item(pyext::get(parts[p], "iloc"_id), py::make_tuple(slice_all, py::int_(j)));
            py::object dtype = pyext::get(column, "dtype"_id);
            py::object values;
            if (p == static_cast<int>(Part::coded)) {
                // Codes of the values, numbered as an object column of the
                // same values numbers them (a category's own order aside).
                if (!py::isinstance<py::dtype>(dtype)) column = column.attr("astype")(object_type);
                values = pyext::get(column.attr("astype")("category").attr("cat"), "codes"_id);
            } else {
                values = pyext::numpy_numbers(column);  // nullable and Arrow numbers: missing values as NaN
                if (values.ptr() == column.ptr()) continue;
            }
            parts[p].attr("isetitem")(py::int_(j), values);
        }
    }
    py::list obj_headers = pyext::steal(PySequence_List(pyext::get(parts[2], "columns"_id).ptr()));
    py::object final_dataset = G("pd"_id).attr("concat"_id)(py::make_tuple(parts[0], parts[1], parts[2]), "axis"_a = 1);
    return py::make_tuple(final_dataset, headers, obj_headers);
}

py::object category_finder(py::object cls, py::object protected_attribute, py::object obj_df_headers) {
    int present = PySequence_Contains(obj_df_headers.ptr(), protected_attribute.ptr());
    if (present < 0) throw py::error_already_set();
    return py::str(present ? "categorical" : "continuous");
}

py::object find_correlation_coefficient(py::object cls, py::object dataset, py::object protected_attribute,
                                        py::object target, py::object pa_type) {
    const bool categorical = pyext::truth(pyext::richcompare(pa_type, py::str("categorical"), Py_EQ));
    const bool continuous = !categorical && pyext::truth(pyext::richcompare(pa_type, py::str("continuous"), Py_EQ));
    if (!categorical && !continuous) return py::none();

    dataset = complete_rows(dataset, model_columns(dataset, protected_attribute, target), py::list(),
                            protected_attribute);
    py::list features = feature_labels(dataset, protected_attribute, target);
    py::object x = item(dataset, features);
    py::object y = item(dataset, protected_attribute);
    py::object parts =
        G("train_test_split"_id)(x, y, "test_size"_a = 0.2, "random_state"_a = 0, "shuffle"_a = false);
    py::object x_train = item(parts, py::int_(0)), x_test = item(parts, py::int_(1));
    py::object y_train = item(parts, py::int_(2)), y_test = item(parts, py::int_(3));

    if (categorical) {
        // A sorted frame can leave a single class in the training part, where
        // no logistic model can be fitted. The model is then the constant
        // one: no feature weighs anything, and every test row is predicted
        // as that class.
        py::object classes = pyext::steal(PySequence_List(y_train.attr("unique")().ptr()));
        if (PyList_GET_SIZE(classes.ptr()) == 1) {
            py::list zeros;
            for (Py_ssize_t i = 0, n = PyList_GET_SIZE(features.ptr()); i < n; ++i) zeros.append(py::float_(0.0));
            py::list predicted;
            py::handle only = PyList_GET_ITEM(classes.ptr(), 0);
            for (size_t i = 0, n = py::len(y_test); i < n; ++i) predicted.append(only);
            return py::make_tuple(zeros, G("metrics"_id).attr("accuracy_score"_id)(y_test, predicted));
        }
        py::object model = fit_logistic(x_train, y_train);
        py::object first_row = item(pyext::get(model, "coef_"_id), py::int_(0));
        py::list coefficients = pyext::steal(PySequence_List(G("np"_id).attr("abs"_id)(first_row).ptr()));
        py::object predicted = model.attr("predict")(x_test);
        return py::make_tuple(coefficients, G("metrics"_id).attr("accuracy_score"_id)(y_test, predicted));
    }
    py::object model = G("LinearRegression"_id)();
    model.attr("fit")(x_train, y_train);
    py::object magnitudes = G("np"_id).attr("abs"_id)(pyext::get(model, "coef_"_id));
    py::list coefficients = pyext::steal(PySequence_List(magnitudes.ptr()));
    py::object predicted = model.attr("predict")(x_test);
    py::object rmse = G("np"_id).attr("sqrt"_id)(G("metrics"_id).attr("mean_squared_error"_id)(y_test, predicted));
    py::object spread = G("statistics"_id).attr("stdev"_id)(y_test);
    py::object error;
    if (pyext::to_double(spread) == 0.0) {
        // A constant test part gives no scale to judge the error by.
        error = py::float_(pyext::to_double(rmse) == 0.0 ? NAN : INFINITY);
    } else {
        error = pyext::truediv(rmse, spread);
    }
    return py::make_tuple(coefficients, error);
}

py::object co_related_attributes_identifier(py::object cls, py::object final_dataset, py::object headers,
                                            py::object obj_df_headers, py::object protected_attribute,
                                            py::object target) {
    if (!pyext::contains(pyext::get(final_dataset, "columns"_id), protected_attribute)) {
        if (pyext::contains(headers, protected_attribute))
            pyext::raise(py::handle(PyExc_ValueError),
                         pyext::format("The protected attribute {!r} is of a dtype the co-relation model cannot take: "
                                       "it takes numbers, texts, booleans and categories.",
                                       protected_attribute));
        pyext::raise(G("MissingColumnError"_id),
                     pyext::format("The protected attribute {!r} is not a column of the dataset.", protected_attribute));
    }
    if (py::len(feature_labels(final_dataset, protected_attribute, target)) == 0)
        pyext::raise(py::handle(PyExc_ValueError),
                     pyext::format("Cannot find the attributes co-related with {!r}: no other column than the target "
                                   "{!r} holds numbers, texts, booleans or categories.",
                                   protected_attribute, target));
    final_dataset = complete_rows(final_dataset, model_columns(final_dataset, protected_attribute, target),
                                  obj_df_headers, protected_attribute);
    py::object pa_type = call(cls, "category_finder"_id, protected_attribute, obj_df_headers);
    py::object fit = call(cls, "find_correlation_coefficient"_id, final_dataset, protected_attribute, target, pa_type);
    py::object coefficients = item(fit, py::int_(0));
    py::object quality = item(fit, py::int_(1));
    if (pyext::truth(pyext::richcompare(pa_type, py::str("categorical"), Py_EQ))) {
        if (pyext::compare(quality, threshold("MODEL_ACCURACY_THRESHOLD"_id), Py_LT)) return py::list();
    } else if (!pyext::compare(quality, py::int_(1), Py_LE)) {
        // An error above 1, or none that can be measured (NaN).
        return py::list();
    }

    std::vector<double> weights;
    double total = 0.0;
    for (py::handle c : coefficients) {
        weights.push_back(pyext::to_double(c));
        total += weights.back();
    }
    if (total == 0.0 || !std::isfinite(total)) return py::list();  // no coefficient carries weight
    py::list shares;
    for (double w : weights) shares.append(py::float_(w / total));

    // A single attribute cannot stand out from the others.
    if (weights.size() < 2) return py::list();

    py::list features = feature_labels(final_dataset, protected_attribute, target);
    py::object meu = G("statistics"_id).attr("mean"_id)(shares);
    py::object sigma = G("statistics"_id).attr("stdev"_id)(shares);
    py::object tau = pyext::sub(meu, sigma);
    if (!pyext::compare(tau, py::int_(0), Py_GT)) tau = pyext::add(meu, sigma);

    struct Candidate {
        py::object feature, share;
        double value;
    };
    std::vector<Candidate> candidates;
    const size_t n = std::min<size_t>(weights.size(), static_cast<size_t>(py::len(features)));
    for (size_t i = 0; i < n; ++i) {
        py::object share = shares[i];
        if (pyext::compare(share, tau, Py_GT))
            candidates.push_back({features[i], share, PyFloat_AS_DOUBLE(share.ptr())});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.value > b.value; });
    if (candidates.size() > 5) candidates.resize(5);
    for (Candidate &c : candidates) c.share = pyext::steal(PyObject_CallFunction(builtin_round, "Oi", c.share.ptr(), 4));

    py::dict selected;
    for (Candidate &c : candidates)
        if (pyext::compare(c.share, threshold("CO_RELATED_ATTR_COEFF_THRESHOLD"_id), Py_GE))
            selected[c.feature] = c.share;
    if (py::len(selected) == 0) {
        py::object running = py::int_(0);
        bool reached = false;
        for (Candidate &c : candidates) {
            running = pyext::add(running, c.share);
            selected[c.feature] = c.share;
            if (pyext::compare(running, threshold("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD"_id), Py_GE)) {
                reached = true;
                break;
            }
        }
        if (!reached) selected = py::dict();
    }
    return call(cls, "get_co_relation_information"_id, selected);
}

py::object get_co_relation_information(py::object cls, py::object co_related_features) {
    py::list result;
    if (py::len(co_related_features) < 1) return result;
    for (py::handle pair : co_related_features.attr("items")()) {
        py::dict record;
        record["feature"_id] = item(pair, py::int_(0));
        record["correlation_value"_id] = item(pair, py::int_(1));
        result.append(record);
    }
    return result;
}

py::object get_co_related_attributes_list(py::object cls, py::object correlations) {
    py::list names;
    for (py::handle record : correlations)
        names.append(pyext::steal(PyObject_CallMethodOneArg(record.ptr(), "get"_id.ptr(), "feature"_id.ptr())));
    return names;
}

py::object find_co_related_attributes(py::object cls, py::object dataset, py::object protected_attribute,
                                      py::object target) {
    py::object prepared = call(cls, "pre_processing_df"_id, dataset, protected_attribute, target);
    return call(cls, "co_related_attributes_identifier"_id, item(prepared, py::int_(0)), item(prepared, py::int_(1)),
                item(prepared, py::int_(2)), protected_attribute, target);
}

}  // namespace

PYBIND11_MODULE(hallex, m) {
    G.init(m);
    pyext::import_as(m, "pandas", "pd");
    pyext::import_as(m, "statistics");
    pyext::import_as(m, "numpy", "np");
    pyext::from_import(m, "service.runtime.indirect_bias.utils", "varnok");
    pyext::from_import(m, "sklearn.linear_model", {"LogisticRegression", "LinearRegression"});
    pyext::from_import(m, "sklearn.model_selection", "train_test_split");
    pyext::from_import(m, "sklearn", "metrics");
    pyext::from_import(m, "service.runtime.utils.errors", "MissingColumnError");
    builtin_round = pyext::import_attr("builtins", "round");
    logger.init(m);

    pyext::ClassDef(m, "CoRelationsUtil")
        .def_classmethod("pre_processing_df", {P("dataset"), P("protected_attribute"), P("target")},
                         pre_processing_df,
                         "(final_dataset, headers, obj_df_headers): the integer, real and coded columns side by\n"
                         "side, texts, booleans and categories as category codes; the column labels without the\n"
                         "target; the coded columns' labels.")
        .def_classmethod("category_finder", {P("protected_attribute"), P("obj_df_headers")}, category_finder,
                         "\"categorical\" for a coded column (texts, booleans, categories), else \"continuous\".")
        .def_classmethod("find_correlation_coefficient",
                         {P("dataset"), P("protected_attribute"), P("target"), P("pa_type")},
                         find_correlation_coefficient,
                         "(absolute coefficients, test accuracy) of a logistic model for \"categorical\",\n"
                         "(absolute coefficients, normalised test error) of a linear model for \"continuous\".")
        .def_classmethod("co_related_attributes_identifier",
                         {P("final_dataset"), P("headers"), P("obj_df_headers"), P("protected_attribute"),
                          P("target")},
                         co_related_attributes_identifier)
        .def_classmethod("get_co_relation_information", {P("co_related_features")}, get_co_relation_information,
                         "[{\"feature\", \"correlation_value\"}, ...] from {attribute: share}.")
        .def_classmethod("get_co_related_attributes_list", {P("correlations")}, get_co_related_attributes_list,
                         "The \"feature\" of each record, in order.")
        .def_classmethod("find_co_related_attributes", {P("dataset"), P("protected_attribute"), P("target")},
                         find_co_related_attributes,
                         "The attributes co-related with `protected_attribute`, strongest first.")
        .finish(&CoRelationsUtil_t);
}
