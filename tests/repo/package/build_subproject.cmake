# SPDX-License-Identifier: Apache-2.0
# Configures and builds tests/repo/package/subproject, which adds the power
# manager's sources as a sub-project, and runs its client on the module
# built there.
#   SOURCE_DIR  the power manager's sources   WORK  a scratch directory
#   GENERATOR, CXX, BUILD_TYPE                 as the project was configured
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/repo/package/subproject -B ${WORK}
    -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DVEK_SOURCE_DIR=${SOURCE_DIR})
run(${CMAKE_COMMAND} --build ${WORK} --target client)
run(${WORK}/client)
if(NOT output MATCHES "client 256: device \\(1, 2\\) is in state -1")
  message(FATAL_ERROR "the sub-project's client printed:\n${output}")
endif()
