# SPDX-License-Identifier: Apache-2.0
# The README's "Writing a client" code block is a piece of the example it
# is taken from, line for line, so that it is the code the tests build.
#   README  the README    SOURCE  the example
file(READ ${README} readme)
file(READ ${SOURCE} source)
string(FIND "${readme}" "\n## Writing a client\n" start)
if(start LESS 0)
  message(FATAL_ERROR "${README} has no section \"Writing a client\"")
endif()
string(SUBSTRING "${readme}" ${start} -1 section)
string(FIND "${section}" "\n```cpp\n" open)
if(open LESS 0)
  message(FATAL_ERROR "\"Writing a client\" has no ```cpp block")
endif()
math(EXPR open "${open} + 8")
string(SUBSTRING "${section}" ${open} -1 section)
string(FIND "${section}" "\n```\n" close)
math(EXPR close "${close} + 1")
string(SUBSTRING "${section}" 0 ${close} block)
if(NOT block MATCHES "[^ \n]")
  message(FATAL_ERROR "the block of \"Writing a client\" is empty")
endif()
string(FIND "${source}" "\n${block}" at)
if(at LESS 0)
  message(FATAL_ERROR "the block of \"Writing a client\" is not a piece of "
                      "${SOURCE}:\n${block}")
endif()
