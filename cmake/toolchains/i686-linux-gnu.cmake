# SPDX-License-Identifier: MIT
# Cross build for i686-linux-gnu with Debian's cross
# compiler; its programs run here under qemu-i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(record_demo_triplet i686-linux-gnu)
set(record_demo_qemu qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
