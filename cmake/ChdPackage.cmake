# SPDX-License-Identifier: BSD-3-Clause
# Installs the library for other programs: libchd.so.MAJOR (and its links), libchd.a, the
# public headers under include/chd/, chd.pc for pkg-config and the CMake package chd.
include(CMakePackageConfigHelpers)

set(CHD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/chd)
set(CHD_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS chd_shared chd EXPORT chdTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The public headers: chd/chd.h and the base headers it includes, by quoted paths relative to
# itself, so they keep their places under include/chd/ (chd/chd.h, chd/base/*.h).
set(CHD_PUBLIC_HEADERS chd/chd.h base/error.h base/tag.h base/export.h)
foreach(header IN LISTS CHD_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  string(REGEX REPLACE "^chd/?" "" folder "${folder}")
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/chd/${folder})
endforeach()

install(EXPORT chdTargets NAMESPACE chd:: DESTINATION ${CHD_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/chdConfig.cmake.in
  ${PROJECT_BINARY_DIR}/chdConfig.cmake INSTALL_DESTINATION ${CHD_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/chdConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/chdConfig.cmake ${PROJECT_BINARY_DIR}/chdConfigVersion.cmake
        DESTINATION ${CHD_CMAKE_DIR})

if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "chd.pc is relocatable: CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR "
                      "must be relative to the prefix")
endif()
file(RELATIVE_PATH CHD_PC_PREFIX_FROM_PCFILEDIR /prefix/${CHD_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" CHD_PC_PREFIX_FROM_PCFILEDIR "${CHD_PC_PREFIX_FROM_PCFILEDIR}")
list(JOIN CHD_PC_REQUIRES " " CHD_PC_REQUIRES_PRIVATE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/chd.pc.in ${PROJECT_BINARY_DIR}/chd.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/chd.pc DESTINATION ${CHD_PKGCONFIG_DIR})
