// The layer every extension module is written on: interpreter plumbing only.
//   core.hpp      interned names ("min"_id), the object protocol, imports, str.format, super()
//   errors.hpp    raising, exceptions as objects, `except` scopes, C++ failures
//   compat.hpp    the only code below the public C API or testing the version
//   exit.hpp      the interpreter's exit: threads that enter the module or take the interpreter back
//   args.hpp      declared parameter lists, argument checks, module functions
//   classdef.hpp  Python classes with C++ methods (ClassDef)
//   coro.hpp      coroutine functions written as C++20 coroutines
//   logging.hpp   module loggers
//   context.hpp   the with statement for C++ bodies
//   unpack.hpp    the unpacking assignment `a, b = obj`
//   globals.hpp   module-level names read at each use, `from m import n`
//   state.hpp     what a module keeps between calls, held for the process (ModuleState)
#pragma once

#include "core.hpp"
#include "errors.hpp"
#include "compat.hpp"
#include "exit.hpp"
#include "args.hpp"
#include "classdef.hpp"
#include "coro.hpp"
#include "logging.hpp"
#include "context.hpp"
#include "unpack.hpp"
#include "globals.hpp"
#include "state.hpp"
