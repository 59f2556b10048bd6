# SPDX-License-Identifier: MIT
# Cross build for mips64el-linux-gnuabi64 with Debian's cross
# compiler; its programs run here under qemu-mips64el.
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(record_demo_triplet mips64el-linux-gnuabi64)
set(record_demo_qemu qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
