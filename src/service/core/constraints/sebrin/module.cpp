// Base of the service-side data constraints, and the column-kind rule for the
// plain Python modules.
//
// `value_kind(dtype)` names what a pandas column of `dtype` holds ("integer",
// "real", "boolean", "text", "category", "time", "other"), as every module
// tells it (pyext::value_kind); with `categories=True` a category column
// answers with the kind of its categories ("other" when they are not known).
//
// DataConstraint holds a constraint's identity (name, generated id, kind),
// its columns and learned content, reads its document back, drops payload
// rows that miss a value in its columns before a kind checks them, and
// builds the coded violation-information record that explains a violation.
#include <pyext/pyext.hpp>
#include <pyext/bridge.hpp>
#include <pyext/globals.hpp>

#include <kernels/gumbel_fit.hpp>
#include <kernels/hybrd.hpp>
#include <kernels/ks_statistic.hpp>
#include <kernels/nelder_mead.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <cstring>
#include <limits>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::P;

namespace {

pyext::Globals G;

// Drift explanation messages, by code.
struct Message {
    const char *code;
    const char *text;
};
constexpr Message CATALOGUE[] = {
    {"KVXDD9001E", "The values of the {0} and {1} features rarely occur together."},
    {"KVXDD9002E", "The {0} feature value falls outside of the training data distribution."},
    {"KVXDD9003E", "The {0} feature values are typically between the range of {1}."},
    {"KVXDD9004E", "For the {0} feature the value of {1} feature falls outside of the training data distribution."},
    {"KVXDD9005E", "For the {0} feature the value of the {1} feature is outside of its typical value ranges."},
    {"KVXDD9006E", "The {0} feature value is unexpected."},
    {"KVXDD9007E",
     "The {0} and {1} feature values are causing a drop in accuracy. The {0} feature has a large impact on drift. "
     "The {1} feature has some impact on drift. The feature values are similar to those in the training data, but "
     "the model is known to provide incorrect predictions for similar transactions in the training data."},
    {"KVXDD9008E",
     "Review the {0} and {1} feature values to determine why the model may be providing incorrect predictions. "
     "Supplement the training data with similar records with corrected predictions and retrain the model."},
    {"KVXDD9009E",
     "The {0} and {1} feature values are unexpected compared to the training data. The feature values exhibit the "
     "following inconsistencies."},
    {"KVXDD9010E",
     "These transactions are not causing drift so no action may be needed. Review the {0} and {1} features to "
     "determine why their values are not consistent with the training data. If a value is unexpected, a data entry "
     "or data processing problem may exist or the type of data the model is processing may be slowly changing."},
};

const char *template_of(py::handle code) {
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(code.ptr(), &size);
    if (!text) throw py::error_already_set();
    for (const Message &m : CATALOGUE)
        if (static_cast<Py_ssize_t>(std::strlen(m.code)) == size && std::memcmp(m.code, text, size) == 0)
            return m.text;
    return nullptr;
}

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object get_violation_info(py::object self, py::object code, py::object parameters) {
    pyext::check_str(code, "code");
    pyext::check_list(parameters, "parameters");
    const char *text = template_of(code);
    if (!text) pyext::raise(py::handle(PyExc_ValueError), pyext::format("Unknown drift explanation message code '{}'.", code));
    py::object id = pyext::get(self, "id"_id);
    py::dict record;
    record["name"_id] = pyext::get(pyext::get(self, "name"_id), "value"_id);
    record["code"_id] = code;
    record["parameters"_id] = parameters;
    record["columns"_id] = pyext::get(self, "columns"_id);
    py::tuple args = py::reinterpret_steal<py::tuple>(pyext::steal(PyList_AsTuple(parameters.ptr())).release());
    record["message"_id] = pyext::steal(PyObject_Call(py::str(text).attr("format").ptr(), args.ptr(), nullptr));
    py::dict info;
    info[id] = record;
    return info;
}

// The payload without the rows that miss a value in the constraint's columns,
// as `payload.dropna(subset=columns)` gives it. When no row misses one, the
// new frame is a shallow copy: the check only reads it, and a scoring payload
// is usually complete, so copying its data on every request buys nothing.
py::object preprocess(py::object self, py::object payload) {
    py::object columns = pyext::get(self, "columns"_id);
    if (PyList_CheckExact(columns.ptr()) || PyTuple_CheckExact(columns.ptr())) {
        bool missing = false;
        for (py::handle column : columns) {
            py::object values = payload[column];
            if (pyext::truth(values.attr("isna")().attr("to_numpy")().attr("any")())) {
                missing = true;
                break;
            }
        }
        if (!missing) return payload.attr("copy")("deep"_a = false);
    }
    return payload.attr("dropna")("subset"_a = columns);
}

// DataConstraint.__init__: a fresh id, nothing learned.
void constraint_init(py::object self, py::object name, py::object kind) {
    pyext::set(self, "name"_id, name);
    pyext::set(self, "id"_id, pyext::str(G("uuid"_id).attr("uuid4"_id)()));
    pyext::set(self, "kind"_id, kind);
    pyext::set(self, "columns"_id, py::list());
    pyext::set(self, "content"_id, py::dict());
    pyext::set(self, "constraint_learned"_id, py::bool_(false));
}

// The rows left by preprocessing, checked by the kind; nothing to check gives {}.
py::object check_violations(py::object self, py::object payload, py::object result_df) {
    py::object rows = pyext::get(self, "_DataConstraint__preprocess"_id)(payload);
    if (py::len(rows) == 0) return py::dict();
    return pyext::get(self, "_check_violations"_id)(rows, result_df);
}

// The fields every kind reads from its document.
void constraint_from_json(py::object self, py::object json_obj) {
    py::object get = json_obj.attr("get");
    pyext::set(self, "id"_id, get("id"_id));
    pyext::set(self, "kind"_id, G("ConstraintKind"_id)(get("kind"_id)));
    pyext::set(self, "columns"_id, get("columns"_id));
    pyext::set(self, "content"_id, get("content"_id));
    pyext::set(self, "constraint_learned"_id, py::bool_(true));
}

py::object value_kind(py::object dtype, py::object categories) {
    const pyext::ValueKind kind = pyext::truth(categories) ? pyext::values_kind(dtype) : pyext::value_kind(dtype);
    return py::str(pyext::value_kind_name(kind));
}

// (shape, scale) of the Weibull family fitted to `data` with `loc` fixed,
// searched from `start` as the generic fit's simplex search does (see
// kernels/nelder_mead.hpp); the statistics module hands it to that fit as
// its optimizer.
py::tuple weibull_search(py::object data, py::object loc, py::object start, py::object upper) {
    py::array_t<double, py::array::c_style | py::array::forcecast> values(data);
    if (values.ndim() != 1) pyext::raise(py::handle(PyExc_ValueError), "data must be one-dimensional");
    py::array_t<double, py::array::c_style | py::array::forcecast> x0(start);
    if (x0.ndim() != 1 || x0.size() != 2)
        pyext::raise(py::handle(PyExc_ValueError), "start must hold a shape and a scale");
    std::vector<double> points(values.data(), values.data() + values.size());
    const double fixed = pyext::to_double(loc);
    const bool above = pyext::truth(upper);
    const std::array<double, 2> from{x0.data()[0], x0.data()[1]};
    std::array<double, 2> found;
    pyext::released([&] {
        std::vector<double> terms;
        terms.reserve(points.size());
        found = kernels::nelder_mead_2d(
            [&](const std::array<double, 2> &theta) {
                return kernels::weibull_penalised_nnlf(points, fixed, theta[0], theta[1], above, terms);
            },
            from);
    });
    return py::make_tuple(found[0], found[1]);
}

constexpr const char *UNARY = "double (double, int __pyx_skip_dispatch)";
constexpr const char *BINARY = "double (double, double, int __pyx_skip_dispatch)";

// KS statistics of the sorted sample `data` against fitted families whose
// cdf is one scipy.special function of the standardised values, each
// value computed as scipy's generic cdf computes it: z = (x - loc) / scale
// (x the negated value for a reflected family, whose cdf is the family's
// sf of z), the family's function of z strictly inside the support
// (low, high), and past it 0 or 1. A request is (function, loc, scale, low,
// high, reflected, shape, capsule):
//   "identity"  z (uniform)               "ndtr"      ndtr(z) (norm)
//   "expit"     expit(z) (logistic)       "expm1"     -expm1(-z) (expon)
//   "gammainc"  gammainc(shape, z)        "lognormal" ndtr(log(z) / shape)
// with scipy.special's function of doubles as the capsule cython_special
// exports it in (None for "identity"), and libm's log (the caller knows it
// for NumPy's). A reflected family's sf is 1 - z for "identity" and
// ndtr(-(log(z) / shape)) for "lognormal" only. A request whose standardised
// values hold a NaN answers None: the caller's own path answers for it.
enum class Cdf { identity, ndtr, expit, expm1, gammainc, lognormal };

struct StatisticRequest {
    Cdf function;
    double loc, scale, low, high, shape;
    bool reflected;
    void *call = nullptr;
};

std::optional<double> family_statistic(const std::vector<double> &points, const StatisticRequest &request,
                                       std::vector<double> &cdf) {
    using Unary = double (*)(double, int);
    using Binary = double (*)(double, double, int);
    const std::size_t n = points.size();
    cdf.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = request.reflected ? -points[i] : points[i];
        const double z = (x - request.loc) / request.scale;
        if (std::isnan(z)) return std::nullopt;
        if (!(request.low < z && z < request.high)) {
            cdf[i] = request.reflected ? (z <= request.low ? 1.0 : 0.0) : (z >= request.high ? 1.0 : 0.0);
            continue;
        }
        double value = 0.0;
        switch (request.function) {
            case Cdf::identity: value = request.reflected ? 1.0 - z : z; break;
            case Cdf::ndtr: value = reinterpret_cast<Unary>(request.call)(z, 0); break;
            case Cdf::expit: value = reinterpret_cast<Unary>(request.call)(z, 0); break;
            case Cdf::expm1: value = -reinterpret_cast<Unary>(request.call)(-z, 0); break;
            case Cdf::gammainc: value = reinterpret_cast<Binary>(request.call)(request.shape, z, 0); break;
            case Cdf::lognormal: {
                const double w = std::log(z) / request.shape;
                value = reinterpret_cast<Unary>(request.call)(request.reflected ? -w : w, 0);
                break;
            }
        }
        cdf[i] = value;
    }
    return kernels::ks_statistic(cdf.data(), n);
}

