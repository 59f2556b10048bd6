# SPDX-License-Identifier: MIT
# Cross build for powerpc-linux-gnu with Debian's cross
# compiler; its programs run here under qemu-ppc.
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(record_demo_triplet powerpc-linux-gnu)
set(record_demo_qemu qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
