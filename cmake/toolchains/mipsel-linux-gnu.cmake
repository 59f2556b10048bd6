# SPDX-License-Identifier: MIT
# Cross build for mipsel-linux-gnu with Debian's cross
# compiler; its programs run here under qemu-mipsel.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(record_demo_triplet mipsel-linux-gnu)
set(record_demo_qemu qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