// A request of `family_statistics`, checked.
StatisticRequest parse_request(py::handle request) {
    if (!PyTuple_Check(request.ptr()) || py::len(request) != 8)
        pyext::raise(py::handle(PyExc_TypeError),
                     "a request is a tuple (function, loc, scale, low, high, reflected, shape, capsule)");
    py::object name = request[py::int_(0)];
    const char *text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8(name.ptr()) : nullptr;
    if (!text) {
        if (PyErr_Occurred()) throw py::error_already_set();
        pyext::raise(py::handle(PyExc_TypeError), "a request names its function");
    }
    const std::string kind = text;
    StatisticRequest s{};
    const char *signature = UNARY;
    if (kind == "identity") s.function = Cdf::identity, signature = nullptr;
    else if (kind == "ndtr") s.function = Cdf::ndtr;
    else if (kind == "expit") s.function = Cdf::expit;
    else if (kind == "expm1") s.function = Cdf::expm1;
    else if (kind == "gammainc") s.function = Cdf::gammainc, signature = BINARY;
    else if (kind == "lognormal") s.function = Cdf::lognormal;
    else pyext::raise(py::handle(PyExc_ValueError), "unknown cdf function");
    s.loc = pyext::to_double(request[py::int_(1)]);
    s.scale = pyext::to_double(request[py::int_(2)]);
    s.low = pyext::to_double(request[py::int_(3)]);
    s.high = pyext::to_double(request[py::int_(4)]);
    s.reflected = pyext::truth(request[py::int_(5)]);
    s.shape = pyext::to_double(request[py::int_(6)]);
    if (s.reflected && s.function != Cdf::identity && s.function != Cdf::lognormal)
        pyext::raise(py::handle(PyExc_ValueError), "only the identity and lognormal cdfs are reflected here");
    if (!(s.scale > 0) || !std::isfinite(s.scale) || !std::isfinite(s.loc))
        pyext::raise(py::handle(PyExc_ValueError), "the scale must be positive and finite, the location finite");
    if (signature) {
        py::object capsule = request[py::int_(7)];
        if (!PyCapsule_IsValid(capsule.ptr(), signature))
            pyext::raise(py::handle(PyExc_TypeError), "the cdf function must be scipy.special's, as a capsule");
        s.call = PyCapsule_GetPointer(capsule.ptr(), signature);
    }
    return s;
}

// A sample's native fitting steps run on threads of their own while the
// caller goes on with its other fits (`start_fits` starts them, `fits_found`
// waits for them): the Weibull searches, the Gumbel fits of the sample and
// of its negation, the t family's KS statistics. The threads touch no Python
// object and live no longer than their handle: a capsule whose destructor
// waits for them, the interpreter held (each step is a few milliseconds at
// most). A handle that crossed a fork has no threads in the child: its steps
// run again there, in the caller's thread.
struct FitTask {
    std::function<std::optional<std::vector<double>>()> work;  // nullopt: the caller's own path answers
    std::optional<std::vector<double>> result;
    bool failed = false;

    void run() noexcept {
        try {
            result = work();
        } catch (...) {  // memory
            failed = true;
        }
    }
};

// A condition variable over a std::mutex, by the C library's own calls: the
// out-of-line wait of newer C++ runtimes' condition variable is versioned
// past what the wheels' platform tag allows.
struct Condition {
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;

    Condition() = default;
    Condition(const Condition &) = delete;
    Condition &operator=(const Condition &) = delete;
    ~Condition() { pthread_cond_destroy(&cond); }

    template <class Ready>
    void wait(std::unique_lock<std::mutex> &guard, Ready ready) noexcept {
        while (!ready()) pthread_cond_wait(&cond, guard.mutex()->native_handle());
    }
    void notify_one() noexcept { pthread_cond_signal(&cond); }
    void notify_all() noexcept { pthread_cond_broadcast(&cond); }
};

// Threads a caller keeps for its fitting steps while it learns (`start_crew`
// starts them, `stop_crew` ends them): a handle's groups of steps queue here
// instead of starting threads of their own. Its threads touch no Python
// object. Stopping lets them take what is queued first, so every group posted
// is run; a crew that crossed a fork takes nothing in the child (its threads
// are not there) and is only forgotten.
struct Crew {
    std::mutex lock;
    Condition wake;
    std::deque<std::function<void()>> queue;
    std::unique_ptr<std::vector<std::thread>> threads = std::make_unique<std::vector<std::thread>>();
    bool stopping = false;
    std::mutex ending;  // one stop at a time
    pid_t owner = getpid();

    // A thread that takes a job and leaves more queued wakes another: a
    // caller queueing several jobs wakes one thread only.
    void work() noexcept {
        for (;;) {
            std::function<void()> job;
            bool more = false;
            {
                std::unique_lock<std::mutex> guard(lock);
                wake.wait(guard, [this] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                job = std::move(queue.front());
                queue.pop_front();
                more = !queue.empty();
            }
            if (more) wake.notify_one();
            job();
        }
    }

    // Queues `jobs` in order; how many were taken (none where the crew takes
    // nothing: stopped, without threads, in a child of a fork; fewer where
    // memory ran out), the rest left to the caller.
    std::size_t post(std::vector<std::function<void()>> &jobs) noexcept {
        if (getpid() != owner || jobs.empty()) return 0;
        std::size_t taken = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping || !threads || threads->empty()) return 0;
            for (; taken < jobs.size(); ++taken) {
                try {
                    queue.push_back(std::move(jobs[taken]));
                } catch (...) {
                    break;
                }
            }
        }
        if (taken) wake.notify_one();
        return taken;
    }

    void stop() noexcept {
        if (getpid() != owner) {  // before any lock: a parent's thread may have held it at the fork
            forget();
            return;
        }
        std::lock_guard<std::mutex> one(ending);
        if (!threads) return;
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread &thread : *threads)
            if (thread.joinable()) thread.join();
        threads->clear();
    }

    // In a child of a fork: the threads are not there to be joined; their
    // handles are only kept from destruction.
    void forget() noexcept {
        static_cast<void>(threads.release());
        threads = nullptr;
    }

    ~Crew() {
        if (threads) stop();
    }
};

constexpr const char *CREW = "service.core.constraints.sebrin.crew";

// The groups of a handle whose steps a crew runs: how many are still to be run.
struct Pending {
    std::mutex lock;
    Condition done;
    std::size_t left = 0;

    void finish_one() noexcept {
        {
            std::lock_guard<std::mutex> guard(lock);
            --left;
        }
        done.notify_all();
    }

    void wait() noexcept {
        std::unique_lock<std::mutex> guard(lock);
        done.wait(guard, [this] { return left == 0; });
    }
};

struct Fits {
    std::shared_ptr<std::vector<FitTask>> tasks;
    // the tasks each thread runs, in order
    std::shared_ptr<const std::vector<std::vector<std::size_t>>> groups;
    // threads[g] runs group g while it is joinable
    std::unique_ptr<std::vector<std::thread>> threads = std::make_unique<std::vector<std::thread>>();
    // with a crew: the groups it took (the first `posted` ones) and what of them is left to run
    std::shared_ptr<Pending> pending;
    std::size_t posted = 0;
    std::vector<FitTask> rerun;        // in a child of a fork: the steps run again there
    pid_t owner = getpid();
    bool finished = false;
    std::mutex lock;

    // Waits for the threads; in a child of a fork, forgets them (and what
    // they were writing when the parent forked) and runs every step again
    // here. The steps' results (`done()`) are final afterwards.
    void finish() noexcept {
        if (finished) return;
        if (getpid() == owner) {
            if (pending) pending->wait();
            for (std::thread &thread : *threads)
                if (thread.joinable()) thread.join();
            for (std::size_t g = pending ? posted : threads->size(); g < groups->size(); ++g)
                for (std::size_t k : (*groups)[g]) (*tasks)[k].run();
        } else {
            // The child has no such threads, and the C library has taken their
            // stacks back already: their handles are neither joined nor
            // detached, only kept from destruction (a few bytes each).
            static_cast<void>(threads.release());
            try {
                for (const FitTask &task : *tasks) rerun.push_back(FitTask{task.work, std::nullopt, false});
            } catch (...) {
                rerun.assign(tasks->size(), FitTask{});
                for (FitTask &task : rerun) task.failed = true;
            }
            for (FitTask &task : rerun)
                if (!task.failed) task.run();
        }
        finished = true;
    }

    const std::vector<FitTask> &done() const { return getpid() == owner ? *tasks : rerun; }

    // A step a thread was in when the parent forked keeps the steps alive
    // through that thread's reference, which the child never drops.
    ~Fits() {
        if (getpid() == owner)
            finish();
        else if (!finished)
            static_cast<void>(threads.release());  // as in finish(), with nothing left to run
    }
};

constexpr const char *FITS = "service.core.constraints.sebrin.fits";
using Unary = double (*)(double, int);

