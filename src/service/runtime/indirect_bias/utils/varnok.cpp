// Thresholds of the service-side selection of co-related attributes.
//
// Readers keep the module object and read each value when they compare with
// it, so rebinding an attribute here changes every selection that follows.
#include <pyext/pyext.hpp>

namespace py = pybind11;

PYBIND11_MODULE(varnok, m) {
    // Lowest accepted test accuracy of the logistic model of a categorical
    // protected attribute (an accuracy equal to it passes).
    m.attr("MODEL_ACCURACY_THRESHOLD") = py::float_(0.75);
    // Lowest rounded share with which an attribute is selected on its own.
    m.attr("CO_RELATED_ATTR_COEFF_THRESHOLD") = py::float_(0.25);
    // Cumulative share that the fallback selection must reach.
    m.attr("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD") = py::float_(0.75);
}
