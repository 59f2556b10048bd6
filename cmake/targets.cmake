# SPDX-License-Identifier: MIT
# Reads one row of cmake/targets.txt, the table of every target.
#   record_demo_target(NAME KIND)
# sets record_demo_triplet, record_demo_processor (what the build gives
# CMAKE_SYSTEM_PROCESSOR) and record_demo_runner, or stops when no row of
# that kind has that name.
function(record_demo_target name kind)
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/targets.txt rows
    REGEX "^[a-z]+ +\\| +${name} +\\|")
  set(found "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE " *\\| *" ";" fields "${row}")
    list(GET fields 0 row_kind)
    if(row_kind STREQUAL kind)
      set(found "${fields}")
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "cmake/targets.txt has no ${kind} target named "
      "\"${name}\" (set RECORD_DEMO_TARGET to one of its names)")
  endif()
  list(GET found 2 triplet)
  list(GET found 4 processor)
  list(GET found 5 runner)
  set(record_demo_triplet "${triplet}" PARENT_SCOPE)
  set(record_demo_processor "${processor}" PARENT_SCOPE)
  set(record_demo_runner "${runner}" PARENT_SCOPE)
endfunction()
