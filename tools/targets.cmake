# SPDX-License-Identifier: MIT
# Lists the cross targets that CMakePresets.json defines, one line each:
# the suite's preset, the static preset for the portable tarball (or -),
# the toolchain file, the platform name in the archives' names, the C++
# compiler, the Debian package that holds it, and the emulator command,
# separated by tabs.  Each target is a hidden preset named <suite>-target;
# the compiler, its package (named in a "(package ...)" comment) and the
# emulator are read from its toolchain file.
#   cmake -P tools/targets.cmake
cmake_minimum_required(VERSION 3.25)
set(root "${CMAKE_CURRENT_LIST_DIR}/..")
file(READ "${root}/CMakePresets.json" presets)
string(JSON count LENGTH "${presets}" configurePresets)
math(EXPR last "${count} - 1")
set(names "")
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" configurePresets ${i} name)
  list(APPEND names "${name}")
endforeach()
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" configurePresets ${i} name)
  if(NOT name MATCHES "^(.*)-target$")
    continue()
  endif()
  set(suite "${CMAKE_MATCH_1}")
  set(static -)
  if("${suite}-static" IN_LIST names)
    set(static "${suite}-static")
  endif()
  string(JSON toolchain GET "${presets}" configurePresets ${i} toolchainFile)
  string(REPLACE "\${sourceDir}/" "" toolchain "${toolchain}")
  string(JSON platform GET "${presets}" configurePresets ${i} cacheVariables
    RECORD_DEMO_PACKAGE_PLATFORM)
  unset(CMAKE_CXX_COMPILER)
  unset(CMAKE_CROSSCOMPILING_EMULATOR)
  include("${root}/${toolchain}")
  file(STRINGS "${root}/${toolchain}" package REGEX "\\(package [^)]*\\)"
    LIMIT_COUNT 1)
  string(REGEX REPLACE ".*\\(package ([^)]*)\\).*" "\\1" package "${package}")
  string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo
    "${suite}\t${static}\t${toolchain}\t${platform}\t${CMAKE_CXX_COMPILER}\t${package}\t${emulator}")
endforeach()
