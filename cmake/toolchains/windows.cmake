# SPDX-License-Identifier: MIT
# Cross build for one Windows target of cmake/targets.txt, named by
# RECORD_DEMO_TARGET: Debian's MinGW-w64 compiler for the target's triplet
# in its POSIX thread model, and its programs run here under Wine.
#   cmake -S . -B build/x64 --toolchain cmake/toolchains/windows.cmake \
#     -DRECORD_DEMO_TARGET=x64
include(${CMAKE_CURRENT_LIST_DIR}/../targets.cmake)
record_demo_target("${RECORD_DEMO_TARGET}" windows)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RECORD_DEMO_TARGET)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${record_demo_processor})

# Debian names the package after the triplet's CPU, with - for _.
string(REGEX REPLACE "-.*" "" cpu "${record_demo_triplet}")
string(REPLACE "_" "-" cpu "${cpu}")
set(RECORD_DEMO_COMPILER_PACKAGE g++-mingw-w64-${cpu}-posix)
set(CMAKE_C_COMPILER ${record_demo_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${record_demo_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${record_demo_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${record_demo_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Each target runs in a Wine prefix of its own: one that 64-bit Wine made
# lacks the 32-bit DLLs.  Wine's own diagnostics would mix with the
# programs' standard error.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all
  WINEPREFIX=$ENV{HOME}/.wine-record-demo-${RECORD_DEMO_TARGET}
  ${record_demo_runner})
