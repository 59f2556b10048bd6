# SPDX-License-Identifier: MIT
# Cross build for powerpc64-linux-gnu with Debian's cross
# compiler; its programs run here under qemu-ppc64.
set(CMAKE_SYSTEM_PROCESSOR ppc64)
set(record_demo_triplet powerpc64-linux-gnu)
set(record_demo_qemu qemu-ppc64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
