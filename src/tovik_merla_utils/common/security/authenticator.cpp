// Bearer-token authentication against the identity service's public keys.
//
// Authenticator: the entry. It takes the token out of an authorization header
// value and, on each call, validates it with the platform's validator:
//   CloudTokenAuthenticator  JSON Web Tokens checked against the cloud
//                            identity service's key set (key chosen by "kid");
//   QVNTokenAuthenticator    on the on-premises platform: the service's own
//                            credential ("vesk-...") compared with the
//                            service-credential file, or a JSON Web Token
//                            checked against the identity service's one key.
//
// Key sources are treated as reachable by an attacker and tokens as written
// by one:
//   - a token's header is checked (allowed algorithm, and on the cloud a
//     string "kid") before anything is fetched;
//   - the cloud key set and the on-premises key are cached per URL for
//     KEY_CACHE_TTL seconds, shared by the blocking and asynchronous paths. A
//     "kid" missing from the cached set refetches the set at most once per
//     KEY_REFETCH_COOLDOWN seconds; at most one fetch per URL is in flight in
//     each path, and the callers that arrive meanwhile share its outcome.
//     Failed fetches are not cached;
//   - a fetch follows no redirect, reads at most MAX_KEY_SET_BYTES or
//     MAX_PEM_KEY_BYTES, and ends within the environment's fetch deadline;
//   - the on-premises key is fetched over https with the server's
//     certificate verified (system trust store, or the environment's CA
//     file), unless the environment explicitly switches that off;
//   - a key-set entry is used only for signatures ("use" absent or "sig"),
//     only as an RSA key of at least MIN_RSA_KEY_BITS bits, and only with the
//     algorithm it declares;
//   - every failure a token's sender can cause reaches the caller of
//     Authenticator as ValueError("The IAM token is invalid."), an expired
//     token as ValueError("The IAM Token expired."), and only a failure to
//     reach or read the key service as Exception("Failed while getting IAM
//     public keys.").
//
// Every operation looks up the module's names (jwt, Env, RestUtil, the
// fetchers, the constants, ...) in the module namespace when it runs, so a
// caller that rebinds one changes what later calls use. Nothing here logs a
// token or a credential.
#include <pyext/pyext.hpp>
#include <pyext/coro.hpp>
#include <pyext/globals.hpp>

#include <chrono>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::Coro;
using pyext::P;
using pyext::py_await;

