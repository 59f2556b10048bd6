# SPDX-License-Identifier: MIT
# What makes a WebAssembly build of record-demo a module worth shipping.
#   record_demo_module(TARGET [WITH_LINES])
# exports where the module's static data ends (__data_end), where its
# heap begins (__heap_base: the stack lies between the two and grows down
# from there) and its stack pointer, so that whoever runs it can tell
# stack from static storage; exporting the stack pointer, a global that
# changes, takes the mutable-globals feature.  In a build without debug
# information binaryen's wasm-opt then makes the module as small as it
# can while it keeps the line table that the C library (and, with -g,
# the program) brings: that takes it some 700 bytes more than dropping
# the line table first, but gives record-demo-lines, built the same way
# with -g and WITH_LINES, the same code byte for byte, with the line
# table that names each of its instructions' lines.  Every custom section
# is then dropped (names, debug information, producers and features,
# which nothing that runs the module reads), unless WITH_LINES, leaving
# the code as wasm-opt wrote it.
#   record_demo_as_written(TARGET SOURCE...)
# builds the sources as they are written, for the page to trace: without
# optimisation and without treating memset and its kin as built-ins
# (which even -O0 turns into a plain store), with its debug information,
# whose line table tells the page which line each store comes from, and
# with the same exports.
find_program(RECORD_DEMO_WASM_OPT wasm-opt REQUIRED)
function(record_demo_module_exports target)
  target_compile_options(${target} PRIVATE -mmutable-globals)
  target_link_options(${target} PRIVATE -mmutable-globals
    -Wl,--export=__data_end,--export=__heap_base,--export=__stack_pointer)
endfunction()

function(record_demo_as_written target)
  add_executable(${target} ${ARGN})
  target_compile_features(${target} PRIVATE cxx_std_17)
  target_link_libraries(${target} PRIVATE record_demo_warnings record_demo_hardening)
  target_compile_options(${target} PRIVATE -fno-exceptions -O0 -fno-builtin -g)
  # clang links an optimised module through wasm-opt when it finds one,
  # which would drop the names and the line table.
  target_link_options(${target} PRIVATE -O0)
  record_demo_module_exports(${target})
endfunction()

function(record_demo_module target)
  cmake_parse_arguments(PARSE_ARGV 1 module "WITH_LINES" "" "")
  record_demo_module_exports(${target})
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
    # wasm-opt runs here, not in clang's link, which would run it without
    # -g and so leave a line table that no longer fits the code.
    target_link_options(${target} PRIVATE -O0)
    set(strip "")
    if(NOT module_WITH_LINES)
      set(strip COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/strip-module
        $<TARGET_FILE:${target}>)
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${RECORD_DEMO_WASM_OPT} -O3 -g $<TARGET_FILE:${target}>
        -o $<TARGET_FILE:${target}>
      COMMAND ${RECORD_DEMO_WASM_OPT} -Oz -g $<TARGET_FILE:${target}>
        -o $<TARGET_FILE:${target}>
      ${strip}
      VERBATIM)
  endif()
endfunction()
