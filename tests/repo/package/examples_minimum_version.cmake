# SPDX-License-Identifier: Apache-2.0
# The examples' cmake_minimum_required(VERSION MIN...MAX) names the lowest
# CMake they really need: MIN is what the installed package demands (the
# version its generated files require, 3.8 once a target carries the
# cxx_std_17 feature), and the examples configure and build with the
# policies of MIN as well as with those of MAX.
#   BUILD_DIR  the project's build tree    EXAMPLES  the examples' sources
#   WORK       a scratch directory          GENERATOR, CXX, BUILD_TYPE
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(READ ${EXAMPLES}/CMakeLists.txt lists)
if(NOT lists MATCHES
   "\ncmake_minimum_required\\(VERSION ([0-9.]+)\\.\\.\\.([0-9.]+)\\)\n")
  message(FATAL_ERROR "examples/CMakeLists.txt declares no version range "
                      "cmake_minimum_required(VERSION MIN...MAX)")
endif()
set(min ${CMAKE_MATCH_1})
set(max ${CMAKE_MATCH_2})
if(max VERSION_LESS min)
  message(FATAL_ERROR "the range ${min}...${max} is empty")
endif()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What the installed package needs of the CMake that reads it.
set(needed 3.0)  # imported INTERFACE libraries
file(GLOB_RECURSE package_files ${prefix}/*.cmake)
foreach(file IN LISTS package_files)
  file(READ ${file} text)
  string(REGEX MATCHALL "CMake >= [0-9.]+ required" demands "${text}")
  foreach(demand IN LISTS demands)
    string(REGEX MATCH "[0-9.]+[0-9]" version "${demand}")
    if(version VERSION_GREATER needed)
      set(needed ${version})
    endif()
  endforeach()
  if(text MATCHES "cxx_std_17" AND needed VERSION_LESS 3.8)
    set(needed 3.8)
  endif()
endforeach()
if(NOT min VERSION_EQUAL needed)
  message(FATAL_ERROR "the examples declare ${min} as their lowest CMake; "
                      "the installed package needs ${needed}")
endif()

# Configured and built with the policies of each end of the range.
foreach(version ${min} ${max})
  set(copy ${WORK}/examples-${version})
  file(COPY ${EXAMPLES}/ DESTINATION ${copy})
  string(REPLACE "cmake_minimum_required(VERSION ${min}...${max})"
         "cmake_minimum_required(VERSION ${version})" pinned "${lists}")
  file(WRITE ${copy}/CMakeLists.txt "${pinned}")
  run(${CMAKE_COMMAND} -S ${copy} -B ${copy}/build -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
      -DCMAKE_BUILD_TYPE=${BUILD_TYPE} --warn-uninitialized
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
  if(output MATCHES "CMake Warning|CMake Deprecation Warning")
    message(FATAL_ERROR "configuring with CMake ${version}'s policies "
                        "warns:\n${output}")
  endif()
  run(${CMAKE_COMMAND} --build ${copy}/build)
endforeach()
message(STATUS "the examples need CMake ${min} and configure with ${min} "
               "and ${max} policies")
