# SPDX-License-Identifier: MIT
# The version name, which every place that shows a version shows (file
# names, the packages' versions and changelogs, the manual's footer, the
# page, the Windows version resource's strings): VERSION for a release,
# made from a commit whose CHANGELOG.md lists nothing under "Unreleased";
# between releases, a snapshot named after the last release and the
# commit, VERSION+gitYYYYMMDDThhmmss.HASH, its committer time in UTC and
# the first 12 digits of its hash.  dpkg and rpm both order a snapshot
# after VERSION and before the next release, and snapshots by their time.
# The hash is cut to a fixed length, not git's shortest unambiguous one,
# which grows with the repository: the name depends on the commit alone.
# VERSION itself, and project()'s version, stay the numbers.
#
# Included, this defines the functions below.  Run as a script,
#   cmake -P cmake/version.cmake
# it prints the version name of the tree that it lies in, as a build of
# that tree names itself: the release and its check run it on the files of
# the commit, as git archive gives them.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.18...3.25)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)

set(record_demo_snapshot_hash_digits 12)

# Sets out to the version name of the source tree at source: a snapshot's
# only where git archive named the commit (cmake/archived-commit.txt) and
# the changelog lists changes since VERSION; otherwise VERSION alone.  A
# build in a clone cannot know its commit for sure (a build tree outlives
# the commit it was configured at, and may hold changes that no commit
# holds), so it says VERSION; the release names its commit explicitly.
function(record_demo_version_name source out)
  file(STRINGS ${source}/VERSION version LIMIT_COUNT 1)
  read_changelog(${source}/CHANGELOG.md)
  file(STRINGS ${source}/cmake/archived-commit.txt commit
    REGEX "^[0-9a-f]+ [0-9]+$")
  if(NOT commit OR NOT record_demo_unreleased_items)
    set(${out} ${version} PARENT_SCOPE)
    return()
  endif()
  string(REPLACE " " ";" commit "${commit}")
  list(GET commit 0 hash)
  list(GET commit 1 epoch)
  string(SUBSTRING ${hash} 0 ${record_demo_snapshot_hash_digits} hash)
  format_epoch(${epoch} "%Y%m%dT%H%M%S" stamp)
  set(${out} "${version}+git${stamp}.${hash}" PARENT_SCOPE)
endfunction()

# Sets out to the commit time, in seconds since 1970, that a snapshot's
# name carries, or to "" for a release's name, which is version alone;
# stops at a name that is neither.
function(record_demo_snapshot_epoch name version out)
  if(name STREQUAL version)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "." "\\." numbers "${version}")
  set(two "([0-9][0-9])")
  if(NOT name MATCHES "^${numbers}\\+git([0-9][0-9][0-9][0-9])${two}${two}T${two}${two}${two}\\.([0-9a-f]+)$")
    message(FATAL_ERROR "The version name ${name} is neither VERSION, "
      "${version}, nor a snapshot of it, ${version}+gitYYYYMMDDThhmmss.HASH")
  endif()
  set(day "${CMAKE_MATCH_1}-${CMAKE_MATCH_2}-${CMAKE_MATCH_3}")
  # Each number read with a 1 before it, since a leading zero is no
  # decimal digit to math().
  math(EXPR time "(1${CMAKE_MATCH_4} - 100) * 3600 + (1${CMAKE_MATCH_5} - 100) * 60 + 1${CMAKE_MATCH_6} - 100")
  string(LENGTH "${CMAKE_MATCH_7}" digits)
  if(NOT digits EQUAL record_demo_snapshot_hash_digits)
    message(FATAL_ERROR "The version name ${name} ends in a hash of "
      "${digits} digits, not ${record_demo_snapshot_hash_digits}")
  endif()
  date_epoch(${day} midnight)
  math(EXPR epoch "${midnight} + ${time}")
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  record_demo_version_name(${CMAKE_CURRENT_LIST_DIR}/.. name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${name}")
endif()
