# SPDX-License-Identifier: Apache-2.0
# The trace layer's manual page and its package's text say what
# docs/tracing.md says and the layer does: every setting the layer reads is
# in both pages' tables of settings, with its default; the placeholders of
# the record's name, the record's format version and the refusal's message
# are the layer's; and neither page calls the record what it no longer is.
#   SOURCE_DIR  the sources
cmake_minimum_required(VERSION 3.25)

set(docs_file ${SOURCE_DIR}/docs/tracing.md)
set(man_file ${SOURCE_DIR}/trace/layer/vekpowermanager-trace.7)
set(control_file ${SOURCE_DIR}/debian/control)
file(READ ${docs_file} docs)
file(READ ${man_file} man)
file(READ ${control_file} control)
file(READ ${SOURCE_DIR}/trace/layer/settings.cpp settings_source)
file(READ ${SOURCE_DIR}/trace/layer/module_check.cpp check_source)
file(READ ${SOURCE_DIR}/trace/record/record_format.h format_source)
# The page as it reads: groff's escaped minus signs as plain ones.
string(REPLACE "\\-" "-" man "${man}")
string(REGEX REPLACE "\n\\.SH [^E][^\n]*\n.*" "" man_top "${man}")
string(FIND "${man}" "\n.SH ENVIRONMENT\n" start)
string(SUBSTRING "${man}" ${start} -1 environment)
string(REGEX REPLACE "\n\\.SH [^E].*" "" environment "${environment}")

function(require text what where)
  string(FIND "${${where}}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: `${text}` is not in ${where}")
  endif()
endfunction()

# Every setting: in the docs' table and the page's ENVIRONMENT, each way.
file(GLOB_RECURSE sources ${SOURCE_DIR}/trace/*.cpp ${SOURCE_DIR}/trace/*.h)
set(read "")
foreach(source IN LISTS sources)
  file(READ ${source} text)
  string(REGEX MATCHALL "\"VEK_TRACE_[A-Z0-9_]+\"" found "${text}")
  list(APPEND read ${found})
endforeach()
list(TRANSFORM read REPLACE "\"" "")
list(REMOVE_DUPLICATES read)
string(REGEX MATCHALL "\n\\| `VEK_TRACE_[A-Z0-9_]+` \\|" rows "${docs}")
list(TRANSFORM rows REPLACE ".*(VEK_TRACE_[A-Z0-9_]+).*" "\\1")
string(REGEX MATCHALL "\n\\.B VEK_TRACE_[A-Z0-9_]+\n" entries "${environment}")
list(TRANSFORM entries REPLACE ".*(VEK_TRACE_[A-Z0-9_]+).*"
     "\\1")
foreach(list rows entries)
  list(SORT ${list})
endforeach()
list(SORT read)
if(NOT rows STREQUAL read OR NOT entries STREQUAL read)
  message(FATAL_ERROR "the layer reads ${read}; docs/tracing.md's settings "
                      "are ${rows}; the manual page's are ${entries}")
endif()

# The default record name, and each placeholder the layer replaces in it.
string(REGEX MATCH "\"(vekpm-trace-[^\"]+)\"" default "${settings_source}")
require("${CMAKE_MATCH_1}" "the default record" docs)
require("${CMAKE_MATCH_1}" "the default record" environment)
string(REGEX MATCHALL "Replaced\\([^;]*, '[a-z]'," placeholders
       "${settings_source}")
if(NOT placeholders)
  message(FATAL_ERROR "no placeholder found in settings.cpp")
endif()
foreach(placeholder IN LISTS placeholders)
  string(REGEX REPLACE ".*'([a-z])',$" "%\\1" placeholder "${placeholder}")
  require("`${placeholder}`" "a placeholder of VEK_TRACE_FILE" docs)
  require(".B ${placeholder}\n" "a placeholder of VEK_TRACE_FILE" environment)
endforeach()
# The size suffixes of VEK_TRACE_LIMIT.
foreach(unit K M G)
  string(FIND "${settings_source}" "unit == '${unit}'" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "settings.cpp no longer reads the suffix ${unit}")
  endif()
  require("`${unit}`" "a suffix of VEK_TRACE_LIMIT" docs)
endforeach()
string(REGEX MATCH "\\.BR K ,\n\\.B M\nor\n\\.B G\n" suffixes "${environment}")
if(NOT suffixes)
  message(FATAL_ERROR "the manual page does not name the K, M and G suffixes")
endif()

# The refusal's message, and the record's format.
string(FIND "${check_source}" "\"cannot load \"" at)
if(at EQUAL -1)
  message(FATAL_ERROR "module_check.cpp no longer says \"cannot load\"")
endif()
require("vekpowermanager-trace: cannot load" "the refusal" docs)
require("vekpowermanager-trace: cannot load" "the refusal" man)
string(REGEX MATCH "kFormatVersion = ([0-9]+);" version "${format_source}")
require("(format version ${CMAKE_MATCH_1})" "the record's format" docs)
require("The record is binary" "the record's form" docs)
require("The record is binary" "the record's form" man)
string(REGEX MATCH "\nPackage: libvekpowermanager-trace1\n[^\n]*(\n[^P][^\n]*)*"
       trace_package "${control}")
require("binary" "the record's form" trace_package)

# What the record no longer is, or the layer no longer does.
foreach(stale ".jsonl" "truncates" "record is JSON Lines" "(JSON Lines)"
              "Never install it")
  foreach(where man trace_package)
    string(FIND "${${where}}" "${stale}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${where} still says `${stale}`")
    endif()
  endforeach()
endforeach()
message(STATUS "the trace layer's pages agree with docs/tracing.md")
