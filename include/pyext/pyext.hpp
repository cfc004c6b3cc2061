// The layer every extension module is written on. See the headers:
//   core.hpp      interned names (ID), imports, errors, super(), object helpers
//   args.hpp      declared parameter lists, argument checks, module functions
//   classdef.hpp  Python classes with C++ methods (ClassDef)
//   logging.hpp   module loggers
//   context.hpp   the with statement for C++ bodies
#pragma once

#include "core.hpp"
#include "args.hpp"
#include "classdef.hpp"
#include "logging.hpp"
#include "context.hpp"
