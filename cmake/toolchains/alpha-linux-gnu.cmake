# SPDX-License-Identifier: MIT
# Cross build for alpha-linux-gnu with Debian's cross compiler; its programs
# run here under qemu-user, with the target's C library from /usr/alpha-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR alpha)

set(record_demo_triplet alpha-linux-gnu)
set(RECORD_DEMO_COMPILER_PACKAGE g++-12-${record_demo_triplet})
set(CMAKE_C_COMPILER ${record_demo_triplet}-gcc-12)
set(CMAKE_CXX_COMPILER ${record_demo_triplet}-g++-12)

set(CMAKE_FIND_ROOT_PATH /usr/${record_demo_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A static executable that ld has relaxed crashes at start-up: under
# qemu-alpha 7.2 a static hello world that is linked the default way dies
# of a segmentation fault, and one linked with --no-relax runs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,--no-relax)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-alpha -L /usr/${record_demo_triplet})
