# SPDX-License-Identifier: Apache-2.0
# Fails unless LIBRARY, as OBJDUMP -p prints its import table, imports from
# Windows' own DLLs and the compiler's runtime DLLs only, and takes the C++
# runtime from those DLLs (libstdc++-6.dll, libgcc_s_seh-1.dll): the one
# runtime it shares with its host, never a copy linked in.
cmake_minimum_required(VERSION 3.25)
set(system_dlls kernel32.dll msvcrt.dll)
set(runtime_dlls libstdc++-6.dll libgcc_s_seh-1.dll)
set(allowed_dlls ${system_dlls} ${runtime_dlls} libwinpthread-1.dll)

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
  string(TOLOWER "${name}" lower)
  list(APPEND imports "${lower}")
  if(NOT lower IN_LIST allowed_dlls)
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
foreach(dll IN LISTS runtime_dlls)
  if(NOT dll IN_LIST imports)
    message(FATAL_ERROR "${LIBRARY} does not import ${dll}: it carries a "
                        "C++ runtime of its own (all imports: ${imports})")
  endif()
endforeach()
message(STATUS "imports: ${imports}")
