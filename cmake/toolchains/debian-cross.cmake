# SPDX-License-Identifier: MIT
# What every Linux toolchain file here shares, once it has set
# CMAKE_SYSTEM_PROCESSOR, record_demo_triplet (the GNU triplet that
# Debian's cross compiler and C library are named after) and
# record_demo_qemu (the qemu-user program that runs the target's code):
# Debian's cross compiler of GCC 12, the target's C library under
# /usr/TRIPLET, and its programs run here by qemu-user.
set(CMAKE_SYSTEM_NAME Linux)

set(RECORD_DEMO_COMPILER_PACKAGE g++-12-${record_demo_triplet})
set(CMAKE_C_COMPILER ${record_demo_triplet}-gcc-12)
set(CMAKE_CXX_COMPILER ${record_demo_triplet}-g++-12)

set(CMAKE_FIND_ROOT_PATH /usr/${record_demo_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${record_demo_qemu} -L /usr/${record_demo_triplet})
