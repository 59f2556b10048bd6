# SPDX-License-Identifier: MIT
# What record-demo installs, and how CPack packs it.  The version comes
# from project(); the release date and history from CHANGELOG.md; the
# copyright and license from LICENSE.
#
# Components: program (the executable, and on Windows LICENSE.txt and
# README.txt beside it) and manual are what a plain install puts in place.
# Each package adds what its format asks for, and only it: portable
# (LICENSE and README.md at the top of the tarball), compressed-manual
# (the manual page as gzip -9n, for the .deb and the .rpm), debian (the
# copyright file and the changelog as Debian wants them) and rpm (the
# license where RPM-based systems keep licenses).

include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)

set(package_contact "the record-demo authors <record-demo@example.org>")

read_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md)
if(NOT PROJECT_VERSION IN_LIST record_demo_releases)
  message(FATAL_ERROR "CHANGELOG.md has no entry for version "
    "${PROJECT_VERSION}: add \"## [${PROJECT_VERSION}] - YYYY-MM-DD\"")
endif()
list(GET record_demo_releases 0 newest)
if(NOT newest STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md's newest release is ${newest}, but "
    "project() says ${PROJECT_VERSION}")
endif()
set(RECORD_DEMO_DATE ${record_demo_${PROJECT_VERSION}_date})
configure_file(man/record-demo.1.in man/record-demo.1 @ONLY)

if(WIN32)
  install(TARGETS record-demo RUNTIME DESTINATION . COMPONENT program)
  # Windows users read text files with the platform's line ends.
  foreach(file LICENSE README.md)
    get_filename_component(name ${file} NAME_WE)
    file(READ ${PROJECT_SOURCE_DIR}/${file} text)
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${PROJECT_BINARY_DIR}/${name}.txt "${text}")
    install(FILES ${PROJECT_BINARY_DIR}/${name}.txt DESTINATION .
      COMPONENT program)
  endforeach()
else()
  install(TARGETS record-demo COMPONENT program)
  install(FILES ${PROJECT_BINARY_DIR}/man/record-demo.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
  install(FILES LICENSE README.md DESTINATION . COMPONENT portable
    EXCLUDE_FROM_ALL)
  install(FILES LICENSE
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/${PROJECT_NAME}
    COMPONENT rpm EXCLUDE_FROM_ALL)

  # Debian's copyright file in its machine-readable form, made from LICENSE:
  # the copyright line, and the permission text after it indented, with
  # "." for each empty line.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]*)\n+(.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE has no line \"Copyright (c) ...\"")
  endif()
  set(copyright "${CMAKE_MATCH_1}")
  string(REPLACE "\n\n" "\n.\n" license_text "${CMAKE_MATCH_2}")
  string(REPLACE "\n" "\n " license_text " ${license_text}")
  file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${copyright}
License: Expat

License: Expat
${license_text}
")
  write_debian_changelog(${PROJECT_BINARY_DIR}/debian/changelog
    ${PROJECT_NAME} "${package_contact}")
  write_rpm_changelog(${PROJECT_BINARY_DIR}/rpm/changelog
    "${package_contact}" 1)

  # gzip -9n: the best compression and no name or time stamp, so that
  # the same text always gives the same bytes.
  find_program(RECORD_DEMO_GZIP gzip)
  if(RECORD_DEMO_GZIP)
    set(compressed "")
    foreach(file man/record-demo.1 debian/changelog)
      get_filename_component(name ${file} NAME)
      set(output ${PROJECT_BINARY_DIR}/debian/compressed/${name}.gz)
      add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/${file}
          ${PROJECT_BINARY_DIR}/debian/compressed/${name}
        COMMAND ${RECORD_DEMO_GZIP} -9nf
          ${PROJECT_BINARY_DIR}/debian/compressed/${name}
        DEPENDS ${PROJECT_BINARY_DIR}/${file}
        VERBATIM)
      list(APPEND compressed ${output})
    endforeach()
    add_custom_target(record-demo-debian-docs ALL DEPENDS ${compressed})
    install(FILES ${PROJECT_BINARY_DIR}/debian/compressed/record-demo.1.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT compressed-manual
      EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright
      ${PROJECT_BINARY_DIR}/debian/compressed/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian
      EXCLUDE_FROM_ALL)
  endif()
endif()

# The Debian architecture that the toolchain builds for, as Debian's own
# tools name it from the compiler's target triplet.
find_program(RECORD_DEMO_DPKG_ARCHITECTURE dpkg-architecture)
set(debian_architecture "")
if(RECORD_DEMO_DPKG_ARCHITECTURE AND NOT WIN32)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
    OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(
    COMMAND ${RECORD_DEMO_DPKG_ARCHITECTURE} -t ${triplet} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE debian_architecture ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# How the platform is named in the names of the archives.
if(NOT RECORD_DEMO_PACKAGE_PLATFORM)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}"
    RECORD_DEMO_PACKAGE_PLATFORM)
endif()
set(RECORD_DEMO_PACKAGE_PLATFORM "${RECORD_DEMO_PACKAGE_PLATFORM}" CACHE
  STRING "The platform in the names of the binary archives")

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the record-demo authors")
set(CPACK_PACKAGE_CONTACT "${package_contact}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "show how a two-field record gets its contents and where it lives")
# RPM wants its summary capitalised, Debian its synopsis not.
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 0 1 first)
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 1 -1 rest)
string(TOUPPER "${first}" first)
set(rpm_summary "${first}${rest}")
set(CPACK_PACKAGE_DESCRIPTION
"record-demo builds three records of two 32-bit integers in fixed ways:
zero-filled with one field set, and given values that are then cleared byte
by byte.  It prints each record's fields, its first field in hexadecimal
and its address, then the third record's address as a function sees it
through a pointer and as a pointer variable holds it.  It reads no input.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackOptions.cmake)
set(RECORD_DEMO_EXECUTABLE
  ${PROJECT_BINARY_DIR}/record-demo${CMAKE_EXECUTABLE_SUFFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake.in
  CPackOptions.cmake @ONLY)

# The source tarball holds what git holds: everything that .gitignore
# names is left out, and so is git's own directory.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION})
string(REGEX REPLACE "([].+?*^$()[|\\])" "\\\\\\1" source_regex
  "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${source_regex}/\\.git(/|$)")
file(STRINGS ${PROJECT_SOURCE_DIR}/.gitignore ignored REGEX "^[^#]")
foreach(pattern IN LISTS ignored)
  if(pattern MATCHES "^!")
    message(FATAL_ERROR ".gitignore: negated patterns are not understood "
      "here, so the source tarball cannot leave out what git ignores")
  endif()
  string(REGEX REPLACE "([].+?^$()[|\\\\])" "\\\\\\1" regex "${pattern}")
  string(REPLACE "*" "[^/]*" regex "${regex}")
  if(regex MATCHES "^/")
    set(regex "^${source_regex}${regex}")
  else()
    set(regex "/${regex}")
  endif()
  if(NOT regex MATCHES "/$")
    string(APPEND regex "$")
  endif()
  list(APPEND CPACK_SOURCE_IGNORE_FILES "${regex}")
endforeach()
# CPack writes the patterns into its configuration file as they stand and
# reads them back as CMake code, which takes one level of backslashes.
string(REPLACE "\\" "\\\\" CPACK_SOURCE_IGNORE_FILES
  "${CPACK_SOURCE_IGNORE_FILES}")

include(CPack)
