# SPDX-License-Identifier: MIT
# Cross build for hppa-linux-gnu with Debian's cross
# compiler; its programs run here under qemu-hppa.
set(CMAKE_SYSTEM_PROCESSOR hppa)
set(record_demo_triplet hppa-linux-gnu)
set(record_demo_qemu qemu-hppa)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
