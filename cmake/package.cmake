# The installable package: the public headers, the module, vekpm, the example
# scenarios and a CMake package configuration, so that a client or provider
# builds with
#   find_package(vekpowermanager CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE vekpowermanager::headers)
# and finds the installed module in ${vekpowermanager_MODULE} or as the
# location of the imported target vekpowermanager::module.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vekpowermanager)
# The module is loaded by path and never linked, so it is installed as a file
# the configuration points at, not as a target to link: on Windows next to
# the programs, elsewhere with the libraries.
if(WIN32)
  set(VEK_MODULE_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(VEK_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR})
endif()
get_target_property(VEK_MODULE_PREFIX vekpowermanager PREFIX)
if(NOT VEK_MODULE_PREFIX)
  set(VEK_MODULE_PREFIX ${CMAKE_SHARED_LIBRARY_PREFIX})
endif()
get_target_property(VEK_MODULE_OUTPUT_NAME vekpowermanager OUTPUT_NAME)
if(NOT VEK_MODULE_OUTPUT_NAME)
  set(VEK_MODULE_OUTPUT_NAME vekpowermanager)
endif()
set(VEK_MODULE_FILE_NAME
    ${VEK_MODULE_PREFIX}${VEK_MODULE_OUTPUT_NAME}${CMAKE_SHARED_LIBRARY_SUFFIX})
set(VEK_MODULE_INSTALL_PATH ${VEK_MODULE_INSTALL_DIR}/${VEK_MODULE_FILE_NAME})
set(VEKPM_INSTALL_PATH
    ${CMAKE_INSTALL_BINDIR}/vekpm${CMAKE_EXECUTABLE_SUFFIX})

set_target_properties(vek_headers PROPERTIES EXPORT_NAME headers)
install(TARGETS vek_headers EXPORT vekpowermanagerTargets)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vek
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(TARGETS vekpowermanager
        LIBRARY DESTINATION ${VEK_MODULE_INSTALL_DIR}
        RUNTIME DESTINATION ${VEK_MODULE_INSTALL_DIR})
# The trace layer goes beside the module: it looks for the module there.
install(TARGETS vekpowermanager-trace
        LIBRARY DESTINATION ${VEK_MODULE_INSTALL_DIR}
        RUNTIME DESTINATION ${VEK_MODULE_INSTALL_DIR})
install(TARGETS vekpm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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

install(EXPORT vekpowermanagerTargets NAMESPACE vekpowermanager::
        DESTINATION ${VEK_PACKAGE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/vekpowermanagerConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vekpowermanagerConfig.cmake
  INSTALL_DESTINATION ${VEK_PACKAGE_DIR}
  PATH_VARS VEK_MODULE_INSTALL_PATH VEKPM_INSTALL_PATH)
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/vekpowermanagerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vekpowermanagerConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vekpowermanagerConfigVersion.cmake
        DESTINATION ${VEK_PACKAGE_DIR})
