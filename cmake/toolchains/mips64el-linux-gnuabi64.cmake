# SPDX-License-Identifier: MIT
# Cross build for mips64el-linux-gnuabi64 with Debian's cross compiler
# (package g++-12-mips64el-linux-gnuabi64); its programs run here under qemu-user
# (package qemu-user), with the target's C library from /usr/mips64el-linux-gnuabi64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64el)

set(CMAKE_C_COMPILER mips64el-linux-gnuabi64-gcc-12)
set(CMAKE_CXX_COMPILER mips64el-linux-gnuabi64-g++-12)

set(CMAKE_FIND_ROOT_PATH /usr/mips64el-linux-gnuabi64)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips64el -L /usr/mips64el-linux-gnuabi64)
