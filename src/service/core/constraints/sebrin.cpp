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
#include <kernels/ks_statistic.hpp>
#include <kernels/nelder_mead.hpp>

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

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

// Weibull searches of one sample run on threads of their own while the
// caller goes on with the sample's other fits (`weibull_searches` starts
// them, `weibull_found` waits for them). The threads touch no Python object
// and live no longer than their handle: a capsule whose destructor waits for
// them, the interpreter held (a search is a few hundred likelihood
// evaluations at most). A handle that crossed a fork has no threads in the
// child: its searches run again there, in the caller's thread.
struct SearchTask {
    double loc = 0.0;
    std::array<double, 2> from{};
    bool upper = false;
    std::array<double, 2> found{};
    bool failed = false;
};

struct SearchJob {
    std::vector<double> points;
    std::vector<SearchTask> tasks;

    void run(std::size_t k) noexcept {
        SearchTask &task = tasks[k];
        try {
            std::vector<double> terms;
            terms.reserve(points.size());
            task.found = kernels::nelder_mead_2d(
                [&](const std::array<double, 2> &theta) {
                    return kernels::weibull_penalised_nnlf(points, task.loc, theta[0], theta[1], task.upper, terms);
                },
                task.from);
        } catch (...) {  // memory for the scratch terms
            task.failed = true;
        }
    }
};

struct Searches {
    std::shared_ptr<SearchJob> job;
    std::vector<std::thread> threads;  // threads[k] runs task k unless it is not joinable
    pid_t owner = getpid();
    bool finished = false;
    std::mutex lock;

    // Waits for the threads (in a child of a fork, forgets them and runs every
    // search here); the tasks' results are final afterwards.
    void finish() noexcept {
        if (finished) return;
        const bool child = getpid() != owner;
        for (std::size_t k = 0; k < job->tasks.size(); ++k) {
            const bool running = k < threads.size() && threads[k].joinable();
            if (running && !child) {
                threads[k].join();
                continue;
            }
            if (running) threads[k].detach();
            job->run(k);
        }
        finished = true;
    }

    ~Searches() { finish(); }
};

constexpr const char *SEARCHES = "service.core.constraints.sebrin.weibull_searches";

// Starts the searches of `tasks` ((loc, shape, scale, upper) each, searched
// from (shape, scale) as `weibull_search` searches) over `data`; a handle
// for `weibull_found`. A thread that cannot be had leaves its search to
// `weibull_found`.
py::object weibull_searches(py::object data, py::object tasks) {
    py::array_t<double, py::array::c_style | py::array::forcecast> values(data);
    if (values.ndim() != 1) pyext::raise(py::handle(PyExc_ValueError), "data must be one-dimensional");
    auto job = std::make_shared<SearchJob>();
    job->points.assign(values.data(), values.data() + values.size());
    for (py::handle item : tasks) {
        py::tuple task = py::reinterpret_borrow<py::object>(item);
        if (py::len(task) != 4)
            pyext::raise(py::handle(PyExc_ValueError), "a task holds a location, a shape, a scale and a side");
        SearchTask t;
        t.loc = pyext::to_double(task[0]);
        t.from = {pyext::to_double(task[1]), pyext::to_double(task[2])};
        t.upper = pyext::truth(task[3]);
        job->tasks.push_back(t);
    }
    auto searches = std::make_unique<Searches>();
    searches->job = job;
    for (std::size_t k = 0; k < job->tasks.size(); ++k) {
        try {
            searches->threads.emplace_back([job, k] { job->run(k); });
        } catch (std::system_error &) {
            break;  // the rest run in the caller's thread
        }
    }
    PyObject *capsule = PyCapsule_New(searches.get(), SEARCHES, [](PyObject *self) {
        delete static_cast<Searches *>(PyCapsule_GetPointer(self, SEARCHES));
    });
    if (!capsule) throw py::error_already_set();
    searches.release();
    return py::reinterpret_steal<py::object>(capsule);
}

// The (shape, scale) of every search of a `weibull_searches` handle, in
// order, once they are done (waited for with the interpreter released).
py::list weibull_found(py::object handle) {
    if (!PyCapsule_IsValid(handle.ptr(), SEARCHES))
        pyext::raise(py::handle(PyExc_TypeError), "handle must come from _weibull_searches");
    auto *searches = static_cast<Searches *>(PyCapsule_GetPointer(handle.ptr(), SEARCHES));
    pyext::released([&] {
        std::lock_guard<std::mutex> guard(searches->lock);
        searches->finish();
    });
    py::list found;
    for (const SearchTask &task : searches->job->tasks) {
        if (task.failed) pyext::raise(py::handle(PyExc_MemoryError), "no memory for a Weibull search");
        found.append(py::make_tuple(task.found[0], task.found[1]));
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

}  // namespace

PYBIND11_MODULE(sebrin, m) {
    G.init(m);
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

    pyext::function(m, "_weibull_searches", {P("data"), P("tasks")}, weibull_searches,
                    "Starts the searches of `tasks` ((loc, shape, scale, upper) each, as `_weibull_search`\n"
                    "searches from (shape, scale)) over `data` on threads of their own; a handle for\n"
                    "`_weibull_found`.");

    pyext::function(m, "_weibull_found", {P("handle")}, weibull_found,
                    "The (shape, scale) found by each search of a `_weibull_searches` handle, once done.");

    pyext::function(m, "_weibull_shape", {P("skew"), P("gamma")}, weibull_shape,
                    "The shape `scipy.stats.weibull_min.fit` starts from for a sample of skewness `skew`,\n"
                    "`gamma` being scipy.special's gamma function as a capsule; None where its search fails.");

    pyext::function(m, "_gumbel_fit", {P("data")}, gumbel_fit,
                    "(scale, location) of the Gumbel family fitted to `data` by maximum likelihood, as\n"
                    "`scipy.stats.gumbel_r.fit` (SciPy 1.17) finds them; ValueError where that fit raises.");

    pyext::function(m, "_ks_statistic", {P("cdf"), P("data")}, ks_statistic,
                    "Two-sided Kolmogorov-Smirnov statistic of the sorted sample `data`, `cdf` being the\n"
                    "fitted cdf at its values; NaN when a cdf value is NaN.");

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
