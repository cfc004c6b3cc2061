// A per-URL cache of what key services answer, with at most one fetch per URL
// in flight in the whole process, whatever thread or event loop asks.
//
//   keys::KeyCache cache;   // lives as long as the module (see its State)
//   cache.init(module_name, "cloud", lock, fetches, async_fetch, settings, deadline, describe, &logger);
//   py::object value = cache.get(url, wants);                      // blocking
//   keys::KeyCache::Pending p = cache.start(url, wants);           // asynchronous:
//   if (!p.value) p.value = co_await py_await(p.awaitable);
//
// Each URL has an entry (the value, when it was stored and when the fetch
// that brought it started), the time its last fetch started, and its last
// failure (when, and what it raised). With the settings read at each use:
//   - an entry younger than `ttl` answers, unless `wants(value)` says it does
//     not (a key set without the token's kid, a key that failed to verify a
//     signature); then it is fetched again, at most once per
//     `refetch_cooldown` after the URL's last fetch;
//   - an entry past `ttl` but younger than `ttl + grace` answers at once, and
//     one fetch starts in the background to replace it (none while one is in
//     flight or the URL's failure cool-down lasts). Each such fetch that
//     fails logs one warning line, naming the URL as `describe(url)` gives it;
//   - a failed fetch stores nothing. For `failure_cooldown` seconds after it
//     no fetch of that URL starts and callers without an entry in its grace
//     period get the same failure again, so a failing service costs one
//     request per cool-down, whatever the callers send;
//   - a URL has one flight: the fetch in progress and a future of its
//     outcome. Every flight runs on the cache's fetch loop (`fetches`, a
//     rest_async_util.BackgroundLoop: its own event loop in a daemon thread),
//     never on a caller's thread or loop, so no caller's loop can stall, stop
//     or rewind it. Callers that need its outcome wait for the future: a
//     thread blocks on it, a coroutine awaits it (on any event loop) without
//     blocking its loop; a caller that gives up (a time-out, a cancellation)
//     ends only its own wait;
//   - a flight that has not ended `SLACK` seconds after its deadline is given
//     up: a failure for the cool-down and for its waiters. A flight given up,
//     or started before the cache was cleared, stores nothing when it ends,
//     whichever thread or loop delivers it, and no flight stores a value
//     older than the entry it would replace;
//   - a flight that cannot be submitted (no thread could be started, the
//     interpreter is exiting) leaves no trace: no flight, no fetch time, no
//     failure. Its caller gets the entry in its grace period when there is
//     one, else Exception("Failed while getting IAM public keys.") with the
//     submission's error as context; the next caller tries again.
// The cache's dictionaries are read and written under `lock` (a re-entrant
// threading lock), which is never held across a fetch, a wait or a log call
// (a warning is built under it and emitted once it is released), and which a
// thread that finds it held waits for with the interpreter released (Locked). At most
// CAPACITY URLs are kept. A forked child starts with no flight.
//
// Exit: once `exiting()` is set (by the owner's atexit hook, before the fetch
// loop is closed), every flight in progress is given up at once
// (`abandon_all`): no caller joins it, a flight that ends publishes nothing,
// and no flight starts, so a caller without an entry in its grace period gets
// Exception("Failed while getting IAM public keys.") with RuntimeError("The
// interpreter is exiting.") as context at once, on any thread; the callers
// already waiting for a flight, on a thread or on an event loop, are woken and
// get the same error, so an exit handler that waits for one of them is answered. A thread
// that the interpreter stops as it finalizes blocks where it is (pyext/exit.hpp,
// the rule of every thread inside a module). Warnings of a fetch are logged by the fetch loop as callbacks of
// their own, so no frame of this code is on the fetch thread's stack while a
// logging handler or filter runs.
#pragma once

#include <algorithm>
#include <pyext/pyext.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace keys {

namespace py = pybind11;

// Set once the interpreter is exiting (see the exit rule above).
inline std::atomic<bool> &exiting() {
    static std::atomic<bool> flag{false};
    return flag;
}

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

