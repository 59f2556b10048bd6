# SPDX-License-Identifier: MIT
# What makes a WebAssembly build of record-demo a module worth shipping.
#   record_demo_module(TARGET)
# exports where the module's static data ends (__data_end), where its
# heap begins (__heap_base: the stack lies between the two and grows down
# from there) and its stack pointer, so that whoever runs it can tell
# stack from static storage; exporting the stack pointer, a global that
# changes, takes the mutable-globals feature.  In a build without debug
# information binaryen's wasm-opt then makes the module as small as it
# can and drops every custom section: names, producers and features,
# which nothing that runs the module reads.
find_program(RECORD_DEMO_WASM_OPT wasm-opt REQUIRED)
function(record_demo_module target)
  target_compile_options(${target} PRIVATE -mmutable-globals)
  target_link_options(${target} PRIVATE -mmutable-globals
    -Wl,--export=__data_end,--export=__heap_base,--export=__stack_pointer)
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${RECORD_DEMO_WASM_OPT} -Oz --strip-debug --strip-producers
        --strip-target-features $<TARGET_FILE:${target}>
        -o $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()
