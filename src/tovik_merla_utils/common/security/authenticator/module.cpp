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
//     characters is refused before anything reads it (by the facade, by each
//     validator and by its private helpers), and a token's header is checked
//     (allowed algorithm, and on the cloud a string "kid") before anything
//     is fetched;
//   - the cloud key set and the on-premises key are cached per URL
//     (key_cache.hpp), shared by the blocking and asynchronous paths: each
//     entry lives KEY_CACHE_TTL seconds; a "kid" missing from the cached set,
//     or a key (cloud or on-premises) that fails to verify a token's
//     signature or was unusable when fetched, refetches at most once per
//     KEY_REFETCH_COOLDOWN seconds; a failed fetch (a timed-out one included)
//     is not cached and stops further fetches of its URL for
//     KEY_FAILURE_COOLDOWN seconds; keys past their lifespan keep answering at
//     once for at most KEY_GRACE_PERIOD seconds while one fetch replaces them
//     in the background (a failed one logged); at most one fetch per URL is
//     in flight in the whole process, shared by both paths, every thread and
//     every event loop;
//   - a fetch belongs to the cache, not to its caller (key_fetch.cpp): it
//     runs on the caches' own event loop, in a daemon thread that runs while
//     a fetch is in flight, so no caller's loop can stall or stop it; it
//     never uses the caller's client session (nor its TLS settings or default
//     headers), verifies TLS with a context of its own (the system trust
//     store; on premises the environment's CA file, unless the environment
//     explicitly switches verification off), goes through no proxy to a
//     loopback host and through no https:// proxy at all
//     (rest_util.proxy_for, the rule of every client here), follows no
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
//     public keys."); an invalid token's reason is the error's context and
//     a DEBUG log line, showing of the token at most its "kid" or algorithm,
//     escaped and cut short (shown).
//
// Every operation looks up the module's names (jwt, Env, RestUtil, the
// fetchers, the constants, ...) in the module namespace when it runs, so a
// caller that rebinds one changes what later calls use. Nothing here logs a
// token or a credential.
//
// The parts: facade.cpp (Authenticator), validators.cpp (the two validators),
// key_fetch.cpp (the key fetchers, their caches and fetches); authenticator.hpp
// carries what they share.
#include "authenticator.hpp"

#include <memory>

namespace py = pybind11;

namespace authenticator {

pyext::Globals G;
pyext::Logger logger;
pyext::ModuleState<State> S;  // held for the process, shown as the module's `_state`

py::object shown(py::handle text, Py_ssize_t limit, bool quoted) {
    py::object str = PyUnicode_Check(text.ptr()) ? pyext::borrow(text.ptr()) : pyext::str(text);
    Py_ssize_t length = PyUnicode_GetLength(str.ptr());
    if (length < 0) throw py::error_already_set();
    py::object cut = length > limit ? pyext::steal(PyUnicode_Substring(str.ptr(), 0, limit)) : str;
    py::object escaped = G("json"_id).attr("dumps"_id)(cut);  // ASCII only, in double quotes
    if (!quoted) escaped = pyext::steal(PyUnicode_Substring(escaped.ptr(), 1, PyUnicode_GetLength(escaped.ptr()) - 1));
    if (length > limit) return pyext::format("{}... ({} characters)", escaped, length);
    return escaped;
}

void invalid_token(py::handle caught) {
    if (logger.enabled(pyext::Logger::DEBUG)) {
        if (caught) {
            py::object kind = pyext::borrow(reinterpret_cast<PyObject *>(Py_TYPE(caught.ptr()))).attr("__name__"_id);
            logger.debug("The IAM token is invalid: {}: {}", kind, shown(caught, 200, false));
        }
        else
            logger.debug("The IAM token is invalid.");
    }
    pyext::raise_object(pyext::new_exception(PyExc_ValueError, TOKEN_INVALID, caught));
}

void token_refused(py::handle reason) {
    logger.debug("The IAM token is invalid: {}", reason);
    pyext::raise_object(pyext::new_exception(
        PyExc_ValueError, TOKEN_INVALID, pyext::new_exception(PyExc_ValueError, reason)));
}

}  // namespace authenticator

PYBIND11_MODULE(authenticator, m) {
    using namespace authenticator;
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
    pyext::from_import(m, "tovik_merla_utils.joblib.utils.rest_util", {"is_secure_url", "url_for_logs", "tls_context"});
    // The caches' fetch loop, and what a failed fetch keeps of a transport error.
    pyext::import_as(m, "os");
    pyext::from_import(m, "tovik_merla_utils.joblib.utils.rest_async_util", {"BackgroundLoop", "plain_error", "awaited", "tls_context_async"});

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
    m.attr("KEY_GRACE_PERIOD") = 3600;       // seconds an expired key answers while a fetch replaces it
    m.attr("MAX_TOKEN_LENGTH") = 16 << 10;   // characters of an authorization header value
    m.attr("MAX_KEY_SET_BYTES") = 1 << 20;
    m.attr("MAX_PEM_KEY_BYTES") = 64 << 10;
    m.attr("MIN_RSA_KEY_BITS") = 2048;

    init_facade(m);
    init_validators(m);
    init_key_fetch(m);
}
