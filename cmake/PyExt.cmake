# pyext_add_module(<dotted.module.name> [SOURCES <file>...])
#
# Builds one extension module named after the last component of its import
# path and installs it into the package directory of that path. Its sources:
#   - the files listed after SOURCES, or else
#   - every .cpp under src/<dotted/module/name>/ when that folder exists (a
#     module split by concern, one init_*() per file, module.cpp declaring
#     the module), or else
#   - src/<dotted/module/name>.cpp.
# Warnings are errors: the build stays at zero of them.
option(PYEXT_WERROR "Treat compiler warnings as errors" ON)
set(PYEXT_WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter)
if(PYEXT_WERROR)
  list(APPEND PYEXT_WARNING_FLAGS -Werror)
endif()

# A module of several files is compiled as one unit (a unity build): its files
# share the work of parsing and instantiating the same templates, which is most
# of their time, and the build takes a third less. The files of a module
# therefore share one namespace scope: two file-local helpers of one module
# cannot have the same name. -DCMAKE_UNITY_BUILD=OFF compiles each file alone.
if(NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
endif()

function(pyext_add_module dotted)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES")
  string(REPLACE "." "/" relpath "${dotted}")
  get_filename_component(pkgdir "${relpath}" DIRECTORY)
  get_filename_component(name "${relpath}" NAME)
  string(REPLACE "." "_" target "${dotted}")

  set(folder "${PROJECT_SOURCE_DIR}/src/${relpath}")
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  elseif(IS_DIRECTORY "${folder}")
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*.cpp")
    list(SORT sources)
  else()
    set(sources "${folder}.cpp")
  endif()
  pybind11_add_module(${target} MODULE ${sources})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${name}")
  pyext_module_options(${target})
  pyext_use_layer_pch(${target})
  install(TARGETS ${target} LIBRARY DESTINATION "${pkgdir}")
endfunction()

# What every module built on the layer gets: the layer's headers and the
# warning flags.
function(pyext_module_options target)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/include")
  target_compile_options(${target} PRIVATE ${PYEXT_WARNING_FLAGS})
endfunction()

# pyext_add_probe(<name> <source>...)
#
# A module for the tests only, built exactly as the shipped modules are into
# <build dir>/probe/ and never installed (tests/pyext loads it from there).
function(pyext_add_probe name)
  pybind11_add_module(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/probe")
  pyext_module_options(${name})
  pyext_use_layer_pch(${name})
endfunction()

# The layer (include/pyext/pyext.hpp, and pybind11 and Python.h under it) is
# compiled once per build into a precompiled header, which every module's
# sources use: parsing it is a third of the time of a small module's source.
# The header is included ahead of each source, and holds only what the sources
# include anyway; it is compile-time only (each module still compiles the
# layer's inline functions and statics into itself). The owner, pyext_pch, is
# compiled exactly as pybind11_add_module compiles a module (position
# independent, hidden visibility, the same headers and warnings); CMake asks
# GCC to report a header it cannot use (-Winvalid-pch), which -Werror makes an
# error, so a module whose flags drift from the owner's fails the build
# instead of silently parsing everything again.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without it.
set(PYEXT_PCH_SOURCE "${CMAKE_BINARY_DIR}/pyext_pch.cpp")
file(CONFIGURE OUTPUT "${PYEXT_PCH_SOURCE}" CONTENT "// The precompiled header's own source: the header alone.\n")
add_library(pyext_pch OBJECT "${PYEXT_PCH_SOURCE}")
target_link_libraries(pyext_pch PRIVATE Python::Module pybind11::headers)
set_target_properties(pyext_pch PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden)
pyext_module_options(pyext_pch)
target_precompile_headers(pyext_pch PRIVATE <pyext/pyext.hpp>)

function(pyext_use_layer_pch target)
  if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} REUSE_FROM pyext_pch)
  endif()
endfunction()
