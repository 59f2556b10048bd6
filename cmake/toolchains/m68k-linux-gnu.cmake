# SPDX-License-Identifier: MIT
# Cross build for m68k-linux-gnu with Debian's cross
# compiler; its programs run here under qemu-m68k.
set(CMAKE_SYSTEM_PROCESSOR m68k)
set(record_demo_triplet m68k-linux-gnu)
set(record_demo_qemu qemu-m68k)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
