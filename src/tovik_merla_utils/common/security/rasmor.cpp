// Task credentials: the API key that the service gateway's credentials
// endpoint holds for an account and identity.
//
// TaskCredentialsClient(bearer_token, account_id, iam_id, client_session=None)
//   get_apikey()        blocking; a failing status raises AuthenticationError
//                       (401), ObjectNotFoundError (404) or DependentServiceError
//   get_apikey_async()  coroutine through the retrying aiohttp client; any
//                       failure raises Exception("Failed to get task credentials
//                       api key. ...")
// Both return the answer's "api_key" (None when the answer has none). The
// account and identity ids must be text; they are percent-encoded into the
// URL, and the ids "", "." and ".." are refused, so an id cannot change which
// endpoint the caller's token is sent to. The token must be printable ASCII
// text: no control characters (so it cannot add or cut header lines), and
// nothing beyond ASCII, which the two transports would encode differently
// (Latin-1 blocking, UTF-8 asynchronous); it is refused before anything is
// sent. The gateway URL obeys the transport rule of the key URLs
// (rest_util.is_secure_url): https, or plain http only to this machine, and
// no user info; another one is refused at each request, before the token
// is sent anywhere. A failure names what failed ("the gateway could
// not be reached", "the answer is not a JSON document"), never the gateway's
// address or the answer's body (the blocking form's status errors carry the
// failing response, body included, as their `response`, as the client errors
// do by design; the asynchronous form's keep only the status and reason
// phrase); the blocking form raises DependentServiceError
// for every failure that is not a status. Neither form follows a redirect (a
// 3xx answer is a failure), each ends within the environment's fetch
// deadline, and each reads at most MAX_CREDENTIALS_BYTES of the answer. The
// token is never logged, and the errors of the asynchronous form keep no
// request (whose headers hold the token, and a proxy's credentials) in their
// context.
#include <pyext/pyext.hpp>
#include <pyext/coro.hpp>
#include <pyext/globals.hpp>

namespace py = pybind11;
using namespace pybind11::literals;
using pyext::Coro;
using pyext::P;
using pyext::py_await;

namespace {

pyext::Globals G;

constexpr double DEFAULT_FETCH_DEADLINE = 10.0;


// The text form of `value`, percent-encoded as one URL path segment or query value.
py::object url_component(py::handle value) { return G("quote"_id)(pyext::str(value), "safe"_a = ""); }

// An id that is not text, or whose text would be a dot segment, or no segment
// at all, once in the URL.
void check_id(py::handle value, const char *message) {
    if (!PyUnicode_Check(value.ptr())) pyext::raise(PyExc_ValueError, message);
    py::str text = pyext::str(value);
    for (const char *refused : {"", ".", ".."})
        if (pyext::compare(text, py::str(refused), Py_EQ)) pyext::raise(PyExc_ValueError, message);
}

// A token for a header value: printable ASCII text, without control
// characters (line breaks, NUL, NEL, ...) and without characters that the
// transports encode differently or not at all (é, U+2028).
void check_header_value(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) pyext::raise(PyExc_ValueError, "The bearer token is invalid.");
    Py_ssize_t n = PyUnicode_GetLength(value.ptr());
    int kind = PyUnicode_KIND(value.ptr());
    const void *data = PyUnicode_DATA(value.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch < 0x20 || ch >= 0x7f)
            pyext::raise(PyExc_ValueError, "The bearer token is invalid.");
    }
}

// What a failed request tells its caller: the failure named, not where it
// happened, and as context an error that holds no part of the answer.
struct Failure {
    const char *what;
    py::object context;
};

// `exc` and the errors it chains to, without their tracebacks: the frames of
// a failed request hold its headers, and with them the token, as local
// variables, which error reporters that capture locals would ship.
py::object without_frames(py::handle exc) {
    py::object error = pyext::borrow(exc.ptr());
    for (int depth = 0; exc && depth < 8; ++depth) {
        if (!PyExceptionInstance_Check(exc.ptr())) break;
        PyException_SetTraceback(exc.ptr(), Py_None);
        PyObject *next = PyException_GetContext(exc.ptr());  // new reference or null
        exc = next;
        Py_XDECREF(next);  // still held by the error it is chained to
    }
    return error;
}

// The error of a blocking request as it may be kept: urllib's URLError holds
// what failed (an OS error, a time-out) as its reason, which is kept alone;
// anything else is kept as it is. Neither keeps a frame.
py::object plain_blocking_error(py::handle exc) {
    if (pyext::exception_matches(exc, G("URLError"_id))) {
        py::object reason = exc.attr("reason"_id);
        if (PyExceptionInstance_Check(reason.ptr())) return without_frames(reason);
        return pyext::new_exception(PyExc_ConnectionError, pyext::str(exc));
    }
    return without_frames(exc);
}

