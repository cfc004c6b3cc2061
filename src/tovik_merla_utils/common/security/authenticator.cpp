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
//   - a key URL is https, or plain http to a loopback host (127.0.0.0/8,
//     ::1, localhost) for local development, and holds no user info;
//     anything else is refused before anything is fetched
//     (rest_util.is_secure_url, the rule the credentials client applies to
//     the gateway too);
//   - an authorization header value or token longer than MAX_TOKEN_LENGTH
//     characters is refused before anything reads it (by the facade and by
//     each validator), and a token's header is checked
//     (allowed algorithm, and on the cloud a string "kid") before anything
//     is fetched;
//   - the cloud key set and the on-premises key are cached per URL
//     (key_cache.hpp), shared by the blocking and asynchronous paths: each
//     entry lives KEY_CACHE_TTL seconds; a "kid" missing from the cached set,
//     or a key (cloud or on-premises) that fails to verify a token's
//     signature or was unusable when fetched, refetches at most once per
//     KEY_REFETCH_COOLDOWN seconds; a failed fetch (an abandoned or timed-out
//     one included) is not cached and stops further fetches of its URL for
//     KEY_FAILURE_COOLDOWN seconds; keys past their lifespan keep serving for
//     at most KEY_GRACE_PERIOD seconds while their refetch fails (logged);
//     at most one fetch per URL is in flight in the whole process, shared by
//     both paths, every thread and every event loop;
//   - a fetch belongs to the cache, not to its caller: it never uses the
//     caller's client session (nor its TLS settings or default headers),
//     verifies TLS with a context of its own (the system trust store; on
//     premises the environment's CA file, unless the environment explicitly
//     switches verification off), goes through no proxy to a loopback host
//     (rest_util.proxy_for, the same rule on both paths), follows no
//     redirect, reads at most MAX_KEY_SET_BYTES or MAX_PEM_KEY_BYTES, and
//     ends within the environment's fetch deadline;
//   - logs and errors name a key URL by scheme, host, port and path only
//     (rest_util.url_for_logs), and a failed fetch keeps no part of the
//     answer's body in its error chain;
//   - a key is used only as a public key: an RSA key of at least
//     MIN_RSA_KEY_BITS bits (or, on premises, an elliptic-curve key of a
//     curve that ALL_ASYMMETRIC_ALGORITHMS names); a key-set entry only for
//     signatures ("use" absent or "sig") and only with the algorithm it
//     declares; an on-premises answer only when it holds exactly one public
//     key, parsed before it is cached;
//   - the expected audience, issuer and clock leeway come from the
//     environment; an audience or issuer that is set is required and
//     verified (the other one only when it is set too), and once either is
//     set an "iat" in the future beyond the leeway is refused;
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

#include "key_cache.hpp"

#include <memory>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::Coro;
using pyext::P;
using pyext::py_await;

