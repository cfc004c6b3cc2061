// The service learner's fitter: every candidate family fitted to each of a
// call's sorted samples (include/kernels/fit/), on threads started and joined
// within the call, with the interpreter released; and a fitted family's
// cdf, sf, ppf and isf.
#include <pyext/pyext.hpp>

#include <kernels/fit/batch.hpp>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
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

// The CPUs this process may use: those of its affinity mask, and no more
// than its control group's CPU quota (cgroup v2 cpu.max, v1 cfs quota over
// period), rounded up; at least 1.
std::size_t usable_cpus() {
    std::size_t count = std::max(1u, std::thread::hardware_concurrency());
    for (int size = 1024; size <= 1 << 20; size *= 8) {
        cpu_set_t *set = CPU_ALLOC(size);
        if (!set) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const int got = sched_getaffinity(0, bytes, set);
        const int cpus = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got == 0) {
            if (cpus > 0) count = static_cast<std::size_t>(cpus);
            break;
        }
        if (errno != EINVAL) break;  // EINVAL: more CPUs than the set holds
    }
    auto read = [](const char *path, double &first, double &second) {
        std::FILE *f = std::fopen(path, "r");
        if (!f) return 0;
        char word[32] = {};
        int fields = std::fscanf(f, "%31s %lf", word, &second);
        std::fclose(f);
        if (fields < 1) return 0;
        char *end = nullptr;
        first = std::strtod(word, &end);
        if (end == word) return 0;  // "max": no quota
        return fields;
    };
    double quota = 0, period = 0, unused = 0;
    if (read("/sys/fs/cgroup/cpu.max", quota, period) != 2) {
        if (read("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", quota, unused) < 1 ||
            read("/sys/fs/cgroup/cpu/cpu.cfs_period_us", period, unused) < 1)
            quota = period = 0;
    }
    if (quota > 0 && period > 0) count = std::min(count, static_cast<std::size_t>(std::max(1.0, std::ceil(quota / period))));
    return count;
}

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

// The items of a caller's sequence, as a tuple of our own: taken in one step,
// before any item is converted, so that conversions which run the caller's
// code (__float__, __array__) cannot change or free what is read next.
py::tuple own_items(py::handle value, const char *message) {
    if (PyTuple_CheckExact(value.ptr())) return py::reinterpret_borrow<py::tuple>(value);
    PyObject *items = PySequence_Tuple(value.ptr());
    if (!items) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_SetString(PyExc_TypeError, message);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::tuple>(items);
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
        const py::tuple degrees = own_items(t_degrees, "t_degrees must be a sequence");
        for (py::handle item : degrees) {
            const double df = pyext::to_double(item);
            if (!(df > 0) || !std::isfinite(df))
                pyext::raise(PyExc_ValueError, "t_degrees must be finite and positive");
            rules.t_degrees.push_back(df);
        }
    }
    const py::tuple items = own_items(samples, "samples must be a sequence of samples");
    std::vector<std::vector<double>> data;
    data.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string what = "sample " + std::to_string(i);
        data.push_back(to_doubles(items[i], what.c_str()));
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
        // As many as the process may use, each given a few fits' worth of
        // values at least: starting a thread costs about a fit of a few hundred.
        std::size_t values = 0;
        for (const auto &x : data) values += x.size();
        wanted = std::min<std::size_t>(usable_cpus(), 1 + values / VALUES_PER_THREAD);
    }
    wanted = std::min(wanted, MAX_THREADS);
    pid_t process = getpid();
    auto batch = std::make_unique<fit::Batch>(views, rules, out);
    {
        pyext::Released nogil;
        batch->start(wanted - 1);
    }
    for (;;) {
        bool done;
        {
            pyext::Released nogil;
            done = batch->work(SIGNAL_SLICE);
        }
        if (done) break;
        const bool raised = PyErr_CheckSignals() < 0;
        if (getpid() != process) {
            // A signal handler forked: in this child only the caller's thread
            // runs, and the batch's other threads, its lock and whatever they
            // were fitting are gone. It is left as it is (never joined, never
            // freed), and the child fits every sample again on its own thread.
            static_cast<void>(batch.release());
            process = getpid();
            if (raised) throw py::error_already_set();
            batch = std::make_unique<fit::Batch>(views, rules, out);
            continue;
        }
        if (raised) {
            batch->stop();
            {
                pyext::Released nogil;
                batch->join();
            }
            throw py::error_already_set();
        }
    }
    {
        pyext::Released nogil;
        batch->join();
    }
    if (batch->failed()) throw std::bad_alloc();
    batch.reset();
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
    const py::tuple seq = own_items(parameters, "parameters must be a tuple of numbers");
    const int count = fit::parameter_count(family);
    if (static_cast<int>(seq.size()) != count)
        pyext::raise(PyExc_ValueError, std::string(fit::FAMILY_NAMES[static_cast<int>(family)]) + " takes " +
                                           std::to_string(count) + " parameters");
    double p[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < count; ++i) p[i] = pyext::to_double(seq[static_cast<std::size_t>(i)]);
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
                    "released, on up to `threads` threads (0: as many as the process may use, by its CPU\n"
                    "affinity and quota, one per 4,000 values at most; 1: the caller's thread only); the\n"
                    "results do not depend on the number. A signal (Ctrl-C) is seen within 5 ms of the\n"
                    "samples being fitted finishing: about 1 ms per 2,000 values of the largest.");

    pyext::function(m, "family_values", {P("name"), P("parameters"), P("method"), P("x")},
                    fit_api::family_values,
                    "The \"cdf\", \"sf\", \"ppf\" or \"isf\" (`method`) of family `name` with `parameters` (as\n"
                    "`fit_families` returns them) at `x`: a float for a number, a new float64 array for a\n"
                    "one-dimensional array.");
}
