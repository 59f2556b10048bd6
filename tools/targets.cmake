# SPDX-License-Identifier: MIT
# Lists the cross targets, one line each, separated by tabs: the preset,
# the toolchain file, its C++ compiler, the Debian package that holds the
# compiler, and the command that runs the target's programs here.
#   cmake -P tools/targets.cmake
cmake_minimum_required(VERSION 3.25)
set(root "${CMAKE_CURRENT_LIST_DIR}/..")
execute_process(COMMAND ${CMAKE_COMMAND} -P ${root}/cmake/describe-targets.cmake
  OUTPUT_VARIABLE lines)
string(REPLACE "\n" ";" lines "${lines}")
foreach(line IN LISTS lines)
  string(REPLACE "\t" ";" fields "${line}")
  list(LENGTH fields count)
  if(count LESS 5)
    continue()
  endif()
  list(GET fields 0 kind)
  list(GET fields 1 name)
  list(GET fields 2 compiler)
  list(GET fields 3 package)
  list(GET fields 4 emulator)
  if(kind STREQUAL "native")
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo
    "${kind}-${name}\tcmake/toolchains/${kind}.cmake\t${compiler}\t${package}\t${emulator}")
endforeach()
