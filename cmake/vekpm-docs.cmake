# SPDX-License-Identifier: Apache-2.0
# Writes vekpm's manual page and its bash completion. vekpm writes both from
# its table of commands and options, the table its usage and help come from,
# so the page holds `vekpm --help` and each `vekpm help COMMAND` word for
# word, and the completion offers each command's options.
#
#   cmake -DVEKPM=<built vekpm> [-DEMULATOR=a|b] -DMAN=<vekpm.1>
#         -DCOMPLETION=<vekpm> -P vekpm-docs.cmake
# The page's date is SOURCE_DATE_EPOCH's when that is set (string(TIMESTAMP)
# reads it), so two builds of one release write the same page.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(TIMESTAMP date "%Y-%m-%d" UTC)
get_filename_component(completion_dir ${COMPLETION} DIRECTORY)
file(MAKE_DIRECTORY ${completion_dir})
foreach(what IN ITEMS man completion)
  if(what STREQUAL "man")
    set(arguments man ${date})
    set(file ${MAN})
  else()
    set(arguments completion)
    set(file ${COMPLETION})
  endif()
  execute_process(COMMAND ${emulator} ${VEKPM} write-docs ${arguments}
                  OUTPUT_FILE ${file}.new RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE ${file}.new)
    message(FATAL_ERROR "${VEKPM} write-docs ${arguments} failed (${status})")
  endif()
  file(RENAME ${file}.new ${file})
endforeach()
