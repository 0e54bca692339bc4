# SPDX-License-Identifier: Apache-2.0
# For every command in the usage of `vekpm --help`: `vekpm help COMMAND` and
# `vekpm COMMAND --help` print the same text, the manual page holds that
# text word for word in the command's section (and --help whole in its
# description), and the completion offers every option the text names.
#   VEKPM     the tool          EMULATOR  what runs it, separated by |
string(REPLACE "|" ";" emulator "${EMULATOR}")

function(vekpm out)
  execute_process(COMMAND ${emulator} ${VEKPM} ${ARGN}
                  OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "vekpm ${ARGN} failed (${status})")
  endif()
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The text of the page between .nf and .fi after `heading`, roff undone.
function(page_text out page heading)
  string(FIND "${page}" "${heading}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the manual page has no '${heading}'")
  endif()
  string(SUBSTRING "${page}" ${at} -1 rest)
  string(FIND "${rest}" ".nf\n" start)
  string(FIND "${rest}" "\n.fi\n" end)
  math(EXPR start "${start} + 4")
  math(EXPR length "${end} - ${start}")
  string(SUBSTRING "${rest}" ${start} ${length} text)
  string(REPLACE "\\&" "" text "${text}")
  string(REPLACE "\\-" "-" text "${text}")
  string(REPLACE "\\e" "\\" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

vekpm(overview --help)
vekpm(page write-docs man 2000-01-01)
vekpm(completion write-docs completion)
string(REPLACE "\r\n" "\n" page "${page}")
page_text(description "${page}" "\n.SH DESCRIPTION\n")
if(NOT description STREQUAL overview)
  message(FATAL_ERROR "the page's description is not vekpm --help:\n"
                      "${description}\n--- vekpm --help:\n${overview}")
endif()
string(FIND "${overview}" "\n\n" usage_end)
string(SUBSTRING "${overview}" 0 ${usage_end} usage)
string(REGEX MATCHALL "vekpm [a-z][a-z0-9-]*" words "${usage}")
list(REMOVE_DUPLICATES words)
foreach(word IN LISTS words)
  string(REPLACE "vekpm " "" command "${word}")
  vekpm(help help ${command})
  vekpm(option ${command} --help)
  if(NOT help STREQUAL option)
    message(FATAL_ERROR "vekpm help ${command} and vekpm ${command} --help "
                        "differ:\n${help}\n---\n${option}")
  endif()
  page_text(section "${page}" "\n.SS ${command}\n")
  if(NOT section STREQUAL help)
    message(FATAL_ERROR "the page's section ${command} is not vekpm help "
                        "${command}:\n${section}\n---\n${help}")
  endif()
  string(REGEX MATCH "\n    ${command}\\) options='[^']*'" offered
         "${completion}")
  string(REGEX MATCHALL "--[a-z][a-z0-9-]*" options "${help}")
  foreach(name IN LISTS options)
    if(NOT offered MATCHES "[' ]${name}[' ]")
      message(FATAL_ERROR "the completion does not offer ${name} for "
                          "${command}: ${offered}")
    endif()
  endforeach()
endforeach()
message(STATUS "help, --help, the page and the completion agree for: ${words}")
