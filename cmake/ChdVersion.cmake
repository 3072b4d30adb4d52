# SPDX-License-Identifier: BSD-3-Clause
# The library's version has one home, the version macros of the public header; the build
# reads it from there for project(VERSION), the soname, chd.pc and the CMake package.
function(chd_read_version header out_var)
  file(STRINGS "${header}" lines REGEX "^#define CHD_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
  foreach(part MAJOR MINOR PATCH STRING)
    set(value "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define CHD_VERSION_${part} +\"?([0-9.]+)\"?$")
        set(value "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    if(value STREQUAL "")
      message(FATAL_ERROR "${header} has no usable CHD_VERSION_${part}")
    endif()
    set(${part} "${value}")
  endforeach()
  if(NOT STRING STREQUAL "${MAJOR}.${MINOR}.${PATCH}")
    message(FATAL_ERROR "${header}: CHD_VERSION_STRING \"${STRING}\" is not "
                        "${MAJOR}.${MINOR}.${PATCH}")
  endif()
  set(${out_var} "${STRING}" PARENT_SCOPE)
endfunction()