// scipy.special's expm1 of doubles from an optional capsule (None: none).
Unary expm1_of(py::handle capsule) {
    if (capsule.is_none()) return nullptr;
    if (!PyCapsule_IsValid(capsule.ptr(), UNARY))
        pyext::raise(py::handle(PyExc_TypeError), "expm1 must be scipy.special's expm1 of doubles, as a capsule");
    return reinterpret_cast<Unary>(PyCapsule_GetPointer(capsule.ptr(), UNARY));
}

// The KS statistic of the sorted sample against a family fitted by a native
// step, its cdf computed as scipy's generic cdf computes it (z = (x - loc) /
// scale, the family's cdf strictly inside its support (low, high), 0 or 1
// past it) with libm's exp and pow (the caller knows them for NumPy's) and
// scipy.special's expm1; nullopt where a standardised value is a NaN.
template <class Cdf>
std::optional<double> fitted_statistic(const std::vector<double> &points, double loc, double scale, double low,
                                       double high, Cdf cdf) {
    std::vector<double> values(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double z = (points[i] - loc) / scale;
        if (std::isnan(z)) return std::nullopt;
        values[i] = (low < z && z < high) ? cdf(z) : (z >= high ? 1.0 : 0.0);
    }
    return kernels::ks_statistic(values.data(), values.size());
}

// Appends (measured, statistic) to `out`.
void append_statistic(std::vector<double> &out, const std::optional<double> &statistic) {
    out.push_back(statistic ? 1.0 : 0.0);
    out.push_back(statistic ? *statistic : 0.0);
}
constexpr const char *STDTR = "double (double, double, int __pyx_skip_dispatch)";

// NumPy's add.reduce of a contiguous array of doubles: from 0.0, plus their
// pairwise sum (kernels/nelder_mead.hpp).
double numpy_add_reduce(const double *a, std::size_t n) { return 0.0 + kernels::pairwise_sum(a, n); }

// NumPy's strided loop of a ufunc taking one double to one double, as
// `ufunc._get_strided_loop` fills its call information (NumPy 1.24 and newer
// fill a capsule of this name): the very loop NumPy runs over contiguous
// arrays, callable without the interpreter. A capsule handed here is kept
// for the life of the process (its loop may run on our threads at any time).
constexpr const char *CALL_INFO = "numpy_1.24_ufunc_call_info";

struct NumpyLoop {
    using Loop = int (*)(void *context, char *const *data, const Py_ssize_t *dimensions, const Py_ssize_t *strides,
                         void *auxdata);
    struct CallInfo {
        Loop strided_loop;
        void *context;
        void *auxdata;
        unsigned char requires_pyapi;
        unsigned char no_floatingpoint_errors;
    };
    Loop loop = nullptr;
    void *context = nullptr, *auxdata = nullptr;

    // out[i] = f(in[i]) for n doubles; false where the loop reports a failure.
    bool operator()(const double *in, double *out, std::size_t n) const noexcept {
        if (n == 0) return true;
        char *data[2] = {reinterpret_cast<char *>(const_cast<double *>(in)), reinterpret_cast<char *>(out)};
        const Py_ssize_t dimensions[1] = {static_cast<Py_ssize_t>(n)};
        const Py_ssize_t strides[2] = {sizeof(double), sizeof(double)};
        return loop(context, data, dimensions, strides, auxdata) == 0;
    }
};

NumpyLoop numpy_loop_of(py::handle capsule) {
    if (!PyCapsule_IsValid(capsule.ptr(), CALL_INFO))
        pyext::raise(py::handle(PyExc_TypeError), "the loop must be a ufunc's call information, filled with its strided loop");
    const auto *info = static_cast<const NumpyLoop::CallInfo *>(PyCapsule_GetPointer(capsule.ptr(), CALL_INFO));
    if (!info || !info->strided_loop || info->requires_pyapi)
        pyext::raise(py::handle(PyExc_ValueError), "the ufunc's loop must be filled and run without the interpreter");
    // guarded by the interpreter's lock; never destroyed, so exit has nothing of it to undo
    static auto *kept = new std::vector<PyObject *>();
    if (std::find(kept->begin(), kept->end(), capsule.ptr()) == kept->end()) {
        kept->push_back(capsule.ptr());
        Py_INCREF(capsule.ptr());  // never released: threads may run the loop until the process ends
    }
    return NumpyLoop{info->strided_loop, info->context, info->auxdata};
}

// `loop` (see NumpyLoop) over a one-dimensional array of doubles, run without
// the interpreter: a new array.
py::array_t<double> numpy_loop(py::object loop, py::object data) {
    const NumpyLoop f = numpy_loop_of(loop);
    py::array_t<double, py::array::c_style | py::array::forcecast> values(data);
    if (values.ndim() != 1) pyext::raise(py::handle(PyExc_ValueError), "data must be one-dimensional");
    std::vector<double> in(values.data(), values.data() + values.size()), out(in.size());
    bool ok = true;
    pyext::released([&] { ok = f(in.data(), out.data(), in.size()); });
    if (!ok) pyext::raise(py::handle(PyExc_FloatingPointError), "the ufunc's loop failed");
    py::array_t<double> result(static_cast<py::ssize_t>(out.size()));
    std::copy(out.begin(), out.end(), result.mutable_data());
    return result;
}

// The logistic family's score equations of LogisticScores, over a sample
// held by a fitting step, with NumPy's tanh loop (NumpyLoop) instead of the
// ufunc: no interpreter needed.
class LoopLogisticScores {
public:
    LoopLogisticScores(const std::vector<double> &points, double (*expit)(double, int), NumpyLoop tanh)
        : points_(points), c_(points.size()), terms_(points.size()), halves_(points.size()), tanhs_(points.size()),
          expit_(expit), tanh_(tanh) {}

    bool operator()(const double *params, double *out) {
        const double loc = params[0], scale = params[1];
        const std::size_t size = points_.size();
        for (std::size_t i = 0; i < size; ++i) {
            c_[i] = (points_[i] - loc) / scale;
            terms_[i] = expit_(c_[i], 0);
            halves_[i] = c_[i] / 2;
        }
        out[0] = numpy_add_reduce(terms_.data(), size) - static_cast<double>(size) / 2;
        if (!tanh_(halves_.data(), tanhs_.data(), size)) return false;
        for (std::size_t i = 0; i < size; ++i) terms_[i] = c_[i] * tanhs_[i];
        out[1] = numpy_add_reduce(terms_.data(), size) - static_cast<double>(size);
        return true;
    }

private:
    const std::vector<double> &points_;
    std::vector<double> c_, terms_, halves_, tanhs_;
    double (*expit_)(double, int);
    NumpyLoop tanh_;
};

using Points = std::shared_ptr<const std::vector<double>>;

// (shape, scale) of the Weibull search; with an expm1 capsule as the task's
// sixth item, then (measured, KS statistic) of the family found, where the
// shape and the scale are positive and finite.
std::function<std::optional<std::vector<double>>()> weibull_task(Points points, py::handle task) {
    if (py::len(task) != 5 && py::len(task) != 6)
        pyext::raise(py::handle(PyExc_ValueError), "a Weibull task holds a location, a shape, a scale and a side");
    const double loc = pyext::to_double(task[py::int_(1)]);
    const std::array<double, 2> from{pyext::to_double(task[py::int_(2)]), pyext::to_double(task[py::int_(3)])};
    const bool upper = pyext::truth(task[py::int_(4)]);
    const bool measure = py::len(task) == 6;
    const Unary expm1 = measure ? expm1_of(task[py::int_(5)]) : nullptr;
    if (measure && !expm1) pyext::raise(py::handle(PyExc_TypeError), "a measured Weibull task needs expm1");
    return [points, loc, from, upper, expm1]() -> std::optional<std::vector<double>> {
        std::vector<double> terms;
        terms.reserve(points->size());
        const auto found = kernels::nelder_mead_2d(
            [&](const std::array<double, 2> &theta) {
                return kernels::weibull_penalised_nnlf(*points, loc, theta[0], theta[1], upper, terms);
            },
            from);
        std::vector<double> out{found[0], found[1]};
        if (expm1) {
            const double c = found[0], scale = found[1];
            std::optional<double> statistic;
            if (c > 0 && scale > 0 && std::isfinite(c) && std::isfinite(scale) && std::isfinite(loc)) {
                constexpr double inf = std::numeric_limits<double>::infinity();
                if (upper)  // weibull_max: exp(-(-z)^c) on (-inf, 0)
                    statistic = fitted_statistic(*points, loc, scale, -inf, 0.0,
                                                 [c](double z) { return std::exp(-std::pow(-z, c)); });
                else  // weibull_min: -expm1(-z^c) on (0, inf)
                    statistic = fitted_statistic(*points, loc, scale, 0.0, inf,
                                                 [c, expm1](double z) { return -expm1(-std::pow(z, c), 0); });
            }
            append_statistic(out, statistic);
        }
        return out;
    };
}

