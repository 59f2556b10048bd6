# SPDX-License-Identifier: MIT
# Cross build for alpha-linux-gnu with Debian's cross
# compiler; its programs run here under qemu-alpha.
set(CMAKE_SYSTEM_PROCESSOR alpha)
set(record_demo_triplet alpha-linux-gnu)
set(record_demo_qemu qemu-alpha)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# A static executable that ld has relaxed crashes at start-up: under
# qemu-alpha 7.2 a static hello world that is linked the default way dies
# of a segmentation fault, and one linked with --no-relax runs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,--no-relax)
