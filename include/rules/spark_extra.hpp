// What the Spark side needs beyond the base install, checked where a call
// first reaches Spark: PySpark itself and, for PySpark 3.5 (which imports
// distutils, gone from Python 3.12's standard library), the distutils that
// setuptools provides. Both come with the package's spark extra. A missing
// one is an ImportError that names the extra, the failed import as its
// cause, instead of an import failing deep inside Spark's own code.
//
//   rules::require_spark("DataConstraintLearner.learn_constraints_v2");
#pragma once

#include <string>

#include <pyext/pyext.hpp>

namespace rules {

inline constexpr const char *SPARK_EXTRA = "pip install 'tovik-merla-utils[spark]'";

namespace detail {

// Imports `name` and returns it; an ImportError becomes ImportError(message).
inline pybind11::object import_or_explain(const char *name, const std::string &message) {
    PyObject *module = PyImport_ImportModule(name);
    if (module) return pyext::steal(module);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw pybind11::error_already_set();
    PyObject *cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_ImportError, message.c_str());
    PyObject *raised = PyErr_GetRaisedException();
    PyException_SetContext(raised, Py_NewRef(cause));
    PyException_SetCause(raised, cause);  // steals `cause`
    PyErr_SetRaisedException(raised);
    throw pybind11::error_already_set();
}

}  // namespace detail

// Raises the ImportError described above for `user` (the operation's name).
inline void require_spark(const char *user) {
    pybind11::object pyspark = detail::import_or_explain("pyspark", std::string(user) + " needs PySpark: " + SPARK_EXTRA);
    pybind11::object found = pybind11::getattr(pyspark, "__version__", pybind11::none());
    if (found.is_none()) return;
    std::string version = pybind11::str(found);
    if (version.rfind("3.", 0) != 0) return;
    detail::import_or_explain("distutils.version", std::string(user) + " needs distutils with PySpark " + version +
                                                       " on Python 3.12 or later, which setuptools provides: " +
                                                       SPARK_EXTRA);
}

}  // namespace rules
