# SPDX-License-Identifier: MIT
# Cross build for powerpc64le-linux-gnu with Debian's cross
# compiler; its programs run here under qemu-ppc64le.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(record_demo_triplet powerpc64le-linux-gnu)
set(record_demo_qemu qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
