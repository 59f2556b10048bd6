# SPDX-License-Identifier: MIT
# Prints what each target's toolchain file says about it, one line per
# row of targets.txt, separated by tabs: the target's kind and name, its C++
# compiler, the Debian package that holds the compiler (- for the native
# one, whose compiler tools/packages.txt names), and the command that runs
# its programs here (empty for the native CPU).
#   cmake -P cmake/describe-targets.cmake
cmake_minimum_required(VERSION 3.18...3.25)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/targets.txt rows REGEX "^[a-z]")
foreach(row IN LISTS rows)
  string(REGEX REPLACE " *\\| *" ";" fields "${row}")
  list(GET fields 0 kind)
  list(GET fields 1 name)
  if(kind STREQUAL "native")
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${kind}\t${name}\tc++\t-\t")
    continue()
  endif()
  unset(CMAKE_CXX_COMPILER)
  unset(CMAKE_CROSSCOMPILING_EMULATOR)
  unset(RECORD_DEMO_COMPILER_PACKAGE)
  set(RECORD_DEMO_TARGET ${name})
  include(${CMAKE_CURRENT_LIST_DIR}/toolchains/${kind}.cmake)
  foreach(fact CMAKE_CXX_COMPILER RECORD_DEMO_COMPILER_PACKAGE
      CMAKE_CROSSCOMPILING_EMULATOR)
    if(NOT ${fact})
      message(FATAL_ERROR "toolchains/${kind}.cmake sets no ${fact}")
    endif()
  endforeach()
  string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo
    "${kind}\t${name}\t${CMAKE_CXX_COMPILER}\t${RECORD_DEMO_COMPILER_PACKAGE}\t${emulator}")
endforeach()
