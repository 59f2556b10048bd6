# SPDX-License-Identifier: MIT
# Cross build for sparc64-linux-gnu with Debian's cross
# compiler; its programs run here under qemu-sparc64.
set(CMAKE_SYSTEM_PROCESSOR sparc64)
set(record_demo_triplet sparc64-linux-gnu)
set(record_demo_qemu qemu-sparc64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
