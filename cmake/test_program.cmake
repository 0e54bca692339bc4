# SPDX-License-Identifier: Apache-2.0
# vek_add_test_program(NAME [SHARED|OBJECT] SOURCE...): a test program (or,
# with SHARED or OBJECT, a test library) built with the project's warnings,
# as errors when VEK_WERROR is on, like the module itself.
function(vek_add_test_program name)
  set(sources ${ARGN})
  list(GET sources 0 kind)
  if(kind STREQUAL "SHARED" OR kind STREQUAL "OBJECT")
    list(REMOVE_AT sources 0)
    add_library(${name} ${kind} ${sources})
  else()
    add_executable(${name} ${sources})
  endif()
  target_compile_options(${name} PRIVATE ${VEK_WARNINGS})
  # With sanitizers, GCC takes the std::function members inside <regex> for
  # maybe uninitialized: a false report on the standard library's own code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
