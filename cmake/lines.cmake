# SPDX-License-Identifier: MIT
# record-demo-lines: record-demo built from the same sources with the same
# flags, and with its debug information (-g), which changes none of its
# code.  The page names the line of each step from its line table, and
# whoever makes the page compares its code with the program's first, byte
# for byte.  It is built only where it is asked for (the page asks for it
# in a WebAssembly build), and never installed.
#   record_demo_lines(TARGET PROGRAM)
# makes TARGET from everything that shapes PROGRAM's code.
function(record_demo_lines target program)
  get_target_property(sources ${program} SOURCES)
  add_executable(${target} EXCLUDE_FROM_ALL ${sources})
  foreach(property IN ITEMS COMPILE_FEATURES COMPILE_OPTIONS COMPILE_DEFINITIONS
      INCLUDE_DIRECTORIES LINK_LIBRARIES LINK_OPTIONS POSITION_INDEPENDENT_CODE)
    get_target_property(value ${program} ${property})
    if(value)
      set_property(TARGET ${target} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  target_compile_options(${target} PRIVATE -g)
endfunction()
