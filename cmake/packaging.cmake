# SPDX-License-Identifier: MIT
# What record-demo installs, and the documents that its packages need,
# made from one source each: the version from VERSION (by project()), the
# release date and history from CHANGELOG.md, the copyright and license
# from LICENSE.  tools/release.sh packs what this installs.
#
# Components: program (the executable, and on Windows LICENSE.txt and
# README.txt beside it) and manual are what a plain install puts in place.
# Each package adds what its format asks for, and only it: portable
# (LICENSE and README.md at the top of the tarball), compressed-manual
# (the manual page as gzip -9n, for the .deb and the .rpm), debian (the
# copyright file and the changelog as Debian wants them) and rpm (the
# license where RPM-based systems keep licenses).  The control file for
# dpkg-gencontrol and the file that rpmbuild reads are written to
# packaging/.

include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)

set(vendor "the record-demo authors")
set(package_contact "${vendor} <record-demo@example.org>")
set(summary "show how a two-field record gets its contents and where it lives")
set(description
"record-demo builds three records of two 32-bit integers in fixed ways:
zero-filled with one field set, and given values that are then cleared byte
by byte.  It prints each record's fields, its first field in hexadecimal
and its address, then the third record's address as a function sees it
through a pointer and as a pointer variable holds it.  It reads no input.")

read_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md)
if(NOT PROJECT_VERSION IN_LIST record_demo_releases)
  message(FATAL_ERROR "CHANGELOG.md has no entry for version "
    "${PROJECT_VERSION}: add \"## [${PROJECT_VERSION}] - YYYY-MM-DD\"")
endif()
list(GET record_demo_releases 0 newest)
if(NOT newest STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md's newest release is ${newest}, but "
    "VERSION says ${PROJECT_VERSION}")
endif()
set(RECORD_DEMO_DATE ${record_demo_${PROJECT_VERSION}_date})
configure_file(man/record-demo.1.in man/record-demo.1 @ONLY)

file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]*)\n+(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) ...\"")
endif()
set(copyright "${CMAKE_MATCH_1}")
set(license_text "${CMAKE_MATCH_2}")

set(packaging ${PROJECT_BINARY_DIR}/packaging)
# The tools that tools/release.sh takes from this build's toolchain.
file(WRITE ${packaging}/toolchain
  "compiler ${CMAKE_CXX_COMPILER}\nstrip ${CMAKE_STRIP}\n")
if(WIN32)
  # The executable says what it is, and which version, in its
  # properties.
  enable_language(RC)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/version.rc.in
    ${packaging}/version.rc @ONLY)
  target_sources(record-demo PRIVATE ${packaging}/version.rc)
  install(TARGETS record-demo RUNTIME DESTINATION . COMPONENT program)
  # Windows users read text files with the platform's line ends.
  foreach(file LICENSE README.md)
    get_filename_component(name ${file} NAME_WE)
    file(READ ${PROJECT_SOURCE_DIR}/${file} text)
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${packaging}/${name}.txt "${text}")
    install(FILES ${packaging}/${name}.txt DESTINATION .
      COMPONENT program)
  endforeach()
  return()
endif()

install(TARGETS record-demo COMPONENT program)
install(FILES ${PROJECT_BINARY_DIR}/man/record-demo.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
install(FILES LICENSE README.md DESTINATION . COMPONENT portable
  EXCLUDE_FROM_ALL)
install(FILES LICENSE
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/${PROJECT_NAME}
  COMPONENT rpm EXCLUDE_FROM_ALL)

# Debian's copyright file in its machine-readable form, made from LICENSE:
# the copyright line, and the permission text after it indented, with "."
# for each empty line.
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text " ${license_text}")
file(WRITE ${packaging}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${copyright}
License: Expat

License: Expat
${license_text}
")
write_debian_changelog(${packaging}/debian/changelog ${PROJECT_NAME}
  "${package_contact}")

# The control file that dpkg-gencontrol reads: it fills in the version
# from the changelog, the architecture, Installed-Size and the Depends,
# and writes the fields in dpkg's own order.
string(REPLACE "\n" "\n " debian_description " ${description}")
file(WRITE ${packaging}/debian/control
"Source: ${PROJECT_NAME}
Section: utils
Priority: optional
Maintainer: ${package_contact}
Rules-Requires-Root: no
Standards-Version: 4.6.2

Package: ${PROJECT_NAME}
Architecture: any
Depends: \${shlibs:Depends}
Description: ${summary}
${debian_description}
")

# What rpmbuild reads: it packs the files that tools/release.sh installed
# into the build root, as they are, with this history.
write_rpm_changelog(${packaging}/rpm/changelog "${package_contact}" 1)
file(READ ${packaging}/rpm/changelog rpm_changelog)
string(SUBSTRING "${summary}" 0 1 first)
string(SUBSTRING "${summary}" 1 -1 rest)
string(TOUPPER "${first}" first)
set(rpm_summary "${first}${rest}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/record-demo.rpm.in
  ${packaging}/rpm/record-demo.rpmbuild @ONLY)

# gzip -9n: the best compression and no name or time stamp, so that the
# same text always gives the same bytes.
find_program(RECORD_DEMO_GZIP gzip)
if(RECORD_DEMO_GZIP)
  set(compressed "")
  foreach(file man/record-demo.1 packaging/debian/changelog)
    get_filename_component(name ${file} NAME)
    set(output ${packaging}/compressed/${name}.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/${file}
        ${packaging}/compressed/${name}
      COMMAND ${RECORD_DEMO_GZIP} -9nf ${packaging}/compressed/${name}
      DEPENDS ${PROJECT_BINARY_DIR}/${file}
      VERBATIM)
    list(APPEND compressed ${output})
  endforeach()
  add_custom_target(record-demo-docs ALL DEPENDS ${compressed})
  install(FILES ${packaging}/compressed/record-demo.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT compressed-manual
    EXCLUDE_FROM_ALL)
  install(FILES ${packaging}/debian/copyright
    ${packaging}/compressed/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
endif()
