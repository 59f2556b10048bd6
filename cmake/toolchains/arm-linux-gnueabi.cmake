# SPDX-License-Identifier: MIT
# Cross build for arm-linux-gnueabi with Debian's cross
# compiler; its programs run here under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(record_demo_triplet arm-linux-gnueabi)
set(record_demo_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
