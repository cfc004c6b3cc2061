// Module loggers: logging.getLogger(<module dotted name>), bound as the module
// attribute `logger`. Messages are built with str.format so values print as
// Python prints them, and are not built at all when the level is disabled.
#pragma once

#include "core.hpp"

namespace pyext {

class Logger {
public:
    enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

    // Creates the module's logger and binds it as module.logger.
    void init(py::module_ &m) {
        py::object lg = import("logging").attr("getLogger")(m.attr("__name__"));
        m.attr("logger") = lg;
        logger_ = lg.release().ptr();
    }

    py::handle handle() const { return logger_; }

    bool enabled(int level) const { return truth(py::handle(logger_).attr("isEnabledFor")(level)); }

    // log(level, "text {} and {}", a, b)
    template <class... A>
    void log(int level, const char *fmt, A &&...args) const {
        if (!enabled(level)) return;
        py::object msg;
        if constexpr (sizeof...(A) == 0)
            msg = py::str(fmt);
        else
            msg = format(fmt, std::forward<A>(args)...);
        // `msg` carries no % arguments, so logging never interpolates it again.
        py::handle(logger_).attr("log")(level, msg);
    }

    template <class... A>
    void debug(const char *fmt, A &&...a) const { log(DEBUG, fmt, std::forward<A>(a)...); }
    template <class... A>
    void info(const char *fmt, A &&...a) const { log(INFO, fmt, std::forward<A>(a)...); }
    template <class... A>
    void warning(const char *fmt, A &&...a) const { log(WARNING, fmt, std::forward<A>(a)...); }
    template <class... A>
    void error(const char *fmt, A &&...a) const { log(ERROR, fmt, std::forward<A>(a)...); }

private:
    PyObject *logger_ = nullptr;
};

// ISO 8601 text of the current moment, as datetime.now().isoformat() gives it.
inline py::object now_iso() {
    return import("datetime").attr("datetime").attr("now")().attr("isoformat")();
}

}  // namespace pyext
