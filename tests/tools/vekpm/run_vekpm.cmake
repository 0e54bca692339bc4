# SPDX-License-Identifier: Apache-2.0
# Runs vekpm once and checks its exit status and what it printed.
#   VEKPM         the tool
#   EMULATOR      what runs it when it is cross-built, separated by |
#   ARGS          its arguments, separated by |
#   INPUT         a file for its standard input (optional)
#   EXIT          the exit status it must return
#   STDOUT        a regular expression its standard output must match
#   NOT_STDOUT    a regular expression its standard output must not match
#   STDERR        a regular expression its standard error must match
#   STDOUT_EMPTY  ON: nothing on standard output
#   STDERR_EMPTY  ON: nothing on standard error
#   ONE_LINE_ERROR ON: standard error is exactly one line
string(REPLACE "|" ";" arguments "${ARGS}")
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(input_option "")
if(INPUT)
  set(input_option INPUT_FILE "${INPUT}")
endif()
execute_process(COMMAND ${emulator} "${VEKPM}" ${arguments} ${input_option}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
                TIMEOUT 60)
set(problems "")
if(NOT status STREQUAL "${EXIT}")
  string(APPEND problems "exit status ${status}, expected ${EXIT}\n")
endif()
if(DEFINED STDOUT AND NOT STDOUT STREQUAL "" AND NOT out MATCHES "${STDOUT}")
  string(APPEND problems "standard output does not match: ${STDOUT}\n")
endif()
if(DEFINED NOT_STDOUT AND NOT NOT_STDOUT STREQUAL "" AND out MATCHES "${NOT_STDOUT}")
  string(APPEND problems "standard output matches: ${NOT_STDOUT}\n")
endif()
if(DEFINED STDERR AND NOT STDERR STREQUAL "" AND NOT err MATCHES "${STDERR}")
  string(APPEND problems "standard error does not match: ${STDERR}\n")
endif()
if(STDOUT_EMPTY AND NOT out STREQUAL "")
  string(APPEND problems "standard output is not empty\n")
endif()
if(STDERR_EMPTY AND NOT err STREQUAL "")
  string(APPEND problems "standard error is not empty\n")
endif()
if(ONE_LINE_ERROR AND NOT err MATCHES "^[^\n]+\n$")
  string(APPEND problems "standard error is not exactly one line\n")
endif()
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "vekpm ${ARGS}\n${problems}"
                      "--- standard output:\n${out}--- standard error:\n${err}")
endif()
