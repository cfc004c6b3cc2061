// The authenticator's shared declarations: module state, the messages and
// helpers every part uses, and the parts' init functions (module.cpp calls
// them in turn).
#pragma once

#include <pyext/pyext.hpp>

#include "key_cache.hpp"

namespace authenticator {

namespace py = pybind11;
using namespace pybind11::literals;
using keys::dict_get;

// ---------------------------------------------------------------- module state

extern pyext::Globals G;      // the module's names, as a function body resolves them at the moment of use
extern pyext::Logger logger;  // module.logger

// What the module keeps between calls: held for the process
// (pyext::ModuleState, shown as the module's attribute `_state`).
struct State {
    py::set good_urls;          // key URLs found acceptable (emptied when it grows large)
    py::dict headers_read;      // a token's first segment -> its header, as read (emptied when it grows large)
    py::object read_file_fn;    // file -> file.read(), the body of `async with aiofiles.open(...)`
    py::tuple decode_names;     // the keyword names of the default decode call
    py::object fetches;         // the fetch loop of both caches (rest_async_util.BackgroundLoop)
    keys::KeyCache cloud_cache, qvn_cache;
};
extern pyext::ModuleState<State> S;

// ---------------------------------------------------------------- messages and small helpers

inline const char *const TOKEN_INVALID = "The IAM token is invalid.";
inline const char *const TOKEN_EXPIRED = "The IAM Token expired.";
inline const char *const URL_INVALID = "The IAM public keys url is invalid.";
inline const char *const SERVICE_TOKEN_INVALID = "The service access token is invalid.";
inline const char *const KEYS_FAILED = "Failed while getting IAM public keys.";

[[noreturn]] inline void value_error(const char *message) { pyext::raise(PyExc_ValueError, message); }

// What a log line or an error may show of a text that a token's sender chose
// (a "kid", an algorithm's name, a library's message about the token): at most
// `limit` characters of it, every quote, backslash, control and non-ASCII
// character escaped as JSON escapes it, so that it neither breaks a log line
// nor passes for another field; in double quotes when `quoted`. (module.cpp)
py::object shown(py::handle text, Py_ssize_t limit = 64, bool quoted = true);

// ValueError("The IAM token is invalid.") raised in place of `caught` (when
// given), what `caught` says logged at debug level. (module.cpp)
[[noreturn]] void invalid_token(py::handle caught = py::handle());

// The same, with a ValueError of `reason` (text) as its context: why, as a
// caller and a debug log line may learn it, never more of the token than its
// "kid" or algorithm (through `shown`). (module.cpp)
[[noreturn]] void token_refused(py::handle reason);
[[noreturn]] inline void token_refused(const char *reason) { token_refused(py::str(reason)); }

// The ordinary-exception test of `except Exception`.
inline bool is_ordinary(py::handle exc) { return pyext::exception_matches(exc, PyExc_Exception); }

// Far above any real token: a longer header value or token is refused before
// anything reads it.
inline void check_token_length(py::handle value) {
    if (PyUnicode_Check(value.ptr()) &&
        static_cast<double>(PyUnicode_GET_LENGTH(value.ptr())) > pyext::to_double(G("MAX_TOKEN_LENGTH"_id)))
        token_refused(pyext::format("The token is longer than MAX_TOKEN_LENGTH ({}) characters.",
                                    G("MAX_TOKEN_LENGTH"_id)));
}

// Every `client_session` parameter: an optional aiohttp session, declared
// and never tested.
inline pyext::Param optional_session() {
    return pyext::with_default("client_session", Py_None).annotated("ClientSession | None");
}

// ---------------------------------------------------------------- what the parts share

// key_fetch.cpp: the key URL rule, and a key table's key of `kid` (or
// ValueError("The IAM token is invalid.")).
void check_keys_url(py::handle url);
py::object select_key(py::handle table, py::handle kid);

// validators.cpp: what a token's header says before any key is fetched (its
// "kid", None when absent and not needed), or "The IAM token is invalid.".
py::object checked_header_kid(py::handle access_token, bool kid_needed);

// The parts, in the order module.cpp adds them.
void init_facade(py::module_ &m);      // facade.cpp: Authenticator
void init_validators(py::module_ &m);  // validators.cpp: CloudTokenAuthenticator, QVNTokenAuthenticator
void init_key_fetch(py::module_ &m);   // key_fetch.cpp: the locks, caches and key fetchers

}  // namespace authenticator