// Each release of a lock through Locked, counted; what wakes the threads
// waiting in Locked for one. Never destroyed: parked threads may hold it.
struct LockReleases {
    std::mutex m;
    std::condition_variable cv;
    unsigned long count = 0;
};

inline LockReleases &lock_releases() {
    static LockReleases *r = new LockReleases();
    return *r;
}

// In a forked child: another thread of the parent may have held the mutex.
inline void lock_releases_after_fork() { new (&lock_releases()) LockReleases(); }

// Holds a threading lock for a scope. The lock is only ever taken without a
// wait (acquire(False)), with the interpreter held: a thread that finds it
// held waits with the interpreter given up through pyext::Released (woken by
// a release through Locked, else looked at again every 50 ms) and tries
// again. A thread that the interpreter stops as it finalizes while it waits
// blocks there (pyext/exit.hpp). On the main thread a signal's handler runs
// between tries.
class Locked {
public:
    explicit Locked(py::handle lock) : lock_(lock) {
        LockReleases &r = lock_releases();
        for (;;) {
            unsigned long seen;
            {
                std::lock_guard<std::mutex> g(r.m);
                seen = r.count;
            }
            if (pyext::truth(lock_.attr("acquire"_id)(false))) return;
            pyext::released([&] {
                std::unique_lock<std::mutex> g(r.m);
                r.cv.wait_for(g, std::chrono::milliseconds(50), [&] { return r.count != seen; });
            });
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        }
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    ~Locked() {
        pyext::ErrorKept keep;
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), "release"_id.ptr());
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(lock_.ptr());
        LockReleases &w = lock_releases();
        {
            std::lock_guard<std::mutex> g(w.m);
            ++w.count;
        }
        w.cv.notify_one();
    }

private:
    py::handle lock_;
};

inline py::object dict_get(py::handle dict, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? pyext::borrow(v) : py::object();
}

