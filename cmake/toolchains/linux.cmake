# SPDX-License-Identifier: MIT
# Cross build for one Linux target of cmake/targets.txt, named by
# RECORD_DEMO_TARGET (Debian's name for its CPU): Debian's cross compiler
# of GCC 12 for the target's triplet, the target's C library under
# /usr/TRIPLET, and its programs run here by qemu-user.
#   cmake -S . -B build/arm64 --toolchain cmake/toolchains/linux.cmake \
#     -DRECORD_DEMO_TARGET=arm64
include(${CMAKE_CURRENT_LIST_DIR}/../targets.cmake)
record_demo_target("${RECORD_DEMO_TARGET}" linux)
# The checks that compile a test program read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RECORD_DEMO_TARGET)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${record_demo_processor})

set(RECORD_DEMO_COMPILER_PACKAGE g++-12-${record_demo_triplet})
set(CMAKE_C_COMPILER ${record_demo_triplet}-gcc-12)
set(CMAKE_CXX_COMPILER ${record_demo_triplet}-g++-12)

set(CMAKE_FIND_ROOT_PATH /usr/${record_demo_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${record_demo_runner} -L
  /usr/${record_demo_triplet})
