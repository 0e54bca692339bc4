# SPDX-License-Identifier: Apache-2.0
# Binary packages of what cmake/package.cmake installs, made with cpack in
# the build tree: a .tar.gz and a .deb (installing under /usr) on Linux, a
# .zip on Windows. Binaries are stripped.
set(CPACK_PACKAGE_NAME vekpowermanager)
set(CPACK_PACKAGE_VENDOR "the libvekpowermanager developers")
set(CPACK_PACKAGE_CONTACT
    "libvekpowermanager developers <vekpowermanager@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "power-state arbitration module for a host session service")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR TGZ DEB)
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Below the summary, which CPack puts first.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The module arbitrates the power states that clients request for devices and
tells each device's provider the result. A host loads it by path; it is
installed in its own folder under /usr/lib. The package also holds the
public headers, the vekpm host tool, examples, a CMake package configuration
and a pkg-config file.")
include(CPack)
