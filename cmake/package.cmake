# SPDX-License-Identifier: Apache-2.0
# The installable package: the public headers, the module, vekpm, the example
# scenarios, the licence and documentation, a pkg-config file and a CMake
# package configuration, so that a client or provider builds with
#   find_package(vekpowermanager CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE vekpowermanager::headers)
# and finds the installed module in ${vekpowermanager_MODULE} or as the
# location of the imported target vekpowermanager::module, the trace layer
# in ${vekpowermanager_TRACE} or vekpowermanager::trace.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vekpowermanager)
# The module is loaded by path and never linked, so it is installed as a file
# the configuration points at, not as a target to link: on Windows next to
# the programs, elsewhere in a folder of its own, out of the linker's and
# the loader's search paths. Whatever else a host loads beside the module
# goes to the same place.
if(WIN32)
  set(VEK_MODULE_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(VEK_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/vekpowermanager)
endif()
get_target_property(VEK_MODULE_PREFIX vekpowermanager PREFIX)
if(NOT VEK_MODULE_PREFIX)
  set(VEK_MODULE_PREFIX ${CMAKE_SHARED_MODULE_PREFIX})
endif()
get_target_property(VEK_MODULE_OUTPUT_NAME vekpowermanager OUTPUT_NAME)
if(NOT VEK_MODULE_OUTPUT_NAME)
  set(VEK_MODULE_OUTPUT_NAME vekpowermanager)
endif()
set(VEK_MODULE_FILE_NAME
    ${VEK_MODULE_PREFIX}${VEK_MODULE_OUTPUT_NAME}${CMAKE_SHARED_MODULE_SUFFIX})
set(VEK_MODULE_INSTALL_PATH ${VEK_MODULE_INSTALL_DIR}/${VEK_MODULE_FILE_NAME})
set(VEKPM_INSTALL_PATH
    ${CMAKE_INSTALL_BINDIR}/vekpm${CMAKE_EXECUTABLE_SUFFIX})

set_target_properties(vek_headers PROPERTIES EXPORT_NAME headers)
install(TARGETS vek_headers EXPORT vekpowermanagerTargets)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vek
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/vek/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vek)
# A module library installs as LIBRARY on every platform, DLLs included.
install(TARGETS vekpowermanager LIBRARY DESTINATION ${VEK_MODULE_INSTALL_DIR})
# The trace layer, a module library too, goes beside the module: it looks
# for the module there.
install(TARGETS vekpowermanager-trace
        LIBRARY DESTINATION ${VEK_MODULE_INSTALL_DIR})
install(TARGETS vekpm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(MINGW)
  # The C++ runtime the module, the layer and vekpm share with their hosts,
  # beside them (the top CMakeLists.txt).
  install(FILES ${VEK_MINGW_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Stripped where the project's own binaries are (cmake --install --strip,
  # cpack): the compiler ships libstdc++-6.dll with its debugging
  # information, some 20 MB of it.
  foreach(dll IN LISTS VEK_MINGW_RUNTIME_DLLS)
    get_filename_component(name ${dll} NAME)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        set(vek_dll \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${vek_dll}\"
                        RESULT_VARIABLE vek_status)
        if(NOT vek_status EQUAL 0)
          message(FATAL_ERROR \"${CMAKE_STRIP} failed on \${vek_dll}\")
        endif()
      endif()")
  endforeach()
endif()
install(FILES
          ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
          ${PROJECT_SOURCE_DIR}/examples/load_module.h
          ${PROJECT_SOURCE_DIR}/examples/minimal_client.cpp
          ${PROJECT_SOURCE_DIR}/examples/minimal_provider.cpp
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vekpowermanager/examples)
file(GLOB VEK_EXAMPLE_SCENARIOS CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/examples/*.vpm)
install(FILES ${VEK_EXAMPLE_SCENARIOS}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vekpowermanager/examples)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vekpowermanager)
# The manual pages and the bash completion of vekpm, made from the built
# tool's own help texts (tools/CMakeLists.txt), and the trace layer's page.
if(TARGET vekpm_docs)
  install(FILES ${VEKPM_MAN_PAGE}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${VEKPM_COMPLETION}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/trace/layer/vekpowermanager-trace.7
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
endif()

# pkg-config: the headers' flags, and the paths of the module and of the
# trace layer as the variables `module` and `trace`. The paths are plain,
# from the prefix installed to: `cmake --install --prefix P` writes P. A
# cpack archive, installed into a staging folder first, gets the configured
# prefix; unpacked elsewhere it is read with
#   pkg-config --define-variable=prefix=<folder> ...
get_target_property(VEK_TRACE_OUTPUT_NAME vekpowermanager-trace OUTPUT_NAME)
if(NOT VEK_TRACE_OUTPUT_NAME)
  set(VEK_TRACE_OUTPUT_NAME vekpowermanager-trace)
endif()
set(VEK_TRACE_FILE_NAME
    ${VEK_MODULE_PREFIX}${VEK_TRACE_OUTPUT_NAME}${CMAKE_SHARED_MODULE_SUFFIX})
set(VEK_TRACE_INSTALL_PATH ${VEK_MODULE_INSTALL_DIR}/${VEK_TRACE_FILE_NAME})
set(VEK_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(VEK_PKGCONFIG_PREFIX "@VEK_PKGCONFIG_PREFIX@")
foreach(dir INCLUDEDIR MODULE)
  if(dir STREQUAL "MODULE")
    set(path ${VEK_MODULE_INSTALL_DIR})
  else()
    set(path ${CMAKE_INSTALL_${dir}})
  endif()
  if(IS_ABSOLUTE "${path}")
    set(VEK_PKGCONFIG_${dir} "${path}")
  else()
    set(VEK_PKGCONFIG_${dir} "\${prefix}/${path}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vekpowermanager.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/vekpowermanager.pc.in @ONLY)
# Written at install time, in a folder per prefix: installs may run at once.
install(CODE "
  set(VEK_PKGCONFIG_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  if(VEK_PKGCONFIG_PREFIX MATCHES \"/_CPack_Packages/\")
    set(VEK_PKGCONFIG_PREFIX \"${CMAKE_INSTALL_PREFIX}\")
  endif()
  string(MD5 vek_pc_folder \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(vek_pc_folder \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/\${vek_pc_folder}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/vekpowermanager.pc.in\"
                 \"\${vek_pc_folder}/vekpowermanager.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VEK_PKGCONFIG_DIR}\"
       TYPE FILE FILES \"\${vek_pc_folder}/vekpowermanager.pc\")")

install(EXPORT vekpowermanagerTargets NAMESPACE vekpowermanager::
        DESTINATION ${VEK_PACKAGE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/vekpowermanagerConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vekpowermanagerConfig.cmake
  INSTALL_DESTINATION ${VEK_PACKAGE_DIR}
  PATH_VARS VEK_MODULE_INSTALL_PATH VEK_TRACE_INSTALL_PATH
            VEKPM_INSTALL_PATH)
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/vekpowermanagerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vekpowermanagerConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vekpowermanagerConfigVersion.cmake
        DESTINATION ${VEK_PACKAGE_DIR})
