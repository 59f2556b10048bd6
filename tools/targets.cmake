# SPDX-License-Identifier: MIT
# Lists the cross targets: every configure preset in CMakePresets.json
# that names a toolchain file.  One line each, separated by tabs: the
# preset, the toolchain file, its C++ compiler, the Debian package that
# holds the compiler, and the command that runs the target's programs
# here (the toolchain's emulator).
#   cmake -P tools/targets.cmake
cmake_minimum_required(VERSION 3.25)
set(root "${CMAKE_CURRENT_LIST_DIR}/..")
file(READ "${root}/CMakePresets.json" presets)
string(JSON count LENGTH "${presets}" configurePresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" configurePresets ${i} name)
  string(JSON toolchain ERROR_VARIABLE none GET "${presets}"
    configurePresets ${i} toolchainFile)
  if(none)
    continue()
  endif()
  string(REPLACE "\${sourceDir}/" "" toolchain "${toolchain}")
  unset(CMAKE_CXX_COMPILER)
  unset(CMAKE_CROSSCOMPILING_EMULATOR)
  unset(RECORD_DEMO_COMPILER_PACKAGE)
  include("${root}/${toolchain}")
  foreach(fact CMAKE_CXX_COMPILER RECORD_DEMO_COMPILER_PACKAGE
      CMAKE_CROSSCOMPILING_EMULATOR)
    if(NOT ${fact})
      message(FATAL_ERROR "${toolchain} sets no ${fact}")
    endif()
  endforeach()
  string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo
    "${name}\t${toolchain}\t${CMAKE_CXX_COMPILER}\t${RECORD_DEMO_COMPILER_PACKAGE}\t${emulator}")
endforeach()
