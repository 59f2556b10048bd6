# SPDX-License-Identifier: MIT
# Cross build for aarch64-linux-gnu with Debian's cross
# compiler; its programs run here under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(record_demo_triplet aarch64-linux-gnu)
set(record_demo_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
