# SPDX-License-Identifier: MIT
# Cross build for riscv64-linux-gnu with Debian's cross
# compiler; its programs run here under qemu-riscv64.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(record_demo_triplet riscv64-linux-gnu)
set(record_demo_qemu qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
