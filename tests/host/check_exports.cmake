# SPDX-License-Identifier: Apache-2.0
# Fails unless LIBRARY defines exactly one dynamic symbol, VEKDLLExportTable.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(STRIP "${listing}" listing)
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
if(NOT names STREQUAL "VEKDLLExportTable")
  message(FATAL_ERROR "exported symbols: ${names}")
endif()
message(STATUS "exports: ${names}")
