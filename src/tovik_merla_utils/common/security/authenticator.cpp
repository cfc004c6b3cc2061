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
// Public keys are memoised per process for two hours: blocking fetchers in
// cachetools TTL caches under re-entrant locks, asynchronous ones in async-lru
// caches on the caller's event loop.
//
// Every operation looks up the module's names (jwt, Env, RestUtil, the
// fetchers, the constants, ...) in the module namespace when it runs, so a
// caller that rebinds one changes what later calls use. Nothing here logs a
// token or a credential.
#include <pyext/pyext.hpp>
#include <pyext/coro.hpp>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::Coro;
using pyext::P;
using pyext::py_await;

namespace {

PyObject *module_dict;    // this module's namespace
PyObject *builtins_dict;  // builtins, for names the module does not define (open)
PyObject *hmac_compare;   // hmac.compare_digest

const char *const TOKEN_INVALID = "The IAM token is invalid.";
const char *const TOKEN_EXPIRED = "The IAM Token expired.";
const char *const URL_INVALID = "The IAM public keys url is invalid.";
const char *const SERVICE_TOKEN_INVALID = "The service access token is invalid.";
const char *const KEYS_FAILED = "Failed while getting IAM public keys.";

// A global name as a Python function body resolves it at the moment of use.
py::object global(py::handle name) {
    PyObject *v = PyDict_GetItemWithError(module_dict, name.ptr());
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(builtins_dict, name.ptr());
    if (v) return pyext::borrow(v);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
}
#define G(name) global(ID(name))

[[noreturn]] void value_error(const char *message) { pyext::raise(PyExc_ValueError, message); }

// The ordinary-exception test of `except Exception`.
bool is_ordinary(py::handle exc) { return pyext::exception_matches(exc, PyExc_Exception); }

// The generic key-fetch failure raised in place of `caught`.
py::object keys_failed(py::handle caught) { return pyext::new_exception(PyExc_Exception, KEYS_FAILED, caught); }

// ------------------------------------------------------------------ Authenticator

py::object access_token_of(py::handle self) { return pyext::get(self, ID("_Authenticator__access_token")); }
py::object keys_url_of(py::handle self) { return pyext::get(self, ID("_Authenticator__iam_public_keys_url")); }

void set_access_token(py::object self, py::object value) {
    if (!pyext::truth(value)) value_error(TOKEN_INVALID);
    py::object match = G("re").attr(ID("search"))("[B|b]earer(.*)", value);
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
    py::object env = G("Env");
    pyext::set(self, ID("is_qvn"), env.attr(ID("is_qvn"))());
    py::object url = pyext::truth(pyext::get(self, ID("is_qvn"))) ? env.attr(ID("get_qvn_iam_public_keys_url"))()
                                                                    : env.attr(ID("get_cloud_iam_public_keys_url"))();
    pyext::set(self, ID("iam_public_keys_url"), url);
    pyext::set(self, ID("verify_exp"), verify_exp);
    pyext::set(self, ID("_client_session"), client_session);
}

py::object get_authenticator(py::object self) {
    py::object cls = pyext::truth(pyext::get(self, ID("is_qvn"))) ? G("QVNTokenAuthenticator")
                                                                   : G("CloudTokenAuthenticator");
    return cls("access_token"_a = pyext::get(self, ID("access_token")),
               "iam_public_keys_url"_a = pyext::get(self, ID("iam_public_keys_url")),
               "verify_exp"_a = pyext::get(self, ID("verify_exp")),
               "client_session"_a = pyext::get(self, ID("_client_session")));
}

// The facade's error mapping: expiry and disallowed algorithm (and type or
// unbound-local errors) become value errors; everything else goes on as is.
[[noreturn]] void raise_mapped(py::handle exc) {
    py::object jwt = G("jwt");
    if (pyext::exception_matches(exc, jwt.attr(ID("ExpiredSignatureError"))))
        pyext::raise_object(pyext::new_exception(PyExc_ValueError, TOKEN_EXPIRED, exc));
    py::tuple invalid = py::make_tuple(jwt.attr(ID("InvalidAlgorithmError")), py::handle(PyExc_TypeError),
                                       py::handle(PyExc_UnboundLocalError));
    if (pyext::exception_matches(exc, invalid))
        pyext::raise_object(pyext::new_exception(PyExc_ValueError, TOKEN_INVALID, exc));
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

py::object jwt_decode(py::handle self, py::handle pubkey, py::dict options) {
    return G("jwt").attr(ID("decode"))("jwt"_a = pyext::get(self, ID("access_token")), "key"_a = pubkey,
                                       "algorithms"_a = G("ALL_ASYMMETRIC_ALGORITHMS"), "options"_a = options);
}

// ------------------------------------------------------------------ cloud

py::object parse_kid_from_access_token(py::object access_token) {
    pyext::check_str(access_token, "access_token");
    py::object header = G("jwt").attr(ID("get_unverified_header"))(access_token);
    py::object caught;
    try {
        return header[ID("kid")];
    } catch (...) {
        caught = pyext::current_exception_object();
    }
    if (!is_ordinary(caught)) pyext::raise_object(caught);
    pyext::raise_object(pyext::new_exception(PyExc_ValueError, TOKEN_INVALID, caught));
}

py::object parse_cloud_pubkey(py::object fetched_resp, py::object kid) {
    py::object keys = py::list();
    if (PyList_Check(fetched_resp.ptr())) {
        keys = fetched_resp;
    } else if (PyDict_Check(fetched_resp.ptr())) {
        if (pyext::truth(fetched_resp.attr(ID("get"))(ID("keys")))) keys = fetched_resp.attr(ID("get"))(ID("keys"));
    }
    py::object chosen;
    for (py::handle key : keys) {
        if (pyext::compare(key[ID("kid")], kid, Py_EQ)) {
            chosen = py::reinterpret_borrow<py::object>(key);
            break;
        }
    }
    if (!chosen) value_error(TOKEN_INVALID);
    if (py::object(chosen[ID("n")]).is_none()) value_error(TOKEN_INVALID);
    if (py::object(chosen[ID("e")]).is_none()) value_error(TOKEN_INVALID);
    py::object alg = chosen[ID("alg")];
    return G("PyJWK")(chosen, "algorithm"_a = alg).attr(ID("key"));
}

py::object get_cloud_pubkey(py::object access_token, py::object url) {
    py::object kid = G("_parse_kid_from_access_token")(access_token);
    py::object response = G("RestUtil").attr(ID("request_with_retry"))("verify_ssl"_a = true).attr(ID("get"))(url);
    if (pyext::truth(response.attr(ID("ok")))) return G("_parse_cloud_pubkey")(response.attr(ID("json"))(), kid);
    pyext::raise(PyExc_Exception, KEYS_FAILED);
}

Coro get_cloud_pubkey_async(py::handle access_token, py::handle url, py::handle client_session) {
    pyext::check_str(access_token, "access_token");
    pyext::check_str(url, "iam_public_keys_url");
    py::object kid = G("_parse_kid_from_access_token")(access_token);
    py::object client = G("RestAsyncUtil").attr(ID("get_retry_client"))("client_session"_a = client_session);
    py::object result, exc;
    try {
        py::object response = co_await py_await(client.attr(ID("get"))(url));
        response.attr(ID("raise_for_status"))();
        py::object body = co_await py_await(response.attr(ID("json"))());
        result = G("_parse_cloud_pubkey")(body, kid);
    } catch (...) {
        py::object caught = pyext::current_exception_object();
        exc = is_ordinary(caught) ? keys_failed(caught) : caught;
    }
    if (!pyext::truth(client_session)) {
        pyext::handling finally(exc);
        co_await py_await(client.attr(ID("close"))());
    }
    if (exc) pyext::raise_object(exc);
    co_return result;
}

py::object cloud_validate(py::object self) {
    py::object pubkey =
        G("get_cloud_pubkey")(pyext::get(self, ID("access_token")), pyext::get(self, ID("iam_public_keys_url")));
    return self.attr(ID("_jwt_decode"))(pubkey);
}

Coro cloud_validate_async(py::handle self) {
    py::object pubkey = co_await py_await(G("get_cloud_pubkey_async")(pyext::get(self, ID("access_token")),
                                                                      pyext::get(self, ID("iam_public_keys_url")),
                                                                      pyext::get(self, ID("_client_session"))));
    co_return self.attr(ID("_jwt_decode"))(pubkey);
}

py::object cloud_jwt_decode(py::object self, py::object pubkey) {
    py::dict options;
    options[ID("verify_iat")] = py::bool_(false);
    options[ID("verify_exp")] = pyext::get(self, ID("verify_exp"));
    options[ID("verify_aud")] = py::bool_(false);
    return jwt_decode(self, pubkey, options);
}

// ------------------------------------------------------------------ on-premises

// Whether the on-premises identity service's certificate is verified: the
// environment's setting, off unless the environment says otherwise.
bool qvn_verify_ssl() {
    py::object setting = py::getattr(G("Env"), ID("is_qvn_iam_ssl_verified"), py::none());
    return !setting.is_none() && pyext::truth(setting());
}

py::object get_qvn_pubkey(py::object url) {
    py::object response =
        G("RestUtil").attr(ID("request_with_retry"))("verify_ssl"_a = qvn_verify_ssl()).attr(ID("get"))(url);
    if (pyext::truth(response.attr(ID("ok")))) return response.attr(ID("content")).attr(ID("decode"))("utf-8");
    pyext::raise(PyExc_Exception, KEYS_FAILED);
}

// The answer body is the PEM text of the key, read as the blocking fetcher
// reads it (the bytes decoded as UTF-8), so both paths hand the decode the
// same string.
Coro get_qvn_pubkey_async(py::handle url, py::handle client_session) {
    pyext::check_str(url, "iam_public_keys_url");
    bool verify = qvn_verify_ssl();
    py::object client = G("RestAsyncUtil").attr(ID("get_retry_client"))("client_session"_a = client_session);
    py::object result, exc;
    try {
        py::object response = co_await py_await(client.attr(ID("get"))(url, "ssl"_a = verify));
        response.attr(ID("raise_for_status"))();
        py::object body = co_await py_await(response.attr(ID("read"))());
        result = body.attr(ID("decode"))("utf-8");
    } catch (...) {
        py::object caught = pyext::current_exception_object();
        exc = is_ordinary(caught) ? keys_failed(caught) : caught;
    }
    if (!pyext::truth(client_session)) {
        pyext::handling finally(exc);
        co_await py_await(client.attr(ID("close"))());
    }
    if (exc) pyext::raise_object(exc);
    co_return result;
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
        equal = pyext::truth(py::handle(hmac_compare)(utf8(token), utf8(service_creds)));
    } else {
        equal = !pyext::compare(token, service_creds, Py_NE);
    }
    if (!equal) value_error(SERVICE_TOKEN_INVALID);
    py::object internal = G("INTERNAL_SERVICE");
    py::dict record;
    record[ID("name")] = internal;
    record[ID("email")] = internal;
    record[ID("sub")] = internal;
    record[ID("sub_type")] = G("SERVICE_ID");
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
    options[ID("verify_exp")] = pyext::get(self, ID("verify_exp"));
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
        py::object file = G("open")(G("VESK_SERVICE_CREDENTIALS_PATH"), "r");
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
    py::object pubkey = G("get_qvn_pubkey")(pyext::get(self, ID("iam_public_keys_url")));
    return self.attr(ID("_validate_jwt_token"))(pubkey);
}

Coro qvn_validate_async(py::handle self) {
    if (is_service_credential(self)) {
        // async with aiofiles.open(VESK_SERVICE_CREDENTIALS_PATH, "r") as f: creds = await f.read()
        py::object manager = G("aiofiles").attr(ID("open"))(G("VESK_SERVICE_CREDENTIALS_PATH"), "r");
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
    py::object pubkey = co_await py_await(G("get_qvn_pubkey_async")(pyext::get(self, ID("iam_public_keys_url")),
                                                                    pyext::get(self, ID("_client_session"))));
    co_return self.attr(ID("_validate_jwt_token"))(pubkey);
}

py::object ttl_cached(py::handle fn, py::handle lock) {
    py::object cache = G("TTLCache")("maxsize"_a = 1024, "ttl"_a = 7200);
    return G("cached")("cache"_a = cache, "lock"_a = lock)(fn);
}

py::object alru_cached(py::handle fn) { return G("alru_cache")("maxsize"_a = 1024, "ttl"_a = 7200)(fn); }

}  // namespace

PYBIND11_MODULE(authenticator, m) {
    module_dict = py::object(m.attr("__dict__")).release().ptr();
    builtins_dict = py::object(pyext::import("builtins").attr("__dict__")).release().ptr();
    hmac_compare = pyext::import_attr("hmac", "compare_digest");

    m.attr("re") = pyext::import("re");
    m.attr("RLock") = pyext::import("threading").attr("RLock");
    m.attr("Any") = pyext::import("typing").attr("Any");
    m.attr("aiofiles") = pyext::import("aiofiles");
    m.attr("ClientSession") = pyext::import("aiohttp").attr("ClientSession");
    m.attr("jwt") = pyext::import("jwt");
    m.attr("alru_cache") = pyext::import("async_lru").attr("alru_cache");
    py::object cachetools = pyext::import("cachetools");
    m.attr("TTLCache") = cachetools.attr("TTLCache");
    m.attr("cached") = cachetools.attr("cached");
    m.attr("PyJWK") = pyext::import("jwt.api_jwk").attr("PyJWK");
    m.attr("SERVICE_ID") = pyext::import("tovik_merla_utils.joblib.utils.constants").attr("SERVICE_ID");
    m.attr("Env") = pyext::import("tovik_merla_utils.joblib.utils.environment").attr("Environment");
    m.attr("RestAsyncUtil") = pyext::import("tovik_merla_utils.joblib.utils.rest_async_util").attr("RestAsyncUtil");
    m.attr("RestUtil") = pyext::import("tovik_merla_utils.joblib.utils.rest_util").attr("RestUtil");

    py::list algorithms;
    for (const char *name : {"RS256", "RS384", "RS512", "ES256", "ES384", "ES512"}) algorithms.append(name);
    m.attr("ALL_ASYMMETRIC_ALGORITHMS") = algorithms;
    m.attr("INTERNAL_SERVICE") = "internal-service";
    m.attr("VESK_SERVICE_CREDENTIALS_PATH") = "/hjd/.pwwtbbz/pbn-bqo";

    pyext::ClassDef(m, "Authenticator", py::tuple(), "Class to authenticate the user token.")
        .def("__init__", {P("bearer_token"), P("verify_exp", true), pyext::with_default("client_session", Py_None)},
             authenticator_init)
        .def_property("access_token", [](py::object self) { return access_token_of(self); }, set_access_token)
        .def_property("iam_public_keys_url", [](py::object self) { return keys_url_of(self); }, set_keys_url)
        .def("_get_authenticator", {}, get_authenticator)
        .def("authenticate", {}, authenticate)
        .attr("authenticate_async", pyext::async_method(m, "Authenticator", "authenticate_async", {},
                                                        authenticate_async))
        .finish();

    const std::vector<P> validator_params = {P("access_token"), P("iam_public_keys_url"), P("verify_exp", true),
                                             pyext::with_default("client_session", Py_None)};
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

    m.attr("cloud_pubkey_cache_lock") = m.attr("RLock")();
    pyext::function(m, "_parse_kid_from_access_token", {P("access_token")}, parse_kid_from_access_token);
    pyext::function(m, "_parse_cloud_pubkey", {P("fetched_resp"), P("kid")}, parse_cloud_pubkey);
    {
        py::object raw = pyext::detail::make_function("get_cloud_pubkey", {P("access_token"), P("iam_public_keys_url")},
                                                      get_cloud_pubkey, nullptr, m.attr("__name__"));
        m.attr("get_cloud_pubkey") = ttl_cached(raw, m.attr("cloud_pubkey_cache_lock"));
    }
    m.attr("get_cloud_pubkey_async") = alru_cached(pyext::coroutine_function(
        m.attr("__name__"), "get_cloud_pubkey_async", "get_cloud_pubkey_async",
        {P("access_token"), P("iam_public_keys_url"), pyext::with_default("client_session", Py_None)},
        get_cloud_pubkey_async));

    m.attr("qvn_pubkey_cache_lock") = m.attr("RLock")();
    {
        py::object raw = pyext::detail::make_function("get_qvn_pubkey", {P("iam_public_keys_url")}, get_qvn_pubkey,
                                                      nullptr, m.attr("__name__"));
        m.attr("get_qvn_pubkey") = ttl_cached(raw, m.attr("qvn_pubkey_cache_lock"));
    }
    m.attr("get_qvn_pubkey_async") = alru_cached(pyext::coroutine_function(
        m.attr("__name__"), "get_qvn_pubkey_async", "get_qvn_pubkey_async",
        {P("iam_public_keys_url"), pyext::with_default("client_session", Py_None)}, get_qvn_pubkey_async));
}
