# pyext_add_module(<dotted.module.name>)
#
# Builds src/<dotted/module/name>.cpp into an extension module named after the
# last component and installs it into the package directory of its import path.
# Warnings are errors: the build stays at zero of them.
option(PYEXT_WERROR "Treat compiler warnings as errors" ON)
set(PYEXT_WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter)
if(PYEXT_WERROR)
  list(APPEND PYEXT_WARNING_FLAGS -Werror)
endif()

function(pyext_add_module dotted)
  string(REPLACE "." "/" relpath "${dotted}")
  get_filename_component(pkgdir "${relpath}" DIRECTORY)
  get_filename_component(name "${relpath}" NAME)
  string(REPLACE "." "_" target "${dotted}")

  pybind11_add_module(${target} MODULE "${PROJECT_SOURCE_DIR}/src/${relpath}.cpp")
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
