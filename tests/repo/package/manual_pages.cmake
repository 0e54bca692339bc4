# SPDX-License-Identifier: Apache-2.0
# The manual pages say what the programs say and read:
#   vekpm.1 (made at build time from vekpm's help texts) has a section for
#   every command in the usage of `vekpm --help`, holds each command's own
#   help word for word, and man renders it without a warning;
#   vekpowermanager-trace.7 (written by hand) describes, under ENVIRONMENT,
#   every VEK_TRACE_ setting whose name trace/'s sources spell out.
#   VEKPM  the built vekpm        MAN_PAGE  the vekpm.1 made beside it
#   SOURCE_DIR  the sources       WORK  a scratch directory
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

set(trace_page ${SOURCE_DIR}/trace/layer/vekpowermanager-trace.7)
file(READ ${trace_page} page)
string(FIND "${page}" "\n.SH ENVIRONMENT\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${trace_page} has no ENVIRONMENT section")
endif()
string(SUBSTRING "${page}" ${start} -1 environment)
string(REGEX REPLACE "\n\\.SH [^E].*" "" environment "${environment}")
file(GLOB_RECURSE trace_sources ${SOURCE_DIR}/trace/*.cpp ${SOURCE_DIR}/trace/*.h)
set(settings "")
foreach(source IN LISTS trace_sources)
  file(READ ${source} text)
  string(REGEX MATCHALL "\"VEK_TRACE_[A-Z0-9_]+\"" found "${text}")
  list(APPEND settings ${found})
endforeach()
list(REMOVE_DUPLICATES settings)
if(NOT settings)
  message(FATAL_ERROR "no VEK_TRACE_ setting found in trace/")
endif()
foreach(setting IN LISTS settings)
  string(REPLACE "\"" "" setting "${setting}")
  if(NOT environment MATCHES "\n\\.B ${setting}\n")
    message(FATAL_ERROR "the trace layer reads ${setting}; "
                        "${trace_page} does not describe it under ENVIRONMENT")
  endif()
endforeach()

# vekpm.1 against the tool's texts.
run(${VEKPM} --help)
set(overview "${output}")
string(FIND "${overview}" "\n\n" usage_end)
string(SUBSTRING "${overview}" 0 ${usage_end} usage)
string(REGEX MATCHALL "vekpm [a-z][a-z0-9-]*" words "${usage}")
file(READ ${MAN_PAGE} man)
foreach(word IN LISTS words)
  string(REPLACE "vekpm " "" command "${word}")
  if(NOT man MATCHES "\n\\.SS ${command}\n")
    message(FATAL_ERROR "vekpm.1 has no section for the command ${command}")
  endif()
endforeach()

find_program(MAN man)
if(NOT MAN)
  message(STATUS "man is not installed: the pages are not rendered")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
foreach(page ${MAN_PAGE} ${trace_page})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=200 LC_ALL=C.UTF-8 MAN_KEEP_FORMATTING=
                          ${MAN} --warnings -E UTF-8 -l ${page}
                  OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings
                  RESULT_VARIABLE status WORKING_DIRECTORY ${WORK})
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "man -l ${page} (${status}) warns:\n${warnings}")
  endif()
  set(rendered_${page} "${rendered}")
endforeach()
# Each command's help, line by line, in the rendered page.
string(ASCII 8 backspace)
string(REGEX REPLACE ".${backspace}" "" rendered "${rendered_${MAN_PAGE}}")
# Where groff's fonts print a minus sign or typographic quotes.
string(REPLACE "−" "-" rendered "${rendered}")
string(REPLACE "’" "'" rendered "${rendered}")
string(REPLACE "‘" "`" rendered "${rendered}")
foreach(word IN LISTS words)
  string(REPLACE "vekpm " "" command "${word}")
  execute_process(COMMAND ${VEKPM} help ${command} OUTPUT_VARIABLE help
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR command STREQUAL "help")
    continue()
  endif()
  string(REGEX REPLACE "\n+$" "" help "${help}")
  string(REPLACE "\n" ";" lines "${help}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(FIND "${rendered}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "vekpm.1 lacks this line of `vekpm help "
                          "${command}`:\n${line}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${WORK})
message(STATUS "vekpm.1 and vekpowermanager-trace.7 agree with the sources")
