# SPDX-License-Identifier: Apache-2.0
# Builds tests/host/runtime/separate_host.cpp apart from the project: one call of
# the compiler, with the public headers and the example's loader only: none
# of the project's targets, only the build's flags. Then runs it on the module
# (under EMULATOR when cross-built) and expects every check to hold.
#   CXX  the compiler   SOURCE_DIR  the sources   BINARY_DIR  the build tree
#   CXX_FLAGS  the build's own flags (a sanitizer's, which the host needs
#              to load a module built with it), as one string
#   MODULE  the module, as the host opens it       WORK  a scratch directory
#   EMULATOR  runs target programs (| for ;)       SUFFIX  of programs
include(${CMAKE_CURRENT_LIST_DIR}/../../repo/package/run.cmake)
string(REPLACE "|" ";" emulator "${EMULATOR}")

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(host ${WORK}/separate_host${SUFFIX})
set(libraries "")
if(NOT SUFFIX STREQUAL ".exe")
  set(libraries -ldl)
endif()
separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS}")
run(${CXX} -std=c++17 -O2 ${flags} -I${SOURCE_DIR}/include -I${BINARY_DIR}/include
    -I${SOURCE_DIR}/examples ${CMAKE_CURRENT_LIST_DIR}/separate_host.cpp
    -o ${host} ${libraries})
execute_process(COMMAND ${emulator} ${host} ${MODULE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(REMOVE_RECURSE ${WORK})
if(NOT status EQUAL 0 OR out MATCHES "FAILS" OR NOT out MATCHES "holds")
  message(FATAL_ERROR "the separately built host (${status}):\n${out}")
endif()
message(STATUS "${out}")
