# SPDX-License-Identifier: MIT
# WASI, the system interface of a WebAssembly module run outside a
# browser, as CMake 3.25 does not know it yet: a program is a module,
# named .wasm, with nothing to link dynamically.
set(CMAKE_EXECUTABLE_SUFFIX .wasm)
set(CMAKE_STATIC_LIBRARY_PREFIX lib)
set(CMAKE_STATIC_LIBRARY_SUFFIX .a)
set_property(GLOBAL PROPERTY TARGET_SUPPORTS_SHARED_LIBS FALSE)
set(WASI 1)
