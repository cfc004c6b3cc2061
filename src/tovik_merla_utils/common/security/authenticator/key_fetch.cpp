// The key fetchers and what they fetch: the module functions get_*_pubkey
// (and the two private helpers of the cloud key), over the per-URL key caches
// of key_cache.hpp, whose flights run `fetch_async` on the caches' fetch loop.
//
// A fetch belongs to the cache, not to its caller: it never uses a caller's
// client session, verifies TLS with a context of its own as it stands when
// the fetch starts (a rewritten CA file, SSL_CERT_FILE or SSL_CERT_DIR counts
// from the next fetch on), follows no redirect, reads at most MAX_KEY_SET_BYTES or
// MAX_PEM_KEY_BYTES, ends within the environment's fetch deadline, and keeps
// nothing of the answer's body, nor of the request (a proxy's URL and
// credentials), in the error it raises. The answer becomes the value to
// cache: a table of the cloud key set's keys by "kid", or the on-premises
// key's PEM text once it is known to hold one usable public key.
#include "authenticator.hpp"

namespace authenticator {
namespace {

using pyext::Coro;
using pyext::P;
using pyext::py_await;

constexpr double DEFAULT_FETCH_DEADLINE = 10.0;
enum KeyKind { CLOUD_KEYS = 0, QVN_KEY = 1 };

// The generic key-fetch failure raised in place of `caught`.
py::object keys_failed(py::handle caught) { return pyext::new_exception(PyExc_Exception, KEYS_FAILED, caught); }

// Seconds that one key fetch may take, from the environment.
py::object fetch_deadline() {
    py::object getter = py::getattr(G("Env"_id), "get_fetch_deadline"_id, py::none());
    return getter.is_none() ? py::object(py::float_(DEFAULT_FETCH_DEADLINE)) : getter();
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
    py::object setting = py::getattr(G("Env"_id), "is_qvn_iam_ssl_verified"_id, py::none());
    bool verify = setting.is_none() || pyext::truth(setting());
    static bool warned = false;
    if (!verify && !warned) {
        warned = true;
        logger.warning("Certificate verification of the on-premises identity service is switched off "
                       "(QVN_IAM_VERIFY_SSL): its public key is accepted from any server.");
    }
    return verify;
}

// What rest_util.tls_context is given for a key fetch's TLS context, when the
// fetch starts; never the caller's context: for the cloud the system trust
// store; on premises the system trust store or the environment's CA file, or
// no verification at all.
py::dict key_ssl_arguments(int kind) {
    bool verify = kind == CLOUD_KEYS || qvn_verify();
    py::object cafile = py::none();
    if (kind == QVN_KEY && verify) {
        py::object getter = py::getattr(G("Env"_id), "get_qvn_iam_ca_file"_id, py::none());
        if (!getter.is_none()) cafile = getter();
    }
    return py::dict("verify"_a = py::bool_(verify), "cafile"_a = cafile);
}

}  // namespace

// A key URL must be https, or plain http to this machine (local development
// and the examples), and carry no user info: a plain http key source
// elsewhere is anyone's on the network path, and credentials in a URL end up
// in logs and in headers nobody meant to send. Refused before anything is
// cached or fetched.
void check_keys_url(py::handle url) {
    pyext::check_str(url, "iam_public_keys_url");
    int known = PySet_Contains(S->good_urls.ptr(), url.ptr());
    if (known < 0) throw py::error_already_set();
    if (known) return;
    if (!pyext::truth(G("is_secure_url"_id)(url))) value_error(URL_INVALID);
    if (PySet_Size(S->good_urls.ptr()) >= keys::KeyCache::CAPACITY) PySet_Clear(S->good_urls.ptr());
    if (PySet_Add(S->good_urls.ptr(), url.ptr()) < 0) throw py::error_already_set();
}

namespace {

// A key URL as logs and errors may show it: scheme, host, port and path.
py::object url_for_logs(py::handle url) { return G("url_for_logs"_id)(url); }

// The error of a failed fetch as it may be kept. A decoding error holds the
// whole answer (JSONDecodeError.doc, UnicodeDecodeError.object), so it is
// replaced by a plain ValueError with its message; an aiohttp error, which may
// hold the request and with it a proxy's URL and credentials, by what
// rest_async_util.plain_error keeps of it.
py::object without_body(py::handle exc) {
    py::tuple holding = py::make_tuple(G("json"_id).attr("JSONDecodeError"_id), py::handle(PyExc_UnicodeError));
    if (pyext::exception_matches(exc, holding)) return pyext::new_exception(PyExc_ValueError, pyext::str(exc));
    return G("plain_error"_id)(exc);
}

// A key-set entry as a key that can verify signatures, or the exception that
// tells why it cannot.
py::object usable_key(py::handle entry) {
    try {
        py::object get = entry.attr("get"_id);
        if (get("n").is_none() || get("e").is_none())
            return pyext::new_exception(PyExc_ValueError, "The key is not an RSA key.");
        py::object jwk = G("PyJWK"_id)(entry);
        py::object key = jwk.attr("key"_id);
        py::object rsa = G("rsa"_id);
        // A published private key cannot verify anything (and should not be published).
        int is_private = PyObject_IsInstance(key.ptr(), rsa.attr("RSAPrivateKey"_id).ptr());
        if (is_private < 0) throw py::error_already_set();
        if (is_private) return pyext::new_exception(PyExc_ValueError, "The key is a private key, not a public key.");
        int is_rsa = PyObject_IsInstance(key.ptr(), rsa.attr("RSAPublicKey"_id).ptr());
        if (is_rsa < 0) throw py::error_already_set();
        if (is_rsa == 0 ||
            pyext::to_double(key.attr("key_size"_id)) < pyext::to_double(G("MIN_RSA_KEY_BITS"_id)))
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
        py::object listed = fetched_resp.attr("get"_id)("keys"_id);
        if (PyList_Check(listed.ptr())) keys = listed;
    }
    if (!keys) return table;
    py::object listed = pyext::steal(PySequence_List(keys.ptr()));
    py::list entries = py::reinterpret_borrow<py::list>(listed);
    for (py::handle entry : entries) {
        if (!PyDict_Check(entry.ptr())) continue;
        py::object get = entry.attr("get"_id);
        py::object kid = get("kid");
        if (!PyUnicode_Check(kid.ptr()) || table.contains(kid)) continue;
        int has_use = PyDict_Contains(entry.ptr(), "use"_id.ptr());
        if (has_use < 0) throw py::error_already_set();
        if (has_use && !pyext::compare(get("use"), py::str("sig"), Py_EQ)) continue;
        table[kid] = usable_key(entry);
    }
    return table;
}


}  // namespace

// The key of `kid` in a key table, or ValueError("The IAM token is invalid."):
// no such key (the reason, naming the kid, is its context), or one that was
// unusable when fetched (its error is the context).
py::object select_key(py::handle table, py::handle kid) {
    py::object key = dict_get(table.ptr(), kid);
    if (!key) token_refused(pyext::format("Unable to find a signing key that matches: {}", shown(kid)));
    if (PyExceptionInstance_Check(key.ptr())) invalid_token(key);
    return key;
}

namespace {

py::dict fetch_kwargs(int kind) {
    py::dict kwargs;
    kwargs["deadline"_id] = fetch_deadline();
    kwargs["max_body"_id] = kind == CLOUD_KEYS ? G("MAX_KEY_SET_BYTES"_id) : G("MAX_PEM_KEY_BYTES"_id);
    return kwargs;
}

// ValueError("The IAM token is invalid.") whose context tells why.
[[noreturn]] void invalid_key(const char *reason) {
    invalid_token(pyext::new_exception(PyExc_ValueError, reason));
}

// Elliptic curves of the algorithms in ALL_ASYMMETRIC_ALGORITHMS.
bool allowed_curve(py::handle key) {
    py::object name = key.attr("curve"_id).attr("name"_id);
    for (const char *curve : {"secp256r1", "secp384r1", "secp521r1"})
        if (pyext::compare(name, py::str(curve), Py_EQ)) return true;
    return false;
}

// The on-premises key service's answer as the key to cache: its text, once
// it is known to hold exactly one public key strong enough to trust. An
// answer that is no PEM text at all (a maintenance page, say) is a failure
// of the service; one that holds something else than one usable public key
// makes the token invalid, with the reason as the error's context.
py::object qvn_key_from_body(py::handle body) {
    py::object text, caught;
    try {
        text = body.attr("decode"_id)("utf-8");
    } catch (...) {
        caught = pyext::current_exception_object();
    }
    if (caught) pyext::raise_object(is_ordinary(caught) ? keys_failed(without_body(caught)) : caught);
    Py_ssize_t blocks = PyUnicode_Count(text.ptr(), py::str("-----BEGIN ").ptr(), 0, PY_SSIZE_T_MAX);
    if (blocks < 0) throw py::error_already_set();
    if (blocks == 0)
        pyext::raise_object(keys_failed(pyext::new_exception(PyExc_ValueError, "The answer holds no PEM text.")));
    if (blocks > 1) invalid_key("The answer holds several PEM blocks; one public key is expected.");
    if (pyext::contains(text, py::str("-----BEGIN CERTIFICATE")))
        invalid_key("The answer is a certificate, not a public key.");
    if (pyext::contains(text, py::str("PRIVATE KEY-----"))) invalid_key("The answer is a private key, not a public key.");
    py::object key;
    try {
        key = G("serialization"_id).attr("load_pem_public_key"_id)(text.attr("encode"_id)("utf-8"));
    } catch (...) {
        caught = pyext::current_exception_object();
    }
    if (caught) {
        if (!is_ordinary(caught)) pyext::raise_object(caught);
        invalid_token(pyext::new_exception(PyExc_ValueError, "The answer holds no readable public key.", caught));
    }
    py::object rsa = G("rsa"_id);
    int is_rsa = PyObject_IsInstance(key.ptr(), rsa.attr("RSAPublicKey"_id).ptr());
    if (is_rsa < 0) throw py::error_already_set();
    if (is_rsa) {
        if (pyext::to_double(key.attr("key_size"_id)) < pyext::to_double(G("MIN_RSA_KEY_BITS"_id)))
            invalid_key("The RSA key is too short.");
        return text;
    }
    int is_ec = PyObject_IsInstance(key.ptr(), G("ec"_id).attr("EllipticCurvePublicKey"_id).ptr());
    if (is_ec < 0) throw py::error_already_set();
    if (!is_ec || !allowed_curve(key)) invalid_key("The key is neither an RSA key nor on an allowed curve.");
    return text;
}

// One asynchronous key fetch: the value to cache, or the failure raised. It
// runs on a retry client of its own (its own session, closed at the end),
// never on a caller's session.
Coro fetch_async(py::handle kind_arg, py::handle url) {
    int kind = static_cast<int>(pyext::to_double(kind_arg));
    py::object result, body, error, client;
    try {
        py::dict kwargs = fetch_kwargs(kind);
        // The TLS context (a CA folder listed, certificates read) is made in a
        // thread of its own when it is not ready (rest_async_util.tls_context_async):
        // the fetch loop goes on meanwhile, and no native frame of the loop's
        // thread is below that work. The client's session takes the same context,
        // so making the client lists nothing; it is awaited all the same, as is
        // all such work at exit.
        py::object context = co_await py_await(G("tls_context_async"_id)(**key_ssl_arguments(kind)));
        kwargs["ssl"_id] = context;
        client = co_await py_await(G("awaited"_id)(G("RestAsyncUtil"_id).attr("get_retry_client"_id),
                                                   "client_session"_a = py::none(), "attempts"_a = 1,
                                                   "ssl_context"_a = context));
        py::object response = co_await py_await(client.attr("fetch"_id)(url, **kwargs));
        check_answer(response.attr("ok"_id), response.attr("status"_id), response.attr("reason"_id));
        if (kind == CLOUD_KEYS)
            result = key_table(response.attr("json"_id)());
        else
            body = response.attr("body"_id);
    } catch (...) {
        error = pyext::current_exception_object();
    }
    if (client) {
        pyext::handling finally(error);
        try {
            co_await py_await(client.attr("close"_id)());
        } catch (...) {
            error = pyext::current_exception_object();
        }
    }
    if (error) pyext::raise_object(is_ordinary(error) ? keys_failed(without_body(error)) : error);
    co_return kind == CLOUD_KEYS ? result : qvn_key_from_body(body);
}

// ------------------------------------------------------------------ key caches

// The cache settings, module constants read at each use.
keys::Settings cache_settings() {
    return {pyext::to_double(G("KEY_CACHE_TTL"_id)), pyext::to_double(G("KEY_REFETCH_COOLDOWN"_id)),
            pyext::to_double(G("KEY_FAILURE_COOLDOWN"_id)), pyext::to_double(G("KEY_GRACE_PERIOD"_id))};
}

double cache_fetch_deadline() { return pyext::to_double(fetch_deadline()); }

// ------------------------------------------------------------------ the fetchers

py::object parse_kid_from_access_token(py::object access_token) { return checked_header_kid(access_token, true); }

py::object parse_cloud_pubkey(py::object fetched_resp, py::object kid) { return select_key(key_table(fetched_resp), kid); }

// Whether a cached key table holds `kid`; a table without it is fetched
// again, at most once per KEY_REFETCH_COOLDOWN.
keys::KeyCache::Wants holding(py::handle kid) {
    return [kid](py::handle table) {
        int found = PyDict_Contains(table.ptr(), kid.ptr());
        if (found < 0) throw py::error_already_set();
        return found == 1;
    };
}

py::object get_cloud_pubkey(py::object access_token, py::object url) {
    check_keys_url(url);
    py::object kid = G("_parse_kid_from_access_token"_id)(access_token);
    return select_key(S->cloud_cache.get(url, holding(kid)), kid);
}

// The session is accepted and not used: the fetch runs on a session of its own.
Coro get_cloud_pubkey_async(py::handle access_token, py::handle url, py::handle client_session) {
    pyext::check_str(access_token, "access_token");
    check_keys_url(url);
    py::object kid = G("_parse_kid_from_access_token"_id)(access_token);
    keys::KeyCache::Pending pending = S->cloud_cache.start(url, holding(kid));
    if (!pending.value) pending.value = co_await py_await(pending.awaitable);
    co_return select_key(pending.value, kid);
}

py::object get_qvn_pubkey(py::object url) {
    check_keys_url(url);
    return S->qvn_cache.get(url);
}

// The session is accepted and not used: the fetch runs on a session of its own.
Coro get_qvn_pubkey_async(py::handle url, py::handle client_session) {
    check_keys_url(url);
    keys::KeyCache::Pending pending = S->qvn_cache.start(url, nullptr);
    if (!pending.value) pending.value = co_await py_await(pending.awaitable);
    co_return pending.value;
}

}  // namespace

void init_key_fetch(py::module_ &m) {
    py::object module_name = m.attr("__name__");
    py::object fetch_async_fn = pyext::coroutine_function(
        module_name, "_fetch_keys", "_fetch_keys", {P("kind"), P("iam_public_keys_url")}, fetch_async);
    py::object partial = m.attr("functools").attr("partial");
    // One fetch loop for both caches, started with the first fetch; a forked
    // child starts without the parent's flights.
    S->fetches = G("BackgroundLoop"_id)("key-fetch");
    m.attr("_key_fetches") = S->fetches;
    // At exit: flights in progress are given up and no new one starts,
    // fetches that end answer nobody, threads waiting for one get the error
    // at once, and what the fetch loop still runs is cancelled, without a wait
    // of its own. Registered after the loop's own hook, so it runs first; the
    // threads still inside the module's code (the fetch thread among them)
    // run on until the interpreter stops them (pyext/exit.hpp).
    pyext::import("atexit").attr("register")(pyext::function_object(module_name, "_at_exit", {}, [] {
        keys::exiting() = true;
        S->cloud_cache.abandon_all();
        S->qvn_cache.abandon_all();
        S->fetches.attr("close"_id)(0.0);
    }));
    m.attr("os").attr("register_at_fork")(
        "after_in_child"_a = pyext::function_object(module_name, "_after_fork", {}, [] {
            S->cloud_cache.after_fork();
            S->qvn_cache.after_fork();
        }));

    m.attr("cloud_pubkey_cache_lock") = m.attr("RLock")();
    S->cloud_cache.init(module_name, "cloud", m.attr("cloud_pubkey_cache_lock"), S->fetches,
                        partial(fetch_async_fn, int(CLOUD_KEYS)), cache_settings, cache_fetch_deadline, url_for_logs,
                        &logger);
    pyext::function(m, "_parse_kid_from_access_token", {P("access_token").annotated("str")},
                    parse_kid_from_access_token);
    pyext::function(m, "_parse_cloud_pubkey", {P("fetched_resp"), P("kid")}, parse_cloud_pubkey);
    py::object clear_cloud = pyext::function_object(module_name, "cache_clear", {}, [] { S->cloud_cache.clear(); });
    pyext::function(m, "get_cloud_pubkey", {P("access_token"), P("iam_public_keys_url")}, get_cloud_pubkey)
        .attr("cache_clear") = clear_cloud;
    pyext::async_function(m, "get_cloud_pubkey_async",
                          {P("access_token").annotated("str"), P("iam_public_keys_url").annotated("str"),
                           optional_session()},
                          get_cloud_pubkey_async)
        .attr("cache_clear") = clear_cloud;

    m.attr("qvn_pubkey_cache_lock") = m.attr("RLock")();
    S->qvn_cache.init(module_name, "on-premises", m.attr("qvn_pubkey_cache_lock"), S->fetches,
                      partial(fetch_async_fn, int(QVN_KEY)), cache_settings, cache_fetch_deadline, url_for_logs,
                      &logger);
    py::object clear_qvn = pyext::function_object(module_name, "cache_clear", {}, [] { S->qvn_cache.clear(); });
    pyext::function(m, "get_qvn_pubkey", {P("iam_public_keys_url")}, get_qvn_pubkey).attr("cache_clear") = clear_qvn;
    pyext::async_function(m, "get_qvn_pubkey_async",
                          {P("iam_public_keys_url").annotated("str"), optional_session()},
                          get_qvn_pubkey_async)
        .attr("cache_clear") = clear_qvn;
}

}  // namespace authenticator
