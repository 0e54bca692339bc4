# SPDX-License-Identifier: Apache-2.0
# The README stays a page a newcomer reads in ten minutes, and the
# performance page a page of current figures.
#   SOURCE_DIR  the project's sources
foreach(limit "README.md=250" "docs/performance.md=200")
  string(REPLACE "=" ";" limit "${limit}")
  list(GET limit 0 file)
  list(GET limit 1 most)
  file(READ ${SOURCE_DIR}/${file} text)
  string(REGEX MATCHALL "\n" breaks "${text}")
  list(LENGTH breaks count)
  if(count GREATER most)
    message(FATAL_ERROR "${file} has ${count} lines, more than ${most}")
  endif()
endforeach()
