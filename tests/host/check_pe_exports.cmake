# SPDX-License-Identifier: Apache-2.0
# Fails unless the DLL's export table, as OBJDUMP -p prints it, holds exactly
# one entry: ordinal 1, named with the decorated name of the descriptor table.
cmake_minimum_required(VERSION 3.25)
set(expected "?VEKDLLExportTable@@3UDLLExportTable@VEKSessionService@@A")

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
endif()
string(FIND "${listing}" "The Export Tables" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${LIBRARY} has no export table")
endif()
string(SUBSTRING "${listing}" ${start} -1 listing)
string(REPLACE "\n" ";" lines "${listing}")

set(base "")
set(ordinals "")
set(names "")
set(section "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Ordinal Base[ \t]+([0-9]+)")
    set(base ${CMAKE_MATCH_1})
  elseif(line MATCHES "^Export Address Table --")
    set(section addresses)
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section names)
  elseif(line STREQUAL "")
    set(section "")
  elseif(section STREQUAL "addresses" AND
         line MATCHES "^[ \t]+\\[ *[0-9]+\\] \\+base\\[ *([0-9]+)\\]")
    list(APPEND ordinals ${CMAKE_MATCH_1})
  elseif(section STREQUAL "names" AND line MATCHES "^[ \t]+\\[ *([0-9]+)\\] (.+)$")
    # The bracket holds the entry's index in the address table.
    math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    list(APPEND names "${ordinal} ${CMAKE_MATCH_2}")
  endif()
endforeach()

if(NOT base STREQUAL "1" OR NOT ordinals STREQUAL "1" OR
   NOT names STREQUAL "1 ${expected}")
  message(FATAL_ERROR "export table of ${LIBRARY}: ordinal base '${base}', "
                      "ordinals '${ordinals}', names '${names}'; "
                      "expected only ordinal 1 named ${expected}")
endif()
message(STATUS "exports: ${names}")
