# SPDX-License-Identifier: Apache-2.0
# Fails unless every DLL that LIBRARY imports from, as OBJDUMP -p prints them,
# is one of Windows' own: the compiler's runtime (libgcc, libstdc++,
# winpthread) must be linked in, not loaded from a DLL of its own.
cmake_minimum_required(VERSION 3.25)
set(system_dlls kernel32.dll msvcrt.dll)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" entries "${listing}")
set(imports "")
set(foreign "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^DLL Name: " "" name "${entry}")
  string(STRIP "${name}" name)
  list(APPEND imports "${name}")
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST system_dlls)
    list(APPEND foreign "${name}")
  endif()
endforeach()
if(NOT imports)
  message(FATAL_ERROR "no import table found in ${LIBRARY}")
endif()
if(foreign)
  message(FATAL_ERROR "${LIBRARY} imports from ${foreign} "
                      "(all imports: ${imports})")
endif()
message(STATUS "imports: ${imports}")
