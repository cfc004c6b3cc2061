// CustomRandomSearch: scikit-learn's RandomizedSearchCV evaluating one
// candidate at a time, with a console bar and a progress callback that can
// stop the search.
#include "calvane.hpp"

namespace calvane {
namespace {

// CustomRandomSearch.__init__: keeps its own settings, then the search's.
void search_init(py::object self, py::object estimator, py::object param_distributions, py::object progress_bar,
                 py::object callback, py::object n_iter, py::object scoring, py::object n_jobs, py::object refit,
                 py::object cv, py::object verbose, py::object pre_dispatch, py::object random_state,
                 py::object error_score, py::object return_train_score, py::object model_stage) {
    // scikit-learn's get_params and clone read a setting from the attribute named like its
    // constructor parameter, so each value is stored unchanged under that name.
    pyext::set(self, "param_distributions"_id, param_distributions);
    pyext::set(self, "n_iter"_id, n_iter);
    pyext::set(self, "random_state"_id, random_state);
    pyext::set(self, "progress_bar"_id, progress_bar);
    pyext::set(self, "callback"_id, callback);
    pyext::set(self, "model_stage"_id, model_stage);
    // progress_bar, callback and model_stage stay out of this call because RandomizedSearchCV's
    // initialiser has no such parameters; only run_search reads them.
    pyext::super(CustomRandomSearch_t, self)
        .attr("__init__")("estimator"_a = estimator,
                          "param_distributions"_a = pyext::get(self, "param_distributions"_id),
                          "n_iter"_a = pyext::get(self, "n_iter"_id),
                          "random_state"_a = pyext::get(self, "random_state"_id), "scoring"_a = scoring,
                          "n_jobs"_a = n_jobs, "refit"_a = refit, "cv"_a = cv, "verbose"_a = verbose,
                          "pre_dispatch"_a = pre_dispatch, "error_score"_a = error_score,
                          "return_train_score"_a = return_train_score);
}

// CustomRandomSearch._run_search: one candidate at a time, with a progress bar
// and a callback that can stop the search.
void run_search(py::object self, py::object evaluate_candidates) {
    py::object sampler =
        G("ParameterSampler"_id)(pyext::get(self, "param_distributions"_id),
                                  pyext::get(self, "n_iter"_id),
                                  "random_state"_a = pyext::get(self, "random_state"_id));
    // The sampler is drained up front so that the total is known before the first fit. When the
    // whole grid holds fewer combinations than n_iter, scikit-learn yields just those, so total
    // can be below n_iter.
    py::list candidates = pyext::steal(PySequence_List(sampler.ptr()));
    const Py_ssize_t total = PyList_GET_SIZE(candidates.ptr());
    BarCloser closer{G("tqdm"_id)(candidates, "desc"_a = "Optimising Drift Detection Model...",
                                   "file"_a = pyext::get(G("sys"_id), "stdout"_id), "unit"_a = "models",
                                   "dynamic_ncols"_a = true,
                                   "disable"_a = !pyext::truth(pyext::get(self, "progress_bar"_id)))};
    Py_ssize_t step = 0;
    for (py::handle candidate : closer.bar) {
        // Milliseconds since the epoch, taken before the fits so that the callback can work out
        // how long this candidate took.
        py::object start_time = pyext::mul(G("time"_id).attr("time"_id)(), py::int_(1000));
        // A list of one makes evaluate_candidates return after each candidate, which gives the
        // callback its chance to stop. The base class gathers the results of successive calls, so
        // the best is still picked over all evaluated candidates. Parallel jobs can only share the
        // folds of one candidate.
        py::list one;
        one.append(candidate);
        evaluate_candidates(one);
        ++step;
        py::object callback = pyext::get(self, "callback"_id);
        // The callback runs after the evaluation with a step counted from 1, for example 3 of 40.
        // A true result ends the loop and None lets it go on. A stop at step 1 still leaves one
        // evaluated candidate to choose from.
        if (pyext::truth(callback) &&
            pyext::truth(callback(pyext::get(self, "model_stage"_id), "progress_step"_a = step,
                                  "progress_total_count"_a = total, "start_time"_a = start_time)))
            break;
    }
}

}  // namespace

void init_search(py::module_ &m) {
    using pyext::P;
    // finish fills CustomRandomSearch_t, which search_init needs to reach the base class and the
    // training code needs to build a search, so this must run before either.
    pyext::ClassDef(m, "CustomRandomSearch", py::make_tuple(G("RandomizedSearchCV"_id)))
        .attr("_required_parameters", py::list(py::make_tuple("estimator", "param_distributions")))
        .def("__init__",
             {P("estimator"), P("param_distributions"), P("progress_bar", true), P("callback", nullptr),
              P("n_iter", 10), P("scoring", nullptr), P("n_jobs", nullptr), P("refit", true), P("cv", "warn"),
              P("verbose", 0), P("pre_dispatch", "2*n_jobs"), P("random_state", nullptr),
              P("error_score", "raise"), P("return_train_score", false), P("model_stage", nullptr)},
             search_init)
        .def("_run_search", {P("evaluate_candidates")}, run_search, "Search n_iter candidates from param_distributions")
        .finish(&CustomRandomSearch_t);
}

}  // namespace calvane
