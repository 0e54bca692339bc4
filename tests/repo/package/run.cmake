# SPDX-License-Identifier: Apache-2.0
# run(COMMAND...): runs a command, fails the script with its output when it
# fails, and leaves its output (standard output and error) in `output`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()
