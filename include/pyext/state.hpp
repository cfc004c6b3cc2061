// What a module keeps between calls beyond its names and classes (caches,
// say): one struct, one per process, as the module's Globals and classes are.
//
//   struct State { py::object last; ... };
//   pyext::ModuleState<State> S;           // one per module
//   S.init(m, "mymodule.State");           // at module init: made once, bound as m._state
//   S->last                                // at use
//
// The struct is made at the module's first load and held by the process from
// then on. The module shows it as a capsule attribute, `_state`, but that
// attribute does not own it: deleting or rebinding `_state` frees nothing the
// module's functions still read, and a second load of the module (after its
// entry in sys.modules was dropped) binds the same struct again. Its members
// are owned objects (py::object); like the module's Globals they are never
// released, since the process may end after the interpreter that owns them.
#pragma once

#include <memory>

#include "core.hpp"

namespace pyext {

template <class T>
class ModuleState {
public:
    // Makes the state at the first call (later calls find it) and binds it as
    // m._state, a capsule named `capsule_name` (a text that lives as long as
    // the process: a literal).
    T &init(py::module_ &m, const char *capsule_name) {
        if (!capsule_) {
            auto made = std::make_unique<T>();
            PyObject *capsule = PyCapsule_New(made.get(), capsule_name, nullptr);
            if (!capsule) throw py::error_already_set();
            state_ = made.release();  // kept for the process
            capsule_ = capsule;       // kept for the process
        }
        m.attr("_state") = borrow(capsule_);
        return *state_;
    }

    T *operator->() const { return state_; }
    T &operator*() const { return *state_; }

private:
    T *state_ = nullptr;
    PyObject *capsule_ = nullptr;
};

}  // namespace pyext
