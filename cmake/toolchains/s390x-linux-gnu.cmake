# SPDX-License-Identifier: MIT
# Cross build for s390x-linux-gnu with Debian's cross compiler; its programs
# run here under qemu-user, with the target's C library from /usr/s390x-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(record_demo_triplet s390x-linux-gnu)
set(RECORD_DEMO_COMPILER_PACKAGE g++-12-${record_demo_triplet})
set(CMAKE_C_COMPILER ${record_demo_triplet}-gcc-12)
set(CMAKE_CXX_COMPILER ${record_demo_triplet}-g++-12)

set(CMAKE_FIND_ROOT_PATH /usr/${record_demo_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/${record_demo_triplet})