// (found, scale, location) of the sample's Gumbel fit, then of its
// negation's; with an expm1 capsule as the task's second item, then
// (measured, KS statistic) of gumbel_r at the first fit and of gumbel_l (the
// negation's location negated) at the second, over the sample.
std::function<std::optional<std::vector<double>>()> gumbel_task(Points points, py::handle task) {
    if (py::len(task) != 1 && py::len(task) != 2)
        pyext::raise(py::handle(PyExc_ValueError), "a Gumbel task holds at most expm1");
    const Unary expm1 = py::len(task) == 2 ? expm1_of(task[py::int_(1)]) : nullptr;
    if (py::len(task) == 2 && !expm1) pyext::raise(py::handle(PyExc_TypeError), "a measured Gumbel task needs expm1");
    return [points, expm1]() -> std::optional<std::vector<double>> {
        std::vector<double> out;
        for (const bool negate : {false, true}) {
            std::vector<double> x(*points);
            if (negate)
                for (double &v : x) v = -v;
            bool found = false;
            double scale = 0.0;
            if (!x.empty()) {
                if (const std::optional<double> solved = kernels::gumbel_scale(x)) found = true, scale = *solved;
            }
            out.push_back(found ? 1.0 : 0.0);
            out.push_back(scale);
            out.push_back(found ? kernels::gumbel_location(x, scale) : 0.0);
        }
        if (expm1) {
            constexpr double inf = std::numeric_limits<double>::infinity();
            for (const bool left : {false, true}) {
                const double found = out[left ? 3 : 0], scale = out[left ? 4 : 1];
                const double loc = left ? -out[5] : out[2];
                std::optional<double> statistic;
                if (found == 1.0 && scale > 0 && std::isfinite(scale) && std::isfinite(loc)) {
                    if (left)  // gumbel_l: -expm1(-exp(z))
                        statistic = fitted_statistic(*points, loc, scale, -inf, inf,
                                                     [expm1](double z) { return -expm1(-std::exp(z), 0); });
                    else  // gumbel_r: exp(-exp(-z))
                        statistic = fitted_statistic(*points, loc, scale, -inf, inf,
                                                     [](double z) { return std::exp(-std::exp(-z)); });
                }
                append_statistic(out, statistic);
            }
        }
        return out;
    };
}

// KS statistics of the sorted sample against the t family of each degrees
// of freedom (location `median`, its scale among `scales`), its cdf being
// scipy.special's stdtr; nullopt where a standardised value is not finite.
std::function<std::optional<std::vector<double>>()> t_task(Points points, py::handle task) {
    if (py::len(task) != 5) pyext::raise(py::handle(PyExc_ValueError), "a t task holds a median, scales, degrees and stdtr");
    const double median = pyext::to_double(task[py::int_(1)]);
    std::vector<double> scales, degrees;
    for (py::handle v : task[py::int_(2)]) scales.push_back(pyext::to_double(v));
    for (py::handle v : task[py::int_(3)]) degrees.push_back(pyext::to_double(v));
    if (scales.size() != degrees.size())
        pyext::raise(py::handle(PyExc_ValueError), "a t task holds one scale per degrees of freedom");
    py::object capsule = task[py::int_(4)];
    if (!PyCapsule_IsValid(capsule.ptr(), STDTR))
        pyext::raise(py::handle(PyExc_TypeError), "stdtr must be scipy.special's stdtr of doubles as a capsule");
    using Stdtr = double (*)(double, double, int);
    const auto stdtr = reinterpret_cast<Stdtr>(PyCapsule_GetPointer(capsule.ptr(), STDTR));
    return [points, median, scales, degrees, stdtr]() -> std::optional<std::vector<double>> {
        const std::size_t n = points->size();
        std::vector<double> cdf(n), out;
        for (std::size_t j = 0; j < scales.size(); ++j) {
            for (std::size_t i = 0; i < n; ++i) {
                const double z = ((*points)[i] - median) / scales[j];
                if (!std::isfinite(z)) return std::nullopt;
                cdf[i] = stdtr(degrees[j], z, 0);
            }
            out.push_back(kernels::ks_statistic(cdf.data(), n));
        }
        return out;
    };
}

// The logistic family's fit as `_logistic_root` searches it, from the task's
// start (loc, scale), with scipy.special's expit and NumPy's tanh loop (a
// NumpyLoop capsule): (loc, scale, info); with expit's capsule of the
// statistics as the task's sixth item, then (measured, KS statistic) of the
// family at (loc, |scale|) where the search converged to finite values.
// nullopt where the loop fails: the caller's own path answers.
std::function<std::optional<std::vector<double>>()> logistic_task(Points points, py::handle task) {
    if (py::len(task) != 6)
        pyext::raise(py::handle(PyExc_ValueError), "a logistic task holds a start, expit, tanh's loop and the measure");
    const double loc = pyext::to_double(task[py::int_(1)]), scale = pyext::to_double(task[py::int_(2)]);
    if (!std::isfinite(loc) || !std::isfinite(scale))
        pyext::raise(py::handle(PyExc_ValueError), "start must be finite");
    py::object expit = task[py::int_(3)];
    if (!PyCapsule_IsValid(expit.ptr(), UNARY))
        pyext::raise(py::handle(PyExc_TypeError), "expit must be scipy.special's expit of doubles, as a capsule");
    const auto expit_of = reinterpret_cast<double (*)(double, int)>(PyCapsule_GetPointer(expit.ptr(), UNARY));
    const NumpyLoop tanh = numpy_loop_of(task[py::int_(4)]);
    py::object measure = task[py::int_(5)];
    void *measured_by = nullptr;
    if (!measure.is_none()) {
        if (!PyCapsule_IsValid(measure.ptr(), UNARY))
            pyext::raise(py::handle(PyExc_TypeError), "the measure must be scipy.special's expit of doubles, as a capsule");
        measured_by = PyCapsule_GetPointer(measure.ptr(), UNARY);
    }
    if (points->empty()) pyext::raise(py::handle(PyExc_ValueError), "a logistic task needs values");
    return [points, loc, scale, expit_of, tanh, measured_by]() -> std::optional<std::vector<double>> {
        LoopLogisticScores scores(*points, expit_of, tanh);
        double x[2] = {loc, scale};
        bool failed = false;
        const auto found = kernels::hybrd(
            [&](const double *at, double *out) {
                if (scores(at, out)) return true;
                failed = true;
                return false;
            },
            2, x, 1.49012e-08, 600, std::numeric_limits<double>::epsilon(), 100.0);
        if (failed) return std::nullopt;
        std::vector<double> out{x[0], x[1], static_cast<double>(found.info)};
        if (measured_by) {
            std::optional<double> statistic;
            const double s = std::fabs(x[1]);
            if (found.info == 1 && std::isfinite(x[0]) && s > 0 && std::isfinite(s)) {
                constexpr double inf = std::numeric_limits<double>::infinity();
                std::vector<double> cdf;
                statistic = family_statistic(*points, StatisticRequest{Cdf::expit, x[0], s, -inf, inf, 1.0, false,
                                                                       measured_by},
                                             cdf);
            }
            append_statistic(out, statistic);
        }
        return out;
    };
}

// libm's pow, called as NumPy's and the interpreter's scalar power call it
// (never folded into a product by the compiler).
double (*volatile scalar_power)(double, double) = &::pow;

// The families a sample's fit started ahead fits without the interpreter's
// help beyond its start (see `prefit_task`), in the order of their results.
enum PrefitFamily { NORM, UNIFORM, EXPON, LOGNORM, REFLECTED_LOGNORM, GAMMA, PREFIT_FAMILIES };

// A family's statistic request with its parameters left out: the cdf's
// function and capsule, the support (low, high), reflected; unset where the
// statistics module measures the family itself.
struct RequestTemplate {
    Cdf function;
    void *call;
    double low, high;
    bool reflected;
};

// NumPy 1's `np.percentile` of a sorted sample without NaN, linear method, as
// the statistics module's `_sorted_percentiles` computes it; nullopt where an
// order statistic it reads is zero (there the module asks NumPy).
std::optional<std::array<double, 5>> sorted_percentiles(const std::vector<double> &data) {
    constexpr double PERCENTILES[5] = {5, 25, 50, 75, 95};
    const std::size_t n = data.size();
    std::array<double, 5> out{};
    for (int k = 0; k < 5; ++k) {
        const double index = static_cast<double>(n - 1) * (PERCENTILES[k] / 100);
        std::ptrdiff_t below, above;
        if (index >= static_cast<double>(n - 1)) {
            below = above = -1;
        } else {
            below = static_cast<std::ptrdiff_t>(std::floor(index));
            above = below + 1;
        }
        const double t = index - static_cast<double>(below);
        const double a = data[below < 0 ? n - 1 : static_cast<std::size_t>(below)];
        const double b = data[above < 0 ? n - 1 : static_cast<std::size_t>(above)];
        if (a == 0 || b == 0) return std::nullopt;
        const double difference = b - a;
        out[k] = t >= 0.5 ? b - difference * (1 - t) : a + difference * t;
    }
    return out;
}

// (shape, loc, scale) of the lognormal family fitted to sorted `data` as the
// statistics module's `_fit_family("lognorm", data, percentiles)` fits it by
// scipy's closed form (q5, q50, q95 its percentiles): a status as
// `prefit_task` gives it, then the parameters.
std::pair<int, std::array<double, 3>> lognorm_prefit(const std::vector<double> &data, double q_low, double q_mid,
                                                     double q_high, const NumpyLoop &log, const NumpyLoop &exp) {
    const std::size_t n = data.size();
    const double low = data.front(), span = data.back() - low;
    if (!(q_low + q_high - 2.0 * q_mid > 0)) return {2, {}};  // not skewed to the right
    const double threshold = (q_low * q_high - scalar_power(q_mid, 2.0)) / (q_low + q_high - 2.0 * q_mid);
    const double under = low - 1e-3 * span;
    const double loc = under < threshold ? under : threshold;  // the interpreter's min(threshold, under)
    if (!std::isfinite(data.front()) || !std::isfinite(data.back()) || loc >= data.front()) return {0, {}};
    std::vector<double> shifted(n), logs(n);
    for (std::size_t i = 0; i < n; ++i) shifted[i] = data[i] - loc;
    if (!log(shifted.data(), logs.data(), n)) return {0, {}};
    const double mean_log = numpy_add_reduce(logs.data(), n) / static_cast<double>(n);
    double scale = 0.0, log_scale = 0.0;
    if (!exp(&mean_log, &scale, 1) || !log(&scale, &log_scale, 1)) return {0, {}};
    for (std::size_t i = 0; i < n; ++i) {
        const double d = logs[i] - log_scale;
        shifted[i] = d * d;
    }
    const double shape = std::sqrt(numpy_add_reduce(shifted.data(), n) / static_cast<double>(n));
    if (!(shape > 0 && scale > 0)) return {0, {}};
    return {1, {shape, loc, scale}};
}

