# SPDX-License-Identifier: MIT
# Reads the rows of a table about CPUs (protections.txt, quirks.txt):
# lines of fields separated by " | ", the first a regular expression that
# the whole of CMAKE_SYSTEM_PROCESSOR matches, in lower case, the second the
# builds the row is about (all, static or dynamic).  Toolchain files give a
# CPU any of its names, in any case (X86, i686; armhf, arm, armv7l), so a
# row's expression names every one of them: tests/cpu_rows.cmake checks
# that each name of each target finds the same rows.
#   record_demo_cpu_rows(FILE COUNT OUT [ALL])
# sets OUT to the rows that are about this build and ALL to every row,
# each a string whose fields are separated by tabs, and stops at a row that
# has not COUNT fields or names builds that are none of the three.  The
# rows that begin with "offers" are about no CPU: protections.txt says
# with them what each kind of program offers (hardening.cmake).
function(record_demo_cpu_rows file count out)
  get_filename_component(table ${file} NAME)
  file(STRINGS ${file} rows REGEX "^[^#]")
  list(FILTER rows EXCLUDE REGEX "^offers ")
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" processor)
  set(matching "")
  set(every "")
  foreach(row IN LISTS rows)
    string(REPLACE " | " ";" fields "${row}")
    list(LENGTH fields found)
    if(NOT found EQUAL count)
      message(FATAL_ERROR "cmake/${table}: not ${count} fields: ${row}")
    endif()
    string(REPLACE ";" "\t" joined "${fields}")
    list(APPEND every "${joined}")
    list(GET fields 0 cpu)
    list(GET fields 1 builds)
    if(NOT builds MATCHES "^(all|static|dynamic)$")
      message(FATAL_ERROR "cmake/${table}: builds must be all, static or "
        "dynamic, not \"${builds}\": ${row}")
    endif()
    if(NOT processor MATCHES "^(${cpu})$" OR
       (builds STREQUAL "static" AND NOT RECORD_DEMO_STATIC) OR
       (builds STREQUAL "dynamic" AND RECORD_DEMO_STATIC))
      continue()
    endif()
    list(APPEND matching "${joined}")
  endforeach()
  set(${out} "${matching}" PARENT_SCOPE)
  if(ARGC GREATER 3)
    set(${ARGV3} "${every}" PARENT_SCOPE)
  endif()
endfunction()
