// The service learner's fitter: every candidate family fitted to each of a
// call's sorted samples (include/kernels/fit/), on threads started and joined
// within the call, with the interpreter released; and a fitted family's
// cdf, sf, ppf and isf.
#include <pyext/pyext.hpp>

#include <kernels/fit/batch.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {
namespace fit_api {

namespace fit = kernels::fit;

// Most threads one call starts.
constexpr std::size_t MAX_THREADS = 256;
// Fewest values worth a thread of its own, where the call chooses.
constexpr std::size_t VALUES_PER_THREAD = 4000;
// How long the caller's thread computes or waits before it looks for a signal.
constexpr std::chrono::milliseconds SIGNAL_SLICE{5};

py::object numpy() { return pyext::steal(PyImport_ImportModule("numpy")); }

// `value` as a new contiguous float64 copy of our own, by one conversion that
// checks its kind (numbers: TypeError otherwise) and its dimensions.
std::vector<double> to_doubles(py::handle value, const char *what) {
    py::object np = numpy();
    if (!np) throw py::error_already_set();
    py::object arr = pyext::steal(PyObject_CallMethod(np.ptr(), "asarray", "(O)", value.ptr()));
    if (!arr) throw py::error_already_set();
    py::object kind = py::getattr(py::getattr(arr, "dtype"), "kind");
    const std::string k = py::str(kind);
    if (k.size() != 1 || std::string_view("biuf").find(k[0]) == std::string_view::npos)
        pyext::raise(PyExc_TypeError, std::string(what) + " must hold real numbers, not " +
                                          std::string(py::str(py::getattr(arr, "dtype"))));
    if (py::cast<long>(py::getattr(arr, "ndim")) != 1)
        pyext::raise(PyExc_ValueError, std::string(what) + " must be one-dimensional");
    py::object flat = pyext::steal(PyObject_CallMethod(np.ptr(), "ascontiguousarray", "(OO)", arr.ptr(),
                                                       py::getattr(np, "float64").ptr()));
    if (!flat) throw py::error_already_set();
    Py_buffer view;
    if (PyObject_GetBuffer(flat.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) throw py::error_already_set();
    const bool plain = view.ndim == 1 && view.itemsize == 8 && view.format &&
                       (std::string_view(view.format) == "d" || std::string_view(view.format) == "<d" ||
                        std::string_view(view.format) == "=d");
    std::vector<double> out;
    if (plain) {
        out.resize(static_cast<std::size_t>(view.len / 8));
        if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * sizeof(double));
    }
    PyBuffer_Release(&view);
    if (!plain) pyext::raise(PyExc_TypeError, std::string(what) + " must convert to float64 values");
    return out;
}

std::size_t count_argument(py::handle value, const char *name) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        pyext::raise(PyExc_TypeError, std::string(name) + " must be an int");
    const Py_ssize_t v = PyLong_AsSsize_t(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v < 0) pyext::raise(PyExc_ValueError, std::string(name) + " must not be negative");
    return static_cast<std::size_t>(v);
}

py::object fit_result(const fit::FitResult &r) {
    if (!r.ok) return py::none();
    const fit::Fitted &f = r.fitted;
    py::object parameters;
    if (fit::has_shape(f.family)) parameters = py::make_tuple(f.shape, f.loc, f.scale);
    else parameters = py::make_tuple(f.loc, f.scale);
    return py::make_tuple(parameters, r.loglik, r.ks);
}

py::object fit_families(py::object samples, py::object min_shape_values, py::object t_degrees,
                        py::object threads) {
    fit::Rules rules;
    rules.min_shape_values = count_argument(min_shape_values, "min_shape_values");
    std::size_t wanted = count_argument(threads, "threads");
    {
        py::object degrees = pyext::steal(PySequence_Fast(t_degrees.ptr(), "t_degrees must be a sequence"));
        if (!degrees) throw py::error_already_set();
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(degrees.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            const double df = pyext::to_double(PySequence_Fast_GET_ITEM(degrees.ptr(), i));
            if (!(df > 0) || !std::isfinite(df))
                pyext::raise(PyExc_ValueError, "t_degrees must be finite and positive");
            rules.t_degrees.push_back(df);
        }
    }
    py::object items = pyext::steal(PySequence_Fast(samples.ptr(), "samples must be a sequence of samples"));
    if (!items) throw py::error_already_set();
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<std::vector<double>> data;
    data.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        const std::string what = "sample " + std::to_string(i);
        data.push_back(to_doubles(PySequence_Fast_GET_ITEM(items.ptr(), i), what.c_str()));
        const std::vector<double> &x = data.back();
        if (x.size() < 2) pyext::raise(PyExc_ValueError, what + " has fewer than 2 values");
        for (std::size_t j = 0; j < x.size(); ++j) {
            if (!std::isfinite(x[j])) pyext::raise(PyExc_ValueError, what + " holds a value that is not finite");
            if (j > 0 && x[j] < x[j - 1]) pyext::raise(PyExc_ValueError, what + " is not sorted ascending");
        }
    }
    std::vector<fit::Sample> views;
    views.reserve(data.size());
    for (const auto &x : data) views.push_back({x.data(), x.size()});
    std::vector<fit::SampleFits> out(data.size());
    if (wanted == 0) {
        // As many as the machine has, each given a few fits' worth of values
        // at least: starting a thread costs about a fit of a few hundred.
        std::size_t values = 0;
        for (const auto &x : data) values += x.size();
        wanted = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                       1 + values / VALUES_PER_THREAD);
    }
    wanted = std::min(wanted, MAX_THREADS);
    {
        fit::Batch batch(views, rules, out);
        {
            pyext::Released nogil;
            batch.start(wanted - 1);
        }
        for (;;) {
            bool done;
            {
                pyext::Released nogil;
                done = batch.work(SIGNAL_SLICE);
            }
            if (done) break;
            if (PyErr_CheckSignals() < 0) {
                batch.stop();
                {
                    pyext::Released nogil;
                    batch.join();
                }
                throw py::error_already_set();
            }
        }
        {
            pyext::Released nogil;
            batch.join();
        }
        if (batch.failed()) throw std::bad_alloc();
    }
    py::list result;
    for (const auto &fits : out) {
        py::list row;
        for (const auto &r : fits) row.append(fit_result(r));
        result.append(py::tuple(row));
    }
    return result;
}

