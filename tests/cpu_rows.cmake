# SPDX-License-Identifier: MIT
# Checks that a build finds its CPU's rows of protections.txt and
# quirks.txt whatever name its toolchain file gives CMAKE_SYSTEM_PROCESSOR:
# for every target of cmake/targets.txt, its Debian name, what `uname -m`
# says, its processor and its triplet's CPU, each as written and in upper
# case (a plain MinGW toolchain file says X86 or i686), must find the rows
# that its own toolchain file's processor finds, static and dynamic.
#   cmake -P cpu_rows.cmake
cmake_minimum_required(VERSION 3.18...3.25)
set(cmake_dir ${CMAKE_CURRENT_LIST_DIR}/../cmake)
include(${cmake_dir}/rows.cmake)

# Every row that the processor finds, from both tables, one build at a
# time.
function(rows_of processor out)
  set(CMAKE_SYSTEM_PROCESSOR "${processor}")
  set(found "")
  foreach(RECORD_DEMO_STATIC OFF ON)
    foreach(table protections.txt quirks.txt)
      record_demo_cpu_rows(${cmake_dir}/${table} 4 rows)
      # A row by what it is about, without its reason.
      foreach(row IN LISTS rows)
        string(REGEX REPLACE "\t[^\t]*$" "" row "${row}")
        string(REPLACE "\t" " | " row "${row}")
        list(APPEND found "${table} (static ${RECORD_DEMO_STATIC}): ${row}")
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

file(STRINGS ${cmake_dir}/targets.txt targets REGEX "^[a-z]")
set(wrong "")
foreach(target IN LISTS targets)
  string(REGEX REPLACE " *\\| *" ";" fields "${target}")
  list(GET fields 1 name)
  list(GET fields 2 triplet)
  list(GET fields 3 uname)
  list(GET fields 4 processor)
  string(REGEX REPLACE "-.*" "" triplet_cpu "${triplet}")
  set(names ${name} ${triplet_cpu})
  if(NOT uname STREQUAL "-")
    list(APPEND names ${uname})
  endif()
  foreach(each IN LISTS names)
    string(TOUPPER "${each}" upper)
    list(APPEND names ${upper})
  endforeach()
  list(REMOVE_DUPLICATES names)
  rows_of("${processor}" wanted)
  foreach(each IN LISTS names)
    rows_of("${each}" found)
    if(NOT found STREQUAL wanted)
      string(REPLACE ";" "\n    " wanted_lines "${wanted}")
      string(REPLACE ";" "\n    " found_lines "${found}")
      string(APPEND wrong "${name}: a toolchain file that calls the CPU "
        "\"${each}\" finds other rows than \"${processor}\" does:\n"
        "  \"${processor}\" finds\n    ${wanted_lines}\n"
        "  \"${each}\" finds\n    ${found_lines}\n")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "${wrong}A row's expression must name every name of "
    "its CPU (cmake/rows.cmake)")
endif()
list(LENGTH targets count)
message(STATUS "each of the ${count} targets finds its rows by every one "
  "of its names")
