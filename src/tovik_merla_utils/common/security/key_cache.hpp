// A per-URL cache of what key services answer, with one fetch per URL in
// flight, for threads (blocking fetches) and for asyncio (fetch tasks).
//
//   keys::KeyCache cache;
//   cache.init(module_name, "cloud", lock, fetch, async_fetch, settings, deadline, &logger);
//   py::object value = cache.get(url, wants);                   // blocking
//   keys::KeyCache::Pending p = cache.start(url, wants, session);  // asynchronous:
//   if (!p.value) p.value = keys::KeyCache::outcome(co_await py_await(p.awaitable));
//
// Each URL has an entry (the value and when it was stored), the time its last
// fetch started, and its last failure (when, and what it raised). With the
// settings read at each use:
//   - an entry younger than `ttl` answers, unless `wants(value)` says it does
//     not (a key set without the token's kid, a key that failed to verify a
//     signature); then it is fetched again, at most once per
//     `refetch_cooldown` after the URL's last fetch;
//   - a failed fetch stores nothing. For `failure_cooldown` seconds after it
//     no fetch of that URL starts and callers get the same failure again, so
//     a failing service costs one request per cool-down, whatever the callers
//     send;
//   - an entry past `ttl` but younger than `ttl + grace` still answers when
//     the fetch that should replace it fails (also within that fetch's
//     failure cool-down); each such failure logs one warning line;
//   - callers that arrive while a fetch of their URL is in flight (a thread
//     in the blocking path, a task on the same event loop in the
//     asynchronous one) wait for it and share its outcome. An asynchronous
//     fetch runs as its own task, shielded, so a caller that gives up does not
//     cancel it.
// The cache's dictionaries are read and written under `lock` (a re-entrant
// threading lock), which is never held across a fetch; a condition on it
// wakes the blocking callers that wait. At most CAPACITY URLs are kept.
#pragma once

#include <pyext/pyext.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>