// The prefit families' fits of a sample started ahead, as the statistics
// module's `_fit_family` makes them with scipy 1.17's (and 1.18's) closed
// forms, NumPy's sums and libm's pow and sqrt (NumPy's log and exp by their
// loops), and their KS statistics: per family of PrefitFamily, (status, three
// parameters, measured, statistic), status 1 where the parameters are
// found, 2 where the family is not fitted (None), 0 where the module is to
// fit it itself. The task holds the sample's percentiles (q5, q50, q95, or
// None), NumPy's log and exp loops, whether the module computes the
// percentiles, the skewness and the closed forms by hand, and a request
// template per family (function, capsule, low, high, reflected; None: the
// module measures it).
std::function<std::optional<std::vector<double>>()> prefit_task(Points points, py::handle task) {
    if (py::len(task) != 8)
        pyext::raise(py::handle(PyExc_ValueError),
                     "a prefit task holds percentiles, two loops, three switches and the requests' templates");
    std::optional<std::array<double, 3>> quantiles;
    py::object given = task[py::int_(1)];
    if (!given.is_none()) {
        if (py::len(given) != 3) pyext::raise(py::handle(PyExc_ValueError), "percentiles are (q5, q50, q95)");
        quantiles = std::array<double, 3>{pyext::to_double(given[py::int_(0)]), pyext::to_double(given[py::int_(1)]),
                                          pyext::to_double(given[py::int_(2)])};
    }
    const NumpyLoop log = numpy_loop_of(task[py::int_(2)]), exp = numpy_loop_of(task[py::int_(3)]);
    py::object switches = task[py::int_(4)];
    if (py::len(switches) != 3) pyext::raise(py::handle(PyExc_ValueError), "three switches: percentiles, skew, fits");
    const bool percentiles_by_hand = pyext::truth(switches[py::int_(0)]);
    const bool skew_by_squares = pyext::truth(switches[py::int_(1)]);
    const bool fits_by_hand = pyext::truth(switches[py::int_(2)]);
    const double epsilon = pyext::to_double(task[py::int_(5)]);
    const double min_values = pyext::to_double(task[py::int_(6)]);
    py::object templates = task[py::int_(7)];
    if (py::len(templates) != PREFIT_FAMILIES)
        pyext::raise(py::handle(PyExc_ValueError), "a request template (or None) per prefit family");
    std::array<std::optional<RequestTemplate>, PREFIT_FAMILIES> requests;
    for (int k = 0; k < PREFIT_FAMILIES; ++k) {
        py::object t = templates[py::int_(k)];
        if (t.is_none()) continue;
        if (!PyTuple_Check(t.ptr()) || py::len(t) != 5)
            pyext::raise(py::handle(PyExc_TypeError), "a request template is (function, capsule, low, high, reflected)");
        const StatisticRequest parsed = parse_request(py::make_tuple(t[py::int_(0)], 0.0, 1.0, t[py::int_(2)],
                                                                     t[py::int_(3)], t[py::int_(4)], 1.0,
                                                                     t[py::int_(1)]));
        requests[k] = RequestTemplate{parsed.function, parsed.call, parsed.low, parsed.high, parsed.reflected};
    }
    return [points, quantiles, log, exp, percentiles_by_hand, skew_by_squares, fits_by_hand, epsilon, min_values,
            requests]() -> std::optional<std::vector<double>> {
        const std::vector<double> &data = *points;
        const std::size_t n = data.size();
        std::vector<double> out(6 * PREFIT_FAMILIES, 0.0);
        if (n == 0 || static_cast<double>(n) < min_values) return out;  // all left to the module
        const double low = data.front(), high = data.back(), span = high - low;
        const double count = static_cast<double>(n);
        // the sample's moments, as NumPy's mean and var compute them
        const double mean = numpy_add_reduce(data.data(), n) / count;
        std::vector<double> squares(n), cubes(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double d = data[i] - mean;
            squares[i] = d * d;
            cubes[i] = squares[i] * d;
        }
        const double m2 = numpy_add_reduce(squares.data(), n) / count;
        const double m3 = numpy_add_reduce(cubes.data(), n) / count;
        std::array<std::pair<int, std::array<double, 3>>, PREFIT_FAMILIES> fits{};
        const bool finite_ends = std::isfinite(low) && std::isfinite(high);
        if (fits_by_hand && finite_ends) fits[NORM] = {1, {mean, std::sqrt(m2), 0.0}};
        fits[UNIFORM] = {1, {low, span, 0.0}};
        fits[EXPON] = {1, {low, mean - low, 0.0}};
        if (skew_by_squares) {
            if (m2 <= scalar_power(epsilon * mean, 2.0)) {
                fits[GAMMA] = {2, {}};  // a skewness that is not a number
            } else {
                const double skew = m3 / scalar_power(m2, 1.5);
                if (!(skew > 0)) {
                    fits[GAMMA] = {2, {}};
                } else {
                    const double a = 4.0 / scalar_power(skew, 2.0);
                    const double scale = std::sqrt(m2) / std::sqrt(a);
                    const double moment_loc = mean - a * scale, under = low - 1e-3 * span;
                    fits[GAMMA] = {1, {a, under < moment_loc ? under : moment_loc, scale}};
                }
            }
        }
        if (fits_by_hand && quantiles) fits[LOGNORM] = lognorm_prefit(data, (*quantiles)[0], (*quantiles)[1],
                                                                      (*quantiles)[2], log, exp);
        if (fits_by_hand && percentiles_by_hand) {
            std::vector<double> reflected(n);
            for (std::size_t i = 0; i < n; ++i) reflected[i] = -data[n - 1 - i];
            if (const auto q = sorted_percentiles(reflected))
                fits[REFLECTED_LOGNORM] = lognorm_prefit(reflected, (*q)[0], (*q)[2], (*q)[4], log, exp);
        }
        std::vector<double> cdf;
        for (int k = 0; k < PREFIT_FAMILIES; ++k) {
            const auto &[status, p] = fits[k];
            double *at = out.data() + 6 * k;
            at[0] = status;
            if (status != 1) continue;
            const bool shaped = k == LOGNORM || k == REFLECTED_LOGNORM || k == GAMMA;
            at[1] = p[0], at[2] = p[1], at[3] = p[2];
            const double shape = shaped ? p[0] : 1.0, loc = shaped ? p[1] : p[0], scale = shaped ? p[2] : p[1];
            // measured where the module would ask for it: finite parameters, a positive scale (and shape)
            if (!requests[k] || !(std::isfinite(shape) && std::isfinite(loc) && std::isfinite(scale) && scale > 0 &&
                                  shape > 0))
                continue;
            const RequestTemplate &t = *requests[k];
            const auto statistic = family_statistic(
                data, StatisticRequest{t.function, loc, scale, t.low, t.high, shape, t.reflected, t.call}, cdf);
            at[4] = statistic ? 1.0 : 0.0;
            at[5] = statistic ? *statistic : 0.0;
        }
        return out;
    };
}

// (measured, KS statistic) per request of `family_statistics` (the task's second
// item, a list of them).
std::function<std::optional<std::vector<double>>()> statistics_task(Points points, py::handle task) {
    if (py::len(task) != 2) pyext::raise(py::handle(PyExc_ValueError), "a statistics task holds its requests");
    std::vector<StatisticRequest> requests;
    for (py::handle request : task[py::int_(1)]) requests.push_back(parse_request(request));
    return [points, requests]() -> std::optional<std::vector<double>> {
        std::vector<double> out, cdf;
        for (const StatisticRequest &request : requests) append_statistic(out, family_statistic(*points, request, cdf));
        return out;
    };
}

