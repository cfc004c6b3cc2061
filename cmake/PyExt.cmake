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
endfunction()
