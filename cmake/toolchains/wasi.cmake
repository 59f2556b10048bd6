# SPDX-License-Identifier: MIT
# Build for the WebAssembly target of cmake/targets.txt, named by
# RECORD_DEMO_TARGET: Debian's clang for wasm32-wasi with its wasi-libc and
# libc++, and its modules run here by Node's WASI through
# tools/wasi-run.mjs.
#   cmake -S . -B build/wasm32-wasi --toolchain cmake/toolchains/wasi.cmake \
#     -DRECORD_DEMO_TARGET=wasm32
include(${CMAKE_CURRENT_LIST_DIR}/../targets.cmake)
record_demo_target("${RECORD_DEMO_TARGET}" wasi)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RECORD_DEMO_TARGET)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/../platform)

set(CMAKE_SYSTEM_NAME WASI)
set(CMAKE_SYSTEM_PROCESSOR ${record_demo_processor})

set(RECORD_DEMO_COMPILER_PACKAGE clang-14)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${record_demo_triplet})
set(CMAKE_CXX_COMPILER_TARGET ${record_demo_triplet})

# Debian's libc++ for WebAssembly is built without exceptions: nothing may
# be thrown, and what would throw aborts instead.
set(CMAKE_CXX_FLAGS_INIT -fno-exceptions)

# wasm-opt leaves the module with nothing to strip (cmake/wasm.cmake), and
# llvm-strip would only encode it again, larger: an install with --strip
# leaves it as it is.
set(CMAKE_STRIP /usr/bin/true CACHE FILEPATH "Nothing strips a module")

set(CMAKE_FIND_ROOT_PATH /usr/lib/${record_demo_triplet}
  /usr/include/${record_demo_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without --no-warnings Node writes an ExperimentalWarning about WASI to
# the module's standard error on every run.
set(CMAKE_CROSSCOMPILING_EMULATOR ${record_demo_runner} --no-warnings
  ${CMAKE_CURRENT_LIST_DIR}/../../tools/wasi-run.mjs)

# What the process tests, which run here and start each module through the
# runner, must be told about the target, since they cannot learn it from
# themselves (tests/target.h).
set(RECORD_DEMO_TARGET_WHY_STACK_STAYS "a WebAssembly module's stack \
starts at the same place in its own memory on every run")
set(RECORD_DEMO_TARGET_WHY_ARGUMENTS_OFF_STACK "record-demo's main takes \
no arguments, so the module never asks WASI for them: they never enter its \
memory, and no argument moves main's frame")
set(RECORD_DEMO_RUNNER_WHY_NO_CLOSED_STDOUT "Node's WASI hands a module \
whose standard output is closed a /dev/null in its place, so every write \
succeeds")
set(RECORD_DEMO_RUNNER_WHY_NO_DEATH_BY_SIGNAL "Node ignores SIGPIPE and \
SIGXFSZ, so a write to a pipe whose reader has gone, or past the file-size \
limit, fails with EPIPE or EFBIG instead, and the run ends with status 1")