py::object family_values(py::object name, py::object parameters, py::object method, py::object x) {
    pyext::check_str(name, "name");
    pyext::check_str(method, "method");
    fit::Family family;
    if (!fit::family_named(std::string(py::str(name)), family))
        pyext::raise(PyExc_ValueError, "unknown family " + std::string(py::repr(name)));
    const std::string how = py::str(method);
    int call;
    if (how == "cdf") call = 0;
    else if (how == "sf") call = 1;
    else if (how == "ppf") call = 2;
    else if (how == "isf") call = 3;
    else pyext::raise(PyExc_ValueError, "method must be \"cdf\", \"sf\", \"ppf\" or \"isf\"");
    py::object seq = pyext::steal(PySequence_Fast(parameters.ptr(), "parameters must be a tuple of numbers"));
    if (!seq) throw py::error_already_set();
    const int count = fit::parameter_count(family);
    if (PySequence_Fast_GET_SIZE(seq.ptr()) != count)
        pyext::raise(PyExc_ValueError, std::string(fit::FAMILY_NAMES[static_cast<int>(family)]) + " takes " +
                                           std::to_string(count) + " parameters");
    double p[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < count; ++i) p[i] = pyext::to_double(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    const fit::Fitted fitted = count == 3 ? fit::Fitted{family, p[0], p[1], p[2]} : fit::Fitted{family, 0.0, p[0], p[1]};
    if (!fitted.valid()) pyext::raise(PyExc_ValueError, "parameters do not describe a distribution");
    const fit::Distribution d(fitted);
    auto value = [&d, call](double v) {
        switch (call) {
        case 0: return d.cdf(v);
        case 1: return d.sf(v);
        case 2: return d.ppf(v);
        default: return d.isf(v);
        }
    };
    py::object np = numpy();
    if (!np) throw py::error_already_set();
    const int is_array = PyObject_IsInstance(x.ptr(), py::getattr(np, "ndarray").ptr());
    if (is_array < 0) throw py::error_already_set();
    if (!is_array) return py::float_(value(pyext::to_double(x)));
    const std::vector<double> in = to_doubles(x, "x");
    py::object result = pyext::steal(PyObject_CallMethod(np.ptr(), "empty", "(nO)", static_cast<Py_ssize_t>(in.size()),
                                                         py::getattr(np, "float64").ptr()));
    if (!result) throw py::error_already_set();
    Py_buffer view;
    if (PyObject_GetBuffer(result.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0)
        throw py::error_already_set();
    {
        pyext::Released nogil;  // the new array is ours alone until we return it
        double *out = static_cast<double *>(view.buf);
        for (std::size_t i = 0; i < in.size(); ++i) out[i] = value(in[i]);
    }
    PyBuffer_Release(&view);
    return result;
}

}  // namespace fit_api
}  // namespace

void init_fits(py::module_ &m) {
    using pyext::P;
    py::tuple names(kernels::fit::FAMILY_COUNT);
    for (std::size_t i = 0; i < kernels::fit::FAMILY_COUNT; ++i) names[i] = py::str(kernels::fit::FAMILY_NAMES[i]);
    m.attr("FIT_FAMILIES") = names;

    pyext::function(m, "fit_families",
                    {P("samples"), P("min_shape_values"), P("t_degrees"), P("threads", 0)},
                    fit_api::fit_families,
                    "Every family of FIT_FAMILIES fitted to each of `samples` (sorted ascending, finite, at\n"
                    "least 2 values each): a list with one tuple per sample, in FIT_FAMILIES order, each entry\n"
                    "None (not fitted) or (parameters, loglik, ks): the parameters as (shapes..., loc, scale),\n"
                    "the log-likelihood of the sample under them and its Kolmogorov-Smirnov statistic.\n"
                    "Families with a shape parameter need `min_shape_values` values; the t family's degrees\n"
                    "of freedom are chosen from `t_degrees`. The samples are fitted with the interpreter\n"
                    "released, on up to `threads` threads (0: as many as the machine has, one per 4,000\n"
                    "values at most; 1: the caller's thread only); the results do not depend on the number.");

    pyext::function(m, "family_values", {P("name"), P("parameters"), P("method"), P("x")},
                    fit_api::family_values,
                    "The \"cdf\", \"sf\", \"ppf\" or \"isf\" (`method`) of family `name` with `parameters` (as\n"
                    "`fit_families` returns them) at `x`: a float for a number, a new float64 array for a\n"
                    "one-dimensional array.");
}