// `body`: the failure is of decoding the answer, not of sending the request or
// reading the answer. An aiohttp error may hold the request, and with it the
// token or a proxy's credentials: the context is what
// rest_async_util.plain_error keeps of it, without frames.
Failure describe(py::handle exc, bool body) {
    if (body) {  // decode errors hold the body (JSONDecodeError.doc, UnicodeDecodeError.object)
        py::object plain = pyext::new_exception(PyExc_ValueError, pyext::str(exc));
        return {"The answer is not a JSON object.", plain};
    }
    py::object context = without_frames(G("plain_error"_id)(exc));
    if (pyext::exception_matches(exc, G("ResponseTooLargeError"_id))) return {nullptr, context};
    if (pyext::exception_matches(exc, PyExc_TimeoutError)) return {"The request did not complete in time.", context};
    if (pyext::exception_matches(exc, G("ClientError"_id)) || pyext::exception_matches(exc, PyExc_OSError))
        return {"The gateway could not be reached.", context};
    return {"The request failed.", context};
}

// Seconds that one credentials fetch may take, from the environment.
py::object fetch_deadline() {
    py::object getter = py::getattr(G("Env"_id), "get_fetch_deadline"_id, py::none());
    return getter.is_none() ? py::object(py::float_(DEFAULT_FETCH_DEADLINE)) : getter();
}

void init(py::object self, py::object bearer_token, py::object account_id, py::object iam_id,
          py::object client_session) {
    check_id(account_id, "The account id is invalid.");
    check_id(iam_id, "The IAM id is invalid.");
    check_header_value(bearer_token);
    pyext::set(self, "bearer_token"_id, bearer_token);
    py::object gateway = G("Env"_id).attr("get_gateway_url"_id)();
    pyext::set(self, "apikey_url"_id,
               pyext::format("{}/quillon/v2/credentials/{}?iam_id={}", gateway, url_component(account_id),
                             url_component(iam_id)));
    py::dict headers;
    headers["Authorization"_id] = pyext::format("bearer {}", pyext::get(self, "bearer_token"_id));
    pyext::set(self, "_headers"_id, headers);
    pyext::set(self, "_client_session"_id, client_session);
}

[[noreturn]] void raise_new(py::handle cls, const char *message, py::handle response) {
    py::object exc = cls(message, response);
    if (!PyExceptionInstance_Check(exc.ptr())) pyext::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    pyext::raise_object(exc);
}

void handle_status_code(py::object self, py::object status_code, py::object response) {
    if (pyext::compare(status_code, py::int_(401), Py_EQ))
        raise_new(G("AuthenticationError"_id), "The credentials provided to get apiKey are invalid.", response);
    if (pyext::compare(status_code, py::int_(404), Py_EQ))
        raise_new(G("ObjectNotFoundError"_id), "ApiKey is not found", response);
    raise_new(G("DependentServiceError"_id), "Getting apiKey has failed", response);
}

// The blocking form's error for a failure that is not a status.
[[noreturn]] void dependent_failure(py::handle exc, bool body) {
    if (!pyext::exception_matches(exc, PyExc_Exception)) pyext::raise_object(exc);
    py::object error = G("DependentServiceError"_id)("Getting apiKey has failed", py::none());
    if (!PyExceptionInstance_Check(error.ptr())) pyext::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    pyext::set(error, "__context__"_id, body ? describe(exc, body).context : plain_blocking_error(exc));
    pyext::raise_object(error);
}

// The answer's "api_key", or null when the body is not a JSON object.
py::object api_key_of(py::handle document) {
    if (!PyDict_Check(document.ptr())) return {};
    return document.attr("get"_id)("api_key");
}

// The credentials URL must obey the transport rule before the token goes to it.
void check_gateway(py::handle url) {
    if (!pyext::truth(G("is_secure_url"_id)(url))) pyext::raise(PyExc_ValueError, "The gateway url is invalid.");
}

py::object get_apikey(py::object self) {
    check_gateway(pyext::get(self, "apikey_url"_id));
    py::object response, exc;
    try {
        py::object session = G("RestUtil"_id).attr("request"_id)("deadline"_a = fetch_deadline(),
                                                               "max_body"_a = G("MAX_CREDENTIALS_BYTES"_id));
        response = session.attr("get"_id)("url"_a = pyext::get(self, "apikey_url"_id),
                                           "headers"_a = pyext::get(self, "_headers"_id));
    } catch (...) {
        exc = pyext::current_exception_object();
    }
    if (exc) dependent_failure(exc, false);
    if (!pyext::truth(response.attr("ok"_id))) {
        self.attr("_handle_status_code"_id)(response.attr("status_code"_id), response);
        return py::none();
    }
    py::object document;
    try {
        document = response.attr("json"_id)();
    } catch (...) {
        exc = pyext::current_exception_object();
    }
    if (exc) dependent_failure(exc, true);
    py::object key = api_key_of(document);
    if (!key) dependent_failure(pyext::new_exception(PyExc_ValueError, "The answer is not a JSON object."), true);
    return key;
}

