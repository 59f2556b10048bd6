# SPDX-License-Identifier: MIT
# Cross build for s390x-linux-gnu with Debian's cross
# compiler; its programs run here under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(record_demo_triplet s390x-linux-gnu)
set(record_demo_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
