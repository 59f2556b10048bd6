# SPDX-License-Identifier: MIT
# What record-demo installs, and the documents that its packages need,
# made from one source each: the version from VERSION (by project()) and
# its name from cmake/version.cmake, the release date and history from
# CHANGELOG.md, the copyright and license
# from LICENSE, and what each artifact holds from artifacts.txt.
#
# Each artifact of artifacts.txt is an install component of that name; a
# plain install puts in place the component install (zip on Windows), and
# the release installs each package's own (tools/release).  The control
# file for dpkg-gencontrol and the file that rpmbuild reads are written to
# packaging/.

include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)

set(vendor "the record-demo authors")
set(package_contact "${vendor} <record-demo@example.org>")
# What the packages say of record-demo is the README's opening, said once:
# what its first sentence says that the program shows is the summary
# (under 80 characters, as Debian's policy wants a synopsis), and the whole
# paragraph the description, without the code marks that mean something
# only in Markdown.
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
if(NOT readme MATCHES "^# [^\n]*\n\n(([^\n]+\n)+)")
  message(FATAL_ERROR "README.md has no paragraph after its title, from which "
    "the packages' summary and description are made")
endif()
string(REPLACE "`" "" description "${CMAKE_MATCH_1}")
string(STRIP "${description}" description)
string(REPLACE "\n" " " opening "${description}")
if(NOT opening MATCHES "^${PROJECT_NAME} is [^.]* shows ([^.]+)\\.")
  message(FATAL_ERROR "README.md's first sentence does not say what ${PROJECT_NAME} "
    "shows (\"${PROJECT_NAME} is ... that shows ...\"), which is the packages' summary")
endif()
set(summary "${CMAKE_MATCH_1}")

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
# The packages' changelogs hold every release, and a snapshot first, made
# of what is listed under "Unreleased" and dated by its commit.
set(record_demo_entries ${record_demo_releases})
foreach(release IN LISTS record_demo_releases)
  date_epoch(${record_demo_${release}_date} record_demo_${release}_epoch)
endforeach()
if(RECORD_DEMO_SNAPSHOT_EPOCH STREQUAL "")
  set(RECORD_DEMO_DATE ${record_demo_${PROJECT_VERSION}_date})
else()
  set(snapshot ${RECORD_DEMO_VERSION_NAME})
  if(NOT record_demo_unreleased_items)
    message(FATAL_ERROR "${snapshot} is a snapshot, but CHANGELOG.md lists "
      "nothing under \"Unreleased\" for it; a commit with nothing "
      "unreleased is the release ${PROJECT_VERSION}")
  endif()
  if(NOT RECORD_DEMO_SNAPSHOT_EPOCH GREATER record_demo_${PROJECT_VERSION}_epoch)
    message(FATAL_ERROR "${snapshot} is a snapshot of a commit made before "
      "the day of its release, ${PROJECT_VERSION} "
      "(${record_demo_${PROJECT_VERSION}_date}), which its changelog entries "
      "would put out of order")
  endif()
  list(PREPEND record_demo_entries ${snapshot})
  set(record_demo_${snapshot}_items "${record_demo_unreleased_items}")
  set(record_demo_${snapshot}_epoch ${RECORD_DEMO_SNAPSHOT_EPOCH})
  format_epoch(${RECORD_DEMO_SNAPSHOT_EPOCH} "%Y-%m-%d" RECORD_DEMO_DATE)
endif()
configure_file(man/record-demo.1.in man/record-demo.1 @ONLY)

file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]*)\n+(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) ...\"")
endif()
set(copyright "${CMAKE_MATCH_1}")
set(license_text "${CMAKE_MATCH_2}")

set(packaging ${PROJECT_BINARY_DIR}/packaging)
# What the release takes from this build's toolchain: its compiler, its
# strip and the files of the C library that a dynamic program links.
set(toolchain "compiler ${CMAKE_CXX_COMPILER}\nstrip ${CMAKE_STRIP}\n")
foreach(library IN LISTS record_demo_c_library)
  string(APPEND toolchain "c-library ${library}\n")
endforeach()
# Where the records' stack lies, on every machine that runs the program:
# a 64-bit Linux kernel puts it below the top of a user address space of
# 47 bits or more, and qemu-user here at 0x4000800000 for each 64-bit CPU
# of targets.txt but aarch64, whose is at 0x5500800000.  Above 4 GiB
# either way, so that an address line there of 8 digits or fewer is cut.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  string(APPEND toolchain "stack-above 100000000\n")
endif()
file(WRITE ${packaging}/toolchain "${toolchain}")
if(WIN32)
  # The executable says what it is, and which version, in its
  # properties.
  enable_language(RC)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/version.rc.in
    ${packaging}/version.rc @ONLY)
  target_sources(record-demo PRIVATE ${packaging}/version.rc)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/artifacts.cmake)
if(WIN32)
  return()
endif()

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

# What rpmbuild reads: it packs the files that tools/release installed
# into the build root, as they are, with this history.
write_rpm_changelog(${packaging}/rpm/changelog "${package_contact}" 1)
file(READ ${packaging}/rpm/changelog rpm_changelog)
string(SUBSTRING "${summary}" 0 1 first)
string(SUBSTRING "${summary}" 1 -1 rest)
string(TOUPPER "${first}" first)
set(rpm_summary "${first}${rest}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/record-demo.rpm.in
  ${packaging}/rpm/record-demo.rpmbuild @ONLY)