// The error of a failed asynchronous fetch. The status form keeps no context:
// an aiohttp response error holds the request, and with it the token.
py::object status_error(py::handle status, py::handle reason) {
    py::str message = pyext::str(py::str("Failed to get task credentials api key. Status: ") + pyext::str(status) +
                                 py::str(", Response: ") + pyext::str(reason));
    return pyext::new_exception(PyExc_Exception, message);
}

// The asynchronous form's generic error: "Failed to get task credentials api
// key. " and what failed.
py::object generic_error(py::handle exc, bool body) {
    Failure f = describe(exc, body);
    py::str what = f.what ? py::str(f.what) : pyext::str(exc);
    return pyext::new_exception(PyExc_Exception, py::str("Failed to get task credentials api key. ") + what, f.context);
}

Coro get_apikey_async(py::handle self) {
    check_gateway(pyext::get(self, "apikey_url"_id));
    // A client of its own takes its TLS context (a CA folder listed, certificates
    // read) made in a thread of its own, while the caller's loop goes on
    // (rest_async_util.tls_context_async), and handed to the client as it is made
    // (with_tls_context), so that the client lists nothing on the caller's loop,
    // however long the wait for the context was. The client is awaited, not
    // called, all the same.
    py::object context = py::none();
    if (!pyext::truth(pyext::get(self, "_client_session"_id))) context = co_await py_await(G("tls_context_async"_id)());
    py::object client = co_await py_await(G("awaited"_id)(G("with_tls_context"_id), context,
                                                          G("RestAsyncUtil"_id).attr("get_retry_client"_id),
                                                          pyext::get(self, "_client_session"_id)));
    py::object result, response, exc;
    try {
        response = co_await py_await(client.attr("fetch"_id)(
            pyext::get(self, "apikey_url"_id), "headers"_a = pyext::get(self, "_headers"_id),
            "max_body"_a = G("MAX_CREDENTIALS_BYTES"_id), "deadline"_a = fetch_deadline()));
    } catch (...) {
        exc = pyext::current_exception_object();
        if (pyext::exception_matches(exc, G("ClientResponseError"_id)))
            exc = status_error(exc.attr("status"_id), exc.attr("message"_id));
        else if (pyext::exception_matches(exc, PyExc_Exception))
            exc = generic_error(exc, false);
    }
    if (!exc && !pyext::truth(response.attr("ok"_id))) exc = status_error(response.attr("status"_id), response.attr("reason"_id));
    if (!exc) {
        try {
            result = api_key_of(response.attr("json"_id)());
            if (!result) exc = generic_error(pyext::new_exception(PyExc_ValueError, "The answer is not a JSON object."), true);
        } catch (...) {
            exc = pyext::current_exception_object();
            if (pyext::exception_matches(exc, PyExc_Exception)) exc = generic_error(exc, true);
        }
    }
    if (!pyext::truth(pyext::get(self, "_client_session"_id))) {
        pyext::handling finally(exc);
        co_await py_await(client.attr("close"_id)());
    }
    if (exc) pyext::raise_object(exc);
    co_return result;
}

}  // namespace

PYBIND11_MODULE(rasmor, m) {
    G.init(m);
    pyext::from_import(m, "aiohttp", {"ClientResponseError", "ClientSession"});
    pyext::from_import(m, "tovik_merla_utils.joblib.exceptions.client_errors",
                       {"AuthenticationError", "ObjectNotFoundError", "DependentServiceError"});
    pyext::from_import(m, "tovik_merla_utils.joblib.utils.environment", "Environment", "Env");
    pyext::from_import(m, "tovik_merla_utils.joblib.utils.rest_async_util", "RestAsyncUtil");
    pyext::from_import(m, "tovik_merla_utils.joblib.utils.rest_util", "RestUtil");
    // percent-encodes the ids in the credentials URL
    pyext::from_import(m, "urllib.parse", "quote");
    // name what failed
    pyext::from_import(m, "aiohttp", "ClientError");
    pyext::from_import(m, "tovik_merla_utils.joblib.utils.rest_util", "ResponseTooLargeError");
    pyext::from_import(m, "tovik_merla_utils.joblib.utils.rest_async_util", {"plain_error", "awaited", "tls_context_async", "with_tls_context"});
    pyext::from_import(m, "urllib.error", "URLError");
    // the transport rule of the gateway URL
    pyext::from_import(m, "tovik_merla_utils.joblib.utils.rest_util", "is_secure_url");
    m.attr("MAX_CREDENTIALS_BYTES") = 64 << 10;  // read at each use

    pyext::ClassDef(m, "TaskCredentialsClient")
        .def("__init__",
             {P("bearer_token"), P("account_id"), P("iam_id"),
              pyext::with_default("client_session", Py_None).annotated("ClientSession | None")},
             init)
        .def("_handle_status_code", {P("status_code"), P("response")}, handle_status_code)
        .def("get_apikey", {}, get_apikey)
        .attr("get_apikey_async",
              pyext::async_method(m, "TaskCredentialsClient", "get_apikey_async", {}, get_apikey_async))
        .finish();
}