// Starts the fitting steps of `tasks` over `data`: ("weibull", loc, shape,
// scale, upper), ("gumbel",) or ("t", median, scales, degrees, stdtr); a
// handle for `fits_found`. `threads` lists the steps (their positions in
// `tasks`) each thread takes in turn, each step once (None: a thread each).
// A thread that cannot be had leaves its steps to `fits_found`. With a
// `crew` (from `start_crew`) its threads take the groups in turn instead.
py::object start_fits(py::object data, py::object tasks, py::object threads, py::object crew) {
    if (!crew.is_none() && !PyCapsule_IsValid(crew.ptr(), CREW))  // before any step is made: none runs
        pyext::raise(py::handle(PyExc_TypeError), "crew must come from _start_crew");
    py::array_t<double, py::array::c_style | py::array::forcecast> values(data);
    if (values.ndim() != 1) pyext::raise(py::handle(PyExc_ValueError), "data must be one-dimensional");
    auto points = std::make_shared<const std::vector<double>>(values.data(), values.data() + values.size());
    auto job = std::make_shared<std::vector<FitTask>>();
    for (py::handle task : tasks) {
        if (!PyTuple_Check(task.ptr()) || py::len(task) == 0)
            pyext::raise(py::handle(PyExc_TypeError), "a task is a tuple naming its step");
        py::object name = task[py::int_(0)];
        const char *text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8(name.ptr()) : nullptr;
        if (!text) {
            if (PyErr_Occurred()) throw py::error_already_set();
            pyext::raise(py::handle(PyExc_TypeError), "a task is a tuple naming its step");
        }
        const std::string kind = text;
        FitTask t;
        if (kind == "weibull")
            t.work = weibull_task(points, task);
        else if (kind == "gumbel")
            t.work = gumbel_task(points, task);
        else if (kind == "t")
            t.work = t_task(points, task);
        else if (kind == "statistics")
            t.work = statistics_task(points, task);
        else if (kind == "logistic")
            t.work = logistic_task(points, task);
        else if (kind == "prefit")
            t.work = prefit_task(points, task);
        else
            pyext::raise(py::handle(PyExc_ValueError),
                         "a task is a \"weibull\", \"gumbel\", \"t\", \"statistics\", \"logistic\" or \"prefit\" step");
        job->push_back(std::move(t));
    }
    auto groups = std::make_shared<std::vector<std::vector<std::size_t>>>();
    if (threads.is_none()) {
        for (std::size_t k = 0; k < job->size(); ++k) groups->push_back({k});
    } else {
        std::vector<bool> taken(job->size(), false);
        for (py::handle group : threads) {
            std::vector<std::size_t> steps;
            for (py::handle step : group) {
                py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(step.ptr()));
                if (!index) throw py::error_already_set();
                const long long k = PyLong_AsLongLong(index.ptr());
                if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (k < 0 || static_cast<std::size_t>(k) >= job->size() || taken[static_cast<std::size_t>(k)])
                    pyext::raise(py::handle(PyExc_ValueError), "each step must go to one thread, once");
                taken[static_cast<std::size_t>(k)] = true;
                steps.push_back(static_cast<std::size_t>(k));
            }
            groups->push_back(std::move(steps));
        }
        for (const bool step : taken)
            if (!step) pyext::raise(py::handle(PyExc_ValueError), "each step must go to one thread, once");
    }
    auto fits = std::make_unique<Fits>();
    fits->tasks = job;
    fits->groups = groups;
    if (!crew.is_none()) {
        auto *threads_of = static_cast<Crew *>(PyCapsule_GetPointer(crew.ptr(), CREW));
        auto pending = std::make_shared<Pending>();
        pending->left = groups->size();
        fits->pending = pending;
        std::vector<std::function<void()>> jobs;
        for (std::size_t g = 0; g < groups->size(); ++g)
            jobs.emplace_back([job, groups, g, pending] {
                for (std::size_t k : (*groups)[g]) (*job)[k].run();
                pending->finish_one();
            });
        fits->posted = threads_of->post(jobs);  // the rest run in the caller's thread
        {
            std::lock_guard<std::mutex> guard(pending->lock);
            pending->left -= groups->size() - fits->posted;
        }
    }
    for (std::size_t g = 0; crew.is_none() && g < groups->size(); ++g) {
        try {
            fits->threads->emplace_back([job, groups, g] {
                for (std::size_t k : (*groups)[g]) (*job)[k].run();
            });
        } catch (std::system_error &) {
            break;  // the rest run in the caller's thread
        }
    }
    PyObject *capsule = PyCapsule_New(fits.get(), FITS, [](PyObject *self) {
        delete static_cast<Fits *>(PyCapsule_GetPointer(self, FITS));
    });
    if (!capsule) throw py::error_already_set();
    fits.release();
    return py::reinterpret_steal<py::object>(capsule);
}

// A crew of `count` threads for `start_fits` (fewer where no more can be
// had, none at all leaving every step to the caller's thread); `stop_crew`
// ends it, and so does the handle's end.
py::object start_crew(py::object count) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(count.ptr()));
    if (!index) throw py::error_already_set();
    const long long wanted = PyLong_AsLongLong(index.ptr());
    if (wanted == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (wanted < 0 || wanted > 64) pyext::raise(py::handle(PyExc_ValueError), "a crew has 0 to 64 threads");
    auto crew = std::make_unique<Crew>();
    for (long long k = 0; k < wanted; ++k) {
        try {
            Crew *self = crew.get();
            crew->threads->emplace_back([self] { self->work(); });
        } catch (std::system_error &) {
            break;
        }
    }
    PyObject *capsule = PyCapsule_New(crew.get(), CREW, [](PyObject *self) {
        Crew *ended = static_cast<Crew *>(PyCapsule_GetPointer(self, CREW));
        if (ended->owner == getpid())
            delete ended;  // its threads hold no Python object: joined with the interpreter held
        else
            ended->forget();  // a child of a fork keeps what its parent's threads may hold
    });
    if (!capsule) throw py::error_already_set();
    crew.release();
    return py::reinterpret_steal<py::object>(capsule);
}

// Lets a crew's threads take what is queued, then ends them (waited for with
// the interpreter released); later posts run in the caller's thread.
void stop_crew(py::object crew) {
    if (!PyCapsule_IsValid(crew.ptr(), CREW)) pyext::raise(py::handle(PyExc_TypeError), "crew must come from _start_crew");
    auto *threads_of = static_cast<Crew *>(PyCapsule_GetPointer(crew.ptr(), CREW));
    pyext::released([&] { threads_of->stop(); });
}

// What each step of a `start_fits` handle found, in order (a tuple of
// floats, or None where the caller's own path is to answer), once they are
// done (waited for with the interpreter released).
py::list fits_found(py::object handle) {
    if (!PyCapsule_IsValid(handle.ptr(), FITS))
        pyext::raise(py::handle(PyExc_TypeError), "handle must come from _start_fits");
    auto *fits = static_cast<Fits *>(PyCapsule_GetPointer(handle.ptr(), FITS));
    pyext::released([&] {
        std::lock_guard<std::mutex> guard(fits->lock);
        fits->finish();
    });
    py::list found;
    for (const FitTask &task : fits->done()) {
        if (task.failed) pyext::raise(py::handle(PyExc_MemoryError), "no memory for a fitting step");
        if (!task.result) {
            found.append(py::none());
            continue;
        }
        py::tuple values(task.result->size());
        for (std::size_t i = 0; i < task.result->size(); ++i) values[i] = py::float_((*task.result)[i]);
        found.append(values);
    }
    return found;
}

// The shape `weibull_min.fit` starts from for a sample of skewness `skew`
// (kernels/nelder_mead.hpp), with `gamma` scipy.special's gamma function (the
// capsule cython_special exports it in); None where SciPy's own search would
// raise or give up.
py::object weibull_shape(py::object skew, py::object gamma) {
    static const char *const signature = "double (double, int __pyx_skip_dispatch)";
    if (!PyCapsule_IsValid(gamma.ptr(), signature))
        pyext::raise(py::handle(PyExc_TypeError), "gamma must be scipy.special's gamma function of a double");
    using Gamma = double (*)(double, int);
    const auto function = reinterpret_cast<Gamma>(PyCapsule_GetPointer(gamma.ptr(), signature));
    const double target = pyext::to_double(skew);
    const std::optional<double> shape =
        kernels::weibull_start_shape(target, [function](double x) { return function(x, 0); });
    if (!shape) return py::none();
    return py::float_(*shape);
}

// (scale, location) of the Gumbel family fitted to `data` as `gumbel_r.fit`
// finds them (see kernels/gumbel_fit.hpp); ValueError where the scale's
// search gives up or that fit raises.
py::tuple gumbel_fit(py::object data) {
    py::array_t<double, py::array::c_style | py::array::forcecast> values(data);
    if (values.ndim() != 1 || values.size() == 0)
        pyext::raise(py::handle(PyExc_ValueError), "data must be one-dimensional and not empty");
    std::vector<double> points(values.data(), values.data() + values.size());
    std::optional<double> scale;
    double location = 0.0;
    pyext::released([&] {
        scale = kernels::gumbel_scale(points);
        if (scale) location = kernels::gumbel_location(points, *scale);
    });
    if (!scale) pyext::raise(py::handle(PyExc_ValueError), "no scale solves the likelihood equation");
    return py::make_tuple(*scale, location);
}

// The two-sided Kolmogorov-Smirnov statistic of the sorted sample `data`
// whose cdf values are `cdf` (kernels/ks_statistic.hpp).
py::float_ ks_statistic(py::object cdf, py::object data) {
    py::array_t<double, py::array::c_style | py::array::forcecast> values(cdf);
    if (values.ndim() != 1 || values.size() == 0)
        pyext::raise(py::handle(PyExc_ValueError), "cdf must be one-dimensional and not empty");
    if (py::len(data) != static_cast<size_t>(values.size()))
        pyext::raise(py::handle(PyExc_ValueError), "cdf and data must be of one length");
    return py::float_(kernels::ks_statistic(values.data(), static_cast<std::size_t>(values.size())));
}

// The KS statistics of `requests` over `data` (see above), the interpreter released.
py::list family_statistics(py::object data, py::object requests) {
    py::array_t<double, py::array::c_style | py::array::forcecast> values(data);
    if (values.ndim() != 1 || values.size() == 0)
        pyext::raise(py::handle(PyExc_ValueError), "data must be one-dimensional and not empty");
    std::vector<double> points(values.data(), values.data() + values.size());
    std::vector<StatisticRequest> parsed;
    for (py::handle request : requests) parsed.push_back(parse_request(request));
    std::vector<std::optional<double>> found(parsed.size());
    pyext::released([&] {
        std::vector<double> cdf;
        for (std::size_t k = 0; k < parsed.size(); ++k) found[k] = family_statistic(points, parsed[k], cdf);
    });
    py::list out;
    for (const auto &statistic : found) out.append(statistic ? py::object(py::float_(*statistic)) : py::none());
    return out;
}

