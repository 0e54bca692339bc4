# SPDX-License-Identifier: Apache-2.0
# Installs the build tree into a fresh prefix, configures and builds
# examples/ out of tree against the installed package alone, and runs the
# minimal client and the minimal provider on the installed module; the
# pkg-config file names the module and the trace layer in that prefix.
#   BUILD_DIR  the project's build tree    EXAMPLES  the examples' sources
#   WORK       a scratch directory          GENERATOR, CXX, CXX_FLAGS,
#   BUILD_TYPE, EXE_LINKER_FLAGS            as the project was configured
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file include/vek/interfaces.h include/vek/object.h
             include/vek/session_service.h)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB_RECURSE configs ${prefix}/*/vekpowermanagerConfig.cmake)
if(NOT configs)
  message(FATAL_ERROR "no vekpowermanagerConfig.cmake in ${prefix}")
endif()

# Only the prefix: nothing of the build tree or the source tree is found.
run(${CMAKE_COMMAND} -S ${EXAMPLES} -B ${WORK}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK}/build)

# The module path the package gave is compiled in: the examples run with no
# argument, on the installed module.
run(${WORK}/build/minimal_client${CMAKE_EXECUTABLE_SUFFIX})
if(NOT output MATCHES "client 256: device \\(1, 2\\) is in state -1 \\(no provider\\)")
  message(FATAL_ERROR "minimal_client printed:\n${output}")
endif()
run(${WORK}/build/minimal_provider${CMAKE_EXECUTABLE_SUFFIX})
if(NOT output MATCHES "driver: told 0\ndriver: told -2\nprovider: device \\(3, 4\\) in state -2, overall state -2")
  message(FATAL_ERROR "minimal_provider printed:\n${output}")
endif()

# The installed tool accepts the installed module.
file(GLOB vekpm ${prefix}/bin/vekpm*)
file(GLOB_RECURSE module ${prefix}/*/libvekpowermanager.*)
run(${vekpm} describe ${module})
# The trace layer is installed beside the module, where it looks for it.
get_filename_component(module_dir ${module} DIRECTORY)
file(GLOB layer ${module_dir}/libvekpowermanager-trace.*)
if(NOT layer)
  message(FATAL_ERROR "the trace layer is not installed beside ${module}")
endif()
# The pkg-config file names the prefix installed to, with plain paths.
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(PKG_CONFIG)
  file(GLOB_RECURSE pc ${prefix}/*/vekpowermanager.pc)
  get_filename_component(pc_dir "${pc}" DIRECTORY)
  set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
  foreach(pair "module|${module}" "trace|${layer}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 installed)
    run(${PKG_CONFIG} --variable=${name} vekpowermanager)
    string(STRIP "${output}" named)
    if(NOT named STREQUAL installed)
      message(FATAL_ERROR "pkg-config's ${name} is ${named}, installed is "
                          "${installed}")
    endif()
  endforeach()
  file(READ ${pc} text)
  if(text MATCHES "pcfiledir")
    message(FATAL_ERROR "${pc} computes its paths:\n${text}")
  endif()
endif()
message(STATUS "installed, built and ran the examples in ${WORK}")