namespace {

pyext::Globals G;      // the module's names, as a function body resolves them at the moment of use
pyext::Logger logger;  // module.logger

// What the module keeps between calls: held for the process
// (pyext::ModuleState, shown as the module's attribute `_state`).
struct State {
    py::dict tls_contexts;      // (kind, verify, CA file) -> ssl.SSLContext of the key fetches
    py::set good_urls;          // key URLs found acceptable (emptied when it grows large)
    py::dict headers_read;      // a token's first segment -> its header, as read (emptied when it grows large)
    py::object read_file_fn;    // file -> file.read(), the body of `async with aiofiles.open(...)`
    py::tuple decode_names;     // the keyword names of the default decode call
    keys::KeyCache cloud_cache, qvn_cache;
};
pyext::ModuleState<State> S;

constexpr Py_ssize_t HEADERS_KEPT = 256;      // headers kept
constexpr Py_ssize_t MAX_HEADER_KEPT = 1024;  // characters of a header segment worth keeping
using keys::dict_get;

const char *const TOKEN_INVALID = "The IAM token is invalid.";
const char *const TOKEN_EXPIRED = "The IAM Token expired.";
const char *const URL_INVALID = "The IAM public keys url is invalid.";
const char *const SERVICE_TOKEN_INVALID = "The service access token is invalid.";
const char *const KEYS_FAILED = "Failed while getting IAM public keys.";

constexpr double DEFAULT_FETCH_DEADLINE = 10.0;
enum KeyKind { CLOUD_KEYS = 0, QVN_KEY = 1 };

[[noreturn]] void value_error(const char *message) { pyext::raise(PyExc_ValueError, message); }

// ValueError("The IAM token is invalid.") raised in place of `caught` (when given).
[[noreturn]] void invalid_token(py::handle caught = py::handle()) {
    pyext::raise_object(pyext::new_exception(PyExc_ValueError, TOKEN_INVALID, caught));
}

// The ordinary-exception test of `except Exception`.
bool is_ordinary(py::handle exc) { return pyext::exception_matches(exc, PyExc_Exception); }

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

// The TLS context of a key fetch, the same for both paths and never the
// caller's: for the cloud the system trust store; on premises the system
// trust store or the environment's CA file, or no verification at all.
py::object key_ssl_context(int kind) {
    bool verify = kind == CLOUD_KEYS || qvn_verify();
    py::object cafile = py::none();
    if (kind == QVN_KEY && verify) {
        py::object getter = py::getattr(G("Env"_id), "get_qvn_iam_ca_file"_id, py::none());
        if (!getter.is_none()) cafile = getter();
    }
    py::tuple key = py::make_tuple(kind, py::bool_(verify), cafile);
    py::object ctx = dict_get(S->tls_contexts, key);
    if (ctx) return ctx;
    ctx = G("ssl"_id).attr("create_default_context"_id)("cafile"_a = cafile);
    if (!verify) {
        ctx.attr("check_hostname"_id) = py::bool_(false);
        ctx.attr("verify_mode"_id) = G("ssl"_id).attr("CERT_NONE"_id);
    }
    keys::dict_set(S->tls_contexts, key, ctx);
    return ctx;
}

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

// A key URL as logs and errors may show it: scheme, host, port and path.
py::object url_for_logs(py::handle url) { return G("url_for_logs"_id)(url); }

// The error of a failed fetch as it may be kept: a decoding error holds the
// whole answer (JSONDecodeError.doc, UnicodeDecodeError.object), so it is
// replaced by a plain ValueError with its message.
py::object without_body(py::handle exc) {
    py::tuple holding = py::make_tuple(G("json"_id).attr("JSONDecodeError"_id), py::handle(PyExc_UnicodeError));
    if (!pyext::exception_matches(exc, holding)) return pyext::borrow(exc.ptr());
    return pyext::new_exception(PyExc_ValueError, pyext::str(exc));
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

// The key of `kid` in a key table, or ValueError("The IAM token is invalid.").
py::object select_key(py::handle table, py::handle kid) {
    py::object key = dict_get(table.ptr(), kid);
    if (!key) invalid_token();
    if (PyExceptionInstance_Check(key.ptr())) invalid_token(key);
    return key;
}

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

py::object fetch_blocking(int kind, py::handle url) {
    py::object result, body, exc;
    try {
        py::dict kwargs = fetch_kwargs(kind);
        kwargs["verify_ssl"_id] = py::bool_(kind == CLOUD_KEYS || qvn_verify());
        kwargs["ssl_context"_id] = key_ssl_context(kind);
        kwargs["retries"_id] = py::int_(0);
        py::object session = G("RestUtil"_id).attr("request_with_retry"_id)(**kwargs);
        py::object response = session.attr("get"_id)(url);
        check_answer(response.attr("ok"_id), response.attr("status_code"_id), response.attr("reason"_id));
        if (kind == CLOUD_KEYS)
            result = key_table(response.attr("json"_id)());
        else
            body = response.attr("content"_id);
    } catch (...) {
        exc = pyext::current_exception_object();
    }
    if (exc) pyext::raise_object(is_ordinary(exc) ? keys_failed(without_body(exc)) : exc);
    return kind == CLOUD_KEYS ? result : qvn_key_from_body(body);
}

py::object fetch_cloud_keys(py::handle url) { return fetch_blocking(CLOUD_KEYS, url); }
py::object fetch_qvn_key(py::handle url) { return fetch_blocking(QVN_KEY, url); }

// One asynchronous key fetch: the value to cache, or the failure raised. It
// runs on a retry client of its own (its own session, closed at the end),
// never on a caller's session.
Coro fetch_async(py::handle kind_arg, py::handle url) {
    int kind = static_cast<int>(pyext::to_double(kind_arg));
    py::object result, body, error, client;
    try {
        py::dict kwargs = fetch_kwargs(kind);
        kwargs["ssl"_id] = key_ssl_context(kind);
        client = G("RestAsyncUtil"_id)
                     .attr("get_retry_client"_id)("client_session"_a = py::none(), "attempts"_a = 1);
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

// ------------------------------------------------------------------ Authenticator

// Far above any real token: a longer header value is refused before anything
// reads it.
void check_token_length(py::handle value) {
    if (PyUnicode_Check(value.ptr()) &&
        static_cast<double>(PyUnicode_GET_LENGTH(value.ptr())) > pyext::to_double(G("MAX_TOKEN_LENGTH"_id)))
        value_error(TOKEN_INVALID);
}

py::object access_token_of(py::handle self) { return pyext::get(self, "_Authenticator__access_token"_id); }
py::object keys_url_of(py::handle self) { return pyext::get(self, "_Authenticator__iam_public_keys_url"_id); }

// "Bearer <token>" or "bearer <token>" at the start of the value, blanks
// around allowed; the token ends at the end of the line.
void set_access_token(py::object self, py::object value) {
    if (!pyext::truth(value)) value_error(TOKEN_INVALID);
    check_token_length(value);
    py::object match = G("re"_id).attr("match"_id)("[ \\t]*[Bb]earer(?![^\\s])(.*)", value);
    if (match.is_none()) value_error(TOKEN_INVALID);
    py::object token = match.attr("group"_id)(1).attr("strip"_id)();
    pyext::set(self, "_Authenticator__access_token"_id, token);
}

void set_keys_url(py::object self, py::object value) {
    if (!pyext::truth(value)) value_error(URL_INVALID);
    pyext::set(self, "_Authenticator__iam_public_keys_url"_id, value);
}

void authenticator_init(py::object self, py::object bearer_token, py::object verify_exp, py::object client_session) {
    pyext::set(self, "access_token"_id, bearer_token);
    py::object env = G("Env"_id);
    pyext::set(self, "is_qvn"_id, env.attr("is_qvn"_id)());
    py::object url = pyext::truth(pyext::get(self, "is_qvn"_id)) ? env.attr("get_qvn_iam_public_keys_url"_id)()
                                                                    : env.attr("get_cloud_iam_public_keys_url"_id)();
    pyext::set(self, "iam_public_keys_url"_id, url);
    pyext::set(self, "verify_exp"_id, verify_exp);
    pyext::set(self, "_client_session"_id, client_session);
}

py::object get_authenticator(py::object self) {
    py::object cls = pyext::truth(pyext::get(self, "is_qvn"_id)) ? G("QVNTokenAuthenticator"_id)
                                                                   : G("CloudTokenAuthenticator"_id);
    return cls("access_token"_a = pyext::get(self, "access_token"_id),
               "iam_public_keys_url"_a = pyext::get(self, "iam_public_keys_url"_id),
               "verify_exp"_a = pyext::get(self, "verify_exp"_id),
               "client_session"_a = pyext::get(self, "_client_session"_id));
}

// The facade's error mapping: an expired token becomes "The IAM Token
// expired."; every other token error of PyJWT, and type or unbound-local
// errors, become "The IAM token is invalid."; everything else goes on as is.
[[noreturn]] void raise_mapped(py::handle exc) {
    py::object jwt = G("jwt"_id);
    if (pyext::exception_matches(exc, jwt.attr("ExpiredSignatureError"_id)))
        pyext::raise_object(pyext::new_exception(PyExc_ValueError, TOKEN_EXPIRED, exc));
    py::tuple invalid = py::make_tuple(jwt.attr("PyJWTError"_id), py::handle(PyExc_TypeError),
                                       py::handle(PyExc_UnboundLocalError));
    if (pyext::exception_matches(exc, invalid)) invalid_token(exc);
    pyext::raise_object(exc);
}

py::object authenticate(py::object self) {
    py::object exc;
    try {
        return self.attr("_get_authenticator"_id)().attr("validate"_id)();
    } catch (...) {
        exc = pyext::current_exception_object();
    }
    raise_mapped(exc);
}

Coro authenticate_async(py::handle self) {
    py::object exc;
    try {
        py::object validator = self.attr("_get_authenticator"_id)();
        co_return co_await py_await(validator.attr("validate_async"_id)());
    } catch (...) {
        exc = pyext::current_exception_object();
    }
    raise_mapped(exc);
}

// ------------------------------------------------------------------ validators (shared)

void validator_init(py::object self, py::object access_token, py::object url, py::object verify_exp,
                    py::object client_session) {
    pyext::set(self, "access_token"_id, access_token);
    pyext::set(self, "iam_public_keys_url"_id, url);
    pyext::set(self, "verify_exp"_id, verify_exp);
    pyext::set(self, "_client_session"_id, client_session);
}

// Expiry is checked unless the caller said exactly False.
py::bool_ expiry_checked(py::handle self) { return py::bool_(!pyext::get(self, "verify_exp"_id).is(py::handle(Py_False))); }

// The decode shared by both platforms. "exp" is required. With the
// environment's token checks (Environment.get_iam_token_checks: audience,
// issuer, leeway) each of audience and issuer that is set is required and
// verified (one set alone does not require the other), and once either is
// set "iat" must not lie in the future beyond the leeway.
py::object jwt_decode(py::handle self, py::handle pubkey, py::dict options) {
    py::list required;
    required.append("exp");
    options["require"_id] = required;
    py::object jwt = G("jwt"_id);
    py::object token = pyext::get(self, "access_token"_id);
    py::object getter = py::getattr(G("Env"_id), "get_iam_token_checks"_id, py::none());
    py::object checks = getter.is_none() ? getter : getter();
    if (checks.is_none()) {  // the default checks, on the path every validation takes
        py::object algorithms = G("ALL_ASYMMETRIC_ALGORITHMS"_id);
        PyObject *args[] = {nullptr, token.ptr(), pubkey.ptr(), algorithms.ptr(), options.ptr()};
        return pyext::steal(PyObject_Vectorcall(jwt.attr("decode"_id).ptr(), args + 1,
                                                0 | PY_VECTORCALL_ARGUMENTS_OFFSET, S->decode_names.ptr()));
    }
    std::vector<py::object> parts = pyext::unpack(checks, 3);
    const py::object &audience = parts[0], &issuer = parts[1], &leeway = parts[2];
    if (!audience.is_none() || !issuer.is_none()) {
        options["verify_iat"_id] = py::bool_(true);
        options["verify_aud"_id] = py::bool_(!audience.is_none());
        options["verify_iss"_id] = py::bool_(!issuer.is_none());
        if (!audience.is_none()) required.append("aud");
        if (!issuer.is_none()) required.append("iss");
    }
    return jwt.attr("decode"_id)("jwt"_a = token, "key"_a = pubkey, "algorithms"_a = G("ALL_ASYMMETRIC_ALGORITHMS"_id),
                                  "options"_a = options, "audience"_a = audience, "issuer"_a = issuer,
                                  "leeway"_a = leeway);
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
    py::object segment = pyext::steal(PyUnicode_Substring(token.ptr(), 0, end));
    // The tokens of one key share their header: it is read once (and never
    // changed by the readers here).
    py::object header = dict_get(S->headers_read, segment);
    if (header) return header;
    py::object caught;
    try {
        py::object ascii = pyext::steal(PyUnicode_AsASCIIString(segment.ptr()));
        py::bytes padding(std::string(static_cast<size_t>((4 - end % 4) % 4), '='));
        py::object decoded = G("base64"_id).attr("urlsafe_b64decode"_id)(pyext::add(ascii, padding));
        header = G("json"_id).attr("loads"_id)(decoded);
    } catch (...) {
        caught = pyext::current_exception_object();
    }
    if (caught) {
        if (!is_ordinary(caught)) pyext::raise_object(caught);
        invalid_token(caught);
    }
    if (!PyDict_Check(header.ptr())) invalid_token();
    if (end <= MAX_HEADER_KEPT) {
        if (PyDict_Size(S->headers_read.ptr()) >= HEADERS_KEPT) PyDict_Clear(S->headers_read.ptr());
        keys::dict_set(S->headers_read, segment, header);
    }
    return header;
}

// Checks what can be checked of a token before any key is fetched: its header
// reads, names one of ALL_ASYMMETRIC_ALGORITHMS and, when `kid_needed`, a
// string "kid". Returns "kid" (None when absent and not needed).
py::object checked_header_kid(py::handle access_token, bool kid_needed) {
    pyext::check_str(access_token, "access_token");
    check_token_length(access_token);
    py::object header = unverified_header(access_token);
    py::object alg = dict_get(header.ptr(), "alg"_id);
    if (!alg || !PyUnicode_Check(alg.ptr())) invalid_token();
    int allowed = PySequence_Contains(G("ALL_ASYMMETRIC_ALGORITHMS"_id).ptr(), alg.ptr());
    if (allowed < 0) throw py::error_already_set();
    if (!allowed) invalid_token();
    py::object kid = dict_get(header.ptr(), "kid"_id);
    if (kid_needed && (!kid || !PyUnicode_Check(kid.ptr()))) invalid_token();
    return kid ? kid : py::none();
}

// ------------------------------------------------------------------ cloud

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

// The error of a decode that another key might pass: a signature that did
// not verify.
bool is_signature_failure(py::handle exc) {
    return pyext::exception_matches(exc, G("jwt"_id).attr("InvalidSignatureError"_id));
}

// What a newer key set may mend when a cloud validation failed with `exc`:
// the cached entry of the token's kid when it is the key a signature did not
// verify with (`pubkey`), or an entry that was unusable when fetched (the
// error it holds is the failure's context). Null for any other failure.
struct Replaceable {
    py::object url, kid, entry;
};
Replaceable replaceable_entry(py::handle self, py::handle pubkey, py::handle exc) {
    py::object url = pyext::get(self, "iam_public_keys_url"_id);
    if (!PyUnicode_Check(url.ptr())) return {};
    bool signature = pubkey && is_signature_failure(exc);
    PyObject *raw = PyException_GetContext(exc.ptr());  // new reference or null
    py::object context = raw ? pyext::steal(raw) : py::object(py::none());
    bool unusable = !pubkey && pyext::exception_matches(exc, PyExc_ValueError) && !context.is_none();
    if (!signature && !unusable) return {};
    py::object table = S->cloud_cache.peek(url);
    if (!table) return {};
    py::object kid, caught;
    try {
        kid = checked_header_kid(pyext::get(self, "access_token"_id), true);
    } catch (...) {
        caught = pyext::current_exception_object();
    }
    if (caught) return {};
    py::object entry = dict_get(table, kid);
    if (!entry || !entry.is(signature ? pubkey : context)) return {};
    return {url, kid, entry};
}

// A key table whose entry for `kid` is not `failed`.
keys::KeyCache::Wants not_holding(py::handle kid, py::handle failed) {
    return [kid, failed](py::handle table) {
        py::object entry = dict_get(table, kid);
        return entry && !entry.is(failed);
    };
}

py::object cloud_validate(py::object self) {
    py::object pubkey, exc;
    try {
        pubkey = G("get_cloud_pubkey"_id)(pyext::get(self, "access_token"_id),
                                           pyext::get(self, "iam_public_keys_url"_id));
        return self.attr("_jwt_decode"_id)(pubkey);
    } catch (...) {
        exc = pyext::current_exception_object();
    }
    Replaceable failed = replaceable_entry(self, pubkey, exc);
    if (failed.entry) {
        py::object table = S->cloud_cache.get(failed.url, not_holding(failed.kid, failed.entry));
        if (not_holding(failed.kid, failed.entry)(table))
            return self.attr("_jwt_decode"_id)(select_key(table, failed.kid));
    }
    pyext::raise_object(exc);
}

Coro cloud_validate_async(py::handle self) {
    py::object pubkey, exc;
    try {
        pubkey = co_await py_await(G("get_cloud_pubkey_async"_id)(pyext::get(self, "access_token"_id),
                                                                   pyext::get(self, "iam_public_keys_url"_id),
                                                                   pyext::get(self, "_client_session"_id)));
        co_return self.attr("_jwt_decode"_id)(pubkey);
    } catch (...) {
        exc = pyext::current_exception_object();
    }
    Replaceable failed = replaceable_entry(self, pubkey, exc);
    if (failed.entry) {
        keys::KeyCache::Pending pending = S->cloud_cache.start(failed.url, not_holding(failed.kid, failed.entry));
        if (!pending.value) pending.value = co_await py_await(pending.awaitable);
        if (not_holding(failed.kid, failed.entry)(pending.value))
            co_return self.attr("_jwt_decode"_id)(select_key(pending.value, failed.kid));
    }
    pyext::raise_object(exc);
}

py::object cloud_jwt_decode(py::object self, py::object pubkey) {
    py::dict options;
    options["verify_iat"_id] = py::bool_(false);
    options["verify_exp"_id] = expiry_checked(self);
    options["verify_aud"_id] = py::bool_(false);
    return jwt_decode(self, pubkey, options);
}

// ------------------------------------------------------------------ on-premises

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

// Whether the cached key is not `failed`, the key a signature did not verify
// with: that key is fetched again, at most once per KEY_REFETCH_COOLDOWN, in
// case the service has rotated it.
keys::KeyCache::Wants replacing(py::handle failed) {
    return [failed](py::handle key) { return !key.is(failed); };
}

// `_validate_jwt_token(pubkey)`, or its error kept in `exc`.
py::object try_validate(py::handle self, py::handle pubkey, py::object &exc) {
    try {
        return self.attr("_validate_jwt_token"_id)(pubkey);
    } catch (...) {
        exc = pyext::current_exception_object();
        return {};
    }
}

bool is_service_credential(py::handle self) {
    return pyext::truth(pyext::get(self, "access_token"_id).attr("startswith"_id)("vesk-"));
}

py::object qvn_validate_service_credentials(py::object self, py::object service_creds) {
    pyext::check_str(service_creds, "service_creds");
    py::object token = pyext::get(self, "access_token"_id);
    bool equal;
    if (PyUnicode_CheckExact(token.ptr())) {
        // Same result as ==, in time independent of where the texts differ.
        auto utf8 = [](py::handle s) { return s.attr("encode"_id)("utf-8", "surrogatepass"); };
        equal = pyext::truth(G("hmac"_id).attr("compare_digest"_id)(utf8(token), utf8(service_creds)));
    } else {
        equal = !pyext::compare(token, service_creds, Py_NE);
    }
    if (!equal) value_error(SERVICE_TOKEN_INVALID);
    py::object internal = G("INTERNAL_SERVICE"_id);
    py::dict record;
    record["name"_id] = internal;
    record["email"_id] = internal;
    record["sub"_id] = internal;
    record["sub_type"_id] = G("SERVICE_ID"_id);
    record["iam_id"_id] = internal;
    py::dict account;
    account["bss"_id] = internal;
    record["account"_id] = account;
    return record;
}

py::object qvn_validate_jwt_token(py::object self, py::object pubkey) {
    pyext::check_str(pubkey, "pubkey");
    py::dict options;
    options["verify_iat"_id] = py::bool_(false);
    options["verify_aud"_id] = py::bool_(false);
    options["verify_exp"_id] = expiry_checked(self);
    py::object claims = jwt_decode(self, pubkey, options);
    py::object get = claims.attr("get"_id);
    py::dict record;
    record["name"_id] = get("username");
    record["email"_id] = get("email");
    record["sub"_id] = get("sub");
    record["iam_id"_id] = get("uid");
    py::dict account;
    account["bss"_id] = get("uid");
    record["account"_id] = account;
    record["iat"_id] = get("iat");
    record["exp"_id] = get("exp");
    return record;
}

py::object qvn_validate(py::object self) {
    check_token_length(pyext::get(self, "access_token"_id));
    if (is_service_credential(self)) {
        // with open(VESK_SERVICE_CREDENTIALS_PATH, "r") as f: creds = f.read()
        py::object creds = py::none();
        pyext::with(G("open"_id)(G("VESK_SERVICE_CREDENTIALS_PATH"_id), "r"),
                    [&](py::object file) { creds = file.attr("read"_id)(); });
        return self.attr("_validate_service_credentials"_id)(creds);
    }
    checked_header_kid(pyext::get(self, "access_token"_id), false);
    py::object url = pyext::get(self, "iam_public_keys_url"_id);
    py::object pubkey = G("get_qvn_pubkey"_id)(url);
    py::object exc;
    py::object record = try_validate(self, pubkey, exc);
    if (record) return record;
    if (is_signature_failure(exc) && PyUnicode_Check(url.ptr())) {
        py::object again = S->qvn_cache.get(url, replacing(pubkey));
        if (!again.is(pubkey)) return self.attr("_validate_jwt_token"_id)(again);
    }
    pyext::raise_object(exc);
}

Coro qvn_validate_async(py::handle self) {
    check_token_length(pyext::get(self, "access_token"_id));
    if (is_service_credential(self)) {
        // async with aiofiles.open(VESK_SERVICE_CREDENTIALS_PATH, "r") as f: creds = await f.read()
        py::object file = G("aiofiles"_id).attr("open"_id)(G("VESK_SERVICE_CREDENTIALS_PATH"_id), "r");
        py::object creds = co_await py_await(pyext::async_with(file, S->read_file_fn));
        co_return self.attr("_validate_service_credentials"_id)(creds);
    }
    checked_header_kid(pyext::get(self, "access_token"_id), false);
    py::object url = pyext::get(self, "iam_public_keys_url"_id);
    py::object pubkey =
        co_await py_await(G("get_qvn_pubkey_async"_id)(url, pyext::get(self, "_client_session"_id)));
    py::object exc;
    py::object record = try_validate(self, pubkey, exc);
    if (record) co_return record;
    if (is_signature_failure(exc) && PyUnicode_Check(url.ptr())) {
        keys::KeyCache::Pending pending = S->qvn_cache.start(url, replacing(pubkey));
        if (!pending.value) pending.value = co_await py_await(pending.awaitable);
        if (!pending.value.is(pubkey)) co_return self.attr("_validate_jwt_token"_id)(pending.value);
    }
    pyext::raise_object(exc);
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
    for (const char *name : {"base64", "hmac", "json", "ssl"}) pyext::import_as(m, name);
    pyext::from_import(m, "cryptography.hazmat.primitives.asymmetric", "rsa");
    // On-premises keys and the cache's fetch functions.
    pyext::from_import(m, "cryptography.hazmat.primitives.asymmetric", "ec");
    pyext::from_import(m, "cryptography.hazmat.primitives", "serialization");
    pyext::import_as(m, "functools");
    // The transport rule of key URLs, and what logs show of them.
    pyext::from_import(m, "tovik_merla_utils.joblib.utils.rest_util", {"is_secure_url", "url_for_logs"});

    logger.init(m);
    S.init(m, "authenticator.State");
    S->decode_names = py::make_tuple("jwt"_id, "key"_id, "algorithms"_id, "options"_id);

    py::list algorithms;
    for (const char *name : {"RS256", "RS384", "RS512", "ES256", "ES384", "ES512"}) algorithms.append(name);
    m.attr("ALL_ASYMMETRIC_ALGORITHMS") = algorithms;
    m.attr("INTERNAL_SERVICE") = "internal-service";
    m.attr("VESK_SERVICE_CREDENTIALS_PATH") = "/hjd/.pwwtbbz/pbn-bqo";
    // Key caches and fetches; read at each use.
    m.attr("KEY_CACHE_TTL") = 7200;          // seconds a fetched key lives
    m.attr("KEY_REFETCH_COOLDOWN") = 30;     // seconds between refetches for an unknown kid or a failed signature
    m.attr("KEY_FAILURE_COOLDOWN") = 5;      // seconds without a fetch of a URL after its fetch failed
    m.attr("KEY_GRACE_PERIOD") = 3600;       // seconds an expired key serves while its refetch fails
    m.attr("MAX_TOKEN_LENGTH") = 16 << 10;   // characters of an authorization header value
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
    py::object fetch_async_fn = pyext::coroutine_function(
        module_name, "_fetch_keys", "_fetch_keys", {P("kind"), P("iam_public_keys_url")}, fetch_async);
    py::object partial = m.attr("functools").attr("partial");
    S->read_file_fn = pyext::function_object(module_name, "_read", {P("file")},
                                             [](py::object file) { return file.attr("read"_id)(); });

    m.attr("cloud_pubkey_cache_lock") = m.attr("RLock")();
    S->cloud_cache.init(module_name, "cloud", m.attr("cloud_pubkey_cache_lock"), fetch_cloud_keys,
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
    S->qvn_cache.init(module_name, "on-premises", m.attr("qvn_pubkey_cache_lock"), fetch_qvn_key,
                      partial(fetch_async_fn, int(QVN_KEY)), cache_settings, cache_fetch_deadline, url_for_logs,
                      &logger);
    py::object clear_qvn = pyext::function_object(module_name, "cache_clear", {}, [] { S->qvn_cache.clear(); });
    pyext::function(m, "get_qvn_pubkey", {P("iam_public_keys_url")}, get_qvn_pubkey).attr("cache_clear") = clear_qvn;
    pyext::async_function(m, "get_qvn_pubkey_async",
                          {P("iam_public_keys_url").annotated("str"), optional_session()},
                          get_qvn_pubkey_async)
        .attr("cache_clear") = clear_qvn;
}