inline void dict_set(py::handle dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

inline void dict_discard(py::handle dict, py::handle key) {
    if (PyDict_DelItem(dict.ptr(), key.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
}

// Sets dict[key] = value as the newest item, dropping the oldest beyond `capacity`.
inline void dict_put(py::handle dict, py::handle key, py::handle value, Py_ssize_t capacity) {
    dict_discard(dict, key);
    while (PyDict_Size(dict.ptr()) >= capacity) {
        PyObject *oldest = nullptr, *ignored = nullptr;
        Py_ssize_t pos = 0;
        if (!PyDict_Next(dict.ptr(), &pos, &oldest, &ignored)) break;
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
    py::tuple args = py::reinterpret_borrow<py::tuple>(error.attr("args"_id));
    if (!own || args.size() != 1) return pyext::borrow(error.ptr());
    PyObject *context = PyException_GetContext(error.ptr());  // new reference or null
    py::object kept = context ? pyext::steal(context) : py::object();
    return pyext::new_exception(reinterpret_cast<PyObject *>(type), args[0], kept);
}

// Why no flight starts at exit: the context of the failure its caller gets.
inline py::object exit_refusal() { return pyext::new_exception(PyExc_RuntimeError, "The interpreter is exiting."); }

// What the callers of a fetch that never ended get.
inline py::object abandoned(const char *why) {
    return pyext::new_exception(PyExc_Exception, "Failed while getting IAM public keys.",
                                pyext::new_exception(PyExc_TimeoutError, why));
}

class KeyCache {
public:
    static constexpr Py_ssize_t CAPACITY = 1024;
    static constexpr double SLACK = 1.0;  // seconds a flight may outlive its deadline before it is given up
    using Wants = std::function<bool(py::handle value)>;
    using ReadSettings = Settings (*)();
    using ReadDeadline = double (*)();
    using Describe = py::object (*)(py::handle url);

    // What the asynchronous path does: `value` when the cache answers at
    // once, else an awaitable of the value (or of its failure, raised).
    struct Pending {
        py::object value;
        py::object awaitable;
    };

    // `lock`: the owner's re-entrant lock; `fetches`: the fetch loop
    // (`submit(coroutine)`), which may serve several caches;
    // `async_fetch(url)`: an awaitable of the value to cache, or of its
    // failure, raised. `name` and `describe(url)` name the cache and the URL
    // in warnings.
    void init(py::handle module_name, const char *name, py::handle lock, py::handle fetches, py::handle async_fetch,
              ReadSettings settings, ReadDeadline deadline, Describe describe, const pyext::Logger *logger) {
        name_ = name;
        lock_ = pyext::borrow(lock.ptr());
        fetches_ = pyext::borrow(fetches.ptr());
        async_fetch_ = pyext::borrow(async_fetch.ptr());
        settings_ = settings;
        deadline_ = deadline;
        describe_ = describe;
        logger_ = logger;
        for (py::object *d : {&entries_, &attempts_, &failures_, &flights_}) *d = py::dict();
        asyncio_ = pyext::import("asyncio");
        threading_ = pyext::import("threading");
        warnings_ = py::list();
        future_type_ = pyext::import("concurrent.futures").attr("Future");
        id_ = py::capsule(this, "keys.KeyCache");
        fetch_task_fn_ = pyext::coroutine_function(module_name, "_key_fetch", "_key_fetch",
                                                   {pyext::P("cache"), pyext::P("url"), pyext::P("flight")}, fetch_task);
        wait_fn_ = pyext::coroutine_function(module_name, "_key_wait", "_key_wait",
                                             {pyext::P("cache"), pyext::P("url"), pyext::P("flight")}, wait_task);
    }

    // Forgets every entry, fetch time, failure and flight. Fetches in flight
    // go on for the callers that wait for them, but store nothing, and later
    // callers start fetches of their own.
    void clear() {
        Locked guard(lock_);
        PyDict_Clear(entries_.ptr());
        PyDict_Clear(attempts_.ptr());
        PyDict_Clear(failures_.ptr());
        PyDict_Clear(flights_.ptr());
    }

    // At exit (`exiting()` set): every flight in progress is given up at once,
    // and its waiters, on threads and on event loops alike, get exit's failure
    // (published once the lock is released: the futures' callbacks run then).
    void abandon_all() {
        py::list futures;
        {
            Locked guard(lock_);
            for (auto item : py::reinterpret_borrow<py::dict>(flights_))
                if (PyList_Append(futures.ptr(), future_of(item.second).ptr()) < 0) throw py::error_already_set();
            PyDict_Clear(flights_.ptr());
        }
        if (PyList_GET_SIZE(futures.ptr()) == 0) return;
        py::object outcome = py::make_tuple(false, pyext::new_exception(PyExc_Exception, "Failed while getting IAM public keys.",
                                                                         exit_refusal()));
        for (py::handle future : futures) {
            try {
                if (!pyext::truth(future.attr("done"_id)())) future.attr("set_result"_id)(outcome);
            } catch (py::error_already_set &e) {  // ended meanwhile by its fetch (InvalidStateError)
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }

    // In a forked child (no other thread, and no fetch loop, came along): no
    // flight of the parent's is waited for or stored, and the lock, when
    // another thread of the parent held it, is free. A hold of the thread that
    // forked (`with cloud_pubkey_cache_lock: os.fork()`) came along with it and
    // stays, to be released as it would have been. Entries stay.
    void after_fork() {
        lock_releases_after_fork();
        PyDict_Clear(flights_.ptr());
        py::object owned = py::getattr(lock_, "_is_owned", py::none());
        if (!owned.is_none() && pyext::truth(owned())) return;
        py::object reinit = py::getattr(lock_, "_at_fork_reinit", py::none());
        if (!reinit.is_none()) reinit();
    }

    // The blocking path: the value that answers for `url`, or the outcome of
    // the flight for it (started if none is in progress).
    py::object get(py::handle url, const Wants &wants = nullptr) {
        py::object flight, value;
        {
            Locked guard(lock_);
            value = answer_or_flight(url, wants, flight);
        }
        emit_warnings();
        if (value) return value;
        return wait_blocking(url, flight);
    }

    // The value stored for `url`, whatever its age, or null.
    py::object peek(py::handle url) {
        Locked guard(lock_);
        py::object entry = dict_get(entries_, url);
        return entry ? pyext::borrow(PyTuple_GET_ITEM(entry.ptr(), 0)) : py::object();
    }

    // The asynchronous path, first step (on an event loop): the value that
    // answers, or an awaitable of the outcome of the flight for `url`
    // (started if none is in progress).
    Pending start(py::handle url, const Wants &wants) {
        py::object flight, value;
        {
            Locked guard(lock_);
            value = answer_or_flight(url, wants, flight);
        }
        emit_warnings();
        if (value) return {value, {}};
        return {{}, wait_fn_(id_, url, flight)};
    }

private:
    // What an entry can do for a caller.
    enum class Use { none, answers, answers_stale };

    static KeyCache *of(py::handle cache_arg) {
        auto *self = static_cast<KeyCache *>(PyCapsule_GetPointer(cache_arg.ptr(), "keys.KeyCache"));
        if (!self) throw py::error_already_set();
        return self;
    }

    static py::list slots(py::handle flight) { return py::reinterpret_borrow<py::list>(flight); }
    static py::object future_of(py::handle flight) { return slots(flight)[0]; }
    static double started(py::handle flight) { return pyext::to_double(slots(flight)[1]); }

    double ends_at(py::handle flight) const { return started(flight) + deadline_() + SLACK; }

    // Under the lock: whether `flight` is still the flight of `url`, not one
    // started before a clear() or a fork (nor one that has ended).
    bool current(py::handle url, py::handle flight) const {
        py::object running = dict_get(flights_, url);
        return running && running.is(flight);
    }

    // Under the lock: the value that answers at once (an entry in its grace
    // period starts its replacement in the background), else null with
    // `flight` set to the URL's flight, started if none is in progress. A
    // flight past its end is given up first, as a failure.
    py::object answer_or_flight(py::handle url, const Wants &wants, py::object &flight) {
        Settings s = settings_();
        Use use = Use::none;
        py::object value = answer(url, wants, s, monotonic(), use);
        if (use == Use::answers) return value;
        flight = dict_get(flights_, url);
        if (flight && exiting()) {  // exit cancelled it: nobody joins it
            dict_discard(flights_, url);
            flight = py::object();
        }
        if (flight && monotonic() > ends_at(flight)) {
            give_up(url, flight, "The key fetch in flight did not end.");
            flight = py::object();
            value = answer(url, wants, s, monotonic(), use);  // the failure's cool-down has begun
            if (use == Use::answers) return value;
        }
        if (!flight) {
            py::object refused = launch(url, flight);
            if (refused) {  // no flight could start: the grace entry, or the failure
                if (value) return value;
                pyext::raise_object(pyext::new_exception(PyExc_Exception, "Failed while getting IAM public keys.",
                                                         refused));
            }
        }
        return value;  // null, or a stale value while the flight replaces it
    }

    // Under the lock: a new flight of `url` ([future, started, submitted]),
    // submitted to the fetch loop, in `flight`; null. When the submission
    // fails with an ordinary exception (no thread could be started), nothing
    // of the flight is kept and that exception is returned instead.
    py::object launch(py::handle url, py::object &flight) {
        double now = monotonic();
        py::list made(3);
        made[0] = future_type_();
        made[1] = py::float_(now);
        made[2] = py::none();
        if (exiting()) return exit_refusal();
        dict_set(flights_, url, made);
        // The submission's future holds the running task; the flight holds the submission.
        py::object refused;
        try {
            made[2] = fetches_.attr("submit"_id)(fetch_task_fn_(id_, url, made));
        } catch (...) {
            refused = pyext::current_exception_object();
        }
        if (refused) {
            dict_discard(flights_, url);
            if (!pyext::exception_matches(refused, PyExc_Exception)) pyext::raise_object(refused);
            return refused;
        }
        dict_put(attempts_, url, py::float_(now), CAPACITY);
        flight = made;
        return {};
    }

    // Under the lock: ends `flight` with the fetch's value or error. An error
    // that is no ordinary exception (a cancellation) counts as an abandoned
    // fetch. A flight given up meanwhile, or started before a clear(), stores
    // nothing.
    void finish(py::handle url, py::handle flight, py::handle value, py::handle error) {
        if (exiting()) return;  // nobody is answered at exit (see above)
        if (pyext::truth(future_of(flight).attr("done"_id)())) return;  // given up: its waiters have their answer
        py::object recorded = pyext::borrow(error.ptr());
        if (error && !pyext::exception_matches(error, PyExc_Exception))
            recorded = abandoned("The key fetch was abandoned before it ended.");
        py::object result;
        if (current(url, flight))
            result = settle(url, started(flight), value, recorded);
        else
            result = error ? py::object() : pyext::borrow(value.ptr());
        end(url, flight, result ? py::make_tuple(true, result) : py::make_tuple(false, recorded));
    }

    // Under the lock: a flight that did not end in time is a failure for the
    // cool-down; its waiters get that failure.
    void give_up(py::handle url, py::handle flight, const char *why) {
        if (pyext::truth(future_of(flight).attr("done"_id)())) return;
        py::object error = abandoned(why);
        py::object result = current(url, flight) ? settle(url, started(flight), {}, error) : py::object();
        end(url, flight, result ? py::make_tuple(true, result) : py::make_tuple(false, error));
    }

    // Under the lock: publishes a flight's outcome, (True, value) or (False,
    // error), to its waiters (once) and forgets the flight.
    void end(py::handle url, py::handle flight, py::handle outcome) {
        if (current(url, flight)) dict_discard(flights_, url);
        py::object future = future_of(flight);
        if (!pyext::truth(future.attr("done"_id)())) future.attr("set_result"_id)(outcome);
    }

    // A flight's outcome as the value, or its failure raised for this caller.
    static py::object unpack(py::handle outcome) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(outcome);
        if (!pyext::truth(pair[0])) pyext::raise_object(replay(pair[1]));
        return pair[1];
    }

    // Waits, without the lock, for a flight; at most until the flight's end,
    // when it is given up.
    py::object wait_blocking(py::handle url, py::handle flight) {
        py::object future = future_of(flight);
        double left = ends_at(flight) - monotonic();
        if (on_main_thread()) {  // the main thread is never abandoned, and runs signal handlers while it waits
            try {
                return unpack(future.attr("result"_id)(left > 0 ? left : 0.0));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_TimeoutError)) throw;
            }
        } else {
            wait_detached(future, left);
            if (pyext::truth(future.attr("done"_id)())) return unpack(future.attr("result"_id)(0.0));
        }
        {
            Locked guard(lock_);
            give_up(url, flight, "The key fetch in flight did not end.");
        }
        emit_warnings();
        return unpack(future.attr("result"_id)(0.0));
    }

    bool on_main_thread() const {
        return threading_.attr("current_thread"_id)().is(threading_.attr("main_thread"_id)());
    }

    // What wakes a thread waiting for a flight without the interpreter.
    struct Wakeup {
        std::mutex m;
        std::condition_variable cv;
        bool set = false;
    };

    // Waits at most `seconds` for `future` with the interpreter released, or
    // until exit gives the flights up (see above).
    void wait_detached(py::handle future, double seconds) {
        auto wakeup = std::make_shared<Wakeup>();
        auto ended = [wakeup](py::object) {
            std::lock_guard<std::mutex> g(wakeup->m);
            wakeup->set = true;
            wakeup->cv.notify_all();
        };
        future.attr("add_done_callback"_id)(
            pyext::function_object(py::str("keys"), "_flight_ended", {pyext::P("future")}, ended));
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds > 0 ? seconds : 0.0));
        pyext::Released nogil;
        std::unique_lock<std::mutex> g(wakeup->m);
        // exit sets exiting() without a notice: looked at every 50 ms
        const auto slice = std::chrono::milliseconds(50);
        while (!wakeup->cv.wait_until(g, std::min(until, std::chrono::steady_clock::now() + slice),
                                      [&] { return wakeup->set || exiting(); }) &&
               std::chrono::steady_clock::now() < until) {
        }
    }  // the interpreter back, or parked once exit has begun (pyext/exit.hpp)

    // The warnings built under the lock, taken once it is released; empty mostly.
    py::list take_warnings() {
        if (!logger_ || PyList_GET_SIZE(warnings_.ptr()) == 0) return py::list();  // the common case, without the lock
        Locked guard(lock_);
        py::list built = py::reinterpret_borrow<py::list>(warnings_);
        warnings_ = py::list();
        return built;
    }

    // Emits the warnings built under the lock, once it is released.
    void emit_warnings() {
        for (py::handle message : take_warnings()) logger_->warning("{}", message);
    }

    // On the fetch loop: the warnings built under the lock, scheduled as the
    // loop's own callbacks (logged before the fetch's task resumes); whether
    // there were any.
    bool schedule_warnings() {
        py::list built = take_warnings();
        if (PyList_GET_SIZE(built.ptr()) == 0) return false;
        py::object loop = asyncio_.attr("get_running_loop"_id)();
        py::object warn = py::handle(logger_->handle()).attr("warning"_id);
        for (py::handle message : built) loop.attr("call_soon"_id)(warn, message);
        return true;
    }

    // Under the lock: the value that answers without waiting, and how
    // (`use`), else null. Raises the URL's last failure again while its
    // cool-down lasts and no value in its grace period is at hand.
    py::object answer(py::handle url, const Wants &wants, const Settings &s, double now, Use &use) {
        use = Use::none;
        py::object entry = dict_get(entries_, url);
        py::object kept;
        double age = 0;
        if (entry) {
            age = now - pyext::to_double(PyTuple_GET_ITEM(entry.ptr(), 1));
            kept = pyext::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
            if (age < s.ttl) {
                use = Use::answers;
                if (!wants || wants(kept)) return kept;
                py::object last = dict_get(attempts_, url);
                if (last && now - pyext::to_double(last) < s.refetch_cooldown) return kept;
                use = Use::none;
            }
        }
        bool in_grace = kept && age < s.ttl + s.grace;
        py::object failure = dict_get(failures_, url);
        if (failure && now - pyext::to_double(PyTuple_GET_ITEM(failure.ptr(), 0)) < s.failure_cooldown) {
            if (in_grace) {
                use = Use::answers;
                return kept;
            }
            pyext::raise_object(replay(PyTuple_GET_ITEM(failure.ptr(), 1)));
        }
        if (in_grace && age >= s.ttl && (!wants || wants(kept))) {
            use = Use::answers_stale;
            return kept;
        }
        return {};
    }

    // Under the lock, once a flight started at `since` has ended: stores its
    // value (unless a value of a later fetch is stored already), or records
    // its failure. Returns what the flight's waiters get: the value stored,
    // the value still in its grace period (with one warning), or null (the
    // failure).
    py::object settle(py::handle url, double since, py::handle value, py::handle error) {
        double now = monotonic();
        py::object entry = dict_get(entries_, url);
        if (!error) {
            if (entry && pyext::to_double(PyTuple_GET_ITEM(entry.ptr(), 2)) > since)
                return pyext::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
            dict_discard(failures_, url);
            dict_put(entries_, url, py::make_tuple(value, now, since), CAPACITY);
            return pyext::borrow(value.ptr());
        }
        dict_put(failures_, url, py::make_tuple(now, error), CAPACITY);
        if (!entry) return {};
        Settings s = settings_();
        double age = now - pyext::to_double(PyTuple_GET_ITEM(entry.ptr(), 1));
        if (age >= s.ttl + s.grace) return {};
        if (age >= s.ttl && logger_) {  // emitted by emit_warnings(), once the lock is released
            py::object message = pyext::format(
                "The {} keys of {} could not be fetched again; the keys fetched {} s ago stay in use for at most {} s "
                "more.",
                py::str(name_), describe_(url), py::int_(std::llround(age)), py::int_(std::llround(s.ttl + s.grace - age)));
            if (PyList_Append(warnings_.ptr(), message.ptr()) < 0) throw py::error_already_set();
        }
        return pyext::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
    }

    // One flight's fetch, run on the fetch loop. It ends its flight before
    // the task ends; a cancellation goes on after that, recorded as an
    // abandoned fetch.
    static pyext::Coro fetch_task(py::handle cache_arg, py::handle url, py::handle flight) {
        KeyCache *self = of(cache_arg);
        py::object value, error;
        try {
            value = co_await pyext::py_await(self->async_fetch_(url));
        } catch (...) {
            error = pyext::current_exception_object();
        }
        {
            Locked guard(self->lock_);
            self->finish(url, flight, value, error);
        }
        // Logged by the loop, with no frame of this code below a handler or filter.
        if (self->schedule_warnings()) co_await pyext::py_await(self->asyncio_.attr("sleep"_id)(0));
        if (error && !pyext::exception_matches(error, PyExc_Exception)) pyext::raise_object(error);
        co_return py::none();
    }

    // A caller's wait for a flight, on its own event loop: the flight's
    // outcome, awaited through a shield so that the caller leaving does not
    // touch the flight, and at most until the flight's end.
    static pyext::Coro wait_task(py::handle cache_arg, py::handle url, py::handle flight) {
        KeyCache *self = of(cache_arg);
        py::object future = future_of(flight);
        py::object outcome;
        if (pyext::truth(future.attr("done"_id)())) {
            outcome = future.attr("result"_id)();
        } else {
            py::object asyncio = self->asyncio_;
            double left = self->ends_at(flight) - monotonic();
            py::object waiting = asyncio.attr("wait_for"_id)(
                asyncio.attr("shield"_id)(asyncio.attr("wrap_future"_id)(future)), left > 0 ? left : 0.0);
            bool timed_out = false;
            try {
                outcome = co_await pyext::py_await(waiting);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_TimeoutError)) throw;
                timed_out = true;
            }
            if (timed_out) {
                {
                    Locked guard(self->lock_);
                    self->give_up(url, flight, "The key fetch in flight did not end.");
                }
                self->emit_warnings();
                outcome = future.attr("result"_id)(0.0);
            }
        }
        co_return unpack(outcome);
    }

    std::string name_;
    py::object lock_;
    py::object entries_;        // URL -> (value, monotonic time stored, monotonic start of its fetch)
    py::object attempts_;       // URL -> monotonic time the last fetch started
    py::object failures_;       // URL -> (monotonic time, error) of the last failed fetch
    py::object flights_;        // URL -> [future of (ok, value or error), monotonic start, submission]
    py::object fetches_;        // the fetch loop: submit(coroutine)
    py::object async_fetch_;    // url -> awaitable of the value
    py::object asyncio_;
    py::object threading_;
    py::object warnings_;       // a list: warnings built under the lock, not yet emitted
    py::object future_type_;    // concurrent.futures.Future: waited on by threads and event loops alike
    py::object id_;             // a capsule naming this cache to its tasks
    py::object fetch_task_fn_;  // _key_fetch(cache, url, flight)
    py::object wait_fn_;        // _key_wait(cache, url, flight)
    ReadSettings settings_ = nullptr;
    ReadDeadline deadline_ = nullptr;  // seconds a fetch may take
    Describe describe_ = nullptr;
    const pyext::Logger *logger_ = nullptr;
};

}  // namespace keys
