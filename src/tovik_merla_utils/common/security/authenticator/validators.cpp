// The two validators, CloudTokenAuthenticator and QVNTokenAuthenticator: what
// a token's header says before any key is fetched, the decode both platforms
// share, the on-premises service credential, and the one refetch a key that
// failed to verify a signature may earn.
#include "authenticator.hpp"

namespace authenticator {
namespace {

using pyext::Coro;
using pyext::P;
using pyext::py_await;

constexpr Py_ssize_t HEADERS_KEPT = 256;      // headers kept
constexpr Py_ssize_t MAX_HEADER_KEPT = 1024;  // characters of a header segment worth keeping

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
    check_token_length(token);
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
    if (dots != 2)
        token_refused(pyext::format("The token is not a JSON Web Token: 3 dot-separated segments expected, {} found.",
                                    dots + 1));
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
        // Not the decoding error itself: it holds the header's text.
        token_refused("The token is not a JSON Web Token: its header is not base64url-encoded JSON.");
    }
    if (!PyDict_Check(header.ptr())) token_refused("The token is not a JSON Web Token: its header is not an object.");
    if (end <= MAX_HEADER_KEPT) {
        if (PyDict_Size(S->headers_read.ptr()) >= HEADERS_KEPT) PyDict_Clear(S->headers_read.ptr());
        keys::dict_set(S->headers_read, segment, header);
    }
    return header;
}

}  // namespace

// Checks what can be checked of a token before any key is fetched: its header
// reads, names one of ALL_ASYMMETRIC_ALGORITHMS and, when `kid_needed`, a
// string "kid". Returns "kid" (None when absent and not needed).
py::object checked_header_kid(py::handle access_token, bool kid_needed) {
    pyext::check_str(access_token, "access_token");
    check_token_length(access_token);
    py::object header = unverified_header(access_token);
    py::object alg = dict_get(header.ptr(), "alg"_id);
    if (!alg || !PyUnicode_Check(alg.ptr())) token_refused("The token's header names no algorithm (\"alg\").");
    int allowed = PySequence_Contains(G("ALL_ASYMMETRIC_ALGORITHMS"_id).ptr(), alg.ptr());
    if (allowed < 0) throw py::error_already_set();
    if (!allowed) token_refused(pyext::format("The algorithm {} is not allowed.", shown(alg)));
    py::object kid = dict_get(header.ptr(), "kid"_id);
    if (kid_needed && !kid) token_refused("The token's header has no \"kid\".");
    if (kid_needed && !PyUnicode_Check(kid.ptr())) token_refused("The token's \"kid\" is not a string.");
    return kid ? kid : py::none();
}

namespace {

// ------------------------------------------------------------------ cloud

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
    if (unusable) {  // the context is an entry of the table, not the reason of a token refused before
        bool held = false;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (!held && PyDict_Next(table.ptr(), &pos, &k, &v)) held = v == context.ptr();
        if (!held) return {};
    }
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
    check_token_length(token);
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
        // behind a shield: a caller cancelled meanwhile leaves the read to end, and close the file, on its own
        py::object file = G("aiofiles"_id).attr("open"_id)(G("VESK_SERVICE_CREDENTIALS_PATH"_id), "r");
        py::object creds = co_await py_await(
            pyext::import("asyncio").attr("shield"_id)(pyext::async_with(file, S->read_file_fn)));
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

}  // namespace

void init_validators(py::module_ &m) {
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
    S->read_file_fn = pyext::function_object(m.attr("__name__"), "_read", {P("file")},
                                             [](py::object file) { return file.attr("read"_id)(); });
}

}  // namespace authenticator