namespace {

pyext::Globals G;         // the module's names, as a function body resolves them at the moment of use
PyObject *module_logger;  // logging.getLogger(<this module>)
PyObject *key_fetch_task_fn;  // the coroutine function that runs one asynchronous key fetch
PyObject *tls_contexts;   // (verify, CA file) -> ssl.SSLContext for the on-premises key service

const char *const TOKEN_INVALID = "The IAM token is invalid.";
const char *const TOKEN_EXPIRED = "The IAM Token expired.";
const char *const URL_INVALID = "The IAM public keys url is invalid.";
const char *const SERVICE_TOKEN_INVALID = "The service access token is invalid.";
const char *const KEYS_FAILED = "Failed while getting IAM public keys.";

constexpr Py_ssize_t KEY_CACHE_SIZE = 1024;  // URLs kept per cache
constexpr double DEFAULT_FETCH_DEADLINE = 10.0;


[[noreturn]] void value_error(const char *message) { pyext::raise(PyExc_ValueError, message); }

// ValueError("The IAM token is invalid.") raised in place of `caught` (when given).
[[noreturn]] void invalid_token(py::handle caught = py::handle()) {
    pyext::raise_object(pyext::new_exception(PyExc_ValueError, TOKEN_INVALID, caught));
}

// The ordinary-exception test of `except Exception`.
bool is_ordinary(py::handle exc) { return pyext::exception_matches(exc, PyExc_Exception); }

// The generic key-fetch failure raised in place of `caught`.
py::object keys_failed(py::handle caught) { return pyext::new_exception(PyExc_Exception, KEYS_FAILED, caught); }

// The failure a caller gets for a fetch that failed with `error`: the generic
// key-fetch failure whose context is the underlying error, the same for the
// caller that fetched and for those that waited for its outcome.
py::object fetch_failure(py::handle error) {
    if (Py_TYPE(error.ptr()) == reinterpret_cast<PyTypeObject *>(PyExc_Exception)) {
        PyObject *context = PyException_GetContext(error.ptr());  // new reference or null
        if (context) return keys_failed(pyext::steal(context));
    }
    return keys_failed(error);
}

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds that one key fetch may take, from the environment.
py::object fetch_deadline() {
    py::object getter = py::getattr(G(ID("Env")), ID("get_fetch_deadline"), py::none());
    return getter.is_none() ? py::object(py::float_(DEFAULT_FETCH_DEADLINE)) : getter();
}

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

// ------------------------------------------------------------------ key caches
//
// One cache per kind of key source, keyed by URL and shared by both paths:
//   entries         URL -> (value, monotonic time stored)
//   attempts        URL -> monotonic time of the last fetch started
//   flights         URL -> [done, value, error] of the blocking fetch in flight
//   async_flights   URL -> the asyncio task of the asynchronous fetch in flight
// All four are read and written under `lock` (the module's re-entrant lock),
// which is never held across a fetch; `cond` wakes the blocking callers that
// wait for a fetch in flight.

struct KeyCache {
    PyObject *lock;
    PyObject *cond;
    PyObject *entries;
    PyObject *attempts;
    PyObject *flights;
    PyObject *async_flights;
};
KeyCache cloud_cache, qvn_cache;

enum KeyKind { CLOUD_KEYS = 0, QVN_KEY = 1 };

KeyCache &cache_of(int kind) { return kind == CLOUD_KEYS ? cloud_cache : qvn_cache; }

py::object dict_get(PyObject *dict, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(dict, key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? pyext::borrow(v) : py::object();
}

// The cached value for `url` while it is younger than KEY_CACHE_TTL, else null.
py::object fresh_value(const KeyCache &c, py::handle url, double now) {
    py::object entry = dict_get(c.entries, url);
    if (!entry) return {};
    double stored = pyext::to_double(PyTuple_GET_ITEM(entry.ptr(), 1));
    if (now - stored >= pyext::to_double(G(ID("KEY_CACHE_TTL")))) return {};
    return pyext::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
}

// Whether a fresh value still answers a call that needs `kid` (null: any
// value does). A key set without it answers only while the URL's last fetch
// is younger than KEY_REFETCH_COOLDOWN; after that the set is fetched again.
bool answers(const KeyCache &c, py::handle url, py::handle value, py::handle kid, double now) {
    if (!kid) return true;
    int found = PyDict_Contains(value.ptr(), kid.ptr());
    if (found < 0) throw py::error_already_set();
    if (found) return true;
    py::object last = dict_get(c.attempts, url);
    return last && now - pyext::to_double(last) < pyext::to_double(G(ID("KEY_REFETCH_COOLDOWN")));
}

void store(const KeyCache &c, py::handle url, py::handle value) {
    if (PyDict_DelItem(c.entries, url.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    if (PyDict_Size(c.entries) >= KEY_CACHE_SIZE) {  // drop the oldest entry
        PyObject *key = nullptr, *val = nullptr;
        Py_ssize_t pos = 0;
        if (PyDict_Next(c.entries, &pos, &key, &val)) {
            py::object oldest = pyext::borrow(key);
            if (PyDict_DelItem(c.entries, oldest.ptr()) < 0) throw py::error_already_set();
        }
    }
    py::tuple entry = py::make_tuple(value, monotonic());
    if (PyDict_SetItem(c.entries, url.ptr(), entry.ptr()) < 0) throw py::error_already_set();
}

void clear_cache(const KeyCache &c) {
    Locked guard(c.lock);
    PyDict_Clear(c.entries);
    PyDict_Clear(c.attempts);
}

// The blocking path: the cached value for `url`, or the outcome of the fetch
// in flight for it, or the value of a new fetch made with `fetch`.
py::object cached_get(const KeyCache &c, py::handle url, py::handle kid, py::object (*fetch)(py::handle)) {
    py::list flight;
    {
        Locked guard(c.lock);
        double now = monotonic();
        py::object value = fresh_value(c, url, now);
        if (value && answers(c, url, value, kid, now)) return value;
        py::object running = dict_get(c.flights, url);
        if (running) {
            flight = py::reinterpret_borrow<py::list>(running);
            double until = monotonic() + pyext::to_double(fetch_deadline()) + 1.0;
            while (!pyext::truth(flight[0])) {
                double left = until - monotonic();
                if (left <= 0) {
                    py::object late = pyext::new_exception(PyExc_TimeoutError, "The key fetch in flight did not end.");
                    pyext::raise_object(keys_failed(late));
                }
                py::handle(c.cond).attr(ID("wait"))(left);
            }
            if (!py::object(flight[2]).is_none()) pyext::raise_object(fetch_failure(flight[2]));
            return flight[1];
        }
        flight = py::list(3);
        flight[0] = py::bool_(false);
        flight[1] = py::none();
        flight[2] = py::none();
        if (PyDict_SetItem(c.flights, url.ptr(), flight.ptr()) < 0) throw py::error_already_set();
        if (PyDict_SetItem(c.attempts, url.ptr(), py::float_(now).ptr()) < 0) throw py::error_already_set();
    }
    py::object value, error;
    try {
        value = fetch(url);
    } catch (...) {
        error = pyext::current_exception_object();
    }
    {
        Locked guard(c.lock);
        if (!error) store(c, url, value);
        flight[1] = value ? value : py::none();
        flight[2] = error ? error : py::none();
        flight[0] = py::bool_(true);
        py::object running = dict_get(c.flights, url);
        if (running && running.is(flight) && PyDict_DelItem(c.flights, url.ptr()) < 0) throw py::error_already_set();
        py::handle(c.cond).attr(ID("notify_all"))();
    }
    if (error) pyext::raise_object(is_ordinary(error) ? fetch_failure(error) : error);
    return value;
}

// The asynchronous path, first half, under the lock: the cached value that
// answers the call (returned), or else the task to await (`task`): the fetch
// in flight for `url` on this event loop, or a new one.
py::object plan_async(int kind, py::handle url, py::handle kid, py::handle session, py::object &task) {
    const KeyCache &c = cache_of(kind);
    Locked guard(c.lock);
    double now = monotonic();
    py::object value = fresh_value(c, url, now);
    if (value && answers(c, url, value, kid, now)) return value;
    py::object loop = G(ID("asyncio")).attr(ID("get_running_loop"))();
    py::object running = dict_get(c.async_flights, url);
    if (running && running.attr(ID("get_loop"))().is(loop) && !pyext::truth(running.attr(ID("done"))())) {
        task = running;
        return {};
    }
    py::object coro = py::handle(key_fetch_task_fn)(py::int_(kind), url, session);
    task = loop.attr(ID("create_task"))(coro);
    if (PyDict_SetItem(c.async_flights, url.ptr(), task.ptr()) < 0) throw py::error_already_set();
    if (PyDict_SetItem(c.attempts, url.ptr(), py::float_(now).ptr()) < 0) throw py::error_already_set();
    return {};
}

// ------------------------------------------------------------------ fetching

// Raised inside a fetch for an answer that is not a success (redirects included).
void check_answer(py::handle ok, py::handle status, py::handle reason) {
    if (pyext::truth(ok)) return;
    pyext::raise(py::handle(PyExc_Exception), pyext::format("The key service answered {} {}.", status, reason));
}

// Whether the on-premises key service's certificate is verified: yes unless
// the environment explicitly says no, which is logged once per process.
bool qvn_verify() {
    py::object setting = py::getattr(G(ID("Env")), ID("is_qvn_iam_ssl_verified"), py::none());
    bool verify = setting.is_none() || pyext::truth(setting());
    static bool warned = false;
    if (!verify && !warned) {
        warned = true;
        py::handle(module_logger)
            .attr(ID("warning"))("Certificate verification of the on-premises identity service is switched off "
                                 "(QVN_IAM_VERIFY_SSL): its public key is accepted from any server.");
    }
    return verify;
}

// The one TLS context of the on-premises key service for both paths: the
// system trust store or the environment's CA file, or no verification at all.
py::object qvn_ssl_context(bool verify) {
    py::object cafile = py::none();
    if (verify) {
        py::object getter = py::getattr(G(ID("Env")), ID("get_qvn_iam_ca_file"), py::none());
        if (!getter.is_none()) cafile = getter();
    }
    py::tuple key = py::make_tuple(py::bool_(verify), cafile);
    py::object ctx = dict_get(tls_contexts, key);
    if (ctx) return ctx;
    ctx = G(ID("ssl")).attr(ID("create_default_context"))("cafile"_a = cafile);
    if (!verify) {
        ctx.attr(ID("check_hostname")) = py::bool_(false);
        ctx.attr(ID("verify_mode")) = G(ID("ssl")).attr(ID("CERT_NONE"));
    }
    if (PyDict_SetItem(tls_contexts, key.ptr(), ctx.ptr()) < 0) throw py::error_already_set();
    return ctx;
}

// A plain http:// URL cannot authenticate the key service: refused while
// verification is on, before anything is cached or fetched.
void check_qvn_url(py::handle url) {
    pyext::check_str(url, "iam_public_keys_url");
    if (!qvn_verify()) return;
    py::object scheme = G(ID("urlsplit"))(url).attr(ID("scheme")).attr(ID("lower"))();
    if (!pyext::compare(scheme, py::str("https"), Py_EQ)) value_error(URL_INVALID);
}

// A key-set entry as a key that can verify signatures, or the exception that
// tells why it cannot.
py::object usable_key(py::handle entry) {
    try {
        py::object get = entry.attr(ID("get"));
        if (get("n").is_none() || get("e").is_none())
            return pyext::new_exception(PyExc_ValueError, "The key is not an RSA key.");
        py::object jwk = G(ID("PyJWK"))(entry);
        py::object key = jwk.attr(ID("key"));
        py::object rsa = G(ID("rsa"));
        int is_rsa = PyObject_IsInstance(
            key.ptr(), py::make_tuple(rsa.attr(ID("RSAPublicKey")), rsa.attr(ID("RSAPrivateKey"))).ptr());
        if (is_rsa < 0) throw py::error_already_set();
        if (is_rsa == 0 ||
            pyext::to_double(key.attr(ID("key_size"))) < pyext::to_double(G(ID("MIN_RSA_KEY_BITS"))))
            return pyext::new_exception(PyExc_ValueError, "The RSA key is too short.");
        return jwk;
    } catch (...) {
        py::object caught = pyext::current_exception_object();
        if (!is_ordinary(caught)) pyext::raise_object(caught);
        return caught;
    }
}

// The key set as a table: "kid" -> PyJWK, or the exception that makes the key
// unusable. Entries that are not objects, have no string "kid" or are not for
// signatures are skipped; of entries sharing a "kid" the first counts.
py::dict key_table(py::handle fetched_resp) {
    py::dict table;
    py::object keys;
    if (PyList_Check(fetched_resp.ptr())) {
        keys = pyext::borrow(fetched_resp.ptr());
    } else if (PyDict_Check(fetched_resp.ptr())) {
        py::object listed = fetched_resp.attr(ID("get"))(ID("keys"));
        if (PyList_Check(listed.ptr())) keys = listed;
    }
    if (!keys) return table;
    py::list entries = py::reinterpret_steal<py::list>(pyext::steal(PySequence_List(keys.ptr())).release());
    for (py::handle entry : entries) {
        if (!PyDict_Check(entry.ptr())) continue;
        py::object get = entry.attr(ID("get"));
        py::object kid = get("kid");
        if (!PyUnicode_Check(kid.ptr()) || table.contains(kid)) continue;
        int has_use = PyDict_Contains(entry.ptr(), ID("use").ptr());
        if (has_use < 0) throw py::error_already_set();
        if (has_use && !pyext::compare(get("use"), py::str("sig"), Py_EQ)) continue;
        table[kid] = usable_key(entry);
    }
    return table;
}

// The key of `kid` in a key table, or ValueError("The IAM token is invalid.").
py::object select_key(py::handle table, py::handle kid) {
    py::object key = dict_get(table.ptr(), kid);
    if (!key) invalid_token();
    if (PyExceptionInstance_Check(key.ptr())) invalid_token(key);
    return key;
}

py::dict fetch_kwargs(int kind) {
    py::dict kwargs;
    kwargs[ID("deadline")] = fetch_deadline();
    kwargs[ID("max_body")] = kind == CLOUD_KEYS ? G(ID("MAX_KEY_SET_BYTES")) : G(ID("MAX_PEM_KEY_BYTES"));
    return kwargs;
}

// The cached value made from a key service's answer body.
py::object parse_body(int kind, py::handle body, py::handle parsed_json) {
    if (kind == CLOUD_KEYS) return key_table(parsed_json);
    return body.attr(ID("decode"))("utf-8");
}

py::object fetch_blocking(int kind, py::handle url) {
    py::object result, exc;
    try {
        py::dict kwargs = fetch_kwargs(kind);
        if (kind == CLOUD_KEYS) {
            kwargs[ID("verify_ssl")] = py::bool_(true);
        } else {
            bool verify = qvn_verify();
            kwargs[ID("verify_ssl")] = py::bool_(verify);
            kwargs[ID("ssl_context")] = qvn_ssl_context(verify);
        }
        kwargs[ID("retries")] = py::int_(0);
        py::object session = G(ID("RestUtil")).attr(ID("request_with_retry"))(**kwargs);
        py::object response = session.attr(ID("get"))(url);
        check_answer(response.attr(ID("ok")), response.attr(ID("status_code")), response.attr(ID("reason")));
        if (kind == CLOUD_KEYS)
            result = parse_body(kind, py::none(), response.attr(ID("json"))());
        else
            result = parse_body(kind, response.attr(ID("content")), py::none());
    } catch (...) {
        exc = pyext::current_exception_object();
    }
    if (exc) pyext::raise_object(is_ordinary(exc) ? keys_failed(exc) : exc);
    return result;
}

py::object fetch_cloud_keys(py::handle url) { return fetch_blocking(CLOUD_KEYS, url); }
py::object fetch_qvn_key(py::handle url) { return fetch_blocking(QVN_KEY, url); }

// One asynchronous key fetch, run as its own task so that callers who give up
// waiting do not cancel it. Its outcome is (True, value) or (False, error);
// a success is stored in the cache before the task ends.
Coro key_fetch_task(py::handle kind_arg, py::handle url, py::handle client_session) {
    int kind = static_cast<int>(pyext::to_double(kind_arg));
    py::object value, error, client;
    try {
        py::dict kwargs = fetch_kwargs(kind);
        if (kind == QVN_KEY) kwargs[ID("ssl")] = qvn_ssl_context(qvn_verify());
        client = G(ID("RestAsyncUtil"))
                     .attr(ID("get_retry_client"))("client_session"_a = client_session, "attempts"_a = 1);
        py::object response = co_await py_await(client.attr(ID("fetch"))(url, **kwargs));
        check_answer(response.attr(ID("ok")), response.attr(ID("status")), response.attr(ID("reason")));
        py::object body = response.attr(ID("body"));
        value = parse_body(kind, body, kind == CLOUD_KEYS ? response.attr(ID("json"))() : py::none());
    } catch (...) {
        error = pyext::current_exception_object();
    }
    if (client && !pyext::truth(client_session)) {
        pyext::handling finally(error);
        try {
            co_await py_await(client.attr(ID("close"))());
        } catch (...) {
            error = pyext::current_exception_object();
        }
    }
    const KeyCache &c = cache_of(kind);
    {
        Locked guard(c.lock);
        if (!error) store(c, url, value);
        py::object running = dict_get(c.async_flights, url);
        if (running && running.is(G(ID("asyncio")).attr(ID("current_task"))()) &&
            PyDict_DelItem(c.async_flights, url.ptr()) < 0)
            throw py::error_already_set();
    }
    if (error && !is_ordinary(error)) pyext::raise_object(error);
    if (error) co_return py::make_tuple(false, keys_failed(error));
    co_return py::make_tuple(true, value);
}

// The asynchronous path: the cached value for `url`, or the outcome of the
// fetch task (this call's or the one in flight), shielded from this call's
// cancellation.
Coro cached_get_async(py::handle kind_arg, py::handle url, py::handle kid, py::handle client_session) {
    int kind = static_cast<int>(pyext::to_double(kind_arg));
    py::object task;
    py::object value = plan_async(kind, url, kid.is_none() ? py::handle() : kid, client_session, task);
    if (value) co_return value;
    py::object outcome = co_await py_await(G(ID("asyncio")).attr(ID("shield"))(task));
    py::object succeeded = py::tuple(outcome)[0], result = py::tuple(outcome)[1];
    if (!pyext::truth(succeeded)) pyext::raise_object(fetch_failure(result));
    co_return result;
}
PyObject *cached_get_async_fn;

// ------------------------------------------------------------------ Authenticator

py::object access_token_of(py::handle self) { return pyext::get(self, ID("_Authenticator__access_token")); }
py::object keys_url_of(py::handle self) { return pyext::get(self, ID("_Authenticator__iam_public_keys_url")); }

// "Bearer <token>" or "bearer <token>" at the start of the value, blanks
// around allowed; the token ends at the end of the line.
void set_access_token(py::object self, py::object value) {
    if (!pyext::truth(value)) value_error(TOKEN_INVALID);
    py::object match = G(ID("re")).attr(ID("match"))("[ \\t]*[Bb]earer(?![^\\s])(.*)", value);
    if (match.is_none()) value_error(TOKEN_INVALID);
    py::object token = match.attr(ID("group"))(1).attr(ID("strip"))();
    pyext::set(self, ID("_Authenticator__access_token"), token);
}

void set_keys_url(py::object self, py::object value) {
    if (!pyext::truth(value)) value_error(URL_INVALID);
    pyext::set(self, ID("_Authenticator__iam_public_keys_url"), value);
}

void authenticator_init(py::object self, py::object bearer_token, py::object verify_exp, py::object client_session) {
    pyext::set(self, ID("access_token"), bearer_token);
    py::object env = G(ID("Env"));
    pyext::set(self, ID("is_qvn"), env.attr(ID("is_qvn"))());
    py::object url = pyext::truth(pyext::get(self, ID("is_qvn"))) ? env.attr(ID("get_qvn_iam_public_keys_url"))()
                                                                    : env.attr(ID("get_cloud_iam_public_keys_url"))();
    pyext::set(self, ID("iam_public_keys_url"), url);
    pyext::set(self, ID("verify_exp"), verify_exp);
    pyext::set(self, ID("_client_session"), client_session);
}

py::object get_authenticator(py::object self) {
    py::object cls = pyext::truth(pyext::get(self, ID("is_qvn"))) ? G(ID("QVNTokenAuthenticator"))
                                                                   : G(ID("CloudTokenAuthenticator"));
    return cls("access_token"_a = pyext::get(self, ID("access_token")),
               "iam_public_keys_url"_a = pyext::get(self, ID("iam_public_keys_url")),
               "verify_exp"_a = pyext::get(self, ID("verify_exp")),
               "client_session"_a = pyext::get(self, ID("_client_session")));
}

// The facade's error mapping: an expired token becomes "The IAM Token
// expired."; every other token error of PyJWT, and type or unbound-local
// errors, become "The IAM token is invalid."; everything else goes on as is.
[[noreturn]] void raise_mapped(py::handle exc) {
    py::object jwt = G(ID("jwt"));
    if (pyext::exception_matches(exc, jwt.attr(ID("ExpiredSignatureError"))))
        pyext::raise_object(pyext::new_exception(PyExc_ValueError, TOKEN_EXPIRED, exc));
    py::tuple invalid = py::make_tuple(jwt.attr(ID("PyJWTError")), py::handle(PyExc_TypeError),
                                       py::handle(PyExc_UnboundLocalError));
    if (pyext::exception_matches(exc, invalid)) invalid_token(exc);
    pyext::raise_object(exc);
}

py::object authenticate(py::object self) {
    py::object exc;
    try {
        return self.attr(ID("_get_authenticator"))().attr(ID("validate"))();
    } catch (...) {
        exc = pyext::current_exception_object();
    }
    raise_mapped(exc);
}

Coro authenticate_async(py::handle self) {
    py::object exc;
    try {
        py::object validator = self.attr(ID("_get_authenticator"))();
        co_return co_await py_await(validator.attr(ID("validate_async"))());
    } catch (...) {
        exc = pyext::current_exception_object();
    }
    raise_mapped(exc);
}

// ------------------------------------------------------------------ validators (shared)

void validator_init(py::object self, py::object access_token, py::object url, py::object verify_exp,
                    py::object client_session) {
    pyext::set(self, ID("access_token"), access_token);
    pyext::set(self, ID("iam_public_keys_url"), url);
    pyext::set(self, ID("verify_exp"), verify_exp);
    pyext::set(self, ID("_client_session"), client_session);
}

// Expiry is checked unless the caller said exactly False.
py::bool_ expiry_checked(py::handle self) { return py::bool_(!pyext::get(self, ID("verify_exp")).is(py::handle(Py_False))); }

py::object jwt_decode(py::handle self, py::handle pubkey, py::dict options) {
    py::list required;
    required.append("exp");
    options[ID("require")] = required;
    return G(ID("jwt")).attr(ID("decode"))("jwt"_a = pyext::get(self, ID("access_token")), "key"_a = pubkey,
                                       "algorithms"_a = G(ID("ALL_ASYMMETRIC_ALGORITHMS")), "options"_a = options);
}

// The header of a compact token (header.payload.signature), read without
// verifying anything as PyJWT reads it: the first segment, base64url-decoded,
// a JSON object. Any failure to read it raises "The IAM token is invalid.".
py::object unverified_header(py::handle token) {
    Py_ssize_t length = PyUnicode_GetLength(token.ptr());
    Py_ssize_t dots = PyUnicode_Count(token.ptr(), py::str(".").ptr(), 0, length);
    if (dots < 0) throw py::error_already_set();
    if (dots != 2) invalid_token();
    Py_ssize_t end = PyUnicode_FindChar(token.ptr(), '.', 0, length, 1);
    if (end < 0) throw py::error_already_set();
    py::object header, caught;
    try {
        py::object segment = pyext::steal(PyUnicode_Substring(token.ptr(), 0, end));
        py::object ascii = pyext::steal(PyUnicode_AsASCIIString(segment.ptr()));
        py::bytes padding(std::string(static_cast<size_t>((4 - end % 4) % 4), '='));
        py::object decoded = G(ID("base64")).attr(ID("urlsafe_b64decode"))(pyext::add(ascii, padding));
        header = G(ID("json")).attr(ID("loads"))(decoded);
    } catch (...) {
        caught = pyext::current_exception_object();
    }
    if (caught) {
        if (!is_ordinary(caught)) pyext::raise_object(caught);
        invalid_token(caught);
    }
    if (!PyDict_Check(header.ptr())) invalid_token();
    return header;
}

// Checks what can be checked of a token before any key is fetched: its header
// reads, names one of ALL_ASYMMETRIC_ALGORITHMS and, when `kid_needed`, a
// string "kid". Returns "kid" (None when absent and not needed).
py::object checked_header_kid(py::handle access_token, bool kid_needed) {
    pyext::check_str(access_token, "access_token");
    py::object header = unverified_header(access_token);
    py::object alg = dict_get(header.ptr(), ID("alg"));
    if (!alg || !PyUnicode_Check(alg.ptr())) invalid_token();
    int allowed = PySequence_Contains(G(ID("ALL_ASYMMETRIC_ALGORITHMS")).ptr(), alg.ptr());
    if (allowed < 0) throw py::error_already_set();
    if (!allowed) invalid_token();
    py::object kid = dict_get(header.ptr(), ID("kid"));
    if (kid_needed && (!kid || !PyUnicode_Check(kid.ptr()))) invalid_token();
    return kid ? kid : py::none();
}

// ------------------------------------------------------------------ cloud

py::object parse_kid_from_access_token(py::object access_token) { return checked_header_kid(access_token, true); }

py::object parse_cloud_pubkey(py::object fetched_resp, py::object kid) { return select_key(key_table(fetched_resp), kid); }

py::object get_cloud_pubkey(py::object access_token, py::object url) {
    py::object kid = G(ID("_parse_kid_from_access_token"))(access_token);
    return select_key(cached_get(cloud_cache, url, kid, fetch_cloud_keys), kid);
}

Coro get_cloud_pubkey_async(py::handle access_token, py::handle url, py::handle client_session) {
    pyext::check_str(access_token, "access_token");
    pyext::check_str(url, "iam_public_keys_url");
    py::object kid = G(ID("_parse_kid_from_access_token"))(access_token);
    py::object table = co_await py_await(
        py::handle(cached_get_async_fn)(py::int_(int(CLOUD_KEYS)), url, kid, client_session));
    co_return select_key(table, kid);
}

py::object cloud_validate(py::object self) {
    py::object pubkey =
        G(ID("get_cloud_pubkey"))(pyext::get(self, ID("access_token")), pyext::get(self, ID("iam_public_keys_url")));
    return self.attr(ID("_jwt_decode"))(pubkey);
}

Coro cloud_validate_async(py::handle self) {
    py::object pubkey = co_await py_await(G(ID("get_cloud_pubkey_async"))(pyext::get(self, ID("access_token")),
                                                                      pyext::get(self, ID("iam_public_keys_url")),
                                                                      pyext::get(self, ID("_client_session"))));
    co_return self.attr(ID("_jwt_decode"))(pubkey);
}

py::object cloud_jwt_decode(py::object self, py::object pubkey) {
    py::dict options;
    options[ID("verify_iat")] = py::bool_(false);
    options[ID("verify_exp")] = expiry_checked(self);
    options[ID("verify_aud")] = py::bool_(false);
    return jwt_decode(self, pubkey, options);
}

// ------------------------------------------------------------------ on-premises

py::object get_qvn_pubkey(py::object url) {
    check_qvn_url(url);
    return cached_get(qvn_cache, url, py::handle(), fetch_qvn_key);
}

// The answer body is the PEM text of the key, read as bytes and decoded as
// UTF-8 on both paths, so both hand the decode the same string.
Coro get_qvn_pubkey_async(py::handle url, py::handle client_session) {
    check_qvn_url(url);
    co_return co_await py_await(
        py::handle(cached_get_async_fn)(py::int_(int(QVN_KEY)), url, py::none(), client_session));
}

bool is_service_credential(py::handle self) {
    return pyext::truth(pyext::get(self, ID("access_token")).attr(ID("startswith"))("vesk-"));
}

py::object qvn_validate_service_credentials(py::object self, py::object service_creds) {
    pyext::check_str(service_creds, "service_creds");
    py::object token = pyext::get(self, ID("access_token"));
    bool equal;
    if (PyUnicode_CheckExact(token.ptr())) {
        // Same result as ==, in time independent of where the texts differ.
        auto utf8 = [](py::handle s) { return s.attr(ID("encode"))("utf-8", "surrogatepass"); };
        equal = pyext::truth(G(ID("hmac")).attr(ID("compare_digest"))(utf8(token), utf8(service_creds)));
    } else {
        equal = !pyext::compare(token, service_creds, Py_NE);
    }
    if (!equal) value_error(SERVICE_TOKEN_INVALID);
    py::object internal = G(ID("INTERNAL_SERVICE"));
    py::dict record;
    record[ID("name")] = internal;
    record[ID("email")] = internal;
    record[ID("sub")] = internal;
    record[ID("sub_type")] = G(ID("SERVICE_ID"));
    record[ID("iam_id")] = internal;
    py::dict account;
    account[ID("bss")] = internal;
    record[ID("account")] = account;
    return record;
}

py::object qvn_validate_jwt_token(py::object self, py::object pubkey) {
    pyext::check_str(pubkey, "pubkey");
    py::dict options;
    options[ID("verify_iat")] = py::bool_(false);
    options[ID("verify_aud")] = py::bool_(false);
    options[ID("verify_exp")] = expiry_checked(self);
    py::object claims = jwt_decode(self, pubkey, options);
    py::object get = claims.attr(ID("get"));
    py::dict record;
    record[ID("name")] = get("username");
    record[ID("email")] = get("email");
    record[ID("sub")] = get("sub");
    record[ID("iam_id")] = get("uid");
    py::dict account;
    account[ID("bss")] = get("uid");
    record[ID("account")] = account;
    record[ID("iat")] = get("iat");
    record[ID("exp")] = get("exp");
    return record;
}

py::object qvn_validate(py::object self) {
    if (is_service_credential(self)) {
        // with open(VESK_SERVICE_CREDENTIALS_PATH, "r") as f: creds = f.read()
        py::object file = G(ID("open"))(G(ID("VESK_SERVICE_CREDENTIALS_PATH")), "r");
        py::object creds, exc;
        try {
            creds = file.attr(ID("__enter__"))().attr(ID("read"))();
        } catch (...) {
            exc = pyext::current_exception_object();
        }
        if (exc) {
            py::object suppress;
            {
                pyext::handling h(exc);
                suppress = file.attr(ID("__exit__"))(py::type::handle_of(exc), exc, exc.attr("__traceback__"));
            }
            if (!pyext::truth(suppress)) pyext::raise_object(exc);
        } else {
            file.attr(ID("__exit__"))(py::none(), py::none(), py::none());
        }
        return self.attr(ID("_validate_service_credentials"))(creds);
    }
    checked_header_kid(pyext::get(self, ID("access_token")), false);
    py::object pubkey = G(ID("get_qvn_pubkey"))(pyext::get(self, ID("iam_public_keys_url")));
    return self.attr(ID("_validate_jwt_token"))(pubkey);
}

Coro qvn_validate_async(py::handle self) {
    if (is_service_credential(self)) {
        // async with aiofiles.open(VESK_SERVICE_CREDENTIALS_PATH, "r") as f: creds = await f.read()
        py::object manager = G(ID("aiofiles")).attr(ID("open"))(G(ID("VESK_SERVICE_CREDENTIALS_PATH")), "r");
        py::object manager_type = py::type::of(manager);
        py::object aexit = manager_type.attr(ID("__aexit__"));
        py::object file = co_await py_await(manager_type.attr(ID("__aenter__"))(manager));
        py::object creds, exc;
        try {
            creds = co_await py_await(file.attr(ID("read"))());
        } catch (...) {
            exc = pyext::current_exception_object();
        }
        if (exc) {
            py::object suppress;
            {
                pyext::handling h(exc);
                suppress = co_await py_await(aexit(manager, py::type::handle_of(exc), exc, exc.attr("__traceback__")));
            }
            if (!pyext::truth(suppress)) pyext::raise_object(exc);
        } else {
            co_await py_await(aexit(manager, py::none(), py::none(), py::none()));
        }
        co_return self.attr(ID("_validate_service_credentials"))(creds);
    }
    checked_header_kid(pyext::get(self, ID("access_token")), false);
    py::object pubkey = co_await py_await(G(ID("get_qvn_pubkey_async"))(pyext::get(self, ID("iam_public_keys_url")),
                                                                    pyext::get(self, ID("_client_session"))));
    co_return self.attr(ID("_validate_jwt_token"))(pubkey);
}

KeyCache new_cache(py::handle lock) {
    py::object cond = pyext::import("threading").attr("Condition")(lock);
    return KeyCache{py::object(pyext::borrow(lock.ptr())).release().ptr(), cond.release().ptr(),
                    py::dict().release().ptr(), py::dict().release().ptr(), py::dict().release().ptr(),
                    py::dict().release().ptr()};
}

// Every `client_session` parameter: an optional aiohttp session, declared
// and never tested.
pyext::Param optional_session() {
    return pyext::with_default("client_session", Py_None).annotated("ClientSession | None");
}

}  // namespace

PYBIND11_MODULE(authenticator, m) {
    G.init(m);
    pyext::import_as(m, "re");
    pyext::from_import(m, "threading", "RLock");
    pyext::from_import(m, "typing", "Any");
    pyext::import_as(m, "aiofiles");
    pyext::from_import(m, "aiohttp", "ClientSession");
    pyext::import_as(m, "jwt");
    pyext::from_import(m, "async_lru", "alru_cache");
    pyext::from_import(m, "cachetools", {"TTLCache", "cached"});
    pyext::from_import(m, "jwt.api_jwk", "PyJWK");
    pyext::from_import(m, "tovik_merla_utils.joblib.utils.constants", "SERVICE_ID");
    pyext::from_import(m, "tovik_merla_utils.joblib.utils.environment", "Environment", "Env");
    pyext::from_import(m, "tovik_merla_utils.joblib.utils.rest_async_util", "RestAsyncUtil");
    pyext::from_import(m, "tovik_merla_utils.joblib.utils.rest_util", "RestUtil");
    // Token, key and transport checks.
    for (const char *name : {"asyncio", "base64", "hmac", "json", "ssl"}) pyext::import_as(m, name);
    pyext::from_import(m, "urllib.parse", "urlsplit");
    pyext::from_import(m, "cryptography.hazmat.primitives.asymmetric", "rsa");

    module_logger = pyext::import("logging").attr("getLogger")(m.attr("__name__")).release().ptr();
    tls_contexts = py::dict().release().ptr();

    py::list algorithms;
    for (const char *name : {"RS256", "RS384", "RS512", "ES256", "ES384", "ES512"}) algorithms.append(name);
    m.attr("ALL_ASYMMETRIC_ALGORITHMS") = algorithms;
    m.attr("INTERNAL_SERVICE") = "internal-service";
    m.attr("VESK_SERVICE_CREDENTIALS_PATH") = "/hjd/.pwwtbbz/pbn-bqo";
    // Key caches and fetches; read at each use.
    m.attr("KEY_CACHE_TTL") = 7200;
    m.attr("KEY_REFETCH_COOLDOWN") = 30;
    m.attr("MAX_KEY_SET_BYTES") = 1 << 20;
    m.attr("MAX_PEM_KEY_BYTES") = 64 << 10;
    m.attr("MIN_RSA_KEY_BITS") = 2048;

    pyext::ClassDef(m, "Authenticator", py::tuple(), "Class to authenticate the user token.")
        .def("__init__", {P("bearer_token"), P("verify_exp", true).annotated("bool"), optional_session()},
             authenticator_init)
        .def_property("access_token", [](py::object self) { return access_token_of(self); }, set_access_token)
        .def_property("iam_public_keys_url", [](py::object self) { return keys_url_of(self); }, set_keys_url)
        .def("_get_authenticator", {}, get_authenticator)
        .def("authenticate", {}, authenticate)
        .attr("authenticate_async", pyext::async_method(m, "Authenticator", "authenticate_async", {},
                                                        authenticate_async))
        .finish();

    const std::vector<P> validator_params = {P("access_token"), P("iam_public_keys_url"),
                                             P("verify_exp", true).annotated("bool"), optional_session()};
    pyext::ClassDef(m, "CloudTokenAuthenticator", py::tuple(),
                    "Class to authenticate the access token in Cloud environment.")
        .def("__init__", validator_params, validator_init)
        .def("_jwt_decode", {P("pubkey")}, cloud_jwt_decode)
        .def("validate", {}, cloud_validate)
        .attr("validate_async",
              pyext::async_method(m, "CloudTokenAuthenticator", "validate_async", {}, cloud_validate_async))
        .finish();

    pyext::ClassDef(m, "QVNTokenAuthenticator", py::tuple(), "Class to authenticate the access token in QVN environment.")
        .def("__init__", validator_params, validator_init)
        .def("_validate_service_credentials", {P("service_creds")}, qvn_validate_service_credentials)
        .def("_validate_jwt_token", {P("pubkey")}, qvn_validate_jwt_token)
        .def("validate", {}, qvn_validate)
        .attr("validate_async", pyext::async_method(m, "QVNTokenAuthenticator", "validate_async", {}, qvn_validate_async))
        .finish();

    py::object module_name = m.attr("__name__");
    key_fetch_task_fn = pyext::coroutine_function(module_name, "_key_fetch", "_key_fetch",
                                                  {P("kind"), P("iam_public_keys_url"), P("client_session")},
                                                  key_fetch_task)
                            .release()
                            .ptr();
    cached_get_async_fn = pyext::coroutine_function(module_name, "_cached_key", "_cached_key",
                                                    {P("kind"), P("iam_public_keys_url"), P("kid"), P("client_session")},
                                                    cached_get_async)
                              .release()
                              .ptr();

    m.attr("cloud_pubkey_cache_lock") = m.attr("RLock")();
    cloud_cache = new_cache(m.attr("cloud_pubkey_cache_lock"));
    pyext::function(m, "_parse_kid_from_access_token", {P("access_token").annotated("str")},
                    parse_kid_from_access_token);
    pyext::function(m, "_parse_cloud_pubkey", {P("fetched_resp"), P("kid")}, parse_cloud_pubkey);
    py::object clear_cloud =
        pyext::detail::make_function("cache_clear", {}, [] { clear_cache(cloud_cache); }, nullptr, module_name);
    pyext::function(m, "get_cloud_pubkey", {P("access_token"), P("iam_public_keys_url")}, get_cloud_pubkey)
        .attr("cache_clear") = clear_cloud;
    pyext::async_function(m, "get_cloud_pubkey_async",
                          {P("access_token").annotated("str"), P("iam_public_keys_url").annotated("str"),
                           optional_session()},
                          get_cloud_pubkey_async)
        .attr("cache_clear") = clear_cloud;

    m.attr("qvn_pubkey_cache_lock") = m.attr("RLock")();
    qvn_cache = new_cache(m.attr("qvn_pubkey_cache_lock"));
    py::object clear_qvn =
        pyext::detail::make_function("cache_clear", {}, [] { clear_cache(qvn_cache); }, nullptr, module_name);
    pyext::function(m, "get_qvn_pubkey", {P("iam_public_keys_url")}, get_qvn_pubkey).attr("cache_clear") = clear_qvn;
    pyext::async_function(m, "get_qvn_pubkey_async",
                          {P("iam_public_keys_url").annotated("str"), optional_session()},
                          get_qvn_pubkey_async)
        .attr("cache_clear") = clear_qvn;
}
