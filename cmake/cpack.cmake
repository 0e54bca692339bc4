# SPDX-License-Identifier: Apache-2.0
# Binary packages of what cmake/package.cmake installs, made with cpack in
# the build tree: a .tar.gz on Linux, a .zip on Windows, for installing by
# hand. Binaries are stripped. Debian packages are made from the source
# package in debian/ (dpkg-buildpackage), not here.
set(CPACK_PACKAGE_NAME vekpowermanager)
set(CPACK_PACKAGE_VENDOR "the libvekpowermanager developers")
set(CPACK_PACKAGE_CONTACT
    "libvekpowermanager maintainers <maintainers@vekpowermanager.org>")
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
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

include(CPack)
