# SPDX-License-Identifier: Apache-2.0
# Every cache option the project's CMake files define has a row in the
# README's table of build settings.
#   SOURCE_DIR  the project's sources
file(READ ${SOURCE_DIR}/README.md readme)
# The project's own folders only: build trees hold other projects' files.
set(lists ${SOURCE_DIR}/CMakeLists.txt)
foreach(dir cmake src tools tests bench examples)
  file(GLOB_RECURSE found ${SOURCE_DIR}/${dir}/CMakeLists.txt
       ${SOURCE_DIR}/${dir}/*.cmake)
  list(APPEND lists ${found})
endforeach()
set(missing "")
foreach(file IN LISTS lists)
  file(READ ${file} text)
  string(REGEX MATCHALL "option\\((VEK_[A-Z0-9_]+)" options "${text}")
  string(REGEX MATCHALL "set\\((VEK_[A-Z0-9_]+)[^)]* CACHE" cached "${text}")
  foreach(match IN LISTS options cached)
    string(REGEX REPLACE "^(option|set)\\(" "" name "${match}")
    string(REGEX REPLACE "[ \n].*" "" name "${name}")
    string(FIND "${readme}" "\n| `${name}` |" row)
    if(row LESS 0)
      list(APPEND missing "${name} (${file})")
    endif()
  endforeach()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "cache options without a row in the README's table:\n"
                      "  ${missing}")
endif()