namespace keys {

namespace py = pybind11;

inline double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds, read from the owner's settings at each use.
struct Settings {
    double ttl;
    double refetch_cooldown;
    double failure_cooldown;
    double grace;
};

// Holds a threading lock for a scope.
class Locked {
public:
    explicit Locked(PyObject *lock) : lock_(lock) { py::handle(lock_).attr(ID("acquire"))(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    ~Locked() {
        PyObject *r = PyObject_CallMethodNoArgs(lock_, ID("release").ptr());
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(lock_);
    }

private:
    PyObject *lock_;
};

inline py::object dict_get(PyObject *dict, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(dict, key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? pyext::borrow(v) : py::object();
}

inline void dict_set(PyObject *dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict, key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

inline void dict_discard(PyObject *dict, py::handle key) {
    if (PyDict_DelItem(dict, key.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
}

// Sets dict[key] = value as the newest item, dropping the oldest beyond `capacity`.
inline void dict_put(PyObject *dict, py::handle key, py::handle value, Py_ssize_t capacity) {
    dict_discard(dict, key);
    while (PyDict_Size(dict) >= capacity) {
        PyObject *oldest = nullptr, *ignored = nullptr;
        Py_ssize_t pos = 0;
        if (!PyDict_Next(dict, &pos, &oldest, &ignored)) break;
        dict_discard(dict, pyext::borrow(oldest));
    }
    dict_set(dict, key, value);
}

// The same failure raised anew for another caller: an error of the owner's
// own forms (exactly Exception or ValueError, with one message) is rebuilt
// around the same context, so each caller gets a traceback of its own.
inline py::object replay(py::handle error) {
    PyTypeObject *type = Py_TYPE(error.ptr());
    bool own = type == reinterpret_cast<PyTypeObject *>(PyExc_Exception) ||
               type == reinterpret_cast<PyTypeObject *>(PyExc_ValueError);
    py::tuple args = py::reinterpret_borrow<py::tuple>(error.attr(ID("args")));
    if (!own || args.size() != 1) return pyext::borrow(error.ptr());
    PyObject *context = PyException_GetContext(error.ptr());  // new reference or null
    py::object kept = context ? pyext::steal(context) : py::object();
    return pyext::new_exception(reinterpret_cast<PyObject *>(type), args[0], kept);
}

class KeyCache {
public:
    static constexpr Py_ssize_t CAPACITY = 1024;
    using Wants = std::function<bool(py::handle value)>;
    using Fetch = py::object (*)(py::handle url);
    using ReadSettings = Settings (*)();
    using ReadDeadline = double (*)();

    // What the asynchronous path does: `value` when the cache answers at
    // once, else the awaitable whose outcome `outcome()` turns into the value.
    struct Pending {
        py::object value;
        py::object awaitable;
    };

    // `lock`: the owner's re-entrant lock; `fetch(url)`: the blocking fetch;
    // `async_fetch(url, session)`: an awaitable of the value. Both return the
    // value to cache or raise. `name` names the cache in warnings.
    void init(py::handle module_name, const char *name, py::handle lock, Fetch fetch, py::handle async_fetch,
              ReadSettings settings, ReadDeadline deadline, const pyext::Logger *logger) {
        name_ = name;
        lock_ = py::object(pyext::borrow(lock.ptr())).release().ptr();
        cond_ = pyext::import("threading").attr("Condition")(lock).release().ptr();
        fetch_ = fetch;
        async_fetch_ = py::object(pyext::borrow(async_fetch.ptr())).release().ptr();
        settings_ = settings;
        deadline_ = deadline;
        logger_ = logger;
        for (PyObject **d : {&entries_, &attempts_, &failures_, &flights_, &async_flights_})
            *d = py::dict().release().ptr();
        id_ = py::capsule(this, "keys.KeyCache").release().ptr();
        if (!task_fn())
            task_fn() = pyext::coroutine_function(module_name, "_key_fetch", "_key_fetch",
                                                  {pyext::P("cache"), pyext::P("url"), pyext::P("session")}, fetch_task)
                            .release()
                            .ptr();
    }

    // Forgets every entry, fetch time and failure (fetches in flight go on).
    void clear() {
        Locked guard(lock_);
        PyDict_Clear(entries_);
        PyDict_Clear(attempts_);
        PyDict_Clear(failures_);
    }

    // The blocking path: the value that answers for `url`, the outcome of the
    // fetch in flight for it, or the value of a new fetch.
    py::object get(py::handle url, const Wants &wants = nullptr) {
        py::list flight;
        {
            Locked guard(lock_);
            Settings s = settings_();
            double now = monotonic();
            py::object value = answer(url, wants, s, now);
            if (value) return value;
            py::object running = dict_get(flights_, url);
            if (running) return wait_for(py::reinterpret_borrow<py::list>(running));
            flight = py::list(3);
            flight[0] = py::bool_(false);
            flight[1] = py::none();
            flight[2] = py::none();
            dict_set(flights_, url, flight);
            dict_put(attempts_, url, py::float_(now), CAPACITY);
        }
        py::object value, error;
        try {
            value = fetch_(url);
        } catch (...) {
            error = pyext::current_exception_object();
        }
        Locked guard(lock_);
        py::object result;
        if (!error || pyext::exception_matches(error, PyExc_Exception)) result = settle(url, value, error);
        end_flight(url, flight, result ? result : py::none(), result ? py::none() : error);
        if (!result) pyext::raise_object(error);
        return result;
    }

    // The asynchronous path, first step (on the event loop's thread): the
    // value that answers, or the awaitable of the fetch task, the one in
    // flight for `url` on this event loop or a new one.
    Pending start(py::handle url, const Wants &wants, py::handle session) {
        Locked guard(lock_);
        Settings s = settings_();
        double now = monotonic();
        py::object value = answer(url, wants, s, now);
        if (value) return {value, {}};
        py::object asyncio = pyext::import("asyncio");
        py::object loop = asyncio.attr(ID("get_running_loop"))();
        py::object running = dict_get(async_flights_, url);
        py::object task;
        if (running && running.attr(ID("get_loop"))().is(loop) && !pyext::truth(running.attr(ID("done"))())) {
            task = running;
        } else {
            task = loop.attr(ID("create_task"))(py::handle(task_fn())(py::handle(id_), url, session));
            dict_set(async_flights_, url, task);
            dict_put(attempts_, url, py::float_(now), CAPACITY);
        }
        return {{}, asyncio.attr(ID("shield"))(task)};
    }

    // The asynchronous path, last step: the value of a fetch task's outcome,
    // or its failure raised for this caller.
    static py::object outcome(py::handle result) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(result);
        if (!pyext::truth(pair[0])) pyext::raise_object(replay(pair[1]));
        return pair[1];
    }

private:
    static PyObject *&task_fn() {
        static PyObject *fn = nullptr;
        return fn;
    }

    // Under the lock: the value that answers without a fetch, else null.
    // Raises the URL's last failure again while its cool-down lasts and no
    // value in its grace period is at hand.
    py::object answer(py::handle url, const Wants &wants, const Settings &s, double now) {
        py::object entry = dict_get(entries_, url);
        py::object kept;
        double age = 0;
        if (entry) {
            age = now - pyext::to_double(PyTuple_GET_ITEM(entry.ptr(), 1));
            kept = pyext::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
            if (age < s.ttl) {
                if (!wants || wants(kept)) return kept;
                py::object last = dict_get(attempts_, url);
                if (last && now - pyext::to_double(last) < s.refetch_cooldown) return kept;
            }
        }
        py::object failure = dict_get(failures_, url);
        if (failure && now - pyext::to_double(PyTuple_GET_ITEM(failure.ptr(), 0)) < s.failure_cooldown) {
            if (kept && age < s.ttl + s.grace) return kept;
            pyext::raise_object(replay(PyTuple_GET_ITEM(failure.ptr(), 1)));
        }
        return {};
    }

    // Under the lock, once a fetch has ended: stores its value, or records
    // its failure. Returns what the callers get: the fetched value, the value
    // still in its grace period (with one warning), or null (the failure).
    py::object settle(py::handle url, py::handle value, py::handle error) {
        double now = monotonic();
        if (!error) {
            dict_discard(failures_, url);
            dict_put(entries_, url, py::make_tuple(value, now), CAPACITY);
            return pyext::borrow(value.ptr());
        }
        dict_put(failures_, url, py::make_tuple(now, error), CAPACITY);
        py::object entry = dict_get(entries_, url);
        if (!entry) return {};
        Settings s = settings_();
        double age = now - pyext::to_double(PyTuple_GET_ITEM(entry.ptr(), 1));
        if (age >= s.ttl + s.grace) return {};
        if (age >= s.ttl && logger_)
            logger_->warning("The {} keys of {} could not be fetched again; the keys fetched {} s ago stay in use "
                             "for at most {} s more.",
                             py::str(name_), url, py::int_(std::llround(age)),
                             py::int_(std::llround(s.ttl + s.grace - age)));
        return pyext::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
    }

    // Under the lock: publishes a blocking fetch's outcome to its waiters.
    void end_flight(py::handle url, py::list flight, py::handle value, py::handle error) {
        flight[1] = value;
        flight[2] = error;
        flight[0] = py::bool_(true);
        py::object running = dict_get(flights_, url);
        if (running && running.is(flight)) dict_discard(flights_, url);
        py::handle(cond_).attr(ID("notify_all"))();
    }

    // Under the lock: waits for the blocking fetch in flight (at most its
    // deadline and a second) and answers with its outcome.
    py::object wait_for(py::list flight) {
        double until = monotonic() + deadline_() + 1.0;
        while (!pyext::truth(flight[0])) {
            double left = until - monotonic();
            if (left <= 0)
                pyext::raise_object(pyext::new_exception(
                    PyExc_Exception, "Failed while getting IAM public keys.",
                    pyext::new_exception(PyExc_TimeoutError, "The key fetch in flight did not end.")));
            py::handle(cond_).attr(ID("wait"))(left);
        }
        if (!py::object(flight[2]).is_none()) pyext::raise_object(replay(flight[2]));
        return flight[1];
    }

    // One asynchronous fetch, run as its own task. Its outcome is (True,
    // value) or (False, error), settled in the cache before the task ends.
    static pyext::Coro fetch_task(py::handle cache_arg, py::handle url, py::handle session) {
        auto *self = static_cast<KeyCache *>(PyCapsule_GetPointer(cache_arg.ptr(), "keys.KeyCache"));
        if (!self) throw py::error_already_set();
        py::object value, error;
        try {
            value = co_await pyext::py_await(py::handle(self->async_fetch_)(url, session));
        } catch (...) {
            error = pyext::current_exception_object();
        }
        py::object result;
        {
            Locked guard(self->lock_);
            py::object running = dict_get(self->async_flights_, url);
            if (running && running.is(pyext::import("asyncio").attr(ID("current_task"))()))
                dict_discard(self->async_flights_, url);
            if (error && !pyext::exception_matches(error, PyExc_Exception)) pyext::raise_object(error);
            result = self->settle(url, value, error);
        }
        if (!result) co_return py::make_tuple(false, error);
        co_return py::make_tuple(true, result);
    }

    std::string name_;
    PyObject *lock_ = nullptr;
    PyObject *cond_ = nullptr;
    PyObject *entries_ = nullptr;        // URL -> (value, monotonic time stored)
    PyObject *attempts_ = nullptr;       // URL -> monotonic time the last fetch started
    PyObject *failures_ = nullptr;       // URL -> (monotonic time, error) of the last failed fetch
    PyObject *flights_ = nullptr;        // URL -> [done, value, error] of the blocking fetch in flight
    PyObject *async_flights_ = nullptr;  // URL -> the task of the asynchronous fetch in flight
    PyObject *async_fetch_ = nullptr;    // (url, session) -> awaitable of the value
    PyObject *id_ = nullptr;             // a capsule naming this cache to its fetch tasks
    Fetch fetch_ = nullptr;
    ReadSettings settings_ = nullptr;
    ReadDeadline deadline_ = nullptr;  // seconds a fetch may take
    const pyext::Logger *logger_ = nullptr;
};

}  // namespace keys