// The logistic family's score equations at (loc, scale), as the statistics
// module's NumPy expressions compute them over the sample `data`:
//     c = (data - loc) / scale
//     (add.reduce(expit(c)) - n / 2, add.reduce(c * tanh(c / 2)) - n)
// expit being scipy.special's of doubles (the capsule cython_special exports
// it in) and tanh NumPy's own ufunc, called on an array as NumPy calls it
// (its loops may not be libm's); the sums as NumPy's add.reduce sums.
// Evaluating calls tanh: the interpreter must be held, and a Python error
// from it propagates.
class LogisticScores {
public:
    LogisticScores(py::object data, py::object expit, py::object tanh) {
        py::array_t<double, py::array::c_style | py::array::forcecast> values(data);
        if (values.ndim() != 1 || values.size() == 0)
            pyext::raise(py::handle(PyExc_ValueError), "data must be one-dimensional and not empty");
        if (!PyCapsule_IsValid(expit.ptr(), UNARY))
            pyext::raise(py::handle(PyExc_TypeError), "expit must be scipy.special's expit of doubles, as a capsule");
        if (!PyCallable_Check(tanh.ptr())) pyext::raise(py::handle(PyExc_TypeError), "tanh must be callable");
        const auto n = static_cast<std::size_t>(values.size());
        points_.assign(values.data(), values.data() + n);
        c_.resize(n);
        terms_.resize(n);
        halves_ = py::array_t<double>(static_cast<py::ssize_t>(n));
        tanhs_ = py::array_t<double>(static_cast<py::ssize_t>(n));
        expit_ = reinterpret_cast<double (*)(double, int)>(PyCapsule_GetPointer(expit.ptr(), UNARY));
        tanh_ = std::move(tanh);
    }

    // The two scores at (params[0], params[1]) into out[0], out[1].
    void operator()(const double *params, double *out) {
        const double loc = params[0], scale = params[1];
        const std::size_t size = points_.size();
        double *halves = halves_.mutable_data();
        for (std::size_t i = 0; i < size; ++i) {
            c_[i] = (points_[i] - loc) / scale;
            terms_[i] = expit_(c_[i], 0);
            halves[i] = c_[i] / 2;
        }
        out[0] = numpy_add_reduce(terms_.data(), size) - static_cast<double>(size) / 2;
        py::object tanh = tanh_;  // held across the call, whatever it does to us
        py::object result = tanh(halves_, tanhs_);
        if (result.ptr() != tanhs_.ptr())
            pyext::raise(py::handle(PyExc_RuntimeError), "tanh must write into the array it is given");
        const double *tanhs = tanhs_.data();
        for (std::size_t i = 0; i < size; ++i) terms_[i] = c_[i] * tanhs[i];
        out[1] = numpy_add_reduce(terms_.data(), size) - static_cast<double>(size);
    }

private:
    std::vector<double> points_, c_, terms_;
    py::array_t<double> halves_, tanhs_;  // NumPy's arrays for its tanh
    double (*expit_)(double, int) = nullptr;
    py::object tanh_;
};

// A fitted family's cdf, sf, ppf or isf as the statistics module's `_Fitted`
// computes it through scipy's generic methods: the standardised values
// z = (x - loc) / scale (x negated for a reflected family, whose cdf is the
// family's sf and whose ppf is minus its isf), the family's own method of z
// strictly inside its support and 0 or 1 past it; a quantile q (a single
// probability strictly between 0 and 1) as method(q) * scale + loc. Every
// function of a value is the ufunc loop scipy's method calls (NumPy's exp and
// log, scipy.special's ndtr, ndtri, expm1 and log1p: `loops`, in that
// order), so each double is the Python path's:
//   norm     cdf ndtr(z)              sf ndtr(-z)    ppf ndtri(q)             isf -ndtri(q)
//   expon    cdf -expm1(-z)           sf exp(-z)     ppf -log1p(-q)           isf -log(q)
//   lognorm  cdf ndtr(log(z) / s)     sf ndtr(-(log(z) / s))
//            ppf exp(s * ndtri(q))    isf exp(s * -ndtri(q))
// A single value (or probability) answers a float, an array an array; None
// where the Python path is to answer: parameters that are not
// finite or not positive, a NaN among the standardised values, a
// probability that is not single or not strictly between 0 and 1.
enum class Family { norm, expon, lognorm };
enum class Call { cdf, sf, ppf, isf };

struct FamilyLoops {
    NumpyLoop exp, log, ndtr, ndtri, expm1, log1p;
};

// `f` over `values`, in place.
void apply(const NumpyLoop &f, std::vector<double> &values) {
    std::vector<double> out(values.size());
    if (!f(values.data(), out.data(), values.size()))
        pyext::raise(py::handle(PyExc_FloatingPointError), "a ufunc's loop failed");
    values.swap(out);
}

// The family's own cdf (sf with `survival`) of standardised values inside its support.
void family_method(Family family, bool survival, double s, const FamilyLoops &loops, std::vector<double> &z) {
    switch (family) {
        case Family::norm:
            if (survival)
                for (double &v : z) v = -v;
            apply(loops.ndtr, z);
            return;
        case Family::expon:
            for (double &v : z) v = -v;
            if (survival) {
                apply(loops.exp, z);
            } else {
                apply(loops.expm1, z);
                for (double &v : z) v = -v;
            }
            return;
        case Family::lognorm:
            apply(loops.log, z);
            for (double &v : z) v = v / s;
            if (survival)
                for (double &v : z) v = -v;
            apply(loops.ndtr, z);
            return;
    }
}

// The family's own ppf (isf with `inverse_survival`) of one probability.
double family_quantile(Family family, bool inverse_survival, double s, const FamilyLoops &loops, double q) {
    std::vector<double> v{q};
    switch (family) {
        case Family::norm:
            apply(loops.ndtri, v);
            if (inverse_survival) v[0] = -v[0];
            return v[0];
        case Family::expon:
            if (inverse_survival) {
                apply(loops.log, v);
            } else {
                v[0] = -v[0];
                apply(loops.log1p, v);
            }
            return -v[0];
        case Family::lognorm:
            apply(loops.ndtri, v);
            if (inverse_survival) v[0] = -v[0];
            v[0] = s * v[0];
            apply(loops.exp, v);
            return v[0];
    }
    return 0.0;
}

py::object fitted_call(py::object family_name, py::object call_name, py::object shape_of, py::object loc_of,
                       py::object scale_of, py::object reflected_of, py::object x, py::object loops_of) {
    const double shape = pyext::to_double(shape_of), loc = pyext::to_double(loc_of),
                 scale = pyext::to_double(scale_of);
    const bool reflected = pyext::truth(reflected_of);
    const auto text_of = [](py::handle value, const char *what) {
        const char *text = PyUnicode_Check(value.ptr()) ? PyUnicode_AsUTF8(value.ptr()) : nullptr;
        if (!text) {
            if (PyErr_Occurred()) throw py::error_already_set();
            pyext::raise(py::handle(PyExc_TypeError), what);
        }
        return std::string(text);
    };
    const std::string name = text_of(family_name, "the family is named by a string"),
                      which = text_of(call_name, "the call is named by a string");
    Family family;
    if (name == "norm") family = Family::norm;
    else if (name == "expon") family = Family::expon;
    else if (name == "lognorm") family = Family::lognorm;
    else pyext::raise(py::handle(PyExc_ValueError), "the family must be \"norm\", \"expon\" or \"lognorm\"");
    Call call;
    if (which == "cdf") call = Call::cdf;
    else if (which == "sf") call = Call::sf;
    else if (which == "ppf") call = Call::ppf;
    else if (which == "isf") call = Call::isf;
    else pyext::raise(py::handle(PyExc_ValueError), "the call must be \"cdf\", \"sf\", \"ppf\" or \"isf\"");
    if (!PyTuple_Check(loops_of.ptr()) || py::len(loops_of) != 6)
        pyext::raise(py::handle(PyExc_TypeError), "loops must be a tuple of six ufunc loops");
    const FamilyLoops loops{numpy_loop_of(loops_of[py::int_(0)]), numpy_loop_of(loops_of[py::int_(1)]),
                            numpy_loop_of(loops_of[py::int_(2)]), numpy_loop_of(loops_of[py::int_(3)]),
                            numpy_loop_of(loops_of[py::int_(4)]), numpy_loop_of(loops_of[py::int_(5)])};
    if (!(scale > 0) || !std::isfinite(scale) || !std::isfinite(loc) ||
        (family == Family::lognorm && (!(shape > 0) || !std::isfinite(shape))))
        return py::none();
    py::array_t<double, py::array::c_style | py::array::forcecast> values(x);
    if (values.ndim() > 1) pyext::raise(py::handle(PyExc_ValueError), "x must be a value or one-dimensional");
    const bool single = values.ndim() == 0;
    if (call == Call::ppf || call == Call::isf) {
        if (!single) return py::none();
        const double q = *values.data();
        if (!(0 < q && q < 1)) return py::none();
        // a reflected family's ppf is minus the family's isf, and its isf minus the ppf
        const bool inverse_survival = (call == Call::isf) != reflected;
        const double found = family_quantile(family, inverse_survival, shape, loops, q) * scale + loc;
        return py::float_(reflected ? -found : found);
    }
    const bool survival = (call == Call::sf) != reflected;  // a reflected family's cdf is the family's sf
    const double low = family == Family::norm ? -std::numeric_limits<double>::infinity() : 0.0;
    const double high = std::numeric_limits<double>::infinity();
    const auto n = static_cast<std::size_t>(values.size());
    std::vector<double> out(n), inside;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = reflected ? -values.data()[i] : values.data()[i];
        const double z = (v - loc) / scale;
        if (std::isnan(z)) return py::none();
        if (low < z && z < high) {
            inside.push_back(z);
            at.push_back(i);
        } else {
            out[i] = survival ? (z <= low ? 1.0 : 0.0) : (z >= high ? 1.0 : 0.0);
        }
    }
    if (!inside.empty()) family_method(family, survival, shape, loops, inside);
    for (std::size_t k = 0; k < at.size(); ++k) out[at[k]] = inside[k];
    if (single) return py::float_(out[0]);
    py::array_t<double> result(static_cast<py::ssize_t>(n));
    std::copy(out.begin(), out.end(), result.mutable_data());
    return result;
}

