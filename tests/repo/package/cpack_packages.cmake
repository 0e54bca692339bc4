# SPDX-License-Identifier: Apache-2.0
# Makes the binary packages with cpack from the build tree and uses them as a
# distribution and an integrator would.
#   Linux (.tar.gz): unpacked, it holds the stripped module and trace layer
#   in lib/.../vekpowermanager/, vekpm with its manual page and completion,
#   and builds and runs the examples, with CMake and with pkg-config. (The
#   Debian packages come from debian/, checked by the package leg.)
#   Windows (.zip): unpacked, it holds the compiler's runtime DLLs beside the
#   module, its vekpm loads its DLL, and the examples cross-built against it
#   (with the same runtime DLLs) run on it.
#
#   BUILD_DIR  the project's build tree      EXAMPLES  the examples' sources
#   WORK       a scratch directory           GENERATOR, CXX, BUILD_TYPE
#   VERSION    the project's version         EMULATOR  runs target programs
#   DRIVE      what a target program puts before a build-machine path
#   READELF    the toolchain's readelf (Linux)
#   OBJDUMP    the toolchain's objdump (Windows)
#   TOOLCHAIN  the toolchain file of a cross build
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

function(expect_file path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not in the package: ${path}")
  endif()
endfunction()

# Configures and builds the examples against the package in PREFIX, then
# runs both; they load the module the package configuration names.
function(build_examples prefix build)
  run(${CMAKE_COMMAND} -S ${EXAMPLES} -B ${build} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
      -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/minimal_client)
  if(NOT output MATCHES "client 256: device \\(1, 2\\) is in state -1")
    message(FATAL_ERROR "minimal_client printed:\n${output}")
  endif()
  run(${build}/minimal_provider)
  if(NOT output MATCHES "provider: device \\(3, 4\\) in state -2, overall state -2")
    message(FATAL_ERROR "minimal_provider printed:\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
run(cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK}/packages)

if(EMULATOR)
  # The .zip of the Windows build.
  string(REPLACE "|" ";" emulator "${EMULATOR}")
  file(GLOB zip ${WORK}/packages/vekpowermanager-${VERSION}-*.zip)
  if(NOT zip)
    message(FATAL_ERROR "cpack made no .zip")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${zip} DESTINATION ${WORK}/zip)
  file(GLOB root ${WORK}/zip/vekpowermanager-*)
  foreach(file bin/libvekpowermanager.dll bin/vekpm.exe bin/libstdc++-6.dll
               bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll
               bin/libvekpowermanager-trace.dll include/vek/version.h
               include/vek/interfaces.h share/doc/vekpowermanager/LICENSE
               lib/cmake/vekpowermanager/vekpowermanagerConfig.cmake
               lib/pkgconfig/vekpowermanager.pc)
    expect_file(${root}/${file})
  endforeach()
  # Every binary stripped, the compiler's runtime DLLs too.
  file(GLOB binaries ${root}/bin/*.dll ${root}/bin/*.exe)
  foreach(binary ${binaries})
    run(${OBJDUMP} -h ${binary})
    if(output MATCHES "\\.debug_")
      message(FATAL_ERROR "not stripped: ${binary}")
    endif()
  endforeach()
  run(${emulator} ${root}/bin/vekpm.exe --version
      ${DRIVE}${root}/bin/libvekpowermanager.dll)
  if(NOT output MATCHES "vekpm ${VERSION}\nlibvekpowermanager.dll: friendlyName \"Power Manager\"")
    message(FATAL_ERROR "vekpm --version printed:\n${output}")
  endif()
  run(${emulator} ${root}/bin/vekpm.exe describe
      ${DRIVE}${root}/bin/libvekpowermanager.dll)
  # The examples cross-built against the unpacked package, run on its DLL.
  run(${CMAKE_COMMAND} -S ${EXAMPLES} -B ${WORK}/zip-examples -G ${GENERATOR}
      -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
      -Dvekpowermanager_DIR=${root}/lib/cmake/vekpowermanager)
  run(${CMAKE_COMMAND} --build ${WORK}/zip-examples)
  foreach(example minimal_client minimal_provider)
    run(${emulator} ${WORK}/zip-examples/${example}.exe
        ${DRIVE}${root}/bin/libvekpowermanager.dll)
  endforeach()
  if(NOT output MATCHES "provider: device \\(3, 4\\) in state -2, overall state -2")
    message(FATAL_ERROR "minimal_provider printed:\n${output}")
  endif()
  message(STATUS "made and used ${zip}")
  return()
endif()

file(GLOB tgz ${WORK}/packages/vekpowermanager-${VERSION}-*.tar.gz)
if(NOT tgz)
  message(FATAL_ERROR "cpack made no .tar.gz")
endif()
file(ARCHIVE_EXTRACT INPUT ${tgz} DESTINATION ${WORK}/tgz)
file(GLOB root ${WORK}/tgz/vekpowermanager-*)
file(GLOB_RECURSE module ${root}/*/vekpowermanager/libvekpowermanager.so)
file(GLOB_RECURSE trace ${root}/*/vekpowermanager/libvekpowermanager-trace.so)
if(NOT module OR NOT trace)
  message(FATAL_ERROR "the .tar.gz lacks the module or the trace layer")
endif()
foreach(file ${root}/bin/vekpm ${root}/include/vek/version.h
             ${root}/share/doc/vekpowermanager/LICENSE
             ${root}/share/man/man1/vekpm.1
             ${root}/share/man/man7/vekpowermanager-trace.7
             ${root}/share/bash-completion/completions/vekpm)
  expect_file(${file})
endforeach()
foreach(binary ${module} ${trace} ${root}/bin/vekpm)
  run(${READELF} -S ${binary})
  if(output MATCHES "\\.symtab|\\.debug_info")
    message(FATAL_ERROR "not stripped: ${binary}")
  endif()
endforeach()

build_examples(${root} ${WORK}/tgz-examples)

# pkg-config finds the headers and names the module and the trace layer;
# its paths are plain, so an unpacked copy is read with its prefix defined.
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(PKG_CONFIG)
  file(GLOB_RECURSE pc ${root}/*/pkgconfig/vekpowermanager.pc)
  get_filename_component(pc_dir "${pc}" DIRECTORY)
  set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
  set(pkg_config ${PKG_CONFIG} --define-variable=prefix=${root})
  foreach(variable module trace)
    run(${pkg_config} --variable=${variable} vekpowermanager)
    string(STRIP "${output}" pc_path)
    file(REAL_PATH "${${variable}}" expected)
    if(NOT pc_path STREQUAL expected)
      message(FATAL_ERROR "pkg-config names the ${variable} ${pc_path}")
    endif()
  endforeach()
  run(${pkg_config} --cflags vekpowermanager)
  separate_arguments(cflags UNIX_COMMAND "${output}")
  set(examples ${root}/share/vekpowermanager/examples)
  run(${CXX} -std=c++17 ${cflags} "-DVEK_MODULE_PATH=\"${module}\""
      ${examples}/minimal_client.cpp -o ${WORK}/pc_client -ldl)
  run(${WORK}/pc_client)
else()
  message(STATUS "pkg-config is not installed: the .pc file is not used")
endif()

# The installed tool on the installed module.
run(${root}/bin/vekpm --version ${module})
if(NOT output MATCHES "^vekpm ${VERSION}\nlibvekpowermanager.so: friendlyName \"Power Manager\" \\(UTF-16LE\\)\n$")
  message(FATAL_ERROR "vekpm --version printed:\n${output}")
endif()
message(STATUS "made and used ${tgz}")
