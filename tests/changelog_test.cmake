# SPDX-License-Identifier: MIT
# Reads changelogs that must stop configuring, and ones that must not,
# each in a cmake of its own, and fails unless each stops with its reason
# or is read.
#   cmake -DSCRATCH_DIR=... -P changelog_test.cmake
#
# Run with -DCHANGELOG=FILE, it only reads FILE, as configuring does.
cmake_minimum_required(VERSION 3.18...3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/changelog.cmake)
if(DEFINED CHANGELOG)
  read_changelog(${CHANGELOG})
  foreach(version IN LISTS record_demo_releases)
    foreach(item IN LISTS record_demo_${version}_items)
      message(STATUS "item: ${item}")
    endforeach()
  endforeach()
  return()
endif()

set(head "# Changelog\n\n## [Unreleased]\n\n")
set(item "\n### Added\n\n- Something.\n\n")
# Each case: its name, the releases' headings, and what the reason must
# say, or "" for a changelog that must be read.
set(cases
  "good|## [1.1.0] - 2026-12-20,## [1.0.0] - 2024-02-29|"
  "numeric-versions|## [10.0.0] - 2026-12-20,## [9.10.0] - 2026-11-20,## [9.9.10] - 2026-10-20,## [9.9.9] - 2026-09-20|"
  "same-day|## [1.0.1] - 2026-12-20,## [1.0.0] - 2026-12-20|same day as the newer release 1.0.1"
  "month-13|## [1.0.0] - 2026-13-45|no day of the calendar"
  "day-45|## [1.0.0] - 2026-12-45|no day of the calendar"
  "february-30|## [1.0.0] - 2026-02-30|no day of the calendar"
  "not-a-leap-year|## [1.0.0] - 2100-02-29|no day of the calendar"
  "day-0|## [1.0.0] - 2026-01-00|no day of the calendar"
  "short-date|## [1.0.0] - 2026-1-5|not YYYY-MM-DD"
  "no-date|## [1.0.0]|not in the form"
  "two-entries|## [1.0.0] - 2026-12-20,## [1.0.0] - 2026-12-01|two entries"
  "ascending|## [1.1.0] - 2026-12-01,## [1.0.0] - 2026-12-20|newest first"
  "minor-ascending|## [1.0.0] - 2026-12-20,## [1.1.0] - 2026-12-01|not a lower version"
  "patch-ascending|## [1.0.0] - 2026-12-20,## [1.0.1] - 2026-12-01|not a lower version"
  "major-ascending|## [1.9.9] - 2026-12-20,## [2.0.0] - 2026-12-01|not a lower version"
  "pre-release|## [1.0.0-rc.1] - 2026-12-20|pre-release or build suffix"
  "two-parts|## [1.0] - 2026-12-20|not MAJOR.MINOR.PATCH"
  "leading-zero|## [1.01.0] - 2026-12-20|not MAJOR.MINOR.PATCH")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 headings)
  list(GET fields 2 reason)
  string(REPLACE "," ";" headings "${headings}")
  set(text "${head}")
  foreach(heading IN LISTS headings)
    string(APPEND text "${heading}\n${item}")
  endforeach()
  set(file ${SCRATCH_DIR}/${name}.md)
  file(WRITE ${file} "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${file}
      -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
  # CMake wraps its messages.
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(reason STREQUAL "" AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: a good changelog was refused:\n${output}")
    math(EXPR failures "${failures} + 1")
  elseif(NOT reason STREQUAL "" AND result EQUAL 0)
    message(SEND_ERROR "${name}: read without a word, not refused")
    math(EXPR failures "${failures} + 1")
  elseif(NOT reason STREQUAL "" AND NOT output MATCHES "${reason}")
    message(SEND_ERROR "${name}: refused, but not because of \"${reason}\":\n${output}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${name}: as it must be")
  endif()
endforeach()
# The packages' changelogs are plain text: a message in code font must
# still read as one.
file(WRITE ${SCRATCH_DIR}/code-words.md "${head}## [1.0.0] - 2026-12-20\n
- `record-demo` says `record-demo: write error:` and the reason.\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${SCRATCH_DIR}/code-words.md
    -P ${CMAKE_CURRENT_LIST_FILE}
  OUTPUT_VARIABLE output ERROR_VARIABLE output)
set(plain "item: record-demo says \"record-demo: write error:\" and the reason.")
string(FIND "${output}" "${plain}" found)
if(found EQUAL -1)
  message(SEND_ERROR "code-words: the item does not read '${plain}':\n${output}")
  math(EXPR failures "${failures} + 1")
else()
  message(STATUS "code-words: as it must be")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} changelogs were not read as they must be")
endif()