// The scores over `data` as a callable for the root search: params -> (first, second).
py::object logistic_scores(py::object data, py::object expit, py::object tanh) {
    auto scores = std::make_shared<LogisticScores>(std::move(data), std::move(expit), std::move(tanh));
    return py::cpp_function([scores](py::object params) -> py::tuple {
        py::array_t<double, py::array::c_style | py::array::forcecast> at(params);
        if (at.ndim() != 1 || at.size() != 2)
            pyext::raise(py::handle(PyExc_ValueError), "the scores take (loc, scale)");
        const double point[2] = {at.data()[0], at.data()[1]};
        double out[2];
        (*scores)(point, out);
        return py::make_tuple(out[0], out[1]);
    });
}

// The root of the scores over `data` searched from `start` = (loc, scale) by
// MINPACK's hybrid method as the statistics module's root search calls it
// (kernels/hybrd.hpp: a step tolerance of 1.49012e-08, 600 evaluations, a
// dense Jacobian with machine epsilon for the differences, a step bound of
// 100): (loc, scale, info), info 1 where the search converged.
py::tuple logistic_root(py::object data, py::object start, py::object expit, py::object tanh) {
    LogisticScores scores(std::move(data), std::move(expit), std::move(tanh));
    py::array_t<double, py::array::c_style | py::array::forcecast> first(start);
    if (first.ndim() != 1 || first.size() != 2)
        pyext::raise(py::handle(PyExc_ValueError), "start must hold two values, (loc, scale)");
    double x[2] = {first.data()[0], first.data()[1]};
    if (!std::isfinite(x[0]) || !std::isfinite(x[1]))
        pyext::raise(py::handle(PyExc_ValueError), "start must be finite");
    const auto found = kernels::hybrd(
        [&scores](const double *at, double *out) {
            scores(at, out);
            return true;
        },
        2, x, 1.49012e-08, 600, std::numeric_limits<double>::epsilon(), 100.0);
    return py::make_tuple(x[0], x[1], found.info);
}

// The sum of a one-dimensional array of doubles as NumPy's add.reduce gives it.
py::float_ numpy_sum(py::object data) {
    py::array_t<double, py::array::c_style | py::array::forcecast> values(data);
    if (values.ndim() != 1) pyext::raise(py::handle(PyExc_ValueError), "data must be one-dimensional");
    return py::float_(numpy_add_reduce(values.data(), static_cast<std::size_t>(values.size())));
}

}  // namespace

PYBIND11_MODULE(sebrin, m) {
    G.init(m);
    void init_fits(py::module_ & m); init_fits(m);  // fits.cpp
    pyext::import_as(m, "uuid");
    pyext::from_import(m, "abc", "abstractmethod");
    pyext::import_as(m, "pandas", "pd");
    pyext::from_import(m, "service.core.constraints.constants", {"ConstraintKind", "ConstraintName"});

    pyext::function(m, "value_kind", {P("dtype"), P("categories", false).annotated("bool")}, value_kind,
                    "What a pandas column of `dtype` holds, whatever its storage: \"integer\", \"real\",\n"
                    "\"boolean\", \"text\", \"category\", \"time\" or \"other\". With `categories`, a category\n"
                    "column answers with the kind of its categories (\"other\" when they are not known, as\n"
                    "in a bare CategoricalDtype()). A dtype that wraps itself raises TypeError.");

    pyext::function(m, "_weibull_search",
                    {P("data"), P("loc"), P("start"), P("upper")}, weibull_search,
                    "(shape, scale) of the Weibull family (`upper`: bounded above) fitted to `data` by\n"
                    "maximum likelihood with `loc` fixed, searched from `start` as SciPy's fmin searches.");

    pyext::function(m, "_start_fits",
                    {P("data"), P("tasks"), pyext::with_default("threads", Py_None), pyext::with_default("crew", Py_None)},
                    start_fits,
                    "Starts the fitting steps of `tasks` over `data` on threads of their own (`threads`: the\n"
                    "positions of the steps each thread takes in turn; None: a thread each):\n"
                    "(\"weibull\", loc, shape, scale, upper[, expm1]) as `_weibull_search` searches from\n"
                    "(shape, scale), (\"gumbel\"[, expm1]) as `_gumbel_fit` fits the data and their negation\n"
                    "(found, scale, location each), with expm1 also (measured, KS statistic) of the families\n"
                    "found, (\"t\", median, scales, degrees, stdtr) the t family's KS statistics,\n"
                    "(\"statistics\", requests) `_family_statistics`' as (measured, statistic) pairs,\n"
                    "(\"logistic\", loc, scale, expit, tanh_loop, measure) `_logistic_root`'s (loc, scale, info)\n"
                    "by NumPy's tanh loop (see `_numpy_loop`), with expit as `measure` also (measured,\n"
                    "KS statistic), (\"prefit\", ...) the families fitted ahead (see the module's source);\n"
                    "a handle.\n"
                    "With `crew` (from `_start_crew`), its threads take the steps instead.");

    pyext::function(m, "_start_crew", {P("count")}, start_crew,
                    "A crew of `count` threads (0 to 64; fewer where no more can be had) for `_start_fits`.");

    pyext::function(m, "_stop_crew", {P("crew")}, stop_crew,
                    "Lets a crew's threads take the steps queued, then ends them; later steps run in the caller's thread.");

    pyext::function(m, "_fits_found", {P("handle")}, fits_found,
                    "What each step of a `_start_fits` handle found (None: not to be had natively), once done.");

    pyext::function(m, "_weibull_shape", {P("skew"), P("gamma")}, weibull_shape,
                    "The shape `scipy.stats.weibull_min.fit` starts from for a sample of skewness `skew`,\n"
                    "`gamma` being scipy.special's gamma function as a capsule; None where its search fails.");

    pyext::function(m, "_gumbel_fit", {P("data")}, gumbel_fit,
                    "(scale, location) of the Gumbel family fitted to `data` by maximum likelihood, as\n"
                    "`scipy.stats.gumbel_r.fit` (SciPy 1.17) finds them; ValueError where that fit raises.");

    pyext::function(m, "_ks_statistic", {P("cdf"), P("data")}, ks_statistic,
                    "Two-sided Kolmogorov-Smirnov statistic of the sorted sample `data`, `cdf` being the\n"
                    "fitted cdf at its values; NaN when a cdf value is NaN.");

    pyext::function(m, "_logistic_scores", {P("data"), P("expit"), P("tanh")}, logistic_scores,
                    "The logistic family's score equations over `data`, as a callable of (loc, scale): expit\n"
                    "scipy.special's of doubles as a capsule, tanh NumPy's ufunc, the sums NumPy's.");

    pyext::function(m, "_logistic_root", {P("data"), P("start"), P("expit"), P("tanh")}, logistic_root,
                    "(loc, scale, info) of the root of `_logistic_scores`' equations over `data`, searched\n"
                    "from `start` by MINPACK's hybrid method as scipy.optimize.root's \"hybr\" searches with\n"
                    "its defaults; info is MINPACK's code, 1 where the search converged.");

    pyext::function(m, "_numpy_loop", {P("loop"), P("data")}, numpy_loop,
                    "A ufunc's strided loop of one double to one double (`ufunc._get_strided_loop`'s call\n"
                    "information, kept from then on) over `data`, run without the interpreter: a new array.");

    pyext::function(m, "_fitted_call",
                    {P("family"), P("call"), P("shape"), P("loc"), P("scale"), P("reflected"), P("x"), P("loops")},
                    fitted_call,
                    "A fitted family's (\"norm\", \"expon\", \"lognorm\") \"cdf\", \"sf\", \"ppf\" or \"isf\" of `x`,\n"
                    "as scipy's generic methods compute it, by the ufunc loops of NumPy's exp and log and\n"
                    "scipy.special's ndtr, ndtri, expm1 and log1p (`loops`); None where scipy's own methods\n"
                    "are to answer.");

    pyext::function(m, "_numpy_sum", {P("data")}, numpy_sum,
                    "The sum of a one-dimensional array of doubles as NumPy's add.reduce gives it.");

    pyext::function(m, "_family_statistics", {P("data"), P("requests")}, family_statistics,
                    "KS statistics of the sorted sample `data` against fitted families whose cdf is one\n"
                    "scipy.special function of the standardised values (see the module's source for the\n"
                    "requests); None for a request whose standardised values hold a NaN.");

    pyext::ClassDef(m, "DataConstraint", py::tuple(),
                    "A statistical property of the training data of a column or a pair of columns.\n\n"
                    "Kinds set `columns` and `content` when they learn; `check_violations` marks the\n"
                    "payload rows that violate the constraint in the caller's result frame and returns\n"
                    "the coded violation-information record, or an empty dictionary.")
        .def("__init__", {pyext::with_default("name", Py_None), pyext::with_default("kind", Py_None)},
             constraint_init)
        .def_abstract("learn_constraints", {}, [](py::object self) -> py::object { not_implemented(); },
                      "Learn the constraint from training data.")
        .def_abstract("to_json", {}, [](py::object self) -> py::object { not_implemented(); },
                      "The constraint document.")
        .def("__preprocess", {P("payload")}, preprocess)
        .def_abstract("_check_violations", {P("payload"), P("result_df")},
                      [](py::object self, py::object payload, py::object result_df) -> py::object {
                          not_implemented();
                      })
        .def("check_violations", {P("payload"), P("result_df")},
             check_violations,
             "Mark the rows of `payload` that violate the constraint in `result_df` (by \"scoring_id\")\n"
             "and return the violation-information record, or an empty dictionary.")
        .def_abstract("from_json", {P("json_obj")},
                      constraint_from_json,
                      "Fill the constraint from its document.")
        .def("get_violation_info", {P("code"), P("parameters")}, get_violation_info,
             "The violation-information record {id: {\"name\", \"code\", \"parameters\", \"columns\", \"message\"}}.")
        .finish();
}
