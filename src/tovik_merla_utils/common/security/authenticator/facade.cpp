// Authenticator, the module's entry: the token taken out of an authorization
// header value, the platform's validator built on each call, and its errors
// mapped to the facade's messages.
#include "authenticator.hpp"

namespace authenticator {
namespace {

using pyext::Coro;
using pyext::P;
using pyext::py_await;

py::object access_token_of(py::handle self) { return pyext::get(self, "_Authenticator__access_token"_id); }
py::object keys_url_of(py::handle self) { return pyext::get(self, "_Authenticator__iam_public_keys_url"_id); }

// "Bearer <token>" or "bearer <token>" at the start of the value, blanks
// around allowed; the token ends at the end of the line.
void set_access_token(py::object self, py::object value) {
    if (!pyext::truth(value)) token_refused("The authorization header value is empty.");
    check_token_length(value);
    py::object match = G("re"_id).attr("match"_id)("[ \\t]*[Bb]earer(?![^\\s])(.*)", value);
    if (match.is_none()) token_refused("The authorization header value does not begin with \"Bearer \".");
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

}  // namespace

void init_facade(py::module_ &m) {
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
}

}  // namespace authenticator
